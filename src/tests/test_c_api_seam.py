"""The C API names that differ between interpreter versions stay in src/py/compat.hpp.

Private names (a leading underscore), version tests and names deprecated or removed in later
interpreter versions break the build there (warnings are errors) or the module at import; with
them in one file, a new version is met in one place. This scans every C and C++ file of src/.
"""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[1]
SEAM = SRC / "py" / "compat.hpp"

# Deprecated in 3.12-3.14 or gone, with a replacement that older versions lack; private
# structures whose layout is the interpreter's own.
DEPRECATED = (
    "PyErr_Fetch", "PyErr_Restore", "PyErr_NormalizeException",
    "PyWeakref_GetObject", "PyWeakref_GET_OBJECT",
    "PyImport_ImportModuleNoBlock", "PyEval_InitThreads", "PyEval_ThreadsInitialized",
    "PyEval_AcquireLock", "PyEval_ReleaseLock", "PyEval_CallObject", "PyEval_CallObjectWithKeywords",
    "PyObject_AsCharBuffer", "PyObject_AsReadBuffer", "PyObject_AsWriteBuffer", "PyObject_CheckReadBuffer",
    "PyUnicode_AS_UNICODE", "Py_UNICODE", "Py_TRASHCAN_SAFE_BEGIN", "Py_TRASHCAN_SAFE_END",
    "PySys_SetArgv", "PySys_SetArgvEx", "PySys_ResetWarnOptions", "Py_SetProgramName", "Py_SetPythonHome",
    "Py_SetPath", "Py_GetPath", "Py_GetPrefix", "Py_GetExecPrefix", "Py_GetProgramFullPath",
    "PyCFunctionObject", "PY_VERSION_HEX",
)
PATTERN = re.compile(r"\b(_Py\w*|" + "|".join(DEPRECATED) + r")\b")
SUFFIXES = {".c", ".h", ".cc", ".cpp", ".hpp"}


def offenders(root, seam):
    """(file, line number, name) for each use of a version-dependent name outside `seam`."""
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SUFFIXES or path == seam or not path.is_file():
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            for match in PATTERN.finditer(line):
                found.append((str(path.relative_to(root)), number, match.group(1)))
    return found


def test_version_dependent_names_stay_in_the_seam():
    assert SEAM.is_file()
    assert offenders(SRC, SEAM) == []


@pytest.mark.parametrize("line, name", [
    ("if (_Py_IsFinalizing()) return;", "_Py_IsFinalizing"),
    ("PyThreadState* t = _PyThreadState_UncheckedGet();", "_PyThreadState_UncheckedGet"),
    ("PyErr_Fetch(&type, &value, &tb);", "PyErr_Fetch"),
    ("PyObject* o = PyWeakref_GetObject(weak);", "PyWeakref_GetObject"),
    ("#if PY_VERSION_HEX >= 0x030D0000", "PY_VERSION_HEX"),
])
def test_a_name_outside_the_seam_is_found(tmp_path, line, name):
    (tmp_path / "py").mkdir()
    seam = tmp_path / "py" / "compat.hpp"
    seam.write_text(line + "\n")
    (tmp_path / "room.cpp").write_text("void f() {\n    " + line + "\n}\n")
    (tmp_path / "notes.txt").write_text(line + "\n")
    assert offenders(tmp_path, seam) == [("room.cpp", 2, name)]


def test_names_that_merely_contain_one_are_not_taken():
    # Py_IsFinalizing and PyErr_FetchSomething are no private or listed names.
    assert not PATTERN.search("Py_IsFinalizing(); PyErr_FetchSomething(); my_Py_thing();")
