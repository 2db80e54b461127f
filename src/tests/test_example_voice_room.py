"""examples/voice_room.py, the program that the README shows, run as a user runs it against the
local media server; and the README's usage code, which must be that program's own lines."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

from rooms_support import TESTBED

SOURCE = pathlib.Path(os.environ.get("VESK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
EXAMPLE = SOURCE / "examples" / "voice_room.py"


def test_the_example_program_runs_against_the_local_media_server():
    run = subprocess.run([sys.executable, "-X", "dev", str(EXAMPLE), str(TESTBED)], cwd=SOURCE,
                         capture_output=True, text=True, timeout=300)
    out = run.stdout
    assert run.returncode == 0, out + run.stderr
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
