// Python objects to and from the MessagePack of room RPC messages.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "zarn/common/msgpack/writer.hpp"
#include "zarn/common/shared_bytes.hpp"

namespace vesk {

// Writes `o` as one MessagePack value: dict -> map (str keys), list and tuple -> array,
// str -> str, bytes -> bin, bool -> bool, int -> integer, float -> float64, None -> nil.
// An object that does not convert raises TypeError or OverflowError; nesting deeper than 1024
// raises VeskError "invalid rpc format: {}". False with the error set on failure.
bool rpc_from_python(PyObject* o, zarn::msgpack::ByteBuf& out);

// The first MessagePack value of `bytes` (nesting up to 1024; trailing bytes ignored) as Python
// objects: nil -> None, bool, int, float, str, bin -> bytes, array -> list, map -> dict. A value
// that does not read or convert raises VeskError. `read_through`: the bytes have been read
// through within the reader's budgets already (as a room's queue item says), so they are
// converted without a first reading. New reference, or null with the error set.
PyObject* rpc_to_python(const zarn::SharedBytes& bytes, bool read_through = false);

}  // namespace vesk
