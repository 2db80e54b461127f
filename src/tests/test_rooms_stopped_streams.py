"""A hostile media server that opens streams and fills each stream window with gaps (a byte every 4 KiB, the head, which
the client refuses, last), and never answers the client's STOP_SENDING with RESET_STREAM: the QUIC stack keeps each
stopped stream with its out-of-order bytes until the peer ends it, while it hands the stream's credit back at once.
The client closes such a connection with H3_EXCESSIVE_LOAD once those bytes pass its bound and the room joins again
(and is flooded again, on every new connection); the process stays small, another room of the pool keeps receiving,
and shutdown() in the middle of it stays within its bound. The bounds are generous liveness bounds."""
import asyncio
import time

from rooms_support import UNDER_ASAN, next_item, room_name, rpcs_from_now
from test_rooms_hostile_h3 import Listener, assert_kept_receiving, connection_of, rss_mib
from vesk_voice import VeskConnectionPool

WINDOW = 1 << 20  # the client's stream window: the flood fills it
HEAD = "0000"  # an empty DATA frame: a first frame that the client refuses at once
ATTACK_SECONDS = 8
# The attack goes on past ATTACK_SECONDS until the client has closed a flooded connection and the room has joined
# again on another (a busy machine under the address sanitizer may take longer to get there), up to this bound.
ATTACK_BOUND = 120


def test_streams_stopped_but_never_ended_close_the_connection_past_a_bound(testbed):
    pool = VeskConnectionPool()
    result = {}

    async def main():
        listener = await Listener.join(testbed, pool)
        pacer = listener.pacer
        try:
            before = peak = rss_mib()
            # The hostile room has a connection of its own: another connection key.
            hostile = pool.join_room(testbed.info["gateway"], testbed.direct_token("h", room_name(), cid="hostile"))
            first_peer, _ = await asyncio.wait_for(hostile.joined(), 20)
            statuses = await rpcs_from_now(testbed, hostile, first_peer)
            joining = []

            async def watch_hostile():
                while True:
                    item = await next_item(statuses, ATTACK_BOUND)
                    if item[1] == "RoomStatusChanged" and item[2]["status"] == "Joining":
                        joining.append(item[2].get("message", ""))

            watcher = asyncio.ensure_future(watch_hostile())
            flooded = set()
            rejoined = False
            start, sent_before = time.monotonic(), pacer.sent

            def attack_goes_on():
                seconds = time.monotonic() - start
                seen = joining and rejoined and len(flooded) >= 2
                return seconds < ATTACK_SECONDS or (not seen and seconds < ATTACK_BOUND)

            while attack_goes_on():
                # Every connection that the hostile room joins on is flooded in its turn.
                peer = hostile.own_peer_id
                # Sessions that end this soon are rejoined with back-off: between them the room has no peer.
                rejoined = rejoined or peer not in (None, first_peer)
                if peer is not None:
                    try:
                        connection = connection_of(testbed, peer)
                    except StopIteration:
                        connection = None
                    if connection is not None and connection not in flooded:
                        flooded.add(connection)
                        testbed.control(f"FLOOD {connection} 1100 {HEAD} {WINDOW - len(HEAD) // 2} 00 gap=4096")
                peak = max(peak, rss_mib())
                await asyncio.sleep(0.05)
            result["growth"] = peak - before
            result["window"] = listener.since(start)
            result["sent"] = pacer.sent - sent_before
            result["joining"] = joining[:2]
            result["connections"] = len(flooded)
            result["rejoined"] = rejoined
            watcher.cancel()
            began = time.monotonic()
            pool.shutdown()
            result["shutdown"] = time.monotonic() - began
        finally:
            listener.close()
            pool.shutdown()

    asyncio.run(main())
    assert result["shutdown"] < 2, result
    assert_kept_receiving(result["window"], result["sent"])
    # The flooded connection was closed by the client (its reason goes to the server, and the room's report names it),
    # and the room joined again on a new one.
    assert result["joining"] and result["joining"][0] == (
        "room stream was closed (connection closed: stopped streams left open by the peer hold too much data)"), result
    assert result["connections"] >= 2 and result["rejoined"], result
    if not UNDER_ASAN:
        assert result["growth"] < 64, result
