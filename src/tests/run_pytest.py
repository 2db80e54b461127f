"""Runs pytest on one file and fails when it collected or ran no test.

pytest exits 5 when nothing was collected; a file that silently stops
collecting must not pass as green.
"""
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
    if code == 5 or (code == 0 and counter.ran == 0):
        print("run_pytest: no test ran", file=sys.stderr)
        return 1
    return int(code)


if __name__ == "__main__":
    sys.exit(main())
