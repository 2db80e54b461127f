"""examples/voice_room.py, the program that the README shows, run as a user runs it against the
local media server, with the module's folder of the build tree or a copy of it elsewhere; and the
README's usage code, which must be that program's own lines."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import vesk_voice
from rooms_support import TESTBED

SOURCE = pathlib.Path(os.environ.get("VESK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
EXAMPLE = SOURCE / "examples" / "voice_room.py"
MODULE_DIR = pathlib.Path(vesk_voice.__file__).resolve().parent

# Runs the program given as its first argument (with the arguments after it) and, at exit, writes the
# files of the project's libraries that the process has mapped to the file named by VESK_MAPPED_OUT.
RUN_AND_LIST_LIBRARIES = """
import atexit, os, runpy, sys

def mapped():
    with open("/proc/self/maps") as maps:
        paths = {line.split(None, 5)[-1].strip() for line in maps if line.count(" ") >= 5}
    ours = sorted(p for p in paths if "vesk_voice" in p or "apm_capi" in p)
    with open(os.environ["VESK_MAPPED_OUT"], "w") as out:
        out.write("\\n".join(ours))

atexit.register(mapped)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("where", ["build tree", "copied folder"])
def test_the_example_program_runs_against_the_local_media_server(tmp_path, where):
    """The module's folder holds all of the project's libraries that it loads: a copy of it, in a
    folder of its own, serves the program as well as the build tree's does."""
    module_dir, cwd = MODULE_DIR, SOURCE
    if where == "copied folder":
        module_dir, cwd = tmp_path / "site-packages", tmp_path
        shutil.copytree(MODULE_DIR, module_dir)
    env = dict(os.environ, PYTHONPATH=str(module_dir), VESK_MAPPED_OUT=str(tmp_path / "mapped"))
    run = subprocess.run([sys.executable, "-X", "dev", "-c", RUN_AND_LIST_LIBRARIES, str(EXAMPLE), str(TESTBED)],
                         cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    out = run.stdout
    assert run.returncode == 0, out + run.stderr
    mapped = (tmp_path / "mapped").read_text().splitlines()
    assert sorted(pathlib.Path(p).name for p in mapped) == ["libapm_capi.so", pathlib.Path(vesk_voice.__file__).name]
    assert all(pathlib.Path(p).parent == module_dir for p in mapped), mapped
    alice, bob = map(int, re.search(r"alice is peer (\d+) \(media ids \[\d+\]\), bob is peer (\d+)", out).groups())
    assert "alice sees bob as VeskCryptoPeerStatus.Encrypted, bob sees alice as VeskCryptoPeerStatus.Encrypted" in out
    seconds, hz = map(float, re.search(r"bob heard ([\d.]+) s of sound at about (\d+) Hz", out).groups())
    assert seconds >= 0.9 and abs(hz - 440) <= 20
    assert f"bob got from peer {alice}: b'hello bob'" in out
    assert f"alice got from peer {bob}: b'hello alice'" in out
    assert out.count("'s room closed: room closed by user request") == 2
    # In development mode: nothing left open, no coroutine left behind.
    assert "Warning" not in run.stderr and "never awaited" not in run.stderr, run.stderr


def indented_blocks(text):
    """The code blocks (lines indented by four spaces) of a Markdown text, dedented."""
    blocks, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    ") or (current and not line.strip()):
            current.append(line)
        elif current:
            while not current[-1].strip():
                current.pop()
            blocks.append(textwrap.dedent("\n".join(current)).splitlines())
            current = []
    return blocks


def found_in(lines, block):
    """Whether `block` is a run of `lines`, all of them indented alike."""
    for start in range(len(lines) - len(block) + 1):
        indent = len(lines[start]) - len(lines[start].lstrip())
        if all(line == (" " * indent + b if b.strip() else "") for line, b in zip(lines[start:], block)):
            return True
    return False


def test_the_readme_usage_code_is_the_example_programs_own():
    readme = (SOURCE / "README.md").read_text()
    usage = readme.split("\n## Using it\n", 1)[1].split("\n## ", 1)[0]
    program = [line.rstrip() for line in EXAMPLE.read_text().splitlines()]
    blocks = indented_blocks(usage)
    assert len(blocks) >= 3
    for block in blocks:
        assert found_in(program, block), "\n".join(block)
