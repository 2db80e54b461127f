"""Fixtures of the room tests: one local media server per test file (or one per test on fixed ports), and pools shut
down and machine-stall tickers ended after each test."""
import contextlib

import pytest

from rooms_support import LocalTestbed, MachineStalls
from vesk_voice import VeskConnectionPool


@pytest.fixture(scope="module")
def testbed():
    tb = LocalTestbed()
    yield tb
    tb.close()


@pytest.fixture
def server():
    """A media server of the test's own on ports that a restart takes again."""
    tb = LocalTestbed.on_fixed_ports()
    yield tb
    tb.close()


@pytest.fixture
def pools():
    made = []

    def make():
        made.append(VeskConnectionPool())
        return made[-1]
    yield make
    for p in made:
        p.shutdown()


@pytest.fixture
def machine_stalls():
    """Starts MachineStalls tickers, each ended after the test (also one whose stop() a failure skipped)."""
    with contextlib.ExitStack() as made:
        yield lambda: made.enter_context(MachineStalls())
