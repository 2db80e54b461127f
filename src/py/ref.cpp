#include "src/py/ref.hpp"

#include "src/py/interpreter.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace vesk::py {

namespace {

std::mutex g_mutex;
std::vector<PyObject*> g_queue;  // guarded by g_mutex
// Whether g_queue may hold references: lets every call from Python skip the mutex.
std::atomic<bool> g_waiting{false};

}  // namespace

void release_later(Ref r) noexcept {
    PyObject* o = r.release();
    if (!o) return;
    if (!Py_IsInitialized()) return;  // the runtime is gone: the reference is left as it is
    try {
        std::lock_guard lock(g_mutex);
        g_queue.push_back(o);
        g_waiting.store(true, std::memory_order_release);
    } catch (...) {
        // No memory for the entry: the object is leaked rather than released off the lock.
    }
}

void release_pending() {
    if (!g_waiting.load(std::memory_order_acquire)) return;
    PyObject* pending = take_exception();
    if (in_owner_interpreter()) {
        std::vector<PyObject*> batch;
        {
            std::lock_guard lock(g_mutex);
            batch.swap(g_queue);
            g_waiting.store(false, std::memory_order_relaxed);
        }
        // Releasing may run finalisers, which may queue more: those wait for the next drain.
        for (PyObject* o : batch) Py_DECREF(o);
    }
    PyErr_Clear();
    restore_exception(pending);
}

}  // namespace vesk::py
