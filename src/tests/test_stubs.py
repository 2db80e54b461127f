"""The generated stub file agrees with the module (stubtest) and serves a type checker."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import vesk_voice

HERE = pathlib.Path(__file__).resolve().parent
PYDIR = pathlib.Path(vesk_voice.__file__).resolve().parent
PYI = PYDIR / "vesk_voice.pyi"


def run(args, cwd):
    env = dict(os.environ, PYTHONPATH=str(PYDIR), MYPYPATH=str(PYDIR))
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True)


def test_stub_files_are_written_beside_the_module():
    assert PYI.is_file() and (PYDIR / "py.typed").is_file()
    text = PYI.read_text()
    assert "VeskError = PyVeskError" in text
    assert "def joined(self) -> typing.Awaitable[typing.Tuple[builtins.int, typing.List[builtins.int]]]:" in text
    assert "def pop(self, media_ids: typing.Sequence[int]) -> typing.Optional[tuple[bytes, bool, bool]]:" in text
    assert ("def __new__(cls, sample_rate: int = 48000, stereo: bool = False, application_voip: bool = True, "
            "bitrate_bps: typing.Optional[int] = None, packet_loss_perc: int = 15)") in text


def test_stubtest_agrees_with_the_module(tmp_path):
    r = run(["mypy.stubtest", "vesk_voice", "--allowlist", str(HERE / "stubtest_allowlist.txt"),
             "--mypy-config-file", str(tmp_path / "none.ini")], cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("program, error", [
    ("from vesk_voice import VeskApmConfig\nVeskApmConfig(echo_canceller=True)\n", None),
    ("from vesk_voice import VeskApmConfig\nVeskApmConfig(echo_canceller='yes')\n", "echo_canceller"),
    ("from vesk_voice import VeskAudioDecoderConfig\nVeskAudioDecoderConfig()\n", "media_id"),
    ("from vesk_voice import VeskVadConfig\nx: int = VeskVadConfig().voice_activity\n", "Incompatible types"),
    ("from vesk_voice import VeskError\ntry:\n    pass\nexcept VeskError as e:\n    print(e.args)\n", None),
])
def test_type_checker_reads_the_stubs(tmp_path, program, error):
    (tmp_path / "prog.py").write_text(textwrap.dedent(program))
    r = run(["mypy", "--no-incremental", "--cache-dir", os.devnull, "prog.py"], cwd=tmp_path)
    if error is None:
        assert r.returncode == 0, r.stdout
    else:
        assert r.returncode == 1 and error in r.stdout, r.stdout


def stub_docstrings():
    """(class name, member name or None, docstring) of every documented stub entry."""
    import ast

    tree = ast.parse(PYI.read_text())
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        yield cls.name, None, ast.get_docstring(cls, clean=False)
        for fn in (n for n in cls.body if isinstance(n, ast.FunctionDef)):
            setter = any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in fn.decorator_list)
            if fn.name != "__new__" and not setter:
                yield cls.name, fn.name, ast.get_docstring(fn, clean=False)


def runtime_doc(cls_name, member):
    cls = getattr(vesk_voice, cls_name, None)
    if member is None:
        return cls.__doc__
    attr = getattr(cls, member)
    return attr.__doc__ or None


def test_stub_docstrings_match_the_runtime():
    checked = 0
    for cls_name, member, doc in stub_docstrings():
        cls = getattr(vesk_voice, cls_name, None)
        if cls is None or (member is not None and member not in cls.__dict__):
            continue  # the exception's own name, and members still to come
        if member in ("__repr__", "__int__", "__eq__", "__ne__", "__aiter__", "__anext__"):
            continue
        # The stub indents continuation lines; the runtime text does not.
        # Members documented as empty (the context-manager methods) have no docstring on either side.
        expected = runtime_doc(cls_name, member) or ""
        doc = doc or ""
        assert [line.strip() for line in doc.split("\n")] == [line.strip() for line in expected.split("\n")], \
            (cls_name, member)
        checked += 1
    assert checked > 50


def test_stub_file_passes_a_strict_type_check(tmp_path):
    r = run(["mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, str(PYI)], cwd=tmp_path)
    assert r.returncode == 0, r.stdout
