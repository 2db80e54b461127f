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


# Run in each sub-interpreter created after the first one was destroyed.
_PROBE = """
try:
    import vesk_voice
except ImportError:
    pass
else:
    assert vesk_voice.VeskError is not None, "emptied module"
    assert vesk_voice.VeskAudioEncoderConfig().sample_rate == 48000
"""


def test_interpreter_created_after_the_owner_is_gone_cannot_import():
    # The first sub-interpreter imports the module and is destroyed; later ones (whose
    # state may reuse its memory) must be refused, not handed its emptied module.
    code = f"""
import _xxsubinterpreters as si
first = si.create()
si.run_string(first, "import vesk_voice")
si.destroy(first)
for _ in range(3):
    i = si.create()
    si.run_string(i, {_PROBE!r})
    si.destroy(i)
try:
    import vesk_voice
except ImportError:
    print("refused")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "refused\n"


def test_vesk_error_is_raised_with_the_display_text_only():
    # An error value of the token layer, converted at the boundary.
    try:
        vesk_voice.VeskTokenGenerator.from_access_key("")
    except vesk_voice.VeskError as e:
        assert type(e) is vesk_voice.VeskError
        assert len(e.args) == 1 and str(e) == e.args[0] and e.args[0].startswith("invalid access key: ")
    else:
        raise AssertionError("no error")
