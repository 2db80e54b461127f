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


# Sub-interpreters through the private module of the running version: _xxsubinterpreters up to 3.12,
# _interpreters from 3.13. The latter's create() makes an isolated interpreter by default, which refuses
# every single-phase module before its initialisation runs; "legacy" makes one as before, so that the
# module's own check decides. run(i, code) gives the exception that the code raised ("ImportError: ...") or
# None.
SUBINTERPRETERS = """
try:
    import _interpreters as si
except ImportError:
    import _xxsubinterpreters as si

    def create():
        return si.create()

    def run(i, code):
        try:
            si.run_string(i, code)
        except si.RunFailedError as e:
            kind, _, text = str(e).partition(": ")  # "<class 'ImportError'>: text"
            return kind.split("'")[1] + ": " + text
else:
    def create():
        return si.create("legacy")

    def run(i, code):
        failed = si.run_string(i, code)
        return failed and failed.formatted
"""
REFUSED = "ImportError: vesk_voice cannot be loaded in more than one interpreter"

# Up to 3.12 a single-phase module that a sub-interpreter imports first is initialised in that
# sub-interpreter, which owns it; from 3.13 the import system initialises it in the main interpreter
# first, which then owns it, and the sub-interpreter's own import is refused.
FIRST_IMPORT_IN_MAIN = sys.version_info >= (3, 13)


def run_in_subprocess(code):
    out = subprocess.run([sys.executable, "-c", SUBINTERPRETERS + code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_second_interpreter_cannot_import():
    out = run_in_subprocess(
        "import vesk_voice\n"
        "i = create()\n"
        "print(run(i, 'import vesk_voice'))\n"
        "si.destroy(i)\n"
    )
    assert out == REFUSED + "\n"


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
    # state may reuse its memory) must be refused, not handed its emptied module. Where the
    # main interpreter owns the module from that first import on, it keeps it.
    out = run_in_subprocess(f"""
first = create()
print(run(first, "import vesk_voice"))
si.destroy(first)
for _ in range(3):
    i = create()
    print(run(i, {_PROBE!r}))
    si.destroy(i)
try:
    import vesk_voice
except ImportError:
    print("refused")
else:
    print(vesk_voice.VeskAudioEncoderConfig().sample_rate)
""")
    if FIRST_IMPORT_IN_MAIN:
        assert out.splitlines() == [REFUSED, "None", "None", "None", "48000"]
    else:
        assert out.splitlines() == ["None", "None", "None", "None", "refused"]


def test_vesk_error_is_raised_with_the_display_text_only():
    # An error value of the token layer, converted at the boundary.
    try:
        vesk_voice.VeskTokenGenerator.from_access_key("")
    except vesk_voice.VeskError as e:
        assert type(e) is vesk_voice.VeskError
        assert len(e.args) == 1 and str(e) == e.args[0] and e.args[0].startswith("invalid access key: ")
    else:
        raise AssertionError("no error")
