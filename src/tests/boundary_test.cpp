// The boundary pieces of the binding layer inside an embedded interpreter: error texts
// that reach Python, references given up by threads without the GIL, and threads ended by
// unwinding inside a call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/error.hpp"
#include "src/py/boundary.hpp"
#include "src/py/compat.hpp"
#include "src/py/interpreter.hpp"
#include "src/py/object.hpp"
#include "src/py/ref.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::py {
namespace {

// One interpreter for the whole program, owned by a stand-in module the way the real
// module owns the interpreter that imports it.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        Py_Initialize();
        module_ = PyModule_New("stand_in");
        ASSERT_NE(module_, nullptr);
        ASSERT_TRUE(claim_interpreter(module_));
    }

private:
    PyObject* module_ = nullptr;
};

const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The pending error's type and its str(), clearing it.
std::pair<PyObject*, std::string> take_error() {
    Ref value = Ref::steal(vesk::py::take_exception());
    // The type stays alive through the module's own reference.
    PyObject* type = value ? reinterpret_cast<PyObject*>(Py_TYPE(value.get())) : nullptr;
    std::string text;
    if (value) {
        Ref s = Ref::steal(PyObject_Str(value.get()));
        Py_ssize_t n = 0;
        const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
        if (c) text.assign(c, static_cast<std::size_t>(n));
    }
    PyErr_Clear();
    return {type, text};
}

TEST(VeskErrorText, AnyBytesBecomeAReadableVeskError) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"decoding failed: unknown kind", "decoding failed: unknown kind"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"cut \xe2\x82", "cut \xef\xbf\xbd"},
        {std::string("nul \0 inside", 12), std::string("nul \0 inside", 12)},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raise_text(c.bytes), nullptr);
        ASSERT_TRUE(PyErr_Occurred());
        auto [type, text] = take_error();
        EXPECT_EQ(type, vesk_error_type()) << c.shown;
        EXPECT_EQ(text, c.shown);
    }
}

Py_ssize_t refcount(PyObject* o) { return Py_REFCNT(o); }

TEST(ReleaseLater, ReferencesFromOtherThreadsWaitForTheLock) {
    PyObject* list = PyList_New(0);
    ASSERT_NE(list, nullptr);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    for (int i = 0; i < kThreads * kEach; ++i) Py_INCREF(list);
    Py_ssize_t before = refcount(list);

    // The threads never hold the GIL; the main thread keeps it all along.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([list] {
            for (int i = 0; i < kEach; ++i) release_later(Ref::steal(list));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refcount(list), before);

    // Every call into the library drains the queue first.
    EXPECT_EQ(guarded([] { return 0; }), 0);
    EXPECT_EQ(refcount(list), before - kThreads * kEach);
    Py_DECREF(list);
}

TEST(ReleaseLater, KeepsAPendingError) {
    PyObject* list = PyList_New(0);
    ASSERT_NE(list, nullptr);
    Py_INCREF(list);
    std::thread([list] { release_later(Ref::steal(list)); }).join();
    PyErr_SetString(PyExc_ValueError, "kept");
    release_pending();
    EXPECT_EQ(refcount(list), 1);
    auto [type, text] = take_error();
    EXPECT_EQ(type, PyExc_ValueError);
    EXPECT_EQ(text, "kept");
    Py_DECREF(list);
}

#ifdef __GLIBC__
// A thread ended by pthread_exit inside a call from Python (as the interpreter ends a daemon
// thread that takes the GIL once finalization has begun) unwinds through the boundary, running
// the cleanups on its way, and the process goes on.
TEST(Guarded, LetsTheUnwindingThatEndsAThreadThrough) {
    struct Seen {
        bool cleaned = false;
        bool returned = false;
    } seen;
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        auto& s = *static_cast<Seen*>(arg);
        struct Cleanup {
            bool& done;
            ~Cleanup() { done = true; }
        };
        (void)guarded([&]() -> int {
            Cleanup cleanup{s.cleaned};
            pthread_exit(nullptr);
        });
        s.returned = true;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, run, &seen), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_TRUE(seen.cleaned);
    EXPECT_FALSE(seen.returned);
}
#endif

// A value whose destructor takes a lock, and records the process that made it.
struct Locking {
    std::mutex* mutex = nullptr;
    std::uint64_t process = zarn::runtime::process_generation();
    ~Locking() {
        std::lock_guard lock(*mutex);
    }
};

// An object made before a fork, while another thread holds the lock its value's destructor
// takes: freed in the child, it is leaked there instead of waiting for that lock for good; in
// the parent it is freed as usual.
TEST(Dealloc, AValueMadeInTheParentIsLeakedInTheChild) {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        t.tp_name = "stand_in.Locking";
        t.tp_basicsize = sizeof(Object<Locking>);
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_dealloc = dealloc<Locking>;
        return t;
    }();
    ASSERT_EQ(PyType_Ready(&type), 0);
    std::mutex mutex;
    Ref object = Ref::steal(make(&type, Locking{&mutex}));
    ASSERT_TRUE(object);
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard lock(mutex);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);  // a child that waits for the lock is ended by the signal
        object = Ref();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    release.set_value();
    holder.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child waited for the lock";
    object = Ref();  // the parent frees it
}

TEST(RefDeathTest, DroppingAReferenceWithoutTheLockIsCaught) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is an assertion of debug builds";
#else
    PyObject* list = PyList_New(0);
    ASSERT_NE(list, nullptr);
    Py_INCREF(list);
    EXPECT_DEATH(std::thread([list] { Ref r = Ref::steal(list); }).join(), "PyGILState_Check");
    Py_DECREF(list);
    Py_DECREF(list);
#endif
}

}  // namespace
}  // namespace vesk::py
