#include "src/token.hpp"

#include "src/docs.hpp"
#include "src/error.hpp"
#include "src/py/args.hpp"
#include "src/py/types.hpp"
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/jwt.hpp"

#include <string>

namespace vesk {

namespace {

// Immutable after creation.
struct TokenGeneratorValue {
    std::string access_key;
    std::string key_id;
    zarn::token::SigningKey signer;
};

PyObject* generator_from(std::string access_key) {
    auto parsed = zarn::token::parse_access_key(access_key);
    if (!parsed) return raise_access_key(parsed.error().display());
    return py::make(&g_token_generator_type,
                    TokenGeneratorValue{std::move(access_key), std::move(parsed->key_id), std::move(parsed->signer)});
}

PyObject* generate(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        if (!py::no_args("VeskTokenGenerator.generate", nargs, kwnames)) return nullptr;
        return generator_from(zarn::token::generate_access_key());
    });
}

PyObject* from_access_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskTokenGenerator.from_access_key", {"access_key"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        std::string key;
        if (!py::arg(call[0], "access_key", key)) return nullptr;
        return generator_from(std::move(key));
    });
}

PyObject* sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskTokenGenerator.sign", {"payload"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::Read<TokenGeneratorValue> r(self);
        if (!r.ok()) return nullptr;
        std::string payload;
        if (!py::arg(call[0], "payload", payload)) return nullptr;
        return py::to_py(zarn::token::token_encode(r->key_id, r->signer, std::string_view(payload)));
    });
}

PyObject* get_public_key(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        py::Read<TokenGeneratorValue> r(self);
        if (!r.ok()) return nullptr;
        auto text = zarn::token::public_key_text(r->signer);
        if (!text) return raise_access_key(text.error().display());
        return py::to_py(*text);
    });
}

PyMethodDef g_methods[] = {
    {"generate", py::fast(generate), py::kStatic, "generate()\n--\n\n" VESK_DOC_TOKEN_GENERATE},
    {"from_access_key", py::fast(from_access_key), py::kStatic,
     "from_access_key(access_key)\n--\n\n" VESK_DOC_TOKEN_FROM_ACCESS_KEY},
    {"sign", py::fast(sign), py::kFast, "sign($self, payload)\n--\n\n" VESK_DOC_TOKEN_SIGN},
    {},
};

PyGetSetDef g_getset[] = {
    VESK_PY_READ_ONLY(TokenGeneratorValue, access_key, VESK_DOC_TOKEN_ACCESS_KEY),
    VESK_PY_READ_ONLY(TokenGeneratorValue, key_id, VESK_DOC_TOKEN_KEY_ID),
    {"public_key", get_public_key, nullptr, VESK_DOC_TOKEN_PUBLIC_KEY, nullptr},
    {},
};

}  // namespace

PyTypeObject g_token_generator_type = [] {
    auto t = py::class_type<TokenGeneratorValue>("VeskTokenGenerator", VESK_DOC_TOKEN_GENERATOR);
    t.tp_methods = g_methods;
    t.tp_getset = g_getset;
    return t;
}();

}  // namespace vesk
