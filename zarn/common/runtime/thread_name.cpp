/*
 * Sets the calling thread's name through pthread on Linux; elsewhere the name is ignored.
 */
#include "zarn/common/runtime/thread_name.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace zarn::runtime {

void name_this_thread(const char* name) noexcept {
#if defined(__linux__)
    (void)pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

}  // namespace zarn::runtime
