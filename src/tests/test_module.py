import subprocess
import sys

import vesk_voice


def test_version_and_exception_type():
    assert vesk_voice.__version__ == "1.0.0"
    err = vesk_voice.VeskError
    assert err.__name__ == "PyVeskError"
    assert err.__module__ == "vesk_voice"
    assert issubclass(err, Exception)
    e = err("some text")
    assert str(e) == "some text" and e.args == ("some text",)


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("vesk_voice")
    import vesk_voice as again  # noqa: F401

    assert again is first
    assert again.VeskError is first.VeskError


def test_import_starts_no_thread():
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import vesk_voice\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    before, after = map(int, out.split())
    assert after == before


def test_second_interpreter_cannot_import():
    code = (
        "import _xxsubinterpreters as si\n"
        "import vesk_voice\n"
        "i = si.create()\n"
        "try:\n"
        "    si.run_string(i, 'import vesk_voice')\n"
        "except si.RunFailedError as e:\n"
        "    print(e)\n"
        "si.destroy(i)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.startswith("<class 'ImportError'>: ")


def test_vesk_error_is_raised_with_the_display_text_only():
    # An error value of the token layer, converted at the boundary.
    try:
        vesk_voice.VeskTokenGenerator.from_access_key("")
    except vesk_voice.VeskError as e:
        assert type(e) is vesk_voice.VeskError
        assert len(e.args) == 1 and str(e) == e.args[0] and e.args[0].startswith("invalid access key: ")
    else:
        raise AssertionError("no error")
