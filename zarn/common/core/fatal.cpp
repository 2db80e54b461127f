/*
 * Turns a fatal condition into a thrown Fatal carrying its message.
 */
#include "zarn/common/core/fatal.hpp"

namespace zarn::core {

void fatal(std::string message) { throw Fatal(std::move(message)); }

}  // namespace zarn::core
