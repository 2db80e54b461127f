/*
 * Registers the module's class types and builds enumeration classes on them. add_enum sets up an
 * EnumClass's type only while it is not yet ready: it wires repr and str, int(), equality and a
 * hash that raises, readies the type and then stores one instance per member as a class attribute.
 * Equality takes the other operand's value straight from a same-class instance, or else converts
 * it to an integer. That conversion tells an operand that cannot compare (the result is
 * NotImplemented) apart from one whose conversion failed (its error stays pending). enum_from_py
 * and enum_arg accept only instances of the class.
 */
#include "src/py/types.hpp"

#include "src/py/boundary.hpp"
#include "src/py/ref.hpp"

namespace vesk::py {

bool add_class(PyObject* module, PyTypeObject& t) {
    if (PyType_Ready(&t) < 0) return false;
    return PyModule_AddObjectRef(module, t.tp_name, reinterpret_cast<PyObject*>(&t)) == 0;
}

namespace {

EnumClass& enum_of(PyObject* o) {
    // The type object is the first member of its EnumClass.
    return *reinterpret_cast<EnumClass*>(Py_TYPE(o));
}

long long value_of(PyObject* o) { return as<long long>(o)->value; }

// Linear search for the first member with the value, so of two members sharing a value the first
// name is shown; a value matching no member prints as the class name and number, e.g. "Color(7)".
PyObject* enum_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const EnumClass& cls = enum_of(self);
        long long v = value_of(self);
        for (const auto& m : cls.members) {
            if (m.value == v) return PyUnicode_FromFormat("%s.%s", cls.type.tp_name, m.name);
        }
        return PyUnicode_FromFormat("%s(%lld)", cls.type.tp_name, v);
    });
}

PyObject* enum_int(PyObject* self) {
    return guarded([&]() -> PyObject* { return PyLong_FromLongLong(value_of(self)); });
}

// Clears a pending error that only says the other operand is no integer of a fitting size
// (the comparison is then not implemented) and keeps any other (KeyboardInterrupt,
// MemoryError, an error raised by the operand's own conversion code).
bool clear_not_comparable() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return true;
}

// Integer: `out` is set; NotComparable: no error is pending and the caller answers NotImplemented;
// Failed: an error is pending and the caller returns null.
enum class Operand { Integer, NotComparable, Failed };

// The other operand as an integer; Failed leaves its error pending.
Operand other_as_integer(const EnumClass& cls, PyObject* other, long long& out) {
    // Only real Python ints are taken; an int beyond signed 64 bits sets `overflow` and is not
    // comparable, so `member == 2**64` gives False rather than raising.
    if (cls.ints_only) {
        if (!PyLong_Check(other)) return Operand::NotComparable;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
        if (overflow != 0) return Operand::NotComparable;
        if (v == -1 && PyErr_Occurred()) return clear_not_comparable() ? Operand::NotComparable : Operand::Failed;
        out = v;
        return Operand::Integer;
    }
    // Any object with __index__ is accepted here; a result that does not fit Py_ssize_t raises
    // OverflowError, which clear_not_comparable turns into NotComparable.
    Ref index = Ref::steal(PyNumber_Index(other));
    if (!index) return clear_not_comparable() ? Operand::NotComparable : Operand::Failed;
    Py_ssize_t v = PyLong_AsSsize_t(index.get());
    if (v == -1 && PyErr_Occurred()) return clear_not_comparable() ? Operand::NotComparable : Operand::Failed;
    out = static_cast<long long>(v);
    return Operand::Integer;
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    return guarded([&]() -> PyObject* {
        // Ordering operators get NotImplemented, so Python raises TypeError for `<` and the rest.
        if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
        const EnumClass& cls = enum_of(self);
        long long theirs = 0;
        // Instances of the same class compare by stored value without going through integer
        // conversion.
        if (Py_TYPE(other) == Py_TYPE(self)) {
            theirs = value_of(other);
        } else {
            switch (other_as_integer(cls, other, theirs)) {
                case Operand::Integer: break;
                case Operand::NotComparable: Py_RETURN_NOTIMPLEMENTED;
                case Operand::Failed: return nullptr;
            }
        }
        bool equal = value_of(self) == theirs;
        // Maps equality onto both operators: Py_EQ with equal values gives True, Py_NE with equal
        // values gives False, Py_NE with different values gives True.
        return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
    });
}

}  // namespace

PyObject* enum_value(EnumClass& cls, long long value) { return make<long long>(&cls.type, value); }

bool add_enum(PyObject* module, EnumClass& cls, const char* name, const char* doc) {
    PyTypeObject& t = cls.type;
    // A type already readied skips set-up and member creation, so a second add_enum for the same
    // class only adds it to the module again.
    if (!(t.tp_flags & Py_TPFLAGS_READY)) {
        init_class<long long>(t, name, doc);
        // One static number table serves every enum class, since it carries only nb_int.
        static PyNumberMethods number_methods = [] {
            PyNumberMethods n{};
            n.nb_int = enum_int;
            return n;
        }();
        t.tp_as_number = &number_methods;
        t.tp_repr = enum_repr;
        t.tp_str = enum_repr;
        t.tp_richcompare = enum_richcompare;
        // Hashing raises TypeError; members compare equal to plain ints, and no hash is offered to
        // match that.
        t.tp_hash = PyObject_HashNotImplemented;
        if (PyType_Ready(&t) < 0) return false;
        // Members are written straight into tp_dict after PyType_Ready, and PyType_Modified then
        // invalidates the type's attribute cache so the new attributes are seen.
        for (const auto& m : cls.members) {
            Ref member = Ref::steal(enum_value(cls, m.value));
            if (!member || PyDict_SetItemString(t.tp_dict, m.name, member.get()) < 0) return false;
        }
        PyType_Modified(&t);
    }
    return PyModule_AddObjectRef(module, t.tp_name, reinterpret_cast<PyObject*>(&t)) == 0;
}

bool enum_from_py(PyObject* o, EnumClass& cls, long long& out) {
    // Fails for anything not an instance of the class, a plain int included; `out` is left
    // untouched then.
    if (!check_instance(o, &cls.type)) return false;
    out = value_of(o);
    return true;
}

bool enum_arg(PyObject* o, EnumClass& cls, const char* name, long long& out) {
    if (enum_from_py(o, cls, out)) return true;
    name_conversion_error("argument", name);
    return false;
}

}  // namespace vesk::py
