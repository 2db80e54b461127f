"""Server loss, measured from Python: the media server killed and started again on the same ports while rooms are
joined, and a server that goes silent. Called by bench.py (`--only server`), which passes its row printer and its
stamped-datagram helpers.

Two pools each join the same two rooms and send 50 stamped datagrams/s in each, so voice flows both ways in both
rooms. Every room handle records, with the time it saw them, the status reports and Joined updates of its RPC
stream and the datagrams it receives, so the figures come from what a user of the module sees."""
import asyncio
import time

from rooms_support import LocalTestbed, join
from vesk_voice import VeskConnectionPool

RATE = 50
ROOMS = ("loss-1", "loss-2")


class Watched:
    """A room handle and what it has seen: (time, what) with what one of "joining", "joined", "closed", and the
    receive time and send time (perf_counter_ns) of every datagram."""

    def __init__(self, room, stamp_of):
        self.room = room
        self.stamp_of = stamp_of
        self.events = []
        self.datagrams = []
        self.tasks = [asyncio.ensure_future(self._rpcs()), asyncio.ensure_future(self._datagrams())]

    async def _rpcs(self):
        async for item in self.room.rpcs():
            if item is None:
                return
            now = time.perf_counter_ns()
            if item[0] == 2 and item[1] == "RoomStatusChanged":
                self.events.append((now, item[2]["status"].lower()))
            elif item[0] == 2 and item[1] == "RoomUpdated" and any(u.get("kind") == "Joined"
                                                                    for u in item[2].get("updates", [])):
                self.events.append((now, "joined"))

    async def _datagrams(self):
        async for d in self.room.datagrams():
            if d is None:
                return
            self.datagrams.append((time.perf_counter_ns(), self.stamp_of(d.data)[1]))

    def first_event(self, what, after):
        return next((t for t, w in self.events if w == what and t >= after), None)

    def first_datagram_sent_after(self, after):
        """Receive time of the first datagram that was sent after `after`."""
        return next((r for r, s in self.datagrams if s >= after), None)

    def stop(self):
        for t in self.tasks:
            t.cancel()


async def send_voice(watched, stamped, stop):
    """50 stamped datagrams/s in every room, with the media id of the room's current session (a room that is
    between sessions has none and sends nothing)."""
    start = time.perf_counter()
    seq = 0
    while not stop.is_set():
        delay = start + seq / RATE - time.perf_counter()
        if delay > 0:
            await asyncio.sleep(delay)
        for w in watched:
            media = w.room.media_ids
            if media:
                w.room.send_datagram(stamped(media[0], seq))
        seq += 1


async def wait_until(cond, seconds):
    deadline = time.monotonic() + seconds
    while not cond() and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    return cond()


def seconds_since(t, since):
    return None if t is None else (t - since) / 1e9


def fmt(values):
    """The largest of the rooms' figures (the time until all of them got there), or the count that never did."""
    missing = sum(v is None for v in values)
    if missing:
        return f"never ({missing} of {len(values)})"
    return f"{max(values):.2f} s"


async def joined_rooms(tb, stamp_of):
    pools = [VeskConnectionPool(), VeskConnectionPool()]
    watched = []
    for n, pool in enumerate(pools):
        for rid in ROOMS:
            room, _, _ = await join(tb, pool, rid, uid=f"p{n}")
            watched.append(Watched(room, stamp_of))
    return pools, watched


async def wind_down(pools, watched, stop, sender):
    stop.set()
    await sender
    for w in watched:
        w.stop()
    for p in pools:
        p.shutdown()


async def restart(tb, stamped, stamp_of, row, gap, cap, quiet=False):
    """The server killed with SIGKILL and started again `gap` seconds later on the same ports; with `quiet`, the
    rooms send nothing from the kill until they have noticed it (as muted users in a quiet room would)."""
    pools, watched = await joined_rooms(tb, stamp_of)
    stop = asyncio.Event()
    sender = asyncio.ensure_future(send_voice(watched, stamped, stop))
    try:
        t = time.perf_counter_ns()
        flowing = await wait_until(lambda: all(w.first_datagram_sent_after(t) for w in watched), 10)
        if not flowing:
            row("server", "voice before the kill", "not flowing", "no figures")
            return None
        if quiet:
            stop.set()
            await sender
        killed = time.perf_counter_ns()
        tb.kill()
        await asyncio.sleep(gap)
        tb.start_again()
        up = time.perf_counter_ns()
        if quiet:
            await wait_until(lambda: all(w.first_event("joining", killed) for w in watched), cap)
            stop.clear()
            sender = asyncio.ensure_future(send_voice(watched, stamped, stop))

        def rejoined():
            return all(w.first_event("joined", killed) and w.first_datagram_sent_after(up) for w in watched)
        await wait_until(rejoined, cap)
        notice = [seconds_since(w.first_event("joining", killed), killed) for w in watched]
        joined = [seconds_since(w.first_event("joined", killed), killed) for w in watched]
        voice = [seconds_since(w.first_datagram_sent_after(up), killed) for w in watched]
        closed = sum(w.first_event("closed", killed) is not None for w in watched)
        return notice, joined, voice, closed
    finally:
        await wind_down(pools, watched, stop, sender)


async def silent(tb, stamped, stamp_of, cap):
    """The server's process stopped (SIGSTOP, so that nothing answers and nothing is closed): the time until each
    room reports that it is joining again."""
    pools, watched = await joined_rooms(tb, stamp_of)
    stop = asyncio.Event()
    sender = asyncio.ensure_future(send_voice(watched, stamped, stop))
    try:
        t = time.perf_counter_ns()
        await wait_until(lambda: all(w.first_datagram_sent_after(t) for w in watched), 10)
        since = time.perf_counter_ns()
        tb.pause()
        try:
            await wait_until(lambda: all(w.first_event("joining", since) for w in watched), cap)
        finally:
            tb.resume()
        return [seconds_since(w.first_event("joining", since), since) for w in watched]
    finally:
        await wind_down(pools, watched, stop, sender)


def slowest(values):
    """The time until every room got there (infinite when one never did)."""
    return float("inf") if None in values else max(values)


def median(values):
    return sorted(values)[len(values) // 2]


def shown(seconds):
    return "never" if seconds == float("inf") else f"{seconds:.2f}"


def server_loss(row, stamped, stamp_of, runs=3, cap=60.0):
    """Prints the rows of the server-loss section."""
    tb = LocalTestbed.on_fixed_ports()
    try:
        for gap in (0.0, 1.0):
            done = [r for r in (asyncio.run(restart(tb, stamped, stamp_of, row, gap, cap)) for _ in range(runs)) if r]
            if done:
                figures = [median([slowest(r[i]) for r in done]) for i in range(3)]
                row("server", f"kill, restart after {gap:.0f} s: noticed/Joined/voice",
                    "/".join(shown(v) for v in figures),
                    f"s after the kill, all 4 rooms, median of {len(done)}; {sum(r[3] for r in done)} rooms closed")
        r = asyncio.run(restart(tb, stamped, stamp_of, row, 0.0, cap, quiet=True))
        if r is not None:
            row("server", "kill, restart, rooms sending nothing: noticed", fmt(r[0]),
                f"Joined {fmt(r[1])}, voice {fmt(r[2])} after the kill (nothing sent, so nothing is reset: "
                f"the QUIC idle timeout)")
        figures = [asyncio.run(silent(tb, stamped, stamp_of, cap)) for _ in range(runs)]
        row("server", "server stopped (SIGSTOP): noticed by all rooms", shown(median([slowest(f) for f in figures])),
            f"s, median of {runs}; each: " + ", ".join(fmt(f) for f in figures))
    finally:
        tb.close()
