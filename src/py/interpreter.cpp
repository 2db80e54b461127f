#include "src/py/interpreter.hpp"

#include <cstdint>

namespace vesk::py {

namespace {

constexpr const char* kMark = "vesk_voice.owner";

bool g_claimed = false;
std::int64_t g_owner_id = -1;
// The object stored under kMark; compared by identity, never dereferenced.
PyObject* g_mark = nullptr;

}  // namespace

bool claim_interpreter(PyObject* module) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return false;
    PyObject* dict = PyInterpreterState_GetDict(interp);
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no dictionary for module state");
        return false;
    }
    if (PyDict_SetItemString(dict, kMark, module) < 0) return false;
    g_owner_id = id;
    g_mark = module;
    g_claimed = true;
    return true;
}

bool interpreter_claimed() noexcept { return g_claimed; }

bool in_owner_interpreter() {
    if (!g_claimed) return false;
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (PyInterpreterState_GetID(interp) != g_owner_id) {
        PyErr_Clear();
        return false;
    }
    PyObject* dict = PyInterpreterState_GetDict(interp);
    // The dictionary holds the mark (and so keeps it alive) for as long as the owner lives.
    return dict && PyDict_GetItemString(dict, kMark) == g_mark;
}

}  // namespace vesk::py
