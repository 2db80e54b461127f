"""What a joined room was given just before close(), its release or the pool's shutdown() reaches the server, all
of it and in order, and then the room leaves, also when the room is the last one on its connection (whose close
would otherwise take the messages still queued with it). A server that never reads holds up neither: the
connection goes within the delivery bound of a close (10 s: a room that waits for credit owes the server nothing, so
the stall limit does not apply) or the pool's shutdown bound (2.7 s). Time bounds are
generous liveness bounds: the library's own plus slack for a busy machine."""
import asyncio
import gc
import time

import msgpack
import pytest

from cipher_support import MAGIC
from rooms_support import join, room_name
from vesk_voice import VeskCipher

COUNT = 200
SHUTDOWN_BOUND = 2.7
CLOSE_BOUND = 10.0
SLACK = 1.0


def message(n):
    """A "SendMessage" of 1,000 bytes or so, numbered in its first bytes."""
    return [2, "SendMessage", {"message": n.to_bytes(4, "big") + bytes(990)}]


def order(recorded, sealed):
    """The numbers of the recorded "SendMessage"s; sealed ones show only their envelope's counter, which grows with
    every message the cipher seals."""
    out = []
    for h in recorded:
        m = msgpack.unpackb(bytes.fromhex(h))
        if m[:2] != [2, "SendMessage"]:
            continue
        body = m[2]["message"]
        if sealed:
            assert body.startswith(MAGIC) and bytes(990) not in body
            out.append(_counter(body))
        else:
            out.append(int.from_bytes(body[:4], "big"))
    return out


def _counter(envelope):
    """The counter of a sealed message: [counter, ciphertext] after the magic bytes."""
    counter, ciphertext = msgpack.unpackb(envelope[len(MAGIC):])
    assert len(ciphertext) > 994
    return counter


def connection_of(testbed, peer):
    return next(p["connection_id"] for r in testbed.control("ROOMS") for p in r["peers"] if p["peer_id"] == peer)


def connection_ids(testbed):
    return {c["id"] for c in testbed.control("CONNECTIONS")}


def peer_ids(testbed):
    return {p["peer_id"] for r in testbed.control("ROOMS") for p in r["peers"]}


async def until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what()
        await asyncio.sleep(0.02)


def leave(rooms, pool, how):
    """close(), the room's release (the last reference, held in `rooms`) or shutdown(); the time it took."""
    start = time.monotonic()
    if how == "close":
        rooms[0].close()
    elif how == "release":
        rooms.clear()
        gc.collect()
    else:
        pool.shutdown()
    return time.monotonic() - start


@pytest.mark.parametrize("password", [None, "secret"], ids=["plain", "cipher"])
@pytest.mark.parametrize("how", ["close", "release", "shutdown"])
def test_what_a_room_was_given_reaches_the_server_before_it_leaves(testbed, pools, how, password):
    async def main():
        pool = pools()
        cipher = VeskCipher(password) if password else None
        rooms = [(await join(testbed, pool, room_name(), cipher=cipher))[0]]
        peer = rooms[0].own_peer_id
        conn = connection_of(testbed, peer)
        for n in range(COUNT):
            rooms[0].send_rpc(message(n))
        took = leave(rooms, pool, how)
        got = lambda: order(testbed.control(f"RECORDED_RPC {peer}"), password is not None)
        await until(lambda: len(got()) >= COUNT, 10, lambda: f"{len(got())} of {COUNT} at the server")
        numbers = got()
        if password is None:
            assert numbers == list(range(COUNT))
        else:
            assert len(numbers) == COUNT and numbers == sorted(set(numbers)), numbers
        # Then the room leaves, and the connection that it was the last room of goes.
        await until(lambda: peer not in peer_ids(testbed), 10, lambda: "the peer is still in its room")
        await until(lambda: conn not in connection_ids(testbed), 10, lambda: "the connection is still open")
        if how == "shutdown":
            assert took < SHUTDOWN_BOUND + SLACK, took
    asyncio.run(main())


@pytest.mark.parametrize("how", ["close", "shutdown"])
def test_a_server_that_never_reads_holds_up_neither_close_nor_shutdown(testbed, pools, how):
    """The room stream's flow-control window fills and stays full: what is left cannot be delivered, and the
    connection goes at the delivery bound of a close, or at the shutdown's bound."""
    async def main():
        pool = pools()
        testbed.control("SILENCE RoomStream on")
        try:
            room, peer, _ = await join(testbed, pool, room_name())
            conn = connection_of(testbed, peer)
            for n in range(64):
                room.send_rpc([2, "Big", {"n": n, "data": bytes(64 << 10)}])
            await asyncio.sleep(0.2)
            start = time.monotonic()
            took = leave([room], pool, how)
            await until(lambda: conn not in connection_ids(testbed), CLOSE_BOUND + 5,
                        lambda: "the connection is still open")
            gone = time.monotonic() - start
        finally:
            testbed.control("SILENCE RoomStream off")
        assert gone < (SHUTDOWN_BOUND if how == "shutdown" else CLOSE_BOUND) + SLACK, gone
        if how == "shutdown":
            assert took < SHUTDOWN_BOUND + SLACK, took
    asyncio.run(main())
