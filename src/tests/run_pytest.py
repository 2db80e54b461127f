"""Runs pytest on one file and fails when it collected or ran no test.

pytest exits 5 when nothing was collected; a file that silently stops
collecting must not pass as green. With VESK_PYTEST_TALLY naming a file, one
line is added to it: the interpreter's version, the count of tests that ran
and the file, so that a run of many files can say what ran on which Python.
"""
import os
import platform
import sys

import pytest


class _Count:
    def __init__(self):
        self.ran = 0

    def pytest_runtest_logreport(self, report):
        if report.when == "call" and not report.skipped:
            self.ran += 1


def main() -> int:
    counter = _Count()
    code = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]], plugins=[counter])
    tally = os.environ.get("VESK_PYTEST_TALLY")
    if tally:
        with open(tally, "a", encoding="utf-8") as f:
            f.write(f"{platform.python_version()} {counter.ran} {os.path.basename(sys.argv[-1])}\n")
    if code == 5 or (code == 0 and counter.ran == 0):
        print("run_pytest: no test ran", file=sys.stderr)
        return 1
    return int(code)


if __name__ == "__main__":
    sys.exit(main())
