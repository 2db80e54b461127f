#include "src/cipher.hpp"

#include "src/docs.hpp"

namespace vesk {

namespace {

// The cipher state arrives with the encryption layer; until then the type has no instances.
struct CipherValue {};

constexpr py::EnumMember kPeerStatuses[] = {
    {"PasswordMismatch", -1},
    {"Unknown", 0},
    {"Unencrypted", 1},
    {"Encrypted", 2},
};

}  // namespace

PyTypeObject g_cipher_type = py::class_type<CipherValue>("VeskCipher", VESK_DOC_CIPHER);

py::EnumClass g_crypto_peer_status{{}, kPeerStatuses, true};

bool add_crypto_peer_status(PyObject* module) {
    return py::add_enum(module, g_crypto_peer_status, "VeskCryptoPeerStatus", VESK_DOC_CRYPTO_PEER_STATUS);
}

}  // namespace vesk
