// Module initialisation of vesk_voice.
#include "src/error.hpp"
#include "src/py/boundary.hpp"
#include "src/py/ref.hpp"

namespace vesk {
namespace {

constexpr const char* kModuleDoc =
    "VESK Python module.\n"
    "\n"
    "Provides:\n"
    "- room connections and networking\n"
    "- audio encoding and decoding with Opus\n"
    "- the audio processing pipeline with voice-activity detection, audio processing and further effects\n"
    "- token generation for authentication\n";

// m_size 0: a re-import calls the initialisation again, which hands back the one module object.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "vesk_voice", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

PyObject* init_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (g_module) {
        if (interp != g_interpreter) {
            PyErr_SetString(PyExc_ImportError, "vesk_voice cannot be loaded in more than one interpreter");
            return nullptr;
        }
        Py_INCREF(g_module);
        return g_module;
    }
    py::Ref module = py::Ref::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    PyObject* error_type = vesk_error_type();
    if (PyModule_AddObjectRef(module.get(), "VeskError", error_type) < 0) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", "1.0.0") < 0) return nullptr;
    g_interpreter = interp;
    g_module = module.release();
    Py_INCREF(g_module);  // the process keeps one reference for re-imports
    return g_module;
}

}  // namespace
}  // namespace vesk

PyMODINIT_FUNC PyInit_vesk_voice() {
    return vesk::py::guarded([] { return vesk::init_module(); });
}
