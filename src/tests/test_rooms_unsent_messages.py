"""Room messages that cannot go out (the server withholds the room stream's credit, or the room is joining again)
wait within the room's bound of 16 MiB: send_rpc past it raises, the process does not grow beyond the bound, and
close() does not wait for them, and shutdown() for them within its bound. What was accepted goes out in order once the server reads again, and
sending works again then. Time bounds are generous liveness bounds; a transfer is waited for while it makes
progress."""
import asyncio
import time

import pytest

import msgpack

from rooms_support import UNDER_ASAN, join, room_name
from test_rooms_hostile_h3 import rss_mib
from vesk_voice import VeskError

BOUND = 16 << 20
SHUTDOWN_BOUND = 2.7
SIZE = 64 << 10
SENDS = 2000
FULL = ("too many room messages are waiting to be sent (at most 65536 messages and 16777216 bytes); "
        "send again once some have gone out")
TOO_LARGE = "the room message is larger than the 16777216 bytes that may wait to be sent; it can never be sent"
# How long the server may record no further message of a transfer that has not ended (its recordings are fetched
# whole, 32 MiB of text at the end, so they are looked at once a second).
STALL = 20


def message(n):
    """A notification of about SIZE bytes, numbered."""
    return [2, "Big", {"n": n, "data": bytes(SIZE - 32)}]


def numbered(recorded):
    """The number of a message as the server recorded it (hex), checked to be one of ours whole."""
    m = msgpack.unpackb(bytes.fromhex(recorded))
    assert m[:2] == [2, "Big"] and m[2]["data"] == bytes(SIZE - 32), m[:2]
    return m[2]["n"]


def send_all(room, count):
    """Sends `count` messages; the numbers of those accepted, and the texts of the refusals."""
    accepted, refusals = [], set()
    for n in range(count):
        try:
            room.send_rpc(message(n))
            accepted.append(n)
        except VeskError as e:
            refusals.add(str(e))
    return accepted, refusals


async def recorded_once(testbed, peer, count):
    """The room messages the server recorded from `peer`, once there are at least `count`; fails when their number
    stops growing for STALL seconds before."""
    recorded, grew = [], time.monotonic()
    while len(recorded) < count:
        await asyncio.sleep(1)
        now = testbed.control(f"RECORDED_RPC {peer}")
        if len(now) > len(recorded):
            grew = time.monotonic()
        recorded = now
        assert time.monotonic() - grew < STALL, f"{len(recorded)} of {count} recorded"
    return recorded


async def unread_room_stream(testbed, pool):
    """A room whose stream the server leaves unread until "SILENCE RoomStream off"."""
    testbed.control("SILENCE RoomStream on")
    room, _, _ = await join(testbed, pool, room_name())
    return room


async def joining_again(testbed, pool):
    room, peer, _ = await join(testbed, pool, room_name())
    testbed.control("SILENCE JoinRoom on")
    testbed.control(f"RESET {peer} 7")
    deadline = time.monotonic() + 10
    while room.own_peer_id is not None:
        assert time.monotonic() < deadline
        await asyncio.sleep(0.01)
    return room


@pytest.mark.parametrize("stuck", [unread_room_stream, joining_again], ids=["unread room stream", "joining again"])
def test_unsent_room_messages_are_bounded(testbed, pools, stuck):
    async def main():
        pool = pools()
        try:
            room = await stuck(testbed, pool)
            before = rss_mib()
            accepted, refusals = send_all(room, SENDS)
            await asyncio.sleep(0.3)
            growth = rss_mib() - before
            start = time.monotonic()
            room.close()
            closed = time.monotonic() - start
            start = time.monotonic()
            pool.shutdown()
            shut = time.monotonic() - start
        finally:
            testbed.control("SILENCE JoinRoom off")
            testbed.control("SILENCE RoomStream off")
        figures = f"accepted {len(accepted)}, RSS +{growth:.1f} MiB, close {closed * 1000:.1f} ms, shutdown {shut * 1000:.1f} ms"
        # The bound, and what the stream's flow-control window and send buffer took before it filled.
        assert BOUND // SIZE - 2 <= len(accepted) <= (BOUND + (4 << 20)) // SIZE, figures
        assert refusals == {FULL}, figures
        if not UNDER_ASAN:
            assert growth < 48, figures
        # The unread room stream gives no credit: shutdown() gives its messages up at its bound.
        assert closed < 0.1 and shut < SHUTDOWN_BOUND + 1, figures
    asyncio.run(main())


def test_accepted_room_messages_go_out_in_order_once_the_server_reads(testbed, pools):
    async def main():
        try:
            room = await unread_room_stream(testbed, pools())
            peer = room.own_peer_id
            testbed.control("CLEAR_RECORDED")
            accepted, refusals = send_all(room, BOUND // SIZE + 100)
            assert refusals == {FULL}
        finally:
            testbed.control("SILENCE RoomStream off")
        recorded = await recorded_once(testbed, peer, len(accepted))
        assert [numbered(m) for m in recorded] == accepted
        room.send_rpc(message(SENDS))
        recorded = await recorded_once(testbed, peer, len(accepted) + 1)
        assert numbered(recorded[-1]) == SENDS
    asyncio.run(main())


def test_a_message_larger_than_the_bound_is_refused_as_such_on_an_idle_room(testbed, pools):
    """Nothing waits, so the room is not full: the refusal says that this message can never be sent, and the room
    sends on as before."""
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        testbed.control("CLEAR_RECORDED")
        for data in (bytes(BOUND), bytes(BOUND - 8)):  # the whole message is larger than its data
            with pytest.raises(VeskError) as refused:
                room.send_rpc([2, "Big", {"data": data}])
            assert str(refused.value) == TOO_LARGE
        room.send_rpc(message(1))
        deadline = time.monotonic() + 10
        while not (recorded := testbed.control(f"RECORDED_RPC {peer}")):
            assert time.monotonic() < deadline
            await asyncio.sleep(0.1)
        assert [numbered(m) for m in recorded] == [1]
    asyncio.run(main())
