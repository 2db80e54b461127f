/*
 * Exposes a token generator to Python as the VeskTokenGenerator type. The two static constructors,
 * generate and from_access_key, build a TokenGenerator and hand the Result to generator_from. On
 * failure it raises through raise_access_key; on success it wraps the value in a new object of
 * g_token_generator_type. sign reads the wrapped generator through py::Read, and the three
 * read-only properties go through kGetGenerator, which applies a conversion function to the stored
 * generator. Each method body runs inside py::guarded.
 */
#include "src/token.hpp"

#include "src/docs.hpp"
#include "src/error.hpp"
#include "src/py/args.hpp"
#include "src/py/types.hpp"
#include "zarn/common/token/generator.hpp"

#include <string>

namespace vesk {

namespace {

using zarn::token::TokenError;
using zarn::token::TokenGenerator;

// Immutable after creation.
struct TokenGeneratorValue {
    // Nothing writes this after construction: the getset table has no setters and sign only reads
    // it.
    TokenGenerator generator;
};

// Shared tail of both constructors. A failed Result becomes a raised exception carrying the
// error's display text, and raise_access_key's return value becomes the method's result.
PyObject* generator_from(zarn::core::Result<TokenGenerator, TokenError> made) {
    if (!made) return raise_access_key(made.error().display());
    return py::make(&g_token_generator_type, TokenGeneratorValue{std::move(*made)});
}

PyObject* generate(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        // generate accepts neither positional nor keyword arguments.
        if (!py::no_args("VeskTokenGenerator.generate", nargs, kwnames)) return nullptr;
        return generator_from(TokenGenerator::generate());
    });
}

PyObject* from_access_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        // access_key may be given positionally or by keyword, and it must convert to std::string
        // at py::arg.
        py::Call<1> call{"VeskTokenGenerator.from_access_key", {"access_key"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        std::string key;
        if (!py::arg(call[0], "access_key", key)) return nullptr;
        return generator_from(TokenGenerator::from_access_key(key));
    });
}

PyObject* sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskTokenGenerator.sign", {"payload"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        // self is read and checked before the payload is converted.
        py::Read<TokenGeneratorValue> r(self);
        if (!r.ok()) return nullptr;
        std::string payload;
        if (!py::arg(call[0], "payload", payload)) return nullptr;
        return py::to_py(r->generator.sign(payload));
    });
}

PyObject* access_key_of(const TokenGenerator& g) { return py::to_py(g.access_key()); }
PyObject* key_id_of(const TokenGenerator& g) { return py::to_py(g.key_id()); }
// Unlike access_key and key_id, public_key can fail, and its failure is raised the same way as a
// failed construction.
PyObject* public_key_of(const TokenGenerator& g) {
    auto text = g.public_key();
    if (!text) return raise_access_key(text.error().display());
    return py::to_py(*text);
}

// A read-only property computed from the generator.
template <auto To>
constexpr getter kGetGenerator = py::get_field<TokenGeneratorValue, &TokenGeneratorValue::generator, To>;

// The "name(...)\n--\n\n" prefix is the signature line that Python's text-signature parsing reads
// from a doc string. kStatic lets both constructors be called on the type itself. The empty entry
// ends the table.
PyMethodDef g_methods[] = {
    {"generate", py::fast(generate), py::kStatic, "generate()\n--\n\n" VESK_DOC_TOKEN_GENERATE},
    {"from_access_key", py::fast(from_access_key), py::kStatic,
     "from_access_key(access_key)\n--\n\n" VESK_DOC_TOKEN_FROM_ACCESS_KEY},
    {"sign", py::fast(sign), py::kFast, "sign($self, payload)\n--\n\n" VESK_DOC_TOKEN_SIGN},
    {},
};

// A null setter makes each property read-only.
PyGetSetDef g_getset[] = {
    {"access_key", kGetGenerator<access_key_of>, nullptr, VESK_DOC_TOKEN_ACCESS_KEY, nullptr},
    {"key_id", kGetGenerator<key_id_of>, nullptr, VESK_DOC_TOKEN_KEY_ID, nullptr},
    {"public_key", kGetGenerator<public_key_of>, nullptr, VESK_DOC_TOKEN_PUBLIC_KEY, nullptr},
    {},
};

}  // namespace

// Built once during static initialisation; the method and property tables are attached before the
// type object is returned.
PyTypeObject g_token_generator_type = [] {
    auto t = py::class_type<TokenGeneratorValue>("VeskTokenGenerator", VESK_DOC_TOKEN_GENERATOR);
    t.tp_methods = g_methods;
    t.tp_getset = g_getset;
    return t;
}();

}  // namespace vesk
