// Static type objects of the module's classes, and the enumeration classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/py/object.hpp"

#include <span>

namespace vesk::py {

// Fills the common parts of a class type: base object, final (no subclassing), no
// instance dictionary or weak references, a name without a module part (so that
// __module__ reads "builtins"). `doc` is the stored docstring: "Name(params)\n--\n\n..."
// for a class with a constructor, the docstring alone otherwise.
template <class T>
void init_class(PyTypeObject& t, const char* name, const char* doc) {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = name;
    t.tp_basicsize = static_cast<Py_ssize_t>(sizeof(Object<T>));
    t.tp_itemsize = 0;
    t.tp_dealloc = &dealloc<T>;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = doc;
}

// A class type set up by init_class, for the initialiser of a static type object.
template <class T>
PyTypeObject class_type(const char* name, const char* doc) {
    PyTypeObject t{};
    init_class<T>(t, name, doc);
    return t;
}

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction of a method table.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fast(FastMethod f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// PyGetSetDef entries of a plain field T::name: read-write (a bad value's TypeError names the
// property) and read-only.
#define VESK_PY_FIELD(T, name, doc)                                                              \
    {#name, ::vesk::py::get_field<T, &T::name>, ::vesk::py::set_field<T, &T::name>, doc, \
     const_cast<char*>(#name)}
#define VESK_PY_READ_ONLY(T, name, doc) {#name, ::vesk::py::get_field<T, &T::name>, nullptr, doc, nullptr}

// Readies a type and adds it to the module under its name.
bool add_class(PyObject* module, PyTypeObject& t);

struct EnumMember {
    const char* name;
    long long value;
};

// An enumeration class: members are class attributes holding instances; repr and str
// give "Class.Member"; int() gives the value; == and != compare with members of the same
// class and with integers; no ordering, no hash, no index conversion, no constructor.
struct EnumClass {
    PyTypeObject type;
    std::span<const EnumMember> members;
    // true: only Python ints compare (as signed 64-bit); false: any object with an
    // index conversion that fits a machine-size integer.
    bool ints_only;
};

// Sets up the type of an enumeration class and adds its members; then adds it to the module.
bool add_enum(PyObject* module, EnumClass& cls, const char* name, const char* doc);

// A new member object of `cls` holding `value`.
PyObject* enum_value(EnumClass& cls, long long value);

// Converts an argument that must be a member of `cls` (an int is refused); a TypeError
// names the argument.
bool enum_arg(PyObject* o, EnumClass& cls, const char* name, long long& out);
// The same without naming (for setters, which name the property themselves).
bool enum_from_py(PyObject* o, EnumClass& cls, long long& out);

}  // namespace vesk::py
