// Zeroing what a library function left of secrets in its stack frames once it has returned.
#pragma once

namespace zarn::core {

// Zeroes the 16 KiB of the calling thread's stack just below the caller's frame: where the frames
// of a function that the caller has just called were, with whatever they held (the crypto
// library keeps the intermediate states of a derivation or a signature there and wipes none).
void burn_stack() noexcept;

}  // namespace zarn::core
