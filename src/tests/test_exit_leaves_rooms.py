"""A script that ends without shutdown(), its rooms closed or not: at exit its connections deliver what the rooms were
given and then close, so the server takes every message and drops the peer at once (not at its idle timeout, 30 s);
against a server that never answers the process still exits, the library's part of the exit within 3 s and a busy
machine's slack. Each script runs in a process of its own."""
import subprocess
import sys
import textwrap
import time

import msgpack
import pytest

from rooms_support import room_name

# Above what the exit takes with a normal server, well below the server's idle timeout (30 s) after which a peer
# whose connection went silent leaves.
LEAVE_BOUND = 10
# The library's part of an exit with rooms on a server that never answers: the exit's wait for the pools (their
# shutdown bound, 2.7 s, and 0.1 s) and the parking of their threads (0.1 s), 2.3 s on an idle machine. The rest of
# the exit is the interpreter's finalisation and the process's teardown, which a busy machine stretches: that part is
# measured on the same machine just before and after, by a script that exits the same way without the library (with
# a pool, it would measure the library's exit too, and an exit hook or pool teardown that waited too long would raise
# its own allowance).
EXIT_BOUND = 3.0
# A busy machine's slack: 3.25 s once in a test-command run beside two others, with the rest 7 ms. The pools' bounds
# count from the start of their shutdown, so late wake-ups do not add up along them (a script stopped 40 ms in every
# 42 through its exit took 2.5-2.7 s): a stretch like that one is a stall of the script, or of the test timing it,
# near the exit's end. A liveness bound, like the shutdown's in the goodbyes tests: an exit that waits for the
# server's idle timeout (30 s), or for the bound for delivery twice (4.6 s), still fails; one that takes its whole
# wait for the pools and then the exit gate's (2.9 s and 1 s) passes.
SLACK = 1.0
# How long an exit lets the connections deliver before it closes them whatever they still hold (the pool's
# shutdown bound for delivery, 2.3 s, less a margin for when the script's last print was taken).
DELIVER_BOUND = 2.2

SCRIPT = textwrap.dedent("""
    import asyncio, json, sys, time
    from vesk_voice import VeskConnectionPool

    gateway, token, count, size, close = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    kept = []

    async def main():
        pool = VeskConnectionPool()
        room = pool.join_room(gateway, token)
        peer, _ = await asyncio.wait_for(room.joined(), 20)
        kept.extend([pool, room])
        print(peer, flush=True)
        sys.stdin.readline()
        for n in range(count):
            room.send_rpc([2, "Bulk", {"n": n, "data": bytes(size)}])
        if close == "close":
            room.close()

    asyncio.run(main())
    print(time.monotonic(), flush=True)
""")


BARE_SCRIPT = textwrap.dedent("""
    import time

    print(time.monotonic(), flush=True)
""")


def ended_after(proc):
    """How long after its last print (a monotonic time) the script's process had ended."""
    ended = float(proc.stdout.readline())
    assert proc.wait(30) == 0
    return time.monotonic() - ended


def bare_exit():
    with subprocess.Popen([sys.executable, "-c", BARE_SCRIPT], stdout=subprocess.PIPE, text=True) as proc:
        try:
            return ended_after(proc)
        finally:
            proc.kill()


def peer_ids(testbed):
    return {p["peer_id"] for r in testbed.control("ROOMS") for p in r["peers"]}


def recorded_numbers(testbed, peer):
    return [msgpack.unpackb(bytes.fromhex(h))[2]["n"] for h in testbed.control(f"RECORDED_RPC {peer}")]


def until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what()
        time.sleep(0.05)


# The server records the newest messages of a peer, this many: a stream is read in order, so the newest being the
# last ones sent shows that all arrived.
RECORDED = 4096
# (server, rooms at the end, messages, size)
CASES = [
    ("normal", "close", 12_000, 1_000),
    ("normal", "open", 12_000, 1_000),
    ("never answers", "close", 100, 10_000),
    ("never answers", "open", 100, 10_000),
]


@pytest.mark.parametrize("server, rooms, count, size", CASES, ids=[f"{c[0]}, rooms {c[1]}" for c in CASES])
def test_an_exit_leaves_its_rooms(testbed, server, rooms, count, size):
    token = testbed.direct_token("u", room_name())
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, testbed.info["gateway"], token, str(count), str(size), rooms],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    stopped = False
    try:
        peer = int(proc.stdout.readline())
        if server == "never answers":
            rest_before = bare_exit()
            testbed.pause()
            stopped = True
        proc.stdin.write("go\n")
        proc.stdin.flush()
        exit_took = ended_after(proc)
    finally:
        if stopped:
            testbed.resume()
        proc.kill()
        proc.wait()
    if server == "never answers":
        rest = max(rest_before, bare_exit())
        assert exit_took < EXIT_BOUND + SLACK + rest, (exit_took, rest)
        return
    until(lambda: peer not in peer_ids(testbed), LEAVE_BOUND, lambda: "the peer is still in its room")
    recorded = recorded_numbers(testbed, peer)
    if recorded != list(range(max(0, count - RECORDED), count)):
        # A machine too busy to move the 12 MB within the exit's bound for delivery: the messages arrived in order
        # up to where the bound closed the connection, and the exit took the whole of that bound. An exit that
        # gives up messages before its bound fails here.
        assert recorded and recorded == list(range(recorded[0], recorded[0] + len(recorded))), recorded[:8]
        assert exit_took >= DELIVER_BOUND, (exit_took, recorded[-1])
