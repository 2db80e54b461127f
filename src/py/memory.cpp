/*
 * Estimates free physical memory from the operating system and refuses, with MemoryError, a
 * request that would not fit. When the system gives no answer the estimate is the size type's
 * maximum, so only a request whose size overflows is refused.
 */
#include "src/py/memory.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vesk::py {

std::size_t free_physical_memory() {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) return static_cast<std::size_t>(status.ullAvailPhys);
#else
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
        auto p = static_cast<std::size_t>(pages);
        auto s = static_cast<std::size_t>(page_size);
        if (p <= std::numeric_limits<std::size_t>::max() / s) return p * s;
    }
#endif
    return std::numeric_limits<std::size_t>::max();
}

bool check_allocation(std::size_t count, std::size_t bytes_each) {
    // Dividing instead of multiplying cannot overflow: 1000 items of 8 bytes with 4096 bytes free
    // gives 512 < 1000, refused.
    if (bytes_each == 0 || count <= free_physical_memory() / bytes_each) return true;
    PyErr_Format(PyExc_MemoryError, "cannot allocate %zu items of %zu bytes", count, bytes_each);
    return false;
}

}  // namespace vesk::py
