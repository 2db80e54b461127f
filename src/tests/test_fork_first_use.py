"""A child forked while the parent's threads make the module's first connection, gateway request (plain or https)
or cipher: the child signs its token with a key of its own, makes its own cipher and its own pool joins through the
gateway with it, in every child, and no child hangs.

Each parent is a fresh process, so that what its threads do at the fork is really their first use of each
library (one-time initialisations, credentials, trust store, random generators); it forks a few milliseconds after
starting the use, from its main thread. Some cases preload a library (fork_widener.c) that holds one of a library's
process-wide locks longer, so that a fork finds it held far more often than by chance.

The same runs by hand as a campaign: VESK_FIRST_USE_PARENTS sets the number of parents of every case (e.g. 900)."""
import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from rooms_support import UNDER_ASAN, WIDENER, TlsListener, preloading

# The parent uses nothing of the module before (its tokens come signed), so that the use it starts is the first
# of every library in the process. Its first join goes to PARENT_URL: the testbed's gateway, or an https listener.
# The child tells its parent each step as it begins it, so that a child that hangs shows where.
PARENT = textwrap.dedent("""
    import asyncio, json, os, signal, sys, threading, time
    import vesk_voice as vv

    GATEWAY, PARENT_URL, KIND, DELAY, CHILD_BOUND, PARENT_TOKEN, ACCESS_KEY, CHILD_ROOM = sys.argv[1:]
    DELAY = float(DELAY) / 1000
    CHILD_BOUND = float(CHILD_BOUND)
    PASSWORD = b"first use password"

    pool = vv.VeskConnectionPool()
    made = []  # the room or the cipher, kept
    if KIND == "cipher":
        threading.Thread(target=lambda: made.append(vv.VeskCipher(PASSWORD))).start()
    else:
        made.append(pool.join_room(PARENT_URL, PARENT_TOKEN))
    time.sleep(DELAY)

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        out = {}
        def step(name):
            os.write(write_end, (name + "\\n").encode())
        try:
            step("signing")
            own_key = vv.VeskTokenGenerator.from_access_key(ACCESS_KEY)
            token = own_key.sign(json.dumps({"uid": "c", "rid": CHILD_ROOM, "exp": int(time.time()) + 600}))
            step("making a cipher")
            cipher = vv.VeskCipher(PASSWORD)
            step("joining")
            own = vv.VeskConnectionPool()
            async def main():
                room = own.join_room(GATEWAY, token, cipher=cipher)
                peer, _ = await asyncio.wait_for(room.joined(), CHILD_BOUND / 2)
                return peer
            out["peer"] = asyncio.run(main())
            step("shutting down")
            own.shutdown()
        except BaseException as e:
            out["error"] = repr(e)
        os.write(write_end, json.dumps(out).encode())
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + CHILD_BOUND
    hung = False
    while os.waitpid(pid, os.WNOHANG)[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            hung = True
            break
        time.sleep(0.01)
    data = b""
    while chunk := os.read(read_end, 65536):
        data += chunk
    *steps, last = data.decode().split("\\n")
    print(json.dumps({"hangs": steps[-1] if steps else "before its first step"} if hung else json.loads(last)),
          flush=True)
    pool.shutdown()
""")


def run_parents(testbed, kind, parents, delays_ms, parent_url=None, widen=None, workers=4, child_bound=40.0):
    """What the child of each of `parents` fresh parents reported, forked `delays_ms` (one after the other) into
    the parent's first use of `kind` ("join" direct, "gateway" or "cipher"), the first join going to `parent_url`
    (the testbed's gateway by default): a dict, {"hangs": the step it hung in} among them. `widen` preloads the
    widener with VESK_WIDEN=`widen[0]`, VESK_WIDEN_MS=`widen[1]`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if widen:
        assert WIDENER.exists(), WIDENER
        env.update(LD_PRELOAD=preloading(WIDENER), VESK_WIDEN=widen[0], VESK_WIDEN_MS=str(widen[1]))
    run = f"{kind}-{os.getpid()}-{time.monotonic_ns()}"

    def one(i):
        parent = (testbed.direct_token if kind == "join" else testbed.gateway_token)("p", f"first-{run}-{i}")
        r = subprocess.run([sys.executable, "-c", PARENT, testbed.info["gateway"], parent_url or testbed.info["gateway"],
                            kind, str(delays_ms[i % len(delays_ms)]), str(child_bound), parent,
                            testbed.info["access_key"], f"first-child-{run}-{i}"],
                           env=env, capture_output=True, text=True, timeout=child_bound + 60)
        lines = r.stdout.strip().splitlines()
        if r.returncode != 0 or not lines:
            return {"error": f"the parent ended with {r.returncode}: {r.stderr[-2000:]}", "child": lines[-1:]}
        return json.loads(lines[-1])

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, range(parents)))


def judge(what, results):
    hung = [r["hangs"] for r in results if "hangs" in r]
    failed = [r for r in results if "hangs" not in r and ("error" in r or not isinstance(r.get("peer"), int))]
    print(f"{what}: {len(results)} parents, {len(hung)} children hung, {len(failed)} failed; hung in: {hung[:5]}")
    assert not hung and not failed, (what, len(hung), hung[:5], failed[:3])


def parents(default):
    return int(os.environ.get("VESK_FIRST_USE_PARENTS", default))


# The address sanitizer's runtime (GCC 12's) locks nothing of its allocator around fork, so a child forked while
# another thread is inside it hangs whatever the module does; these forks happen exactly then.
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe while other threads run")
@pytest.mark.parametrize("kind", ["join", "gateway", "cipher"])
def test_a_child_forked_during_the_parents_first_use_joins_and_makes_a_cipher(testbed, kind):
    """24 fresh parents start their first direct join, gateway join, or cipher (on a thread of their own), and fork
    0-6 ms later. Every child signs its token with a key of its own, makes a cipher and joins through the gateway
    with it on a pool of its own."""
    judge(kind, run_parents(testbed, kind, parents(24), [0, 0.5, 1, 2, 3, 4, 6]))


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe while other threads run")
def test_a_child_forked_during_the_parents_first_https_gateway_request_signs_and_joins(testbed, tmp_path):
    """24 fresh parents start their first join through an https gateway (a loopback listener whose throwaway
    certificate the system does not trust, so each request goes through the whole handshake and is refused), and
    fork 0-40 ms later. The widener holds each write lock of a crypto library that a thread other than the main one
    takes 5 ms longer: a child that meets such a lock held in its own signing, cipher or join hangs there."""
    listener = TlsListener(tmp_path)
    try:
        judge("https", run_parents(testbed, "gateway", parents(24), [0, 2, 5, 10, 15, 20, 25, 30, 35, 40],
                                   parent_url=listener.url, widen=("libcrypto", 5)))
        assert listener.handshakes() > 0
    finally:
        listener.close()


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe while other threads run")
def test_a_child_forked_while_a_pool_thread_draws_its_first_random_bytes_joins(testbed):
    """20 fresh parents start their first direct join and fork 0-30 ms later, while the widener holds the lock of a
    thread's first random draw of GnuTLS (its list of per-thread generators) 20 ms longer: the parent's pool thread
    draws the connection ids then. A child whose own pool thread's first draw met that lock held hangs in its
    join."""
    judge("first random draw", run_parents(testbed, "join", parents(20), [0, 3, 6, 10, 15, 20, 25, 30],
                                           widen=("rnd", 20)))


# The parent joins through a gateway whose host name's lookup stalls (the widener's VESK_STALL_HOST), and forks
# again and again from its main thread, each fork noted with when it began and ended, until the room's second
# gateway request has begun its lookup (at most 45 s; the widener lets the lookups go once the parent says so, or
# after 60 s).
STALLED_LOOKUP = textwrap.dedent("""
    import json, os, sys, time
    import vesk_voice as vv

    GATEWAY, TOKEN, DIRECTORY = sys.argv[1:]
    entered = lambda n: os.path.exists(os.path.join(DIRECTORY, f"entered.{n}"))
    pool = vv.VeskConnectionPool()
    room = pool.join_room(GATEWAY, TOKEN)
    deadline = time.monotonic() + 60
    while not entered(1) and time.monotonic() < deadline:
        time.sleep(0.01)
    forks = []  # (began, ended, whether the second lookup had begun when it began)
    deadline = time.monotonic() + 45
    while time.monotonic() < deadline:
        second = entered(2)
        began = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        forks.append((began, time.monotonic(), second))
        os.waitpid(pid, 0)
        if second:
            break
        time.sleep(0.005)
    open(os.path.join(DIRECTORY, "release"), "w").close()
    print(json.dumps({"forks": forks, "first": entered(1), "second": entered(2)}), flush=True)
    os._exit(0)
""")


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe while other threads run")
def test_a_fork_waits_for_no_stalled_name_lookup_of_a_gateway_request(testbed, tmp_path):
    """A gateway's host name whose lookup never answers: the request gives up at its time limit and the room
    tries again, while the first lookup still waits. Neither the request's end nor any fork meanwhile waits for
    that lookup: the second request's lookup begins before the lookups are let go, and every fork that began
    before it ended before then too."""
    assert WIDENER.exists(), WIDENER
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=preloading(WIDENER),
               VESK_STALL_HOST="stalled-lookup.invalid", VESK_STALL_DIR=str(tmp_path))
    token = testbed.gateway_token("p", f"stalled-lookup-{os.getpid()}-{time.monotonic_ns()}")
    r = subprocess.run([sys.executable, "-c", STALLED_LOOKUP, "http://stalled-lookup.invalid:9/", token,
                        str(tmp_path)], env=env, capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    forks = out["forks"]
    assert out["first"] and forks, out
    longest = max(ended - began for began, ended, _ in forks)
    between = forks[-1][0] - forks[0][0]
    print(f"{len(forks)} forks over {between:.1f} s, the longest {longest * 1000:.1f} ms; second lookup begun: "
          f"{out['second']}")
    assert out["second"] and forks[-1][2], "the request that timed out waited for its lookup"
    assert longest < between / 2, (longest, between)
