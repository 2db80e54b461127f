// Naming the calling thread, as debuggers and process listings show it.
#pragma once

namespace zarn::runtime {

// Names the calling thread; Linux keeps the first 15 bytes. Does nothing where the system has
// no such call for the current thread.
void name_this_thread(const char* name) noexcept;

}  // namespace zarn::runtime
