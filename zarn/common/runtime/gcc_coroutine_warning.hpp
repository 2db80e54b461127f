// gcc 12 misreads asio's coroutine frame allocator once a coroutine that spawns another is
// inlined (-Wmismatched-new-delete, a false positive). Include this first in such sources.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
