"""A script that ends without shutdown(), its rooms closed or not: at exit its connections deliver what the rooms were
given and then close, so the server takes every message and drops the peer at once (not at its idle timeout, 30 s);
against a server that never answers the process still exits, the library's part of the exit within 3 s and a busy
machine's slack. Each script runs in a process of its own.

An exit waits for the server to finish its side of each room stream after reading the room's end, within the same
bound: a server that reads in bursts hands every last message on to the room's other peer. An exit that gives room
messages up says so on standard error, in one line, and says nothing when all went."""
import asyncio
import re
import subprocess
import sys
import textwrap
import time

import msgpack
import pytest

from rooms_support import BURST_READERS, Stopped, join, message_number, received_numbers, room_name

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

# Joins a room with each token, prints the peer ids on one line, and at the line "go" gives each room `count`
# numbered "SendMessage"s of `size` bytes (rooms_support.room_message) and closes it or not; at the next line it ends,
# its last print the time it began to.
SCRIPT = textwrap.dedent("""
    import asyncio, sys, time
    from vesk_voice import VeskConnectionPool

    gateway, count, size, close, tokens = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
    kept = []

    async def main():
        pool = VeskConnectionPool()
        rooms = [pool.join_room(gateway, token) for token in tokens]
        peers = [(await asyncio.wait_for(room.joined(), 20))[0] for room in rooms]
        kept.extend([pool, *rooms])
        print(*peers, flush=True)
        sys.stdin.readline()
        for room in rooms:
            for n in range(count):
                room.send_rpc([2, "SendMessage", {"message": n.to_bytes(4, "big") + bytes(size - 4)}])
            if close == "close":
                room.close()

    asyncio.run(main())
    sys.stdin.readline()
    print(time.monotonic(), flush=True)
""")


def start_script(testbed, tokens, count, size, rooms="open"):
    """The script's process once its rooms have joined, and their peer ids."""
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, testbed.info["gateway"], str(count), str(size), rooms,
                             *tokens], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        return proc, [int(peer) for peer in proc.stdout.readline().split()]
    except BaseException:
        proc.kill()
        proc.communicate()
        raise


def tell(proc, *lines):
    proc.stdin.write("".join(line + "\n" for line in lines))
    proc.stdin.flush()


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
    return [message_number(msgpack.unpackb(bytes.fromhex(h))[2]["message"])
            for h in testbed.control(f"RECORDED_RPC {peer}")]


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
    proc, [peer] = start_script(testbed, [testbed.direct_token("u", room_name())], count, size, rooms)
    stopped = False
    try:
        if server == "never answers":
            rest_before = bare_exit()
            testbed.pause()
            stopped = True
        tell(proc, "go", "end")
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


# The messages that a script's rooms give the server, of 10 kB each.
COUNT, SIZE = 100, 10_000
# How many of them the burst reader has yet to read when the script ends: the exit has 2.3 s for the delivery, in
# which the 16 KiB reader takes about 750 kB.
UNREAD = 20


@pytest.mark.parametrize("reader", list(BURST_READERS))
def test_a_burst_reader_hands_an_exits_last_messages_to_the_room(testbed, pools, reader):
    """A script sends 100 messages of 10 kB to the other peer of its room and ends while the server, reading in
    bursts, has yet to read the last 20 (its transport has taken and acknowledged most of them). The exit keeps the
    connection until the server has read the room's end and finished its side: the other peer gets all 100, and the
    exit reports nothing (before, the connection went once the bytes were acknowledged: 91 or 98 of 100)."""
    async def main():
        rid = room_name()
        other, _, _ = await join(testbed, pools(), rid, uid="other")
        received = other.rpcs()
        testbed.control(BURST_READERS[reader])
        try:
            proc, [peer] = start_script(testbed, [testbed.direct_token("leaver", rid)], COUNT, SIZE)
        finally:
            testbed.control("READ_IN_BURSTS")
        with proc:
            tell(proc, "go")
            numbers = await received_numbers(received, peer, COUNT - UNREAD)
            tell(proc, "end")
            ended_after(proc)
            errors = proc.stderr.read()
        numbers += await received_numbers(received, peer, COUNT - len(numbers))
        assert numbers == list(range(COUNT)), f"{len(numbers)} of {COUNT} reached the room; stderr: {errors!r}"
        assert errors == ""
    asyncio.run(main())


EXIT_REPORT = re.compile(r"^vesk_voice: exit: (\d+) room messages? of (\d+) rooms? may not have arrived$")


def exit_report(messages, rooms):
    """The line an exit that gave up `messages` room messages of `rooms` rooms prints."""
    return (f"vesk_voice: exit: {messages} room message{'s' * (messages != 1)} of {rooms} room{'s' * (rooms != 1)} "
            f"may not have arrived")


# (server, rooms of the script): the server stopped from before the messages are given until the script has ended
# (the exit's 2.3 s for the delivery are over while it is stopped), or a normal one.
GIVING_UP = [("stopped", 1), ("stopped", 2), ("normal", 1), ("normal", 2)]


@pytest.mark.parametrize("server, rooms", GIVING_UP, ids=[f"{c[0]}, {c[1]} room{'s' * (c[1] > 1)}" for c in GIVING_UP])
def test_an_exit_that_gives_messages_up_says_how_many(testbed, server, rooms):
    """The rooms of a script that just ends are given 100 messages of 10 kB each. The exit prints exactly one line on
    standard error when it gave messages up, counting at least those that the server did not get and at most those
    given, and nothing when all went (before, nothing was printed either way: a stopped server lost most of them
    unsaid)."""
    proc, peers = start_script(testbed, [testbed.direct_token("u", room_name()) for _ in range(rooms)], COUNT, SIZE)
    with proc:
        if server == "stopped":
            with Stopped(testbed):
                tell(proc, "go", "end")
                ended_after(proc)
        else:
            tell(proc, "go", "end")
            ended_after(proc)
        errors = proc.stderr.read()
    # The server has taken what reached it once it has the connection's close, which came after it.
    until(lambda: not set(peers) & peer_ids(testbed), LEAVE_BOUND, lambda: "a peer is still in its room")
    shortfall = {peer: COUNT - len(recorded_numbers(testbed, peer)) for peer in peers}
    lost = sum(shortfall.values())
    if server == "stopped":
        assert lost > 0, "the server got every message although it was stopped through the exit"
    if lost == 0:
        assert errors == ""
        return
    said = f"stderr {errors!r}; the server did not get {lost} of {rooms * COUNT} (per peer: {shortfall})"
    report = EXIT_REPORT.match(errors.rstrip("\n"))
    assert report and errors == exit_report(int(report[1]), int(report[2])) + "\n", said
    assert lost <= int(report[1]) <= rooms * COUNT, said
    assert sum(n > 0 for n in shortfall.values()) <= int(report[2]) <= rooms, said


# A pool and a room held by the module's globals, which the interpreter frees before the pools' shutdown at exit:
# the room is still joining (the server does not answer "JoinRoom") and is given `count` messages; then the script
# ends, at once or once the room has reported that it is joining.
JOINING_SCRIPT = textwrap.dedent("""
    import asyncio, sys, time
    from vesk_voice import VeskConnectionPool

    gateway, token, count, when = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    pool = VeskConnectionPool()
    room = pool.join_room(gateway, token)
    for n in range(count):
        room.send_rpc([2, "SendMessage", {"message": n.to_bytes(4, "big")}])

    async def joining():
        it = room.rpcs()
        while True:
            item = await asyncio.wait_for(it.__anext__(), 20)
            if item[1] == "RoomStatusChanged":
                assert item[2]["status"] == "Joining", item
                return

    if when == "joining":
        asyncio.run(joining())
    print(time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("when", ["joining", "at once"], ids=["joining", "ending at once"])
def test_an_exit_counts_the_messages_of_a_room_still_joining(testbed, when):
    """The messages given to a room that never joined cannot have arrived; the room, freed with the script's globals
    as the interpreter exits, counts them in the exit's line (before, it closed before the count began and the exit
    said nothing). A script that ends at once may end before its pool's thread has started, which then runs no room
    at all: the room's messages are told all the same (before, in 10 of 20 such exits, and 39 of 40 under load, they
    went unsaid)."""
    testbed.control("SILENCE JoinRoom on")
    try:
        proc = subprocess.Popen([sys.executable, "-c", JOINING_SCRIPT, testbed.info["gateway"],
                                 testbed.direct_token("u", room_name()), "5", when],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with proc:
            ended_after(proc)
            errors = proc.stderr.read()
    finally:
        testbed.control("SILENCE JoinRoom off")
    assert errors == exit_report(5, 1) + "\n", repr(errors)
