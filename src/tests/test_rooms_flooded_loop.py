"""A room flooded faster than its reader takes the items (voice datagrams as fast as the connection goes, or room
messages back to back) while that reader works on each: the application's event loop still gets its turns, so a
20 ms ticker on it keeps its pace, and another room of the same pool, read and written on the same loop, keeps its
voice going both ways. The other room is on another server, so its voice has a connection of its own: what the flood
makes the sockets and servers drop on a busy machine is not counted against the pool or the loop. The bounds are
generous liveness bounds, and the other room's voice is judged against what was sent in the same run; what the
flood's items become is the flooded queue's business (its bound drops the oldest voice)."""
import asyncio
import socket
import threading
import time
from dataclasses import dataclass

import pytest

from rooms_support import LocalTestbed, join, pack, room_name, voice_packets

FLOOD_SECONDS = 3.0
TICK = 0.02
# The ticker's longest gap during the flood. A loop that the flooded reader holds has a gap of the whole flood and
# more; a busy machine's hiccups (a second under the address sanitizer beside other tests) stay well under half.
MAX_GAP = FLOOD_SECONDS / 2
SPEAKER_RATE = 50  # the other room's voice per second from its server during the flood
# The share of the other room's voice that must get through during the flood: of what its server sent then, and of
# what its own ticks sent.
MIN_SHARE = 0.8
# How long after the flood the other room's last voice may still be on its way to its server: ten times the age at
# which the connection drops voice still unsent.
IN_FLIGHT = 3.0
# Voice toward the flooded room per second: more than a reader spending 20 us on each takes.
DATAGRAM_RATE = 60_000


@dataclass
class Flood:
    kind: str        # "datagrams": the testbed sends voice at DATAGRAM_RATE; "rpcs": notifications back to back
    work_us: float   # what the reader spends on each item


CASES = [Flood("datagrams", 20), Flood("rpcs", 5)]


def busy(us):
    end = time.perf_counter() + us / 1e6
    while time.perf_counter() < end:
        pass


class Control:
    """A control connection of its own, for a thread that sends commands while the test's loop runs."""

    def __init__(self, testbed):
        host, port = testbed.info["control"].split(":")
        self.socket = socket.create_connection((host, int(port)))
        self.lines = self.socket.makefile("rwb")

    def command(self, line):
        self.lines.write(line.encode() + b"\n")
        self.lines.flush()
        answer = self.lines.readline().decode()
        assert answer.startswith("OK"), answer

    def close(self):
        self.lines.close()
        self.socket.close()


@pytest.fixture(scope="module")
def elsewhere():
    """The other room's server."""
    tb = LocalTestbed()
    yield tb
    tb.close()


@pytest.mark.parametrize("flood", CASES, ids=lambda f: f"{f.kind}, {f.work_us:g} us per item")
def test_a_flooded_room_leaves_the_loop_its_turns(testbed, elsewhere, pools, flood):
    async def main():
        pool = pools()
        flooded_rid, other_rid = room_name(), room_name()
        flooded, flooded_peer, _ = await join(testbed, pool, flooded_rid, uid="f")
        other, other_peer, other_media = await join(elsewhere, pool, other_rid, uid="o")
        # Peers whose media ids the datagrams toward each room carry.
        _, _, flooder_media = await join(testbed, pools(), flooded_rid, uid="g")
        _, _, speaker_media = await join(elsewhere, pools(), other_rid, uid="s")
        flood_packet = voice_packets(flooder_media, 1)[0].hex()
        speaker_packet = voice_packets(speaker_media, 1)[0].hex()
        own_packet = voice_packets(other_media, 1)[0]

        taken, other_in, ticks = [0], [], []
        stop_flood = threading.Event()

        async def read_flooded():
            items = flooded.datagrams() if flood.kind == "datagrams" else flooded.rpcs()
            async for _ in items:
                taken[0] += 1
                busy(flood.work_us)

        async def read_other():
            async for _ in other.datagrams():
                other_in.append(time.monotonic())

        async def tick(until):
            # The other room's own voice goes out on every tick.
            next_at = time.monotonic()
            while time.monotonic() < until:
                other.send_datagram(own_packet)
                ticks.append(time.monotonic())
                next_at += TICK
                await asyncio.sleep(max(0.0, next_at - time.monotonic()))

        def flood_rpcs(until):
            # Thousands of small notifications per command, back to back, below the testbed's own outbox bound.
            line = f"INJECT_RPC {flooded_peer} " + pack([2, "N", {}]).hex() * 4000
            control = Control(testbed)
            try:
                while not stop_flood.is_set() and time.monotonic() < until:
                    control.command(line)
                    time.sleep(0.01)
            finally:
                control.close()

        readers = [asyncio.ensure_future(read_flooded()), asyncio.ensure_future(read_other())]
        flooder = None
        try:
            await asyncio.sleep(0.3)
            elsewhere.control("CLEAR_RECORDED")
            start = time.monotonic()
            # The other room's speaker: voice from its server itself, during the flood.
            elsewhere.control(f"FLOOD_DATAGRAMS {other_peer} {int(FLOOD_SECONDS * 1000)} {speaker_packet} "
                              f"rate={SPEAKER_RATE}")
            if flood.kind == "datagrams":
                testbed.control(f"FLOOD_DATAGRAMS {flooded_peer} {int(FLOOD_SECONDS * 1000)} {flood_packet} "
                                f"rate={DATAGRAM_RATE}")
            else:
                flooder = threading.Thread(target=flood_rpcs, args=(start + FLOOD_SECONDS,))
                flooder.start()
            await tick(start + FLOOD_SECONDS)
            end = time.monotonic()
            # What the flooded reader took during the flood: it keeps reading while the count below is awaited.
            flooded_taken = taken[0]
            # What the last ticks sent may still be on its way: the server's count is taken once it has all of
            # them or once nothing more can come (the connection drops voice that waited longer than 0.3 s).
            settled = end + IN_FLIGHT
            while (sent_out := len(elsewhere.control(f"RECORDED_DATAGRAMS {other_peer}"))) < len(ticks) \
                    and time.monotonic() < settled:
                await asyncio.sleep(0.05)
            tx_loss = other.stats.udp_tx_loss
        finally:
            stop_flood.set()
            if flooder:
                flooder.join()
            for r in readers:
                r.cancel()
            await asyncio.gather(*readers, return_exceptions=True)
        seconds = end - start
        stamps = [start] + ticks + [end]
        gap = max(b - a for a, b in zip(stamps, stamps[1:]))
        received = len([t for t in other_in if start <= t <= end])
        speaker_sent = SPEAKER_RATE * min(seconds, FLOOD_SECONDS)
        figures = (f"{flooded_taken} flooded items taken; longest tick gap {gap * 1000:.0f} ms; other room "
                   f"{received} in of {speaker_sent:.0f} sent, {sent_out} out of {len(ticks)} ticks "
                   f"(its loss as the connection counts it: {tx_loss:.1f} %)")
        print(figures)
        assert flooded_taken > 1000, figures
        assert gap < MAX_GAP, figures
        # The ticker catches up after a stall (it does not sleep while behind its schedule, and the flooded reader's
        # runs between its turns are short), so it misses about the ticks of its last gap, which is no longer than its
        # longest: a loop that each send or each turn held up for a few tens of milliseconds falls far short, with
        # every gap short too.
        assert len(ticks) >= MIN_SHARE * (FLOOD_SECONDS - gap) / TICK, figures
        assert received >= MIN_SHARE * speaker_sent, figures
        assert sent_out >= MIN_SHARE * len(ticks), figures
    asyncio.run(main())
