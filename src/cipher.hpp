// VeskCipher and the enumeration VeskCryptoPeerStatus.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/py/types.hpp"

namespace vesk {

extern PyTypeObject g_cipher_type;
extern py::EnumClass g_crypto_peer_status;

bool add_crypto_peer_status(PyObject* module);

}  // namespace vesk
