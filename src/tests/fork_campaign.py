"""The fork campaign by hand (a test tool, not run by the test command): fresh parents fork into their first use of
the module, as test_fork_first_use.py does on a small scale, and the children's outcomes are counted.

    PYTHONPATH=build/python python3 src/tests/fork_campaign.py [PARENTS] [KIND ...]

KIND is one of https (0-40 ms into the first https gateway request, nothing widened), https-widened (the same with
libcrypto's write locks held 5 ms longer), rnd-widened (0-30 ms into a first direct join, the first random draw's
lock held 20 ms longer), join, gateway, cipher (0-6 ms into the first use). PARENTS defaults to 900."""
import sys
import tempfile
import time

from rooms_support import LocalTestbed, TlsListener
from test_fork_first_use import run_parents

QUICK = [0, 0.5, 1, 2, 3, 4, 6]
HTTPS = [0, 2, 5, 10, 15, 20, 25, 30, 35, 40]
KINDS = {
    "https": dict(kind="gateway", delays_ms=HTTPS, https=True),
    "https-widened": dict(kind="gateway", delays_ms=HTTPS, https=True, widen=("libcrypto", 5)),
    "rnd-widened": dict(kind="join", delays_ms=[0, 3, 6, 10, 15, 20, 25, 30], widen=("rnd", 20)),
    "join": dict(kind="join", delays_ms=QUICK),
    "gateway": dict(kind="gateway", delays_ms=QUICK),
    "cipher": dict(kind="cipher", delays_ms=QUICK),
}


def main():
    parents = int(sys.argv[1]) if len(sys.argv) > 1 else 900
    kinds = sys.argv[2:] or list(KINDS)
    testbed = LocalTestbed()
    try:
        for name in kinds:
            case = dict(KINDS[name])
            listener = TlsListener(tempfile.mkdtemp()) if case.pop("https", False) else None
            start = time.monotonic()
            try:
                results = run_parents(testbed, parents=parents, parent_url=listener and listener.url, **case)
            finally:
                if listener:
                    listener.close()
            hung = [r["hangs"] for r in results if "hangs" in r]
            failed = [r for r in results if "hangs" not in r and ("error" in r or not isinstance(r.get("peer"), int))]
            print(f"{name}: {len(results)} parents, {len(hung)} children hung {sorted(set(hung))}, "
                  f"{len(failed)} failed {failed[:2]}, {time.monotonic() - start:.0f} s", flush=True)
    finally:
        testbed.close()


if __name__ == "__main__":
    main()
