"""Joins that a hostile media server (vesk-testbed's controls) cuts short or cannot carry: a session that ends before
the server confirmed the join, a server whose QUIC layer takes no datagrams however late its SETTINGS come, and voice
datagrams larger than the server takes."""
import asyncio
import time

import pytest

from rooms_support import next_call, peer_in_room, room_name, statuses_until_closed, voice_packets
from vesk_voice import VeskError

REFUSAL = "rejected connection because of invalid settings: datagrams must be enabled"


@pytest.mark.parametrize("end, sessions", [("FINISH {peer}", 1), ("RESET {peer} 266", 1), ("CLOSE_PEER {peer} 266 gone", 3)])
def test_a_session_that_ends_before_the_join_is_confirmed_is_a_failed_join(testbed, pools, end, sessions):
    """The server answers "JoinRoom" and opens the room stream but never confirms the join; each time the room reports
    Joined, the server ends the session (finishes the room stream, resets it, or closes the connection). A server that
    ends the room stream refuses the join: a first join gives up on it as on any counted failure, `joined()` raising
    at once with what ended the stream, after one session. A closed connection is a lost one, as a server's restart
    makes it: tried again like other lost connections, and given up after their three attempts (before, the room took
    each such session for a joined one and joined again for ever; later a closed connection failed the first join at
    once, so a restart during the confirmation failed it)."""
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
        assert [s["status"] for s in statuses] == ["Joining"] + ["Joined", "Joining"] * (sessions - 1) + [
            "Joined", "Closed"], statuses
        assert "failed to join room: " + statuses[-1]["message"] == str(failure.value)
        assert peer_in_room(testbed, rid) is None
    asyncio.run(main())


@pytest.mark.parametrize("settings", ["off", "never", "15000"])
def test_a_server_taking_no_datagrams_is_refused_at_the_handshake_and_named(testbed, pools, settings):
    """The server's QUIC transport parameters take no datagrams (max_datagram_frame_size 0) while its SETTINGS, which
    enable them, come at once, never, or 15 s late. The handshake tells, so every case is refused there: the first join
    fails well within 10 s, and the refusal's own text is what each "Joining" report and `joined()` say (before, a
    server withholding or delaying its SETTINGS was joined, and one sending them at once was reported as "failed to
    acquire main stream")."""
    async def main():
        testbed.control("MAX_DATAGRAM_FRAME_SIZE 0")
        testbed.control(f"DELAY_SETTINGS {settings}")
        try:
            room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
            started = time.monotonic()
            with pytest.raises(VeskError) as failure:
                await asyncio.wait_for(room.joined(), 20)
            took = time.monotonic() - started
        finally:
            testbed.control("DELAY_SETTINGS off")
            testbed.control("MAX_DATAGRAM_FRAME_SIZE 65535")
        assert str(failure.value) == "failed to join room: " + REFUSAL
        assert took < 10, took
        statuses = await statuses_until_closed(room, 30)
        assert statuses == [{"status": "Joining"}, {"status": "Joining", "message": REFUSAL},
                            {"status": "Joining", "message": REFUSAL}, {"status": "Closed", "message": REFUSAL}]
    asyncio.run(main())


@pytest.mark.parametrize("frame_size", [1, 100, 1200])
def test_voice_the_server_cannot_take_counts_as_lost(testbed, pools, frame_size):
    """The server takes datagrams, but none of 1 byte or more (a frame size of 1 leaves no room for data), or none as
    large as voice (100), or all of it (1200). `send_datagram` raises nothing either way; what cannot leave never
    reaches the server and shows in the room's `udp_tx_loss` (before, the stats said 0 % for voice that never left)."""
    async def main():
        testbed.control(f"MAX_DATAGRAM_FRAME_SIZE {frame_size}")
        try:
            room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
            peer, media = await asyncio.wait_for(room.joined(), 20)
        finally:
            testbed.control("MAX_DATAGRAM_FRAME_SIZE 65535")
        packets = voice_packets(media, 50)
        assert min(len(p) for p in packets) > 100
        for p in packets:
            room.send_datagram(p)
        deadline = time.monotonic() + 20
        if frame_size < 1200:
            while room.stats.udp_tx_loss == 0 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            assert room.stats.udp_tx_loss == 100.0
            assert testbed.control(f"RECORDED_DATAGRAMS {peer}") == []
        else:
            while len(testbed.control(f"RECORDED_DATAGRAMS {peer}")) < len(packets) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            assert [bytes.fromhex(h) for h in testbed.control(f"RECORDED_DATAGRAMS {peer}")] == packets
            assert room.stats.udp_tx_loss == 0.0
    asyncio.run(main())


def test_voice_dropped_unsent_counts_as_lost(testbed, pools):
    """While the server is stopped, the connection can send only what its congestion window allows: the rest of a
    burst waits in its send queue and is dropped there, too old or past the queue's bound. Every datagram that the
    server did not take shows in the room's `udp_tx_loss` (before, those dropped unsent showed nowhere)."""
    async def main():
        room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
        peer, media = await asyncio.wait_for(room.joined(), 20)
        packets = voice_packets(media, 2000)
        testbed.pause()
        try:
            for p in packets:
                room.send_datagram(p)
            deadline = time.monotonic() + 20
            while room.stats.udp_tx_loss == 0 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
        finally:
            testbed.resume()

        def accounted():
            taken = len(testbed.control(f"RECORDED_DATAGRAMS {peer}"))
            return taken, round(room.stats.udp_tx_loss * len(packets) / 100)
        # The room's statistics are a snapshot that the connection takes every 250 ms: one taken while the
        # server was stopped shares its loss among the datagrams given until then, not among all of them. The
        # figures count once they have held still for longer than that, and then each datagram is either taken
        # or lost, not both.
        deadline = time.monotonic() + 20
        figures, before = accounted(), None
        while (figures != before or sum(figures) != len(packets)) and time.monotonic() < deadline:
            await asyncio.sleep(0.6)
            figures, before = accounted(), figures
        taken, lost = figures
        count = len(packets)
        assert taken < count and taken + lost == count, (taken, lost, count)
    asyncio.run(main())


@pytest.mark.parametrize("confirmed", [True, False])
def test_settings_that_come_late_without_datagrams_are_named_where_the_session_ends(testbed, pools, confirmed):
    """The server's QUIC layer takes datagrams, but its SETTINGS come 1 s late and do not enable them: the connection
    is refused then, with the room's session under way. Whether the server had confirmed the join or not, the room's
    report (a "Joining" of the joined room, the error of a first join that was never confirmed) names the refusal,
    not the close of the room stream that it caused (before: "room stream was closed (...)" with the stream's error)."""
    async def main():
        rid = room_name()
        testbed.control("DELAY_SETTINGS 1000 no-datagrams")
        if not confirmed:
            testbed.control("SILENCE Joined on")
        try:
            room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", rid))
            it = room.rpcs()
            if confirmed:
                await asyncio.wait_for(room.joined(), 20)
                statuses = []
                while not statuses or statuses[-1]["status"] == "Joined" or "message" not in statuses[-1]:
                    statuses.append((await next_call(it, "RoomStatusChanged", 20))[2])
                room.close()
                assert statuses[-1] == {"status": "Joining", "message": f"room stream was closed ({REFUSAL})"}, \
                    statuses
            else:
                with pytest.raises(VeskError) as failure:
                    await asyncio.wait_for(room.joined(), 20)
                assert str(failure.value) == \
                    f"failed to join room: room stream was closed before the join was confirmed ({REFUSAL})"
        finally:
            testbed.control("SILENCE Joined off")
            testbed.control("DELAY_SETTINGS off")
    asyncio.run(main())
