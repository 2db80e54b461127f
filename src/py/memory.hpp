// How much memory a single request may claim before it is refused with MemoryError.
#pragma once

#include <cstddef>

namespace vesk::py {

// The physical memory free right now, in bytes; the largest value of std::size_t when
// the system does not say.
std::size_t free_physical_memory();

// Sets MemoryError and returns false when `count` items of `bytes_each` bytes could not
// fit in free physical memory (or overflow the size type).
bool check_allocation(std::size_t count, std::size_t bytes_each);

}  // namespace vesk::py
