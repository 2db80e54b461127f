// VeskCipher (a room password turned into a master key, bound to at most one room) and the
// enumeration VeskCryptoPeerStatus.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/binding_error.hpp"
#include "src/py/types.hpp"
#include "uvo/crypto/room_cipher.hpp"

namespace vesk {

extern PyTypeObject g_cipher_type;
extern py::EnumClass g_crypto_peer_status;

bool add_crypto_peer_status(PyObject* module);

// The shared cipher state of a VeskCipher given as argument `name` (join_room's `cipher`);
// any other object raises the TypeError that names both classes and the argument.
bool cipher_state_arg(PyObject* o, const char* name, uvo::crypto::SharedCipherState& out);

// A refusal of the cipher's binding (`bind_room`, `room_cipher`) as the join reports it:
// `CipherAlreadyBound`, or `Crypto` with the cipher error's text.
BindingError cipher_binding_error(const uvo::crypto::CryptoError& e);

}  // namespace vesk
