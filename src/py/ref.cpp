#include "src/py/ref.hpp"

#include "src/py/interpreter.hpp"
#include "zarn/common/runtime/process.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace vesk::py {

namespace {

// References handed over without the GIL, released by the next call that holds it. Each
// process has its own queue: in a child made by fork, a thread of the parent may have held the
// lock at the fork, with the queue half changed; what the parent's queue held is leaked.
struct Pending {
    std::mutex mutex;
    std::vector<PyObject*> queue;  // guarded by mutex
    // Whether the queue may hold references: lets every call from Python skip the mutex.
    std::atomic<bool> waiting{false};
};
constinit zarn::runtime::ForkLocal<Pending> g_pending;

}  // namespace

void release_later(Ref r) noexcept {
    PyObject* o = r.release();
    if (!o) return;
    if (!Py_IsInitialized()) return;  // the runtime is gone: the reference is left as it is
    try {
        Pending& p = g_pending.get();
        std::lock_guard lock(p.mutex);
        p.queue.push_back(o);
        p.waiting.store(true, std::memory_order_release);
    } catch (...) {
        // No memory for the entry: the object is leaked rather than released off the lock.
    }
}

void release_pending() {
    Pending& p = g_pending.get();
    if (!p.waiting.load(std::memory_order_acquire)) return;
    PyObject* pending = take_exception();
    if (in_owner_interpreter()) {
        std::vector<PyObject*> batch;
        {
            std::lock_guard lock(p.mutex);
            batch.swap(p.queue);
            p.waiting.store(false, std::memory_order_relaxed);
        }
        // Releasing may run finalisers, which may queue more: those wait for the next drain.
        for (PyObject* o : batch) Py_DECREF(o);
    }
    PyErr_Clear();
    restore_exception(pending);
}

}  // namespace vesk::py
