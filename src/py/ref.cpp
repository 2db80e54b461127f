#include "src/py/ref.hpp"

#include "src/py/interpreter.hpp"
#include "zarn/common/runtime/process.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::py {

namespace {

std::mutex g_mutex;
std::vector<PyObject*> g_queue;  // guarded by g_mutex
// Whether g_queue may hold references: lets every call from Python skip the mutex.
std::atomic<bool> g_waiting{false};

// In a child made by fork, on its only thread: a thread of the parent may have held the lock at
// the fork, with the queue half changed. Both start anew; what the queue held is leaked.
void forget_queue_in_child() {
    std::construct_at(&g_mutex);
    std::construct_at(&g_queue);
    g_waiting.store(false, std::memory_order_relaxed);
}

}  // namespace

void release_later(Ref r) noexcept {
    PyObject* o = r.release();
    if (!o) return;
    if (!Py_IsInitialized()) return;  // the runtime is gone: the reference is left as it is
    static const bool hooked = zarn::runtime::on_fork_child(forget_queue_in_child);
    (void)hooked;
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
