#include "src/cipher.hpp"

#include "src/docs.hpp"
#include "src/error.hpp"
#include "src/py/args.hpp"
#include "src/py/boundary.hpp"
#include "src/py/released.hpp"
#include "uvo/crypto/keys.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk {

namespace {

using uvo::crypto::CipherState;
using uvo::crypto::MasterKey;
using uvo::crypto::MasterKeyRef;
using uvo::crypto::SharedCipherState;
using Password = std::optional<std::vector<std::uint8_t>>;

// The cipher state is shared with the RPC filter of the room the cipher serves.
struct CipherValue {
    SharedCipherState state;
    // The process whose cipher it is (see owned_state).
    std::uint64_t process = zarn::runtime::process_generation();
};

constexpr py::EnumMember kPeerStatuses[] = {
    {"PasswordMismatch", -1},
    {"Unknown", 0},
    {"Unencrypted", 1},
    {"Encrypted", 2},
};

// None or missing: no password; a str: its UTF-8 bytes; otherwise anything that converts to
// bytes. An empty password is a password.
bool password_from_py(PyObject* o, Password& out) {
    if (!o || o == Py_None) {
        out.reset();
        return true;
    }
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &n);
        if (!text) return false;
        out.emplace(text, text + n);
        return true;
    }
    py::Bytes bytes;
    if (py::from_py(o, bytes)) {
        out = std::move(bytes.data);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "password must be str or bytes");
    return false;
}

// The master key of a password (600,000 iterations), derived before any lock of ours is taken.
// The caller has released the interpreter lock.
MasterKeyRef derive_master_key(const Password& password) {
    if (!password) return nullptr;
    return std::make_shared<MasterKey>(uvo::crypto::derive_master_key(std::span<const std::uint8_t>(*password)));
}

// The cipher's state for a call; null with the error set. A cipher inherited through fork is
// the child's from its first use there when it is free (uvo::crypto::unclaimed): a cipher that a
// room of the parent uses, or whose lock a thread of the parent held at the fork, is refused at
// once, and none of its locks is waited for.
SharedCipherState owned_state(PyObject* self) {
    py::Write<CipherValue> w(self);
    if (!w.ok()) return nullptr;
    if (zarn::runtime::made_elsewhere(w->process)) {
        if (!uvo::crypto::unclaimed(*w->state)) {
            raise(BindingError::made_before_fork("cipher"));
            return nullptr;
        }
        w->process = zarn::runtime::process_generation();
    }
    return w->state;
}

PyObject* cipher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskCipher", {"password"}, 0};
        if (!call.match(args, kwargs)) return nullptr;
        Password password;
        if (!password_from_py(call[0], password)) return nullptr;
        MasterKeyRef master = py::released([&] { return derive_master_key(password); });
        return py::make(type, CipherValue{std::make_shared<CipherState>(std::move(master))});
    });
}

PyObject* set_password(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskCipher.set_password", {"password"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        Password password;
        if (!password_from_py(call[0], password)) return nullptr;
        SharedCipherState state = owned_state(self);
        if (!state) return nullptr;
        // The new key and the re-evaluation of the room's peers (a key derivation each) take a
        // while, and the locks of the room's cipher may be held by the pool thread.
        py::released([&] { uvo::crypto::set_master_key(*state, derive_master_key(password)); });
        Py_RETURN_NONE;
    });
}

PyObject* peer_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskCipher.peer_status", {"peer_id"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        SharedCipherState state = owned_state(self);
        if (!state) return nullptr;
        std::uint64_t peer_id = 0;
        if (!py::arg(call[0], "peer_id", peer_id)) return nullptr;
        // The locks of the room's cipher may be held by the pool thread.
        const auto status = py::released([&] { return uvo::crypto::peer_status(*state, peer_id); });
        return py::enum_value(g_crypto_peer_status, static_cast<long long>(status));
    });
}

PyMethodDef g_methods[] = {
    {"set_password", py::fast(set_password), py::kFast,
     "set_password($self, password)\n--\n\n" VESK_DOC_CIPHER_SET_PASSWORD},
    {"peer_status", py::fast(peer_status), py::kFast, "peer_status($self, peer_id)\n--\n\n" VESK_DOC_CIPHER_PEER_STATUS},
    {},
};

}  // namespace

PyTypeObject g_cipher_type = [] {
    auto t = py::class_type<CipherValue>("VeskCipher", "VeskCipher(password=None)\n--\n\n" VESK_DOC_CIPHER);
    t.tp_new = cipher_new;
    t.tp_methods = g_methods;
    return t;
}();

py::EnumClass g_crypto_peer_status{{}, kPeerStatuses, true};

bool add_crypto_peer_status(PyObject* module) {
    return py::add_enum(module, g_crypto_peer_status, "VeskCryptoPeerStatus", VESK_DOC_CRYPTO_PEER_STATUS);
}

BindingError cipher_binding_error(const uvo::crypto::CryptoError& e) {
    if (e.kind() == uvo::crypto::CryptoError::Kind::CipherAlreadyBound) return BindingError::cipher_already_bound();
    return BindingError::crypto(e.display());
}

bool cipher_state_arg(PyObject* o, const char* name, SharedCipherState& out) {
    if (!py::check_instance(o, &g_cipher_type)) {
        py::name_conversion_error("argument", name);
        return false;
    }
    out = owned_state(o);
    return out != nullptr;
}

}  // namespace vesk
