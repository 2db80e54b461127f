"""A few hundred join/leave cycles on one pool against the local media server: every datagram and message sent
to a peer that is present arrives, every room's task ends, and the process is back to the descriptors and threads
it had before."""
import asyncio
import gc
import os
import time

from rooms_support import join, next_call, next_item, voice_packets
from vesk_voice import VeskConnectionPool

CYCLES = 300
PER_CYCLE = 3  # datagrams and messages sent in each cycle
CLOSED = "room closed by user request"


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def fd_targets():
    """What each open descriptor is, to show the ones left behind when the counts differ."""
    targets = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            targets[fd] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass
    return targets


def thread_count():
    return len(os.listdir("/proc/self/task"))


async def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while not cond() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    return cond()


async def cycle(testbed, pool, rid, n, listener):
    """One room joined, a few datagrams and messages sent to the listener, then closed and freed. Returns whether
    the listener received exactly those, from that peer and in order, and whether the room's task reported its
    end and the room's stream then ended."""
    listener_peer, datagrams, rpcs = listener
    room, peer, media = await join(testbed, pool, rid, uid=f"churn-{n}")
    it = room.rpcs()
    # The listener hears of every newcomer.
    while True:
        update = await next_call(rpcs, "RoomUpdated")
        if any(u["kind"] == "PeerJoined" and u["peer"]["id"] == peer for u in update[2]["updates"]):
            break
    packets = voice_packets(media, PER_CYCLE)
    for p in packets:
        room.send_datagram(p)
    for k in range(PER_CYCLE):
        room.send_rpc([2, "SendMessage", {"target_peer_ids": [listener_peer], "message": f"{n}/{k}".encode()}])
    got = []
    for _ in packets:
        try:
            d = await next_item(datagrams)
        except asyncio.TimeoutError:
            # Where it was lost: the server records the datagrams it took from each peer, and the sender's
            # connection counts those it lost or dropped unsent (voice that waited too long to leave, as on a
            # machine that held its threads back). Voice that the sender reports lost is not the listener's to
            # hear; voice lost without a report is a fault.
            at_server = [bytes.fromhex(h) for h in testbed.control(f"RECORDED_DATAGRAMS {peer}")]
            stats = room.stats
            if stats and stats.udp_tx_loss > 0 and len(at_server) < len(packets):
                # Every one the server took is the listener's to hear: what the server lost on the way to the
                # listener, or sent elsewhere, is not excused by what the sender lost.
                packets = [p for p in packets if p in at_server]
                break
            raise AssertionError(f"cycle {n}: the listener got {len(got)} of the peer's {len(packets)} datagrams, "
                                 f"the server took {len(at_server)} from it; the peer's connection: "
                                 f"{stats and (stats.udp_tx_datagrams, stats.udp_tx_loss)} (sent, % lost)") from None
        got.append((d.peer_id, d.data))
    # What came is what was sent, in order, less what the sender reported lost and the server never took.
    for _ in range(PER_CYCLE):
        message = (await next_call(rpcs, "MessageReceived"))[2]
        got.append((message["sender_peer_id"], message["message"]))
    room.close()
    # Closed is the last thing a room's task reports; once the room is freed its stream ends.
    while (item := await next_item(it)) is not None and item[1:] != ["RoomStatusChanged", {"status": "Closed",
                                                                                          "message": CLOSED}]:
        pass
    del room
    ended = item is not None and await next_item(it) is None
    expected = [(peer, p) for p in packets] + [(peer, f"{n}/{k}".encode()) for k in range(PER_CYCLE)]
    return got == expected, ended


def test_churn_delivers_everything_and_leaves_nothing_behind(testbed, pools):
    rid = "soak-churn"

    async def main():
        listener_room, listener_peer, _ = await join(testbed, pools(), rid, uid="listener")
        listener = (listener_peer, listener_room.datagrams(), listener_room.rpcs())
        # A warm-up pool first: the first room of the process starts the threads that serve every pool.
        warm = VeskConnectionPool()
        assert await cycle(testbed, warm, rid, -1, listener) == (True, True)
        warm.shutdown()
        del warm
        # The loop's inbox, a socket pair that stays as long as the loop, opens at the first read that has to wait.
        # On a loaded machine every read of the warm-up may find its item already there, so one waits here: no
        # datagram is on its way to the listener now.
        pending = listener[1].__anext__()
        assert not pending.done()
        pending.cancel()
        await asyncio.sleep(0)
        gc.collect()
        before = (open_fds(), thread_count())
        targets_before = fd_targets()

        pool = VeskConnectionPool()
        bad = []
        for n in range(CYCLES):
            delivered, ended = await cycle(testbed, pool, rid, n, listener)
            if not (delivered and ended):
                bad.append((n, delivered, ended))
        assert bad == []
        # Nothing of the churned pool is left at the server: no peer, and no connection besides the listener's.
        # The server learns of the last room's leaving after the room's stream has told the client.
        def peers():
            return [p["user_id"] for r in testbed.control("ROOMS") if r["id"] == rid for p in r["peers"]]
        assert await wait_for(lambda: peers() == ["listener"], 10), peers()
        rooms = testbed.control("ROOMS")
        listener_conn = {p["connection_id"] for r in rooms for p in r["peers"] if p["peer_id"] == listener_peer}
        assert await wait_for(lambda: {c["id"] for c in testbed.control("CONNECTIONS")} == listener_conn, 10), \
            testbed.control("CONNECTIONS")
        pool.shutdown()
        del pool
        gc.collect()
        left = await wait_for(lambda: (open_fds(), thread_count()) == before, 10)
        new = {fd: t for fd, t in fd_targets().items() if targets_before.get(fd) != t}
        assert left, (open_fds(), thread_count(), before, new)
    asyncio.run(main())
