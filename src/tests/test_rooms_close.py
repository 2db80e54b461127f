"""close() while a room is joining, and a room released meanwhile: the room ends at once in every phase of a join,
and a server that answers again, or comes back on the same ports, never sees it."""
import asyncio
import gc
import time

import pytest

from rooms_support import room_name
from vesk_voice import VeskConnectionPool, VeskError

CLOSED = {"status": "Closed", "message": "room closed by user request"}
# Above the longest back-off step (2 s) and a failed attempt: a room still trying would have joined again.
QUIET = 3



async def statuses_until(it, done, seconds):
    """The room's status reports, read until `done(reports)` holds."""
    seen = []
    deadline = time.monotonic() + seconds
    while not done(seen):
        item = await asyncio.wait_for(it.__anext__(), max(0.05, deadline - time.monotonic()))
        if item is not None and item[1] == "RoomStatusChanged":
            seen.append(item[2])
    return seen


async def close_and_check(room, it):
    """close() ends the room within 1 s: Closed with its message, and joined() raises."""
    asked = time.monotonic()
    room.close()
    seen = await statuses_until(it, lambda s: s and s[-1]["status"] == "Closed", 5)
    assert seen[-1] == CLOSED, seen
    assert time.monotonic() - asked < 1, seen
    with pytest.raises(VeskError, match="^failed to join room: room closed by user request$"):
        await asyncio.wait_for(room.joined(), 1)


def peers_at(tb, rid):
    return [p for r in tb.control("ROOMS") if r["id"] == rid for p in r["peers"]]


@pytest.mark.parametrize("how", ["close", "release"])
def test_a_room_whose_server_is_gone_ends_and_never_joins_it_again(server, how):
    """Joined, then the server stops: the room joins again and again while the server is gone. A close, or the
    room's release, ends that; the server, started again on the same ports, never sees the room."""
    async def main():
        pool = VeskConnectionPool()
        try:
            rid = room_name()
            room = pool.join_room(server.info["gateway"], server.direct_token("u", rid))
            await asyncio.wait_for(room.joined(), 20)
            it = room.rpcs()
            server.close()
            # The lost session, then failed attempts: the close lands in one or between two.
            await statuses_until(it, lambda s: sum("message" in x for x in s) >= 3, 20)
            if how == "close":
                await close_and_check(room, it)
            else:
                del room
                gc.collect()
            server.start_again()
            await asyncio.sleep(QUIET)
            assert peers_at(server, rid) == []
            assert server.control("CONNECTIONS") == []
        finally:
            pool.shutdown()
    asyncio.run(main())


@pytest.mark.parametrize("phase, control, undo", [
    ("gateway never answers", "GATEWAY hang", "GATEWAY normal"),
    ("JoinRoom unanswered", "SILENCE JoinRoom on", "SILENCE JoinRoom off"),
    ("confirmation unsent", "SILENCE Joined on", "SILENCE Joined off"),
])
def test_close_ends_a_joining_room_at_once(testbed, pools, phase, control, undo):
    async def main():
        rid = room_name()
        testbed.control(control)
        try:
            token = testbed.gateway_token("u", rid) if phase.startswith("gateway") else testbed.direct_token("u", rid)
            room = pools().join_room(testbed.info["gateway"], token)
            it = room.rpcs()
            await asyncio.sleep(0.5)
            requests = len(testbed.control("GATEWAY_REQUESTS"))
            await close_and_check(room, it)
        finally:
            testbed.control(undo)
        await asyncio.sleep(1)
        assert peers_at(testbed, rid) == []
        assert len(testbed.control("GATEWAY_REQUESTS")) == requests
    asyncio.run(main())
