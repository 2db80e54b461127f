"""Error answers whose value is no text but a huge bin: the text made of it is cut to a few KiB, once, and
never while the pool's other rooms wait. A refused join closes its room at once with the cut text; error
answers on a room stream hold up neither the other rooms' getters nor their messages, and the process does not
grow by the renderings."""
import asyncio
import struct
import time

import pytest

from rooms_support import UNDER_ASAN, inject_pieces, join, next_call, room_name
from test_rooms_hostile_h3 import Listener, assert_kept_receiving, rss_mib
from vesk_voice import VeskConnectionPool, VeskError

JOIN_ERROR_BYTES = 13 << 20
STREAM_ERROR_BYTES = 8 << 20
MAX_TEXT = 4096
CUT_MARK = " ... (cut)"


def bin_error(msgid, n):
    """An error answer [1, msgid, bin of n 0xff bytes, nil]."""
    return b"\x94\x01" + bytes([msgid]) + b"\xc6" + struct.pack(">I", n) + b"\xff" * n + b"\xc0"


def assert_cut(text):
    assert text.startswith("[255, 255, 255"), text[:40]
    assert text.endswith(CUT_MARK), text[-40:]
    assert MAX_TEXT - 8 < len(text.encode()) <= MAX_TEXT + len(CUT_MARK)


def test_a_huge_error_value_refusing_a_join_closes_the_room_at_once(testbed):
    pool = VeskConnectionPool()
    testbed.control(f"REFUSE_JOINS_BIN {JOIN_ERROR_BYTES}")

    async def main():
        room = pool.join_room(testbed.info["gateway"], testbed.direct_token("u", room_name()))
        statuses = room.rpcs()
        start = time.monotonic()
        with pytest.raises(VeskError) as refused:
            await asyncio.wait_for(room.joined(), 20)
        took = time.monotonic() - start
        closed = await next_call(statuses, "RoomStatusChanged", 5)
        while closed[2]["status"] != "Closed":
            closed = await next_call(statuses, "RoomStatusChanged", 5)
        return took, str(refused.value), closed[2]["message"]

    try:
        took, raised, message = asyncio.run(main())
    finally:
        testbed.control("REFUSE_JOINS_BIN 0")
        pool.shutdown()
    # 1 s on an idle machine, the 13 MiB answer's transfer included.
    assert took < 3, took
    assert_cut(message)
    assert message in raised


def test_huge_error_values_on_a_room_stream_hold_up_no_other_room(testbed, machine_stalls):
    pool = VeskConnectionPool()
    result = {}

    async def main():
        listener = await Listener.join(testbed, pool)
        try:
            hostile, hostile_peer, _ = await join(testbed, pool, room_name(), uid="h")
            loop = asyncio.get_running_loop()
            before = peak = rss_mib()
            machine = machine_stalls()
            start, sent_before = time.monotonic(), listener.pacer.sent
            injecting = loop.run_in_executor(
                None, lambda: [inject_pieces(testbed, hostile_peer, bin_error(1 + i, STREAM_ERROR_BYTES))
                               for i in range(5)])
            getter_times = []
            # On until 0.3 s after the last piece went: the last value arrives and is rendered meanwhile.
            settled = None
            while settled is None or time.monotonic() < settled:
                if settled is None and injecting.done():
                    settled = time.monotonic() + 0.3
                began = time.perf_counter()
                _ = listener.room.media_ids, listener.room.own_peer_id, listener.room.customer
                getter_times.append(time.perf_counter() - began)
                peak = max(peak, rss_mib())
                await asyncio.sleep(0.005)
            await injecting
            result["window"] = listener.since(start)
            result["sent"] = listener.pacer.sent - sent_before
            result["machine"] = machine.stop()
            result["took"] = time.monotonic() - start
            result["getters"] = sorted(getter_times)[-5:]
            result["growth"] = peak - before
            # The hostile room is still joined: error answers end nothing.
            result["hostile"] = hostile.own_peer_id == hostile_peer
        finally:
            listener.close()

    try:
        asyncio.run(main())
    finally:
        pool.shutdown()
    assert result["hostile"], result
    # Under 5 ms on an idle machine; a rendering under the registry lock made them wait 100 ms and more, once for
    # each of the five values. A busy machine may hold up a call or two as long, at any moment.
    assert sum(t >= 0.03 for t in result["getters"]) <= 2, result
    assert_kept_receiving(result["window"], result["sent"], result["machine"])
    assert len(result["window"]) >= 0.8 * result["sent"], result
    if not UNDER_ASAN:
        assert result["growth"] < 150, result
