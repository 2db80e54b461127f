// Python objects that hold one C++ value, with borrowing, thread binding and freeing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/py/convert.hpp"
#include "zarn/common/runtime/process.hpp"

#include <atomic>
#include <new>
#include <thread>
#include <utility>

namespace vesk::py {

// The borrow state of an object: 0 free, n > 0 read borrows, -1 one write borrow.
// Borrows only conflict on re-entry during a call, since every call holds the GIL.
class BorrowFlag {
public:
    bool acquire_read() noexcept {
        int cur = state_.load(std::memory_order_relaxed);
        while (cur >= 0) {
            if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
        }
        return false;
    }
    void release_read() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool acquire_write() noexcept {
        int expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_write() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int> state_{0};
};

template <class T>
struct Object {
    PyObject_HEAD
    BorrowFlag borrow;
    T value;
};

template <class T>
Object<T>* as(PyObject* o) noexcept {
    return reinterpret_cast<Object<T>*>(o);
}

// Creates an instance of `type` holding `value`. Returns a new reference or null.
template <class T>
PyObject* make(PyTypeObject* type, T value) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto* obj = as<T>(o);
    new (&obj->borrow) BorrowFlag();
    new (&obj->value) T(std::move(value));
    return o;
}

// Whether `value` was made in another process: a T with a `process` member (the
// runtime::process_generation() of its making) holds parts that threads of that process use.
template <class T>
bool made_elsewhere(const T& value) noexcept {
    if constexpr (requires { value.process; }) {
        return zarn::runtime::made_elsewhere(value.process);
    } else {
        return false;
    }
}

// tp_dealloc for a type holding T. A value made in another process (inherited through fork) is
// not destroyed: its destructors would take locks that threads of that process may have held at
// the fork. Its contents are leaked.
template <class T>
void dealloc(PyObject* o) noexcept {
    auto* obj = as<T>(o);
    if (made_elsewhere(obj->value)) {
        Py_TYPE(o)->tp_free(o);
        return;
    }
    obj->value.~T();
    obj->borrow.~BorrowFlag();
    Py_TYPE(o)->tp_free(o);
}

// Sets the error of a failed borrow.
void borrow_failed(bool for_write);

// A read borrow for the duration of a call; check ok() before use.
template <class T>
class Read {
public:
    explicit Read(PyObject* o) : obj_(as<T>(o)), ok_(obj_->borrow.acquire_read()) {
        if (!ok_) borrow_failed(false);
    }
    ~Read() {
        if (ok_) obj_->borrow.release_read();
    }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    bool ok() const noexcept { return ok_; }
    const T& operator*() const noexcept { return obj_->value; }
    const T* operator->() const noexcept { return &obj_->value; }

private:
    Object<T>* obj_;
    bool ok_;
};

// A write borrow for the duration of a call; check ok() before use.
template <class T>
class Write {
public:
    explicit Write(PyObject* o) : obj_(as<T>(o)), ok_(obj_->borrow.acquire_write()) {
        if (!ok_) borrow_failed(true);
    }
    ~Write() {
        if (ok_) obj_->borrow.release_write();
    }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    bool ok() const noexcept { return ok_; }
    T& operator*() const noexcept { return obj_->value; }
    T* operator->() const noexcept { return &obj_->value; }

private:
    Object<T>* obj_;
    bool ok_;
};

// An instance of a module class given as an argument: a TypeError names both classes.
bool check_instance(PyObject* o, PyTypeObject* type);

// Copies the value out of an instance of `type` (the class of the argument's Part).
template <class T>
bool copy_instance(PyObject* o, PyTypeObject* type, T& out) {
    if (!check_instance(o, type)) return false;
    Read<T> r(o);
    if (!r.ok()) return false;
    out = *r;
    return true;
}

// Converts an argument that must be an instance of `type`; a TypeError names the argument.
template <class T>
bool instance_arg(PyObject* o, PyTypeObject* type, const char* name, T& out) {
    if (copy_instance(o, type, out)) return true;
    name_conversion_error("argument", name);
    return false;
}

// The creating thread of an object that may only be used there. The type path names the
// class in the fatal error of a call from elsewhere and in the report of a foreign free.
class ThreadBound {
public:
    explicit ThreadBound(const char* type_path) : owner_(std::this_thread::get_id()), path_(type_path) {}
    // Ends the call with a fatal error when the current thread is not the creating one.
    void check() const;
    bool on_owner_thread() const noexcept { return owner_ == std::this_thread::get_id(); }
    const char* path() const noexcept { return path_; }

private:
    std::thread::id owner_;
    const char* path_;
};

// tp_dealloc for a thread-bound type whose T has a `ThreadBound bound` member: freed on
// another thread, the contents are leaked and a RuntimeError is reported as unraisable.
void report_foreign_free(PyObject* o, const char* type_path);

template <class T>
void dealloc_bound(PyObject* o) noexcept {
    auto* obj = as<T>(o);
    if (!obj->value.bound.on_owner_thread()) {
        report_foreign_free(o, obj->value.bound.path());
        Py_TYPE(o)->tp_free(o);
        return;
    }
    dealloc<T>(o);
}

// A read-only property of a thread-bound T (with a `ThreadBound bound` member): the
// thread check, a read borrow, then `F(const T&)`.
template <class T, auto F>
PyObject* bound_getter(PyObject* self, void*);

// Getters and setters of fields, for PyGetSetDef tables: the field is converted with to_py
// and from_py, or with the given functions (`PyObject* to(const V&)`, `bool from(PyObject*,
// V&)`). The closure of a setter is the property name (for the TypeError of a bad value).
template <class T, auto Member, auto To = nullptr>
PyObject* get_field(PyObject* self, void*);
template <class T, auto Member, auto From = nullptr>
int set_field(PyObject* self, PyObject* value, void* closure);

// The AttributeError of `del obj.prop`.
int refuse_delete();

}  // namespace vesk::py

#include "src/py/boundary.hpp"

namespace vesk::py {

template <class T, auto F>
PyObject* bound_getter(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        as<T>(self)->value.bound.check();
        Read<T> r(self);
        if (!r.ok()) return nullptr;
        return F(*r);
    });
}

template <class T, auto Member, auto To>
PyObject* get_field(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Read<T> r(self);
        if (!r.ok()) return nullptr;
        if constexpr (std::is_null_pointer_v<decltype(To)>) {
            return to_py((*r).*Member);
        } else {
            return To((*r).*Member);
        }
    });
}

template <class T, auto Member, auto From>
int set_field(PyObject* self, PyObject* value, void* closure) {
    return guarded([&]() -> int {
        if (!value) return refuse_delete();
        std::remove_cvref_t<decltype(std::declval<T&>().*Member)> v{};
        bool ok = false;
        if constexpr (std::is_null_pointer_v<decltype(From)>) {
            ok = from_py(value, v);
        } else {
            ok = From(value, v);
        }
        if (!ok) {
            name_conversion_error("property", static_cast<const char*>(closure));
            return -1;
        }
        Write<T> w(self);
        if (!w.ok()) return -1;
        (*w).*Member = std::move(v);
        return 0;
    });
}

}  // namespace vesk::py
