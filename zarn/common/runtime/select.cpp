/*
 * Picks the index select_random needs from a generator seeded once per thread.
 */
#include "zarn/common/runtime/select.hpp"

namespace zarn::runtime::detail {

size_t random_below(size_t n) {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace zarn::runtime::detail
