"""Fixtures of the room tests: one local media server per test file, and pools shut down after each test."""
import pytest

from rooms_support import LocalTestbed
from vesk_voice import VeskConnectionPool


@pytest.fixture(scope="module")
def testbed():
    tb = LocalTestbed()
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
