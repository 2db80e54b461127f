"""A child forked while the parent's threads make the module's first connection, gateway request or cipher: the
child's own pool joins through the gateway and its own cipher is made, in every child, and no child hangs.

Each parent is a fresh process, so that what its threads do at the fork is really their first use of each
library (one-time initialisations, credentials, algorithm look-ups); it forks a few milliseconds after starting
the use, from its main thread."""
import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from rooms_support import UNDER_ASAN

# The parent uses nothing of the module before (its tokens come signed), so that the use it starts is the first
# of every library in the process.
PARENT = textwrap.dedent("""
    import asyncio, json, os, signal, sys, threading, time
    import vesk_voice as vv

    GATEWAY, KIND, DELAY, CHILD_BOUND, PARENT_TOKEN, CHILD_TOKEN = sys.argv[1:]
    DELAY = float(DELAY) / 1000
    CHILD_BOUND = float(CHILD_BOUND)
    PASSWORD = b"first use password"

    pool = vv.VeskConnectionPool()
    made = []  # the room or the cipher, kept
    if KIND in ("join", "gateway"):
        made.append(pool.join_room(GATEWAY, PARENT_TOKEN))
    else:
        threading.Thread(target=lambda: made.append(vv.VeskCipher(PASSWORD))).start()
    time.sleep(DELAY)

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        out = {}
        try:
            cipher = vv.VeskCipher(PASSWORD)
            out["cipher"] = "made"
            own = vv.VeskConnectionPool()
            async def main():
                room = own.join_room(GATEWAY, CHILD_TOKEN, cipher=cipher)
                peer, _ = await asyncio.wait_for(room.joined(), CHILD_BOUND / 2)
                return peer
            out["peer"] = asyncio.run(main())
            own.shutdown()
        except BaseException as e:
            out["error"] = repr(e)
        os.write(write_end, json.dumps(out).encode())
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + CHILD_BOUND
    while os.waitpid(pid, os.WNOHANG)[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            break
        time.sleep(0.01)
    data = b""
    while chunk := os.read(read_end, 65536):
        data += chunk
    print(json.dumps(json.loads(data) if data else "hangs"), flush=True)
    pool.shutdown()
""")


def run_parents(testbed, kind, parents, workers=4, child_bound=40.0):
    """What the child of each of `parents` fresh parents reported, forked 0-6 ms into the parent's first use of
    `kind`: a dict, or "hangs"."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    delays = ["0", "0.5", "1", "2", "3", "4", "6"]
    run = f"{kind}-{os.getpid()}-{time.monotonic_ns()}"

    def one(i):
        parent = (testbed.direct_token if kind == "join" else testbed.gateway_token)("p", f"first-{run}-{i}")
        child = testbed.gateway_token("c", f"first-child-{run}-{i}")
        r = subprocess.run([sys.executable, "-c", PARENT, testbed.info["gateway"], kind, delays[i % len(delays)],
                            str(child_bound), parent, child], env=env, capture_output=True, text=True,
                           timeout=child_bound + 60)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout.strip().splitlines()[-1])

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, range(parents)))


# The address sanitizer's runtime (GCC 12's) locks nothing of its allocator around fork, so a child forked while
# another thread is inside it hangs whatever the module does; these forks happen exactly then.
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe while other threads run")
@pytest.mark.parametrize("kind", ["join", "gateway", "cipher"])
def test_a_child_forked_during_the_parents_first_use_joins_and_makes_a_cipher(testbed, kind):
    """24 fresh parents start their first direct join, gateway join, or cipher (on a thread of their own), and fork
    0-6 ms later. Every child makes a cipher and joins through the gateway with it on a pool of its own."""
    results = run_parents(testbed, kind, int(os.environ.get("VESK_FIRST_USE_PARENTS", "24")))
    hung = [r for r in results if r == "hangs"]
    failed = [r for r in results if r != "hangs" and ("error" in r or not isinstance(r.get("peer"), int))]
    print(f"{kind}: {len(results)} parents, {len(hung)} children hung, {len(failed)} failed")
    assert not hung and not failed, (len(hung), failed[:3])
