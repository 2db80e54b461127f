"""Rooms against the local media server (vesk-testbed): joining, the join data, voice datagrams between
two pools, the RPC stream with what the server writes on it, and closing."""
import asyncio
import gc
import json
import time

import pytest

import vesk_voice as vv
from rooms_support import (free_port, inject, join, next_call, next_item, pack, room_name, rpcs_from_now,
                           statuses_until_closed, voice_packets)
from vesk_voice import VeskConnectionPool, VeskError


def test_joined_values_and_join_data(testbed, pools):
    async def main():
        room, peer_id, media_ids = await join(testbed, pools(), room_name(), position=[1, 2, 3], user_data=b"ud")
        assert isinstance(peer_id, int) and isinstance(media_ids, list) and len(media_ids) == 1
        assert (room.own_peer_id, room.media_ids, room.customer) == (peer_id, media_ids, "testbed")
        # joined() again resolves at once from the stored state.
        assert await asyncio.wait_for(room.joined(), 5) == (peer_id, media_ids)
        peers = [p for r in testbed.control("ROOMS") if r["id"] == room.name for p in r["peers"]]
        assert [(p["peer_id"], p["media_id"]) for p in peers] == [(peer_id, media_ids[0])]
        assert bytes.fromhex(peers[0]["user_data"]) == b"ud"
        assert peers[0]["position"][:2] == [1.0, 2.0]
    asyncio.run(main())


def test_stats_of_a_joined_room(testbed, pools):
    async def main():
        room, _, _ = await join(testbed, pools(), room_name())
        stats = room.stats
        assert isinstance(stats, vv.VeskConnectionStats)
        assert stats.udp_tx_datagrams > 0 and stats.udp_rx_datagrams > 0
        assert stats.udp_tx_bytes > 0 and stats.udp_rx_bytes > 0
        assert stats.udp_rx_loss == 0.0 and stats.udp_tx_loss >= 0.0
        assert stats.cwnd > 0 and stats.rtt >= 0.0 and stats.congestion_events >= 0
        with pytest.raises(AttributeError):
            stats.cwnd = 1
    asyncio.run(main())


def test_datagrams_between_two_pools(testbed, pools):
    async def main():
        rid = room_name()
        sender, sender_peer, sender_media = await join(testbed, pools(), rid, uid="a")
        receiver, receiver_peer, _ = await join(testbed, pools(), rid, uid="b")
        # The sender has seen the receiver join before the datagrams go out.
        await next_call(sender.rpcs(), "RoomUpdated")
        await asyncio.sleep(0.2)
        packets = voice_packets(sender_media, 5)
        for p in packets:
            sender.send_datagram(p)
        it = receiver.datagrams()
        got = [await next_item(it) for _ in packets]
        assert [d.data for d in got] == packets
        for d in got:
            assert (d.peer_id, d.media_id, d.room_ref) == (sender_peer, sender_media[0], receiver.id)
            assert repr(d) == f"VeskDatagram(peer_id={sender_peer}, media_id={sender_media[0]}, len={len(d.data)})"
        assert receiver_peer != sender_peer
        # Decoded by the receiving side's decoder as it is.
        decoder = vv.VeskDecoder(vv.VeskAudioDecoderConfig(media_id=sender_media[0]))
        for d in got:
            decoder.push(d.data)
    asyncio.run(main())


def test_a_cancelled_anext_keeps_its_item(testbed, pools):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = room.rpcs()
        for block in (0.0, 0.05, 0.3):
            inject(testbed, peer, [2, "Probe", {"n": 0}])
            assert await next_call(it, "Probe") == [2, "Probe", {"n": 0}]
            # Nothing is queued: the taker waits for the next item.
            taker = it.__anext__()
            assert not taker.done()
            for n in (1, 2):
                inject(testbed, peer, [2, "Probe", {"n": n}])
            time.sleep(block)  # the body may take the item while the loop cannot hand it over
            assert taker.cancel()
            assert await next_item(it) == [2, "Probe", {"n": 1}], block
            assert await next_item(it) == [2, "Probe", {"n": 2}], block
    asyncio.run(main())


def test_router_keeps_the_state_from_the_room_stream(testbed, pools):
    async def main():
        room, peer, media_ids = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)
        inject(testbed, peer, [2, "RoomStatusChanged", {"status": "Closed"}])
        await next_call(it, "RoomStatusChanged")
        with pytest.raises(VeskError, match="^failed to join room: room closed$"):
            await asyncio.wait_for(room.joined(), 5)
        assert (room.own_peer_id, room.media_ids, room.customer) == (None, None, None)
        # Joined from a status report changes nothing; a Joined update does.
        inject(testbed, peer, [2, "RoomStatusChanged", {"status": "Joined"}])
        await next_call(it, "RoomStatusChanged")
        assert room.own_peer_id is None
        joined = {"kind": "Joined",
                  "room": {"id": room.name, "customer": "other", "user_data": b"", "peers": []},
                  "media_ids": [7, 8], "own_peer_id": 99}
        left = {"kind": "PeerLeft", "peer_id": 5}
        second = dict(joined, room=dict(joined["room"], customer="second"), own_peer_id=100)
        inject(testbed, peer, [2, "RoomUpdated", {"updates": [left, joined, second]}])
        item = await next_call(it, "RoomUpdated")
        # The state is written before the message is queued.
        assert (room.own_peer_id, room.media_ids, room.customer) == (99, [7, 8], "other")
        assert item[2]["updates"][1]["media_ids"] == [7, 8]
        assert await asyncio.wait_for(room.joined(), 5) == (99, [7, 8])
        inject(testbed, peer, [2, "RoomStatusChanged", {"status": "Closed", "message": "gone away"}])
        await next_call(it, "RoomStatusChanged")
        with pytest.raises(VeskError, match="^failed to join room: gone away$"):
            await asyncio.wait_for(room.joined(), 5)
    asyncio.run(main())


def test_a_join_the_server_never_confirms_fails_after_the_join_limit(testbed, pools):
    """"JoinRoom" is answered and the room stream opened, but no "Joined" update comes (the server keeps the
    connection alive): the first join fails as an unanswered "JoinRoom" does, after 10 s."""
    async def main():
        testbed.control("SILENCE Joined on")
        try:
            room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
            it = room.rpcs()
            started = time.monotonic()
            with pytest.raises(VeskError) as failure:
                await asyncio.wait_for(room.joined(), 25)
            took = time.monotonic() - started
        finally:
            testbed.control("SILENCE Joined off")
        assert str(failure.value) == "failed to join room: no confirmation of JoinRoom within 10 s"
        assert 9 <= took < 20, took
        assert room.own_peer_id is None
        statuses = []
        while (item := await next_item(it, 5))[2].get("status") != "Closed":
            statuses.append([item[1], item[2]])
        # Joined is reported with the answer and the room stream, before the confirmation that never came.
        assert statuses == [["RoomStatusChanged", {"status": "Joining"}], ["RoomStatusChanged", {"status": "Joined"}]]
        assert item == [2, "RoomStatusChanged", {"status": "Closed",
                                                 "message": "no confirmation of JoinRoom within 10 s"}]
    asyncio.run(main())


def test_a_confirmation_still_arriving_after_the_join_limit_joins(testbed, pools):
    """A "Joined" update of 0.4 MiB that the server sends in pieces over 12 s: the join limit counts the room
    stream's silence, not the confirmation's whole time, so the room joins."""
    size = 419430

    async def main():
        testbed.control(f"PACE_JOINED 3500 100 {size}")
        try:
            room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
            it = room.rpcs()
            started = time.monotonic()
            peer_id, _ = await asyncio.wait_for(room.joined(), 40)
            took = time.monotonic() - started
        finally:
            testbed.control("PACE_JOINED")
        assert took > 11, took
        [joined] = (await next_call(it, "RoomUpdated"))[2]["updates"]
        assert (joined["kind"], joined["own_peer_id"], len(joined["room"]["user_data"])) == ("Joined", peer_id, size)
    asyncio.run(main())


def test_rpc_values_reach_python_with_their_types(testbed, pools):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = room.rpcs()
        params = {"nil": None, "t": True, "f": False, "small": 5, "big": 2 ** 64 - 1, "neg": -(2 ** 63),
                  "text": "h\u00e9", "bin": b"\x00\xff", "list": [1, [2, []]], "map": {"k": {}}}
        inject(testbed, peer, [2, "Values", params])
        item = await next_call(it, "Values")
        assert item == [2, "Values", params]
        assert type(item[2]["bin"]) is bytes and type(item[2]["t"]) is bool
    asyncio.run(main())


@pytest.mark.parametrize("params, fragment", [
    (b"\x81\x91\x01\x02", "unhashable"),         # {[1]: 2}: a list as a dict key
    (b"\x81\xa1k\xd4\x01\x00", "extension"),     # {"k": ext 1}
])
def test_an_rpc_that_does_not_convert_fails_one_anext(testbed, pools, params, fragment):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)
        odd = b"\x93\x02" + pack("Odd") + params
        testbed.control(f"INJECT_RPC {peer} {odd.hex()}")
        inject(testbed, peer, [2, "Probe", {"n": 1}])
        with pytest.raises(VeskError, match=f"^failed to convert the rpc into a Python object: .*{fragment}"):
            await next_item(it)
        assert await next_item(it) == [2, "Probe", {"n": 1}]
    asyncio.run(main())


def test_close_and_its_message(testbed, pools):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)
        assert room.close() is None
        status = await next_call(it, "RoomStatusChanged")
        assert status[2] == {"status": "Closed", "message": "room closed by user request"}
        with pytest.raises(VeskError, match="^failed to join room: room closed by user request$"):
            await asyncio.wait_for(room.joined(), 5)
        assert room.stats is None and room.own_peer_id is None
        room.send_datagram(b"\x00after close")  # dropped without an error
        room.send_rpc([2, "SendMessage", {"message": b"late"}])
    asyncio.run(main())


def test_with_statement_closes_the_room(testbed, pools):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)
        with pytest.raises(KeyError):
            with room:
                raise KeyError("block")
        status = await next_call(it, "RoomStatusChanged")
        assert status[2]["status"] == "Closed"
    asyncio.run(main())


def test_freed_room_ends_its_iterators_after_the_queued_items(testbed, pools):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it, datagrams = room.rpcs(), room.datagrams()
        for n in range(3):
            inject(testbed, peer, [2, "Probe", {"n": n}])
        assert await next_call(it, "Probe") == [2, "Probe", {"n": 0}]
        time.sleep(0.3)
        del room
        gc.collect()
        rest = []
        while (item := await next_item(it)) is not None:
            rest.append(item)
        assert [x for x in rest if x[1] == "Probe"] == [[2, "Probe", {"n": 1}], [2, "Probe", {"n": 2}]]
        assert await next_item(it) is None
        assert await next_item(datagrams) is None
    asyncio.run(main())


def test_a_freed_pool_winds_its_rooms_down_without_waiting(testbed):
    async def main():
        pool = VeskConnectionPool()
        room, _, _ = await join(testbed, pool, room_name())
        assert room.stats is not None
        del pool
        gc.collect()
        deadline = time.monotonic() + 10
        while room.stats is not None and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        assert room.stats is None
    asyncio.run(main())


def test_shutdown_closes_joined_rooms(testbed):
    async def main():
        pool = VeskConnectionPool()
        room, peer, _ = await join(testbed, pool, room_name())
        it = await rpcs_from_now(testbed, room, peer)
        start = time.monotonic()
        pool.shutdown()
        assert time.monotonic() - start < 3.0
        status = await next_call(it, "RoomStatusChanged")
        assert status[2]["status"] == "Closed"
        with pytest.raises(VeskError, match="^connection pool has been shut down$"):
            pool.join_room(testbed.info["gateway"], testbed.direct_token("u", "r"))
    asyncio.run(main())


async def burst_reaches_the_server(testbed, room, peer, media, count):
    """Sends `count` voice datagrams at once; those the server recorded of the peer, once it has them all (or after
    10 s), and those sent."""
    await asyncio.sleep(0.2)
    packets = voice_packets(media, count)
    for p in packets:
        room.send_datagram(p)
    recorded = []
    for _ in range(100):
        recorded = testbed.control(f"RECORDED_DATAGRAMS {peer}")
        if len(recorded) >= len(packets):
            break
        await asyncio.sleep(0.1)
    return [bytes.fromhex(h) for h in recorded], packets


def test_a_burst_of_datagrams_reaches_the_server_whole(testbed, pools):
    # Many rooms on one connection send within the same 20 ms: a burst of fresh voice must
    # not be cut by the send queue's bound (only voice that has waited too long is dropped).
    async def main():
        rid = room_name()
        sender, sender_peer, sender_media = await join(testbed, pools(), rid, uid="a")
        recorded, packets = await burst_reaches_the_server(testbed, sender, sender_peer, sender_media, 400)
        assert recorded == packets
    asyncio.run(main())


@pytest.mark.parametrize("frame_size", [0, 1200])
def test_a_server_whose_quic_layer_takes_no_datagrams_is_not_joined(testbed, pools, frame_size):
    """The server's SETTINGS enable datagrams either way; its QUIC transport parameters take none (0) or take those up
    to its limit. Refused, the room fails as any first join whose attempts fail; served, voice reaches it whole."""
    async def main():
        testbed.control(f"MAX_DATAGRAM_FRAME_SIZE {frame_size}")
        try:
            room = pools().join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
            if frame_size == 0:
                with pytest.raises(VeskError, match="^failed to join room: "):
                    await asyncio.wait_for(room.joined(), 10)
                statuses = await statuses_until_closed(room)
                assert [s["status"] for s in statuses] == ["Joining", "Joining", "Joining", "Closed"], statuses
                return
            peer, media = await asyncio.wait_for(room.joined(), 20)
        finally:
            testbed.control("MAX_DATAGRAM_FRAME_SIZE 65535")
        recorded, packets = await burst_reaches_the_server(testbed, room, peer, media, 250)
        assert recorded == packets
    asyncio.run(main())


def test_a_first_join_against_a_closed_port_fails_without_waiting_for_the_connect_limit(testbed, pools):
    """A token naming a UDP port where nothing listens: the host's "port unreachable" fails each attempt at once, so
    the three attempts of a first join end well within one attempt's 10 s limit."""
    async def main():
        port = free_port()
        token = testbed.generator.sign(json.dumps({"uid": "u", "rid": room_name(), "adr": f"127.0.0.1:{port}",
                                                   "cid": "c1", "aud": ["sfu"], "exp": int(time.time()) + 3600}))
        room = pools().join_room(testbed.info["gateway"], token)
        start = time.monotonic()
        with pytest.raises(VeskError, match="^failed to join room: Connection refused$"):
            await asyncio.wait_for(room.joined(), 60)
        assert time.monotonic() - start < 5
        statuses = await statuses_until_closed(room)
        assert [s["status"] for s in statuses] == ["Joining", "Joining", "Joining", "Closed"], statuses
        assert statuses[-1]["message"] == "Connection refused"
    asyncio.run(main())
