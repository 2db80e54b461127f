"""Texts from the server that are not UTF-8. A close reason: the room's reports carry valid text, so joined() still
ends with the room and the state follows a rejoin. The error element of an error answer on the room stream: the
message does not decode, so the session ends and the room joins again."""
import asyncio
import contextlib

import pytest

from rooms_support import join, next_call, next_item, room_name, rpcs_from_now
from vesk_voice import VeskError

REASON = b"bad \xff reason"
TEXT = "aborted by peer: error 7: bad \ufffd reason"


@contextlib.asynccontextmanager
async def silent_joins_closed_with_a_bad_reason(testbed):
    """While inside: "JoinRoom" goes unanswered, and each connection that has sent one is closed with REASON."""
    async def close_joining_connections():
        while True:
            for c in testbed.control("CONNECTIONS"):
                if b"JoinRoom".hex() in "".join(testbed.control(f"RECORDED_MAIN {c['id']}")):
                    testbed.control(b"CLOSE %d 7 " % c["id"] + REASON)
            await asyncio.sleep(0.02)

    testbed.control("SILENCE JoinRoom on")
    closer = asyncio.ensure_future(close_joining_connections())
    try:
        yield
    finally:
        closer.cancel()
        testbed.control("SILENCE JoinRoom off")


def test_a_first_join_ends_with_the_reason_as_valid_text(testbed, pools):
    async def main():
        async with silent_joins_closed_with_a_bad_reason(testbed):
            room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
            with pytest.raises(VeskError, match=f"^failed to join room: {TEXT}$"):
                await asyncio.wait_for(room.joined(), 20)
    asyncio.run(main())


def test_a_rejoin_reports_joining_with_the_reason_as_valid_text(testbed, pools):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)
        async with silent_joins_closed_with_a_bad_reason(testbed):
            status = await next_call(it, "RoomStatusChanged")
            assert status[2]["status"] == "Joining"
            assert status[2]["message"].endswith(f"{TEXT})"), status
            assert room.own_peer_id is None
    asyncio.run(main())


def test_an_error_answer_whose_text_is_not_utf8_ends_the_session_and_the_room_joins_again(testbed, pools):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)
        answer = b"\x94\x01\x05\xa5bad \xff\xc0"  # [1, 5, "bad \xff", nil]
        testbed.control(f"INJECT_RPC {peer} {answer.hex()}")

        async def next_not_the_answer():
            item = await next_item(it, 20)
            assert item[:2] != [1, 5], f"the answer reached Python: {item}"
            return item
        while (status := await next_not_the_answer())[1] != "RoomStatusChanged":
            pass
        assert status[2]["status"] == "Joining"
        assert status[2]["message"].endswith("string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from "
                                             "index 4)"), status
        while True:
            item = await next_not_the_answer()
            if item[1] == "RoomUpdated" and any(u["kind"] == "Joined" for u in item[2]["updates"]):
                break
        new_peer = room.own_peer_id
        assert new_peer is not None and new_peer != peer
        assert (await asyncio.wait_for(room.joined(), 5))[0] == new_peer
    asyncio.run(main())
