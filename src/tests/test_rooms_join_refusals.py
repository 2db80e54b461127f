"""Joins that a hostile media server (vesk-testbed's controls) cuts short: a session that ends before the server
confirmed the join."""
import asyncio
import time

import pytest

from rooms_support import next_call, room_name
from vesk_voice import VeskError


def peer_in_room(testbed, room_id):
    """The newest peer of the room as the server lists it, or None."""
    peers = [p["peer_id"] for r in testbed.control("ROOMS") if r["id"] == room_id for p in r["peers"]]
    return peers[-1] if peers else None


@pytest.mark.parametrize("end", ["FINISH {peer}", "RESET {peer} 266", "CLOSE_PEER {peer} 266 gone"])
def test_a_session_that_ends_before_the_join_is_confirmed_is_a_failed_join(testbed, pools, end):
    """The server answers "JoinRoom" and opens the room stream but never confirms the join; each time the room reports
    Joined, the server ends the session (finishes the room stream, resets it, or closes the connection). A first join
    gives up on it as on any counted failure: `joined()` raises at once with what ended the stream, after one session
    (before, the room took each such session for a joined one and joined again for ever)."""
    async def main():
        rid = room_name()
        testbed.control("SILENCE Joined on")
        try:
            room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", rid))
            it = room.rpcs()
            statuses = []

            async def end_each_session():
                """Ends each session that the room reports; gives the room's statuses up to its "Closed"."""
                while not statuses or statuses[-1]["status"] != "Closed":
                    statuses.append((await next_call(it, "RoomStatusChanged", 60))[2])
                    if statuses[-1]["status"] == "Joined":
                        peer = peer_in_room(testbed, rid)
                        assert peer is not None
                        testbed.control(end.format(peer=peer))

            ender = asyncio.ensure_future(end_each_session())
            started = time.monotonic()
            try:
                with pytest.raises(VeskError) as failure:
                    await asyncio.wait_for(room.joined(), 20)
                took = time.monotonic() - started
                await asyncio.wait_for(ender, 10)
            finally:
                ender.cancel()
        finally:
            testbed.control("SILENCE Joined off")
        assert str(failure.value).startswith(
            "failed to join room: room stream was closed before the join was confirmed ("), str(failure.value)
        assert took < 15, took
        assert [s["status"] for s in statuses] == ["Joining", "Joined", "Closed"], statuses
        assert "failed to join room: " + statuses[-1]["message"] == str(failure.value)
        assert peer_in_room(testbed, rid) is None
    asyncio.run(main())
