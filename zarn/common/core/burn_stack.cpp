/*
 * A 16 KiB local array is zeroed, and noinline and the empty asm keep that from being optimised
 * away.
 */
#include "zarn/common/core/burn_stack.hpp"

#include <string.h>

namespace zarn::core {

[[gnu::noinline]] void burn_stack() noexcept {
    unsigned char below[16384];
    explicit_bzero(below, sizeof below);
    asm volatile("" : : "r"(below) : "memory");
}

}  // namespace zarn::core
