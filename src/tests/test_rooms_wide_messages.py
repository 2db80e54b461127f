"""Messages that are small on the wire and huge once decoded: millions of empty arrays, empty strings or map
entries, and a "RoomUpdated" of millions of "PeerLeft" updates, each well under the 16 MiB message size. A room
refuses such a message as it refuses an over-size one (its session ends and it joins again), without building
it: the process grows by a fraction of what the decoded message would take, the asyncio loop keeps running and
`shutdown()` keeps its bound, whether the room is read or not. A "RoomUpdated" announcing 40,000 peers still
arrives whole."""
import asyncio
import struct
import time

import pytest

from cipher_support import LoopWatch, peers_joined, rss_mib, unopenable
from rooms_support import inject_pieces, join, next_call, next_item, rpcs_from_now, room_name

RSS_GROWTH_MIB = 300
# The longest the loop may go without running, beyond the longest that the machine held up an idle process of its own
# meanwhile.
LOOP_STALL = 0.5
SHUTDOWN = 2.0


def call(method, params_head, body):
    """A notification `[2, method, params]`, its params a head followed by the bytes of its elements."""
    return b"\x93\x02" + bytes([0xa0 | len(method)]) + method.encode() + params_head + body


def array32(n):
    return b"\xdd" + struct.pack(">I", n)


def wide_shapes():
    n_left = 5_590_000
    updates = b"\x81\xa7updates" + array32(n_left) + b"\x92\x04\x01" * n_left  # [4, 1]: PeerLeft of peer 1
    n_map = 2_500_000
    entries = b"".join(b"\xce" + struct.pack(">I", i) + b"\xc0" for i in range(n_map))
    return {
        "empty arrays": call("Blob", array32(8_000_000), b"\x90" * 8_000_000),
        "empty arrays up to 16 MiB": call("Blob", array32(16_777_000), b"\x90" * 16_777_000),
        "empty strings": call("Blob", array32(8_000_000), b"\xa0" * 8_000_000),
        "wide map": call("Blob", b"\xdf" + struct.pack(">I", n_map), entries),
        "PeerLeft updates": call("RoomUpdated", updates, b""),
    }


SHAPES = wide_shapes()


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_wide_message_read_is_refused_unbuilt(testbed, pools, machine_stalls, shape):
    """Read: the room reports that it joins again, with why; nothing of the message reaches Python, the loop
    never stalls and the process does not grow by the decoded size."""
    message = SHAPES[shape]
    assert len(message) < 16 << 20

    async def main():
        pool = pools()
        room, peer, _ = await join(testbed, pool, room_name())
        it = await rpcs_from_now(testbed, room, peer)
        machine = machine_stalls()
        watch = LoopWatch()
        before = rss_mib()
        await asyncio.get_running_loop().run_in_executor(None, inject_pieces, testbed, peer, message, True)
        item = await next_item(it, 60)
        await asyncio.sleep(0.3)
        grown = rss_mib() - before
        stall, machine_stall = watch.stop(), machine.stop()
        assert grown < RSS_GROWTH_MIB, f"RSS grew by {grown:.0f} MiB"
        assert stall < LOOP_STALL + machine_stall, f"the loop stalled {stall:.2f} s, the machine {machine_stall:.2f} s"
        assert item[:2] == [2, "RoomStatusChanged"], item[:2]
        assert item[2] == {"status": "Joining",
                           "message": "room stream was closed (rpc message decodes to more than 67108864 bytes)"}
        await asyncio.wait_for(room.joined(), 20)
        start = time.monotonic()
        pool.shutdown()
        assert time.monotonic() - start < SHUTDOWN
    asyncio.run(main())


def test_a_wide_room_update_never_read_keeps_shutdown_bounded(testbed, pools):
    """Never read: the pool thread, which reads every "RoomUpdated" for its own bookkeeping, builds none of this
    one either, and a shutdown soon after keeps its bound."""
    message = SHAPES["PeerLeft updates"]

    async def main():
        pool = pools()
        room, peer, _ = await join(testbed, pool, room_name())
        before = rss_mib()
        await asyncio.get_running_loop().run_in_executor(None, inject_pieces, testbed, peer, message, True)
        await asyncio.sleep(0.5)
        grown = rss_mib() - before
        start = time.monotonic()
        pool.shutdown()
        took = time.monotonic() - start
        assert grown < RSS_GROWTH_MIB, f"RSS grew by {grown:.0f} MiB"
        assert took < SHUTDOWN, f"shutdown() took {took:.2f} s"
    asyncio.run(main())


def test_forty_thousand_peers_arrive_whole(testbed, pools):
    """The cipher benchmark's announcement of 40,000 peers is well within the budget: delivered whole, and the
    room stays joined."""
    peers = [(3_000_000 + i, unopenable()) for i in range(40_000)]
    message = peers_joined(peers)

    async def main():
        pool = pools()
        room, peer, _ = await join(testbed, pool, room_name())
        it = await rpcs_from_now(testbed, room, peer)
        inject_pieces(testbed, peer, message)
        update = await next_call(it, "RoomUpdated", 60)
        got = update[2]["updates"]
        assert len(got) == len(peers)
        assert [u[1][0] for u in got] == [p for p, _ in peers]
        assert room.own_peer_id == peer
    asyncio.run(main())
