/*
 * Converts Python objects to MessagePack for RPC messages, and MessagePack back to Python objects.
 * Encoding enters at rpc_from_python: write_value dispatches on the object's type and recurses
 * through write_items and write_map, carrying a container depth, and reports failure as false with
 * a Python error set. Decoding enters at rpc_to_python, which may first read the whole value
 * through with decoded_cost and then builds objects one reader token at a time in to_python while
 * a py::GcPause is held. Any decoding failure other than MemoryError is raised again as a
 * BindingError carrying the text that take_error_text takes from the pending exception.
 */
#include "src/rpc_convert.hpp"

#include "src/binding_error.hpp"
#include "src/error.hpp"
#include "src/py/compat.hpp"
#include "src/py/gc.hpp"
#include "src/py/ref.hpp"
#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/msgpack/utf8.hpp"

#include <cstdint>
#include <string>

namespace vesk {

namespace {

namespace mp = zarn::msgpack;

// Only containers count toward the limit. The top-level list is at depth 0, so 1024 nested lists
// convert and a 1025th list inside them fails. A scalar at depth 1024 still converts.
constexpr int kDepthLimit = 1024;

bool write_value(PyObject* o, mp::ByteBuf& out, int depth);

// Tries a signed 64-bit read first, and overflow tells which side of that range the value left.
// Above the signed range it retries as unsigned, so 2**63 is written with write_uint, while 2**64
// fails in PyLong_AsUnsignedLongLong with OverflowError. Anything below the signed minimum gets
// the explicit OverflowError.
bool write_int(PyObject* o, mp::ByteBuf& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        // -1 is also a valid result, so only a set error marks failure.
        if (v == -1 && PyErr_Occurred()) return false;
        mp::write_int(out, v);
        return true;
    }
    if (overflow < 0) {
        PyErr_SetString(PyExc_OverflowError, "int too small to convert to a MessagePack integer");
        return false;
    }
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    // All ones is both the largest value and the error sentinel; the error check tells them apart.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    mp::write_uint(out, u);
    return true;
}

// Reads the str's UTF-8 form and copies it into out. A str the codec cannot encode, such as one
// holding a lone surrogate, fails with the error set and writes nothing.
bool write_text(PyObject* o, mp::ByteBuf& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    mp::write_str(out, std::string_view(s, static_cast<std::size_t>(n)));
    return true;
}

bool write_items(PyObject* seq, mp::ByteBuf& out, int depth) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    // The header commits to n items before any item is written, so the size check after each item
    // keeps the count equal to the header. On any failure the bytes already appended stay in out;
    // the false result is the only signal.
    mp::write_array_header(out, static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The item is borrowed from a list that the conversion of an item may change: hold it.
        py::Ref item = py::Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
        if (!write_value(item.get(), out, depth + 1)) return false;
        if (PySequence_Fast_GET_SIZE(seq) != n) {
            PyErr_SetString(PyExc_RuntimeError, "list changed size during conversion");
            return false;
        }
    }
    return true;
}

bool write_map(PyObject* dict, mp::ByteBuf& out, int depth) {
    // A snapshot of the items, so that conversion code cannot change what is being walked.
    py::Ref items = py::Ref::steal(PyDict_Items(dict));
    if (!items) return false;
    // The header count comes from the snapshot, so it matches the pairs walked even if the dict
    // itself changes meanwhile.
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    mp::write_map_header(out, static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The pair, key and value are borrowed from the snapshot list, which keeps them alive for
        // the whole loop.
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        // Only str keys, including subclasses, are accepted. {1: "a"} raises TypeError naming
        // 'int' after the map header has already been appended.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "dict keys must be str, not '%.200s'", Py_TYPE(key)->tp_name);
            return false;
        }
        if (!write_text(key, out) || !write_value(PyTuple_GET_ITEM(pair, 1), out, depth + 1)) return false;
    }
    return true;
}

// `depth` counts the containers around `o`.
bool write_value(PyObject* o, mp::ByteBuf& out, int depth) {
    // The depth check runs before any type dispatch. Only list, tuple and dict, or their
    // subclasses, count as containers.
    const bool container = PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o);
    if (container && depth >= kDepthLimit) {
        raise(BindingError::invalid_rpc_format("depth limit exceeded"));
        return false;
    }
    if (o == Py_None) {
        mp::write_nil(out);
        return true;
    }
    // Must come before the int check because bool is a subclass of int; otherwise True would be
    // written as the integer 1.
    if (PyBool_Check(o)) {
        mp::write_bool(out, o == Py_True);
        return true;
    }
    if (PyLong_Check(o)) return write_int(o, out);
    if (PyFloat_Check(o)) {
        // -1.0 is a valid value, so only a set error marks failure.
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) return false;
        mp::write_f64(out, v);
        return true;
    }
    if (PyUnicode_Check(o)) return write_text(o, out);
    if (PyBytes_Check(o)) {
        // Only bytes and its subclasses come here; bytearray and memoryview reach the TypeError at
        // the end.
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        mp::write_bin(out, {data, static_cast<std::size_t>(PyBytes_GET_SIZE(o))});
        return true;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // For a list or tuple this returns the same object with a new reference, giving
        // write_items a strong hold and the fast item macros.
        py::Ref seq = py::Ref::steal(PySequence_Fast(o, "not a sequence"));
        if (!seq) return false;
        return write_items(seq.get(), out, depth);
    }
    // Dict subclasses are taken here as well.
    if (PyDict_Check(o)) return write_map(o, out, depth);
    PyErr_Format(PyExc_TypeError, "cannot convert '%.200s' to a MessagePack value", Py_TYPE(o)->tp_name);
    return false;
}

// Converts the value at the reader, which has been read through once already (so every count
// it declares is backed by input and its nesting is within the budget), straight into Python
// objects: no buffered tree is built on the way.
PyObject* to_python(mp::Reader& r) {
    using K = mp::Token::Kind;
    // Each call consumes exactly one value: a scalar token, or a container token followed by its
    // items, read through recursion that follows the value's nesting.
    mp::Token t;
    if (const auto f = r.next_token(t); f != mp::Reader::Fault::None) {
        // Not met after the first reading; kept so that nothing is read past a failure.
        PyErr_SetString(PyExc_ValueError, mp::Reader::fault_error(f).display().c_str());
        return nullptr;
    }
    switch (t.kind) {
        case K::Nil: Py_RETURN_NONE;
        case K::Bool: return PyBool_FromLong(t.boolean ? 1 : 0);
        // Uint and Int tokens keep unsigned and signed values apart, so 2**64-1 and -1 each come
        // back exactly.
        case K::Uint: return PyLong_FromUnsignedLongLong(t.uint);
        case K::Int: return PyLong_FromLongLong(t.sint);
        case K::F32:
        // Both widths arrive as a double in t.real, so a float32 becomes an ordinary Python float.
        case K::F64: return PyFloat_FromDouble(t.real);
        case K::Str:
            // A str that is not UTF-8 comes as bytes.
            if (mp::is_utf8(t.data)) {
                return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(t.data.data()),
                                            static_cast<Py_ssize_t>(t.data.size()), "strict");
            }
            // A str payload holding the single byte 0xFF fails is_utf8 and comes back as b'\xff'.
            [[fallthrough]];
        case K::Bin:
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(t.data.data()),
                                             static_cast<Py_ssize_t>(t.data.size()));
        case K::Array: {
            // The list is created at full length with empty slots and filled in order. If a child
            // fails, Ref releases the partly filled list, whose unset slots are skipped.
            py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(t.uint)));
            if (!list) return nullptr;
            for (std::uint64_t i = 0; i < t.uint; ++i) {
                PyObject* item = to_python(r);
                if (!item) return nullptr;
                // PyList_SET_ITEM takes over the item's reference, so item is not released here.
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            // r.leave() runs once per array or map, after its last item, and never on an error
            // return.
            r.leave();
            return list.release();
        }
        case K::Map: {
            py::Ref dict = py::Ref::steal(PyDict_New());
            if (!dict) return nullptr;
            // t.uint counts pairs: each turn reads a key value and then its value.
            for (std::uint64_t i = 0; i < t.uint; ++i) {
                py::Ref key = py::Ref::steal(to_python(r));
                if (!key) return nullptr;
                py::Ref value = py::Ref::steal(to_python(r));
                // A repeated key keeps the last value, so the dict can hold fewer than t.uint
                // entries. An unhashable key, such as an array decoded to a list, makes
                // PyDict_SetItem fail with TypeError.
                if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
            }
            r.leave();
            return dict.release();
        }
        case K::Ext:
            // Extension type 5, for example, gives "MessagePack extension type 5 has no Python
            // form", which rpc_to_python wraps afterwards.
            PyErr_Format(PyExc_TypeError, "MessagePack extension type %d has no Python form", int{t.ext_type});
            return nullptr;
    }
    // Reached only by a kind value outside the cases above.
    PyErr_SetString(PyExc_TypeError, "unknown MessagePack value");
    return nullptr;
}

// The pending Python error's text, cleared.
std::string take_error_text() {
    // The text is str() of the taken exception. It is an empty string when there is no exception
    // or when str() fails.
    py::Ref v = py::Ref::steal(py::take_exception());
    py::Ref s = py::Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
    std::string text;
    if (s) {
        Py_ssize_t n = 0;
        if (const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(c, static_cast<std::size_t>(n));
    }
    // Clears anything PyObject_Str or the UTF-8 read raised, so the caller continues with no error
    // pending.
    PyErr_Clear();
    return text;
}

}  // namespace

// The top-level value starts at depth 0.
bool rpc_from_python(PyObject* o, mp::ByteBuf& out) { return write_value(o, out, 0); }

PyObject* rpc_to_python(const zarn::SharedBytes& bytes, bool read_through) {
    // Read through first, building nothing, unless that was done: a value that does not read, or
    // whose decoded cost is past the budget, fails before a Python object is made.
    if (!read_through) {
        // Input that fails here raises invalid_msgpack_format. That is distinct from
        // rpc_conversion, which is raised for values that read but do not convert.
        if (auto cost = mp::decoded_cost(bytes.span()); !cost) {
            return raise(BindingError::invalid_msgpack_format(cost.error().display()));
        }
    }
    mp::Reader reader(bytes.span(), mp::kDepthBudget);
    PyObject* out = nullptr;
    {
        // The pause covers only the conversion and ends before any error is examined or raised.
        py::GcPause pause;
        out = to_python(reader);
    }
    if (out) return out;
    // MemoryError passes through unchanged. Every other error, such as the TypeError from an
    // extension or an unhashable key, is replaced by rpc_conversion carrying its message text.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    return raise(BindingError::rpc_conversion(take_error_text()));
}

}  // namespace vesk
