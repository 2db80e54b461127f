"""A hostile media server after a normal handshake: streams it opens whose first frame declares (or carries) a header
block or payload of nearly 16 MiB, and a CONNECT answer of that size. The client judges each frame from its declared
length before reading it: the process does not grow to speak of, another room of the same pool keeps receiving all the
while, and shutdown() during the flood stays within its bound. The bounds are generous liveness bounds."""
import asyncio
import socket
import struct
import threading
import time
from dataclasses import dataclass

import pytest

from rooms_support import UNDER_ASAN, join, next_call, pack, room_name, rpcs_from_now
from vesk_voice import VeskConnectionPool

DECLARED = (16 << 20) - 16  # below the 16 MiB frame limit: only the judgment of the frame stops it


def varint(n):
    return struct.pack(">I", 0x80000000 | n).hex() if n < (1 << 30) else struct.pack(">Q", (3 << 62) | n).hex()


@dataclass
class Bulk:
    name: str
    streams: int  # flood streams on the room's connection; 0: the bulk is the CONNECT answer
    head: str
    length: int
    pattern: str = "00"


# A section prefix, then one-byte field lines (0xdf: static entry 31) that decode to 64 bytes each.
HEADERS = "01" + varint(DECLARED) + "0000"
CASES = [
    Bulk("unfinished HEADERS on 100 streams", 100, HEADERS, DECLARED - 3),
    Bulk("complete HEADERS of one-byte lines on 3 streams", 3, HEADERS, DECLARED - 2, "df"),
    Bulk("unfinished DATA on 100 streams", 100, "00" + varint(DECLARED), DECLARED - 1),
    Bulk("HEADERS of one-byte lines as the CONNECT answer", 0, HEADERS, DECLARED - 2, "df"),
]


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def connection_of(testbed, peer):
    return next(c["id"] for c in testbed.control("CONNECTIONS") if peer in c["peer_ids"])


class Pacer:
    """Injects numbered messages into a peer's room stream every 20 ms over a control connection of its own."""

    def __init__(self, testbed, peer):
        self.sent, self.stop = 0, threading.Event()
        host, port = testbed.info["control"].split(":")

        def run():
            with socket.create_connection((host, int(port))) as control:
                lines = control.makefile("rwb")
                while not self.stop.is_set():
                    message = pack([2, "Tick", {"n": self.sent}]).hex()
                    lines.write(f"INJECT_RPC {peer} {message}\n".encode())
                    lines.flush()
                    lines.readline()
                    self.sent += 1
                    time.sleep(0.02)
        self.thread = threading.Thread(target=run)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.thread.join()


class Listener:
    """Another room of the pool, beside a hostile server's, that a Pacer sends a message every 20 ms: it shows
    whether the attack holds up the pool's other rooms. Made once the room has received its first messages."""

    @classmethod
    async def join(cls, testbed, pool):
        self = cls()
        room, peer, _ = await join(testbed, pool, room_name(), uid="l")
        ticks = await rpcs_from_now(testbed, room, peer)
        self.room, self.arrivals = room, []

        async def receive():
            while True:
                item = await next_call(ticks, "Tick", 30)
                self.arrivals.append((time.monotonic(), item[2]["n"]))

        self.receiver = asyncio.ensure_future(receive())
        self.pacer = Pacer(testbed, peer)
        while len(self.arrivals) < 3:
            await asyncio.sleep(0.02)
        return self

    def since(self, start):
        """The arrival times from `start` on."""
        return [t for t, _ in self.arrivals if t >= start]

    def close(self):
        self.pacer.close()
        self.receiver.cancel()


def assert_kept_receiving(window, sent, machine_stall=0.0):
    """The other room kept receiving: at least half of what was sent, and never a gap of a second (beyond
    `machine_stall`, the longest that the machine held up an idle process meanwhile, where a test measured it)."""
    assert len(window) >= sent / 2, (len(window), sent)
    assert max(b - a for a, b in zip(window, window[1:])) < 1.0 + machine_stall, (machine_stall, window)


@pytest.mark.parametrize("bulk", CASES, ids=[c.name for c in CASES])
def test_bulk_from_a_hostile_server_is_judged_from_its_length(testbed, bulk):
    pool = VeskConnectionPool()
    shutdown_took = None
    result = {}

    async def main():
        listener = await Listener.join(testbed, pool)
        pacer = listener.pacer
        try:
            before = peak = rss_mib()
            # The hostile room has a connection of its own: another connection key.
            token = testbed.direct_token("h", room_name(), cid="hostile")
            if bulk.streams == 0:
                testbed.control(f"CONNECT_ANSWER {bulk.head} {bulk.length} {bulk.pattern}")
            hostile = pool.join_room(testbed.info["gateway"], token)
            refusals = []

            async def watch_hostile():
                statuses = hostile.rpcs()
                while True:
                    status = await next_call(statuses, "RoomStatusChanged", 30)
                    if "message" in status[2]:
                        refusals.append(status[2]["message"])
            watcher = asyncio.ensure_future(watch_hostile())
            if bulk.streams:
                hostile_peer, _ = await asyncio.wait_for(hostile.joined(), 20)
                connection = connection_of(testbed, hostile_peer)
                testbed.control(f"FLOOD {connection} {bulk.streams} {bulk.head} {bulk.length} {bulk.pattern}")
            start, sent_before = time.monotonic(), pacer.sent
            while time.monotonic() - start < 3:
                peak = max(peak, rss_mib())
                await asyncio.sleep(0.02)
            result["growth"] = peak - before
            result["window"] = listener.since(start)
            result["sent"] = pacer.sent - sent_before
            result["refusals"] = refusals[:1]
            watcher.cancel()
            if bulk.streams:
                result["flood"] = testbed.control(f"FLOODED {connection}")
            # Shutdown in the middle of it all.
            began = time.monotonic()
            pool.shutdown()
            result["shutdown"] = time.monotonic() - began
        finally:
            listener.close()
            if bulk.streams == 0:
                testbed.control("CONNECT_ANSWER")
            pool.shutdown()

    asyncio.run(main())
    assert result["shutdown"] < 2, result
    assert_kept_receiving(result["window"], result["sent"])
    if bulk.streams:
        # Every flood stream was refused at once, taking no more than its head and a little of its payload.
        flood = result["flood"]
        assert flood["opened"] == flood["stopped"] == bulk.streams, flood
        assert flood["written"] < bulk.streams * (4 << 20), flood
    else:
        # Each attempt's answer was refused from its length, and the room says so.
        assert result["refusals"] == ["failed parsing headers(field section larger than 65536 bytes)"], result
    if not UNDER_ASAN:
        assert result["growth"] < 150, result
