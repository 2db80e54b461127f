"""The media server killed (SIGKILL, nothing closed) and started again on the same ports with the same access key
while two pools are joined to two rooms: every room joins again and voice flows again, well before the QUIC idle
timeout (30 s) would have ended the old connections.

A server that closes every connection for a restart while it holds a first join's confirmation back: the connection
lost is a failed attempt of the join, which is tried again and joins."""
import asyncio
import time

from rooms_support import next_call, next_item, peer_in_room, room_name, rpcs_from_now, voice_packets
from vesk_voice import VeskConnectionPool, VeskError

ROOMS = ("restart-1", "restart-2")
# Far above the few tens of milliseconds a rejoin takes, and half the idle timeout: rooms that only learn of the
# loss from the idle timeout miss it.
BOUND = 15
RESTARTING = "server restarting"


async def rejoined(room, it, deadline):
    """Reads the room's stream until it is joined again after a loss; the statuses it reported on the way."""
    statuses = []
    while True:
        item = await asyncio.wait_for(it.__anext__(), max(0.1, deadline - time.monotonic()))
        if item[1] == "RoomStatusChanged":
            statuses.append(item[2]["status"])
        elif item[1] == "RoomUpdated" and statuses and any(u["kind"] == "Joined" for u in item[2]["updates"]):
            return statuses


async def drain(it):
    """Reads what the iterator has queued (until nothing comes for 0.3 s)."""
    try:
        while True:
            await asyncio.wait_for(next_item(it), 0.3)
    except asyncio.TimeoutError:
        pass


async def voice_flows(sender, receiver):
    """A few voice packets from `sender` arrive at `receiver` as sent, from the sender's peer."""
    packets = voice_packets(sender.media_ids, 3)
    it = receiver.datagrams()
    await drain(it)
    for p in packets:
        sender.send_datagram(p)
    got = [await next_item(it) for _ in packets]
    return [(d.peer_id, d.data) for d in got] == [(sender.own_peer_id, p) for p in packets]


async def talk(rooms, stop):
    """Voice from every room each 20 ms, as users in a call send it; a room between sessions sends nothing. Only
    what a room sends shows it that its server is gone (the new server answers it with a stateless reset)."""
    while not stop.is_set():
        for room in rooms:
            if room.media_ids:
                room.send_datagram(voice_packets(room.media_ids, 1)[0])
        await asyncio.sleep(0.02)


def test_rooms_join_again_and_voice_flows_after_the_server_restarts(server):
    async def main():
        direct, through_gateway = VeskConnectionPool(), VeskConnectionPool()
        try:
            rooms = {}
            for rid in ROOMS:
                rooms[rid] = (direct.join_room(server.info["gateway"], server.direct_token("d", rid)),
                              through_gateway.join_room(server.info["gateway"], server.gateway_token("g", rid)))
            for pair in rooms.values():
                for room in pair:
                    await asyncio.wait_for(room.joined(), 20)
            for a, b in rooms.values():
                assert await voice_flows(a, b) and await voice_flows(b, a)
            streams = {room: await rpcs_from_now(server, room, room.own_peer_id) for pair in rooms.values()
                       for room in pair}

            stop = asyncio.Event()
            talking = asyncio.ensure_future(talk(list(streams), stop))
            server.kill()
            server.start_again()
            deadline = time.monotonic() + BOUND
            try:
                for room, it in streams.items():
                    statuses = await rejoined(room, it, deadline)
                    assert "Closed" not in statuses and statuses[0] == "Joining", statuses
            finally:
                stop.set()
                await talking
            # The new server knows every room's peers under the ids the rooms report now.
            at_server = {r["id"]: sorted(p["peer_id"] for p in r["peers"]) for r in server.control("ROOMS")}
            assert at_server == {rid: sorted(room.own_peer_id for room in pair) for rid, pair in rooms.items()}
            for a, b in rooms.values():
                assert await voice_flows(a, b) and await voice_flows(b, a)
        finally:
            direct.shutdown()
            through_gateway.shutdown()
    asyncio.run(main())


async def joined_unconfirmed(it):
    """Reads the room's status reports until it reports Joined: the server has answered "JoinRoom" and opened the
    room stream (its confirmation, the "Joined" update, may still be to come)."""
    while (status := (await next_call(it, "RoomStatusChanged", 20))[2])["status"] != "Joined":
        assert status["status"] != "Closed", status


RESTARTS = 10


def test_a_first_join_rides_out_a_restart_during_its_confirmation(server, pools):
    """Ten first joins, one after another: the server answers "JoinRoom" and holds the confirmation back, then closes
    every connection as a server going down for a restart does, and confirms every join from then on. Each join
    tries again on a new connection and joins (before, `joined()` raised "room stream was closed before the join was
    confirmed (connection lost: ...)" every time)."""
    async def main():
        failed = []
        for attempt in range(RESTARTS):
            rid = room_name()
            server.control("SILENCE Joined on")
            try:
                room = pools().join_room(server.info["gateway"], server.direct_token("u", rid))
                await joined_unconfirmed(room.rpcs())
                # Confirming from the close on: no join of a new connection comes in between.
                server.controls(f"CLOSE_ALL 0 {RESTARTING}", "SILENCE Joined off")
            finally:
                server.control("SILENCE Joined off")
            try:
                peer, _ = await asyncio.wait_for(room.joined(), 20)
            except VeskError as e:
                failed.append(f"join {attempt + 1}: {e}")
                continue
            assert peer_in_room(server, rid) == peer
            room.close()
        assert failed == [], f"{len(failed)} of {RESTARTS} joins failed"
    asyncio.run(main())
