"""A room's last messages against a server that pauses, reads in bursts or never answers again. What a joined room was
given before close() or shutdown() reaches a server that stops for 1.5 s (SIGSTOP of the testbed; for shutdown(), all of
it that a busy machine moves within the shutdown's bound for delivery) or, before shutdown(), for 0.5 s, and one that
takes 16 KiB at a time with 300 ms pauses (owing no acknowledgement while it pauses); the room's "Closed" comes once it
has, and says nothing more than "room closed by user request". A server that never answers again gets up to the stall
limit of a close, or the shutdown's own bound, and the "Closed" message counts the messages it did not take. Time bounds
are generous liveness bounds: the library's own plus slack for a busy machine. Leaving `async with` while such a server
holds the delivery up keeps the event loop turning.

What the server reads reaches its room only while the room's connection is there: a leaving room keeps it until the
server has finished its side of the room stream after reading the room's end, within the bounds. So a server that
reads in bursts, or is silent for a while and then reads, hands every last message on to the room's other peer, and
"Closed" says that all went only when the server confirmed it; one that never reads gets "may not have arrived" with
the count. A thousand rooms on a connection each, closed while the server is stopped, lose nothing either."""
import asyncio
import contextlib
import re
import resource
import time

import msgpack
import pytest

from rooms_support import (BURST_READERS, UNDER_ASAN, LocalTestbed, Stopped, join, received_numbers, room_message,
                           room_name)
from vesk_voice import VeskConnectionPool, VeskError

# The stall limit of a close and its bound, and the shutdown's bounds: for delivery, and the whole.
CLOSE_STALL = 3.0
CLOSE_BOUND = 10.0
DELIVER_BOUND = 2.3
SHUTDOWN_BOUND = 2.7
SLACK = 2.0
CLOSED = "room closed by user request"
LOST = re.compile(r"^room closed by user request; (\d+) of its (\d+) room messages may not have arrived$")


def unconfirmed(messages, given):
    """The Closed message of a room that left before the server confirmed `messages` of the `given` it had."""
    return f"{CLOSED}; {messages} of its {given} room messages may not have arrived"


def message(n, size):
    """A notification of about `size` bytes, numbered."""
    return [2, "Bulk", {"n": n, "data": bytes(size)}]


def recorded_numbers(testbed, peer):
    return [msgpack.unpackb(bytes.fromhex(h))[2]["n"] for h in testbed.control(f"RECORDED_RPC {peer}")]


async def closed_message(it, seconds):
    """The message of the room's Closed report, read within `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        item = await asyncio.wait_for(it.__anext__(), max(0.05, deadline - time.monotonic()))
        if item is not None and item[1] == "RoomStatusChanged" and item[2]["status"] == "Closed":
            return item[2].get("message")


def leave(room, pool, how):
    start = time.monotonic()
    room.close() if how == "close" else pool.shutdown()
    return time.monotonic() - start


async def until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what()
        await asyncio.sleep(0.05)


# (server, how, messages, size): a 1.5 s or 0.5 s stop from just before the messages (100 x 10 kB), or the burst reader
# with 200 messages of about 1 kB (203,800 bytes on the stream); or one that pauses longer than the stall limit after
# each read, during which the room owes nothing but waits for the server's end (one message of 1 kB: one read, then
# the pause, then the end; every further read would cost another 3.5 s of close()'s 10).
DELIVERED = [
    ("stopped 1.5 s", "close", 100, 10_000),
    ("stopped 1.5 s", "shutdown", 100, 10_000),
    ("stopped 0.5 s", "shutdown", 100, 10_000),
    ("reads in bursts", "close", 200, 1_000),
    ("reads in bursts, 3.5 s pauses", "close", 1, 1_000),
]
PAUSES = {"stopped 1.5 s": 1.5, "stopped 0.5 s": 0.5}
BURSTS = {"reads in bursts": "READ_IN_BURSTS 16384 300", "reads in bursts, 3.5 s pauses": "READ_IN_BURSTS 16384 3500"}


@pytest.mark.parametrize("server, how, count, size", DELIVERED, ids=[f"{c[0]}, {c[1]}" for c in DELIVERED])
def test_a_pause_or_a_slow_reader_loses_no_goodbye(testbed, pools, server, how, count, size):
    async def main():
        pool = pools()
        bursts = server in BURSTS
        if bursts:
            testbed.control(BURSTS[server])
        try:
            room, peer, _ = await join(testbed, pool, room_name())
        finally:
            testbed.control("READ_IN_BURSTS")
        it = room.rpcs()
        stop = Stopped(testbed, PAUSES[server]) if not bursts else None
        with stop or contextlib.nullcontext():
            for n in range(count):
                room.send_rpc(message(n, size))
            took = leave(room, pool, how)
            left = time.monotonic()
        # The burst reader needs about 4 s; the pause 1.5 s and what follows it.
        got = await closed_message(it, 10 + SLACK)
        closed = time.monotonic()

        def shortfall():
            text = (f"{len(recorded_numbers(testbed, peer))} of {count} at the server; Closed {closed - left:.2f} s"
                    f" after the leave: {got}")
            return text + (f" (from the pause: {stop.times(left=left, closed=closed)})" if stop else "")
        if stop and stop.seconds == 1.5 and how == "shutdown" and got != CLOSED:
            # The stop leaves 0.8 s of the shutdown's bound for delivery, in which a machine busy enough (the server
            # just continued, the connection's window shrunk by the stop) moves only part of the 1 MB. Then the
            # shutdown took its whole bound for delivery, the server has some of the messages, in order up to where
            # it was closed, and Closed counts at least those that did not reach it. A shutdown that gives up
            # messages before its bound, or counts them wrong, fails here. One that delivers nothing once the server
            # is continued would pass: the server then still takes what the client put in its socket's buffer
            # during the stop (2 to 20 of the messages). The 0.5 s stop, which leaves 1.8 s of the bound, takes no
            # shortfall and catches it.
            lost = LOST.match(got or "")
            assert lost and int(lost[2]) == count and int(lost[1]) <= count, shortfall()
            # What the server took is read once it has recorded at least what Closed says reached it.
            await until(lambda: len(recorded_numbers(testbed, peer)) >= max(1, count - int(lost[1])), 10, shortfall)
            taken = recorded_numbers(testbed, peer)
            assert taken == list(range(len(taken))), shortfall()
            assert took >= DELIVER_BOUND, (took, shortfall())
            return
        await until(lambda: len(recorded_numbers(testbed, peer)) >= count, 10, shortfall)
        assert recorded_numbers(testbed, peer) == list(range(count))
        assert got == CLOSED, shortfall()
    asyncio.run(main())


@pytest.mark.parametrize("how", ["close", "shutdown"])
def test_what_a_server_that_never_answers_did_not_take_is_counted_in_the_closed_message(testbed, pools, how):
    """The server stops for good after the join, every thread of it before the first message is given: none of the
    room's messages can be delivered. A close gives them up after its stall limit, shutdown() within its bound;
    "Closed" says that all of them were given up, those still queued and those written but never acknowledged."""
    async def main():
        pool = pools()
        room, peer, _ = await join(testbed, pool, room_name())
        it = room.rpcs()
        with Stopped(testbed):
            for n in range(100):
                room.send_rpc(message(n, 10_000))
            start = time.monotonic()
            took = leave(room, pool, how)
            got = await closed_message(it, 10 + SLACK)
            closed_after = time.monotonic() - start
            states = testbed.thread_states()
        if how == "shutdown":
            assert took < SHUTDOWN_BOUND + SLACK, took
        else:
            assert took < 0.5 and closed_after < CLOSE_STALL + SLACK, (took, closed_after)
        lost = LOST.match(got or "")
        if not (lost and int(lost[1]) == int(lost[2]) == 100):
            # Whether the server took some of the messages (a thread of it had not stopped) or they went unreported.
            await asyncio.sleep(0.5)
            pytest.fail(repr((got, closed_after, states, len(testbed.control(f"RECORDED_RPC {peer}")))))
    asyncio.run(main())


@pytest.mark.parametrize("server", ["never reads", "reads in bursts"])
def test_leaving_async_with_keeps_the_event_loop_turning(testbed, server):
    """The pool's last messages wait for a server that takes them slowly or not at all; a ticker on the loop turns on
    meanwhile (its longest gap is judged against the time the exit took), and the pool is shut down for the caller
    once the exit is over."""
    async def main():
        testbed.control("SILENCE RoomStream on" if server == "never reads" else "READ_IN_BURSTS 16384 300")
        ticks = []

        async def ticker():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)
        try:
            async with VeskConnectionPool() as pool:
                room, _, _ = await join(testbed, pool, room_name())
                for n in range(200):
                    room.send_rpc(message(n, 10_000))
                task = asyncio.create_task(ticker())
                while not ticks:
                    await asyncio.sleep(0)
                start = time.monotonic()
            took = time.monotonic() - start
            task.cancel()
        finally:
            testbed.control("SILENCE RoomStream off")
            testbed.control("READ_IN_BURSTS")
        with pytest.raises(VeskError, match="^connection pool has been shut down$"):
            pool.join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
        during = [t for t in ticks if t >= start]
        gaps = [b - a for a, b in zip([start] + during, during)]
        # The loop turned while the exit waited for the delivery (which the server, taking 2 MB slowly or not at all,
        # held up for a while).
        assert len(during) >= 2 and max(gaps) < took / 4, (took, max(gaps), len(during))
        assert took > 0.5, took
    asyncio.run(main())


# (messages given to send_rpc while the room joins, the Closed message)
NEVER_JOINED = [
    (0, CLOSED),
    (5, "room closed by user request; 5 of its 5 room messages may not have arrived"),
]


@pytest.mark.parametrize("count, expected", NEVER_JOINED, ids=[f"{c[0]} messages" for c in NEVER_JOINED])
def test_a_room_closed_before_it_joined_counts_the_messages_it_took(testbed, pools, count, expected):
    """The server never answers "JoinRoom": what send_rpc took meanwhile cannot be delivered, and the Closed message
    says so; without such messages it is the plain text."""
    async def main():
        pool = pools()
        testbed.control("SILENCE JoinRoom on")
        try:
            room = pool.join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
            it = room.rpcs()
            for n in range(count):
                room.send_rpc(message(n, 100))
            room.close()
            got = await closed_message(it, 10 + SLACK)
        finally:
            testbed.control("SILENCE JoinRoom off")
        assert got == expected
    asyncio.run(main())


# (the first to shut the pool down, the second): the second is called once the first has taken the pool.
LEAVERS = [
    ("shutdown on a thread", "async with exit"),
    ("shutdown on a thread", "shutdown"),
    ("async with exit", "shutdown"),
    ("async with exit", "async with exit"),
]


@pytest.mark.parametrize("first, second", LEAVERS, ids=[f"{c[0]}, then {c[1]}" for c in LEAVERS])
def test_a_second_shutdown_waits_for_the_first(testbed, first, second):
    """While one caller's shutdown delivers the pool's last messages to a server that does not read them, another
    caller's shutdown() or `async with` exit does not return before the pool has shut down: each waits for the same
    end (the second's wait is judged against the first's, measured from the same start)."""
    async def main():
        pool = VeskConnectionPool()
        testbed.control("SILENCE RoomStream on")
        try:
            room, _, _ = await join(testbed, pool, room_name())
            for n in range(150):
                room.send_rpc(message(n, 64_000))
            ended = {}

            async def leave(which, how):
                if how == "async with exit":
                    awaitable = pool.__aexit__(None, None, None)
                    await awaitable
                elif which == "first":
                    await asyncio.to_thread(pool.shutdown)
                else:
                    pool.shutdown()
                ended[which] = time.monotonic()
            start = time.monotonic()
            first_task = asyncio.create_task(leave("first", first))

            def taken():
                try:
                    pool.join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
                    return False
                except VeskError:
                    return True
            await until(taken, 10, lambda: "the first shutdown did not take the pool")
            await leave("second", second)
            await asyncio.wait_for(first_task, 10)
        finally:
            testbed.control("SILENCE RoomStream off")
        first_took, second_took = ended["first"] - start, ended["second"] - start
        # The server took none of the last messages: the first shutdown waited for its delivery bound.
        assert first_took > 1.0, first_took
        assert second_took > first_took / 2, (first_took, second_took)
    asyncio.run(main())


# How a slow server reads the stream of the room that leaves: (the control line that makes it so for the joins that
# follow, the one that ends it, and how long after the room left it is ended; None: right after the join, which keeps
# it for that room's stream). Silent: the stream is not read, and what it holds is read from where it is once ended.
SLOW_READERS = {
    **{reader: (line, "READ_IN_BURSTS", None) for reader, line in BURST_READERS.items()},
    "silent for 1.5 s": ("SILENCE RoomStream on", "SILENCE RoomStream off", 1.5),
}
# (server, how the room leaves, how many of its messages the server has yet to read when it leaves). A close leaves at
# once. shutdown() has 2.3 s for the delivery, in which the 16 KiB reader takes about 750 kB of the 1 MB: it leaves
# with 200 kB to go.
HANDED_ON = [
    ("reads 64 KiB every 100 ms", "close", 100),
    ("reads 16 KiB every 50 ms", "close", 100),
    ("silent for 1.5 s", "close", 100),
    ("reads 64 KiB every 100 ms", "shutdown", 20),
    ("reads 16 KiB every 50 ms", "shutdown", 20),
]
COUNT, SIZE = 100, 10_000


@pytest.mark.parametrize("server, how, unread", HANDED_ON, ids=[f"{c[0]}, {c[1]}" for c in HANDED_ON])
def test_what_a_slow_server_reads_after_the_room_left_reaches_the_room(testbed, pools, server, how, unread):
    """A room sends 100 messages of 10 kB to the other peer of its room and leaves while the server has yet to read
    some or all of them (its transport has taken and acknowledged most). The room's connection stays until the server
    has read the room's end and finished its side, so the server reads every message while the room is still in the
    room: the other peer gets all 100, and "Closed" says nothing more than that the user closed the room (before,
    the connection went once the bytes were acknowledged, and the messages the server read after that went to
    nobody: 91 to 98 of 100 with the burst readers, none with the silent one)."""
    on, off, off_after = SLOW_READERS[server]

    async def main():
        rid = room_name()
        other, _, _ = await join(testbed, pools(), rid, uid="other")
        received = other.rpcs()
        pool = pools()
        testbed.control(on)
        try:
            room, peer, _ = await join(testbed, pool, rid, uid="leaver")
            if off_after is None:
                testbed.control(off)
            it = room.rpcs()
            for n in range(COUNT):
                room.send_rpc(room_message(n, SIZE))
            numbers = await received_numbers(received, peer, COUNT - unread)
            leave(room, pool, how)
            if off_after is not None:
                await asyncio.sleep(off_after)
                testbed.control(off)
            got = await closed_message(it, CLOSE_BOUND + SLACK)
        finally:
            testbed.control(off)
        numbers += await received_numbers(received, peer, COUNT - len(numbers))
        assert numbers == list(range(COUNT)), f"{len(numbers)} of {COUNT} reached the room; Closed: {got}"
        assert got == CLOSED
    asyncio.run(main())


@pytest.mark.parametrize("how, bound", [("close", CLOSE_BOUND), ("shutdown", SHUTDOWN_BOUND)],
                         ids=["close", "shutdown"])
def test_goodbyes_that_a_server_never_reads_may_not_have_arrived(testbed, pools, how, bound):
    """The server acknowledges the 1 MB that the room stream's window takes but never reads it, so it never finishes
    its side: the room leaves at its bound, and "Closed" says that none of the 100 messages is known to have
    arrived (before, it said "room closed by user request" a few milliseconds after close(), the server having
    read nothing)."""
    async def main():
        pool = pools()
        testbed.control("SILENCE RoomStream on")
        try:
            room, _, _ = await join(testbed, pool, room_name())
            it = room.rpcs()
            for n in range(COUNT):
                room.send_rpc(message(n, SIZE))
            start = time.monotonic()
            leave(room, pool, how)
            got = await closed_message(it, bound + SLACK)
            took = time.monotonic() - start
        finally:
            testbed.control("SILENCE RoomStream off")
        assert got == unconfirmed(COUNT, COUNT), (got, took)
    asyncio.run(main())


# A thousand rooms on a connection each, 20 messages of 1 kB each: 20,000 messages in the last flights of a thousand
# connections, and their retransmissions once the server is continued. About 8 s in the release build.
MANY_ROOMS, MANY_COUNT, MANY_SIZE = 1000, 20, 1_000


@pytest.mark.skipif(UNDER_ASAN, reason="under the address sanitizer the client takes 10 s to join the thousand rooms "
                                       "and half of close()'s allowance to close them on an idle machine")
def test_goodbyes_of_many_connections_survive_a_pause(pools):
    """A thousand rooms, each on a connection of its own, are given 20 messages each and closed at once while the
    server is stopped for 1.5 s. The server gets every message, and each room's "Closed" is the plain one (before,
    most runs lost thousands: the rooms gave up 3 to 4 s after close(), their last acknowledgements before the stop
    counting towards the stall limit, with the retransmissions of a thousand connections dropped at the server's
    socket when it came back)."""
    # A descriptor for each connection's socket.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = MANY_ROOMS + 256
    if soft != resource.RLIM_INFINITY and soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip(f"{MANY_ROOMS} connections want {wanted} open descriptors; this process may have {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    server = LocalTestbed()

    async def main():
        pool = pools()
        rid = room_name()
        rooms = [pool.join_room(server.info["gateway"], server.direct_token("u", f"{rid}-{i}", cid=f"{rid}-{i}"))
                 for i in range(MANY_ROOMS)]
        peers = [peer for peer, _ in await asyncio.gather(*(asyncio.wait_for(r.joined(), 60) for r in rooms))]
        assert len({c["id"] for c in server.control("CONNECTIONS")}) == MANY_ROOMS
        streams = [room.rpcs() for room in rooms]
        with Stopped(server, 1.5):
            for room in rooms:
                for n in range(MANY_COUNT):
                    room.send_rpc(message(n, MANY_SIZE))
            for room in rooms:
                room.close()
            got = await asyncio.gather(*(closed_message(it, CLOSE_BOUND + SLACK) for it in streams))

        def lost():
            short = [MANY_COUNT - len(recorded_numbers(server, peer)) for peer in peers]
            return f"{sum(short)} of {MANY_ROOMS * MANY_COUNT} lost, from {sum(n > 0 for n in short)} rooms"
        await until(lambda: all(len(recorded_numbers(server, peer)) == MANY_COUNT for peer in peers), 10, lost)
        assert all(recorded_numbers(server, peer) == list(range(MANY_COUNT)) for peer in peers)
        assert [text for text in got if text != CLOSED] == []
    try:
        asyncio.run(main())
    finally:
        server.close()


RACES = 20


def test_a_server_ending_the_session_as_the_room_leaves_ends_the_close_at_once(testbed, pools):
    """The server ends the leaving peer's session (takes it out of the room and finishes its side of the room stream)
    just as the room is given five messages and closed, 0 to 1 ms apart. Whichever comes first, "Closed" comes long
    before close()'s 10 s bound: a session whose end the room's receiver took just as the room chose to leave waited
    for an end that had already come (1 in 200 such races before). An end that came before the room left is not taken
    for the server's taking of the room's; one that crossed the room's end on the way cannot be told from one that
    answers it, so what the room's other peer got is not judged here."""
    async def main():
        slow = []
        listener_pool, leaver_pool = pools(), pools()
        for trial in range(RACES):
            rid = room_name()
            listener, _, _ = await join(testbed, listener_pool, rid, "listener")
            room, peer, _ = await join(testbed, leaver_pool, rid, "leaver")
            it = room.rpcs()
            testbed.control(f"FINISH {peer}")
            spin_until = time.monotonic() + trial / RACES / 1000
            while time.monotonic() < spin_until:
                pass
            for n in range(5):
                room.send_rpc(room_message(n, 100))
            start = time.monotonic()
            room.close()
            got = await closed_message(it, 10 + SLACK)
            took = time.monotonic() - start
            assert got == CLOSED or LOST.match(got or ""), got
            if took > CLOSE_STALL:
                slow.append((trial, round(took, 2), got))
            listener.close()
        assert slow == [], f"Closed long after close() (trial, seconds, text): {slow}"
    asyncio.run(main())
