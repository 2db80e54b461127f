// Importing the module again after the embedding program finalised Python and started
// it anew: the import gives a working module or fails with ImportError, never a module
// left over from the finalised interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs `code` in __main__ and returns the value it binds to `result` as text.
std::string run(const char* code) {
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    PyObject* globals = PyModule_GetDict(main);       // borrowed
    PyObject* r = PyRun_String(code, Py_file_input, globals, globals);
    if (!r) {
        PyErr_Print();
        return "<error>";
    }
    Py_DECREF(r);
    PyObject* value = PyDict_GetItemString(globals, "result");
    PyObject* s = value ? PyObject_Str(value) : nullptr;
    std::string text = s ? PyUnicode_AsUTF8(s) : "<none>";
    Py_XDECREF(s);
    return text;
}

constexpr const char* kImport = R"(
import sys
sys.path.insert(0, )" "\"" VESK_PYTHON_DIR "\"" R"()
try:
    import vesk_voice
except ImportError:
    result = 'ImportError'
else:
    cfg = vesk_voice.VeskAudioEncoderConfig(stereo=True)
    result = 'works' if (isinstance(vesk_voice.VeskError, type) and cfg.bitrate_bps == 128000) else 'dead'
)";

TEST(Reinitialisation, ImportGivesAWorkingModuleOrImportError) {
    Py_Initialize();
    EXPECT_EQ(run(kImport), "works");
    ASSERT_EQ(Py_FinalizeEx(), 0);

    for (int round = 0; round < 2; ++round) {
        Py_Initialize();
        std::string outcome = run(kImport);
        EXPECT_TRUE(outcome == "works" || outcome == "ImportError") << "round " << round << ": " << outcome;
        ASSERT_EQ(Py_FinalizeEx(), 0);
    }
}

}  // namespace
