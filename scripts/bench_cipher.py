"""A cipher room against a server that announces many peers, measured from Python. Called by bench.py (`--only
cipher`), which passes its row printer.

One "RoomUpdated" of 40,000 peers (3 MB), each with user data under a sender salt of its own that does not open
under the room's password: every salt costs one key derivation. Each run joins fresh rooms on a fresh pool and
measures one thing at a time, so that one stalled measurement does not hide the next: the message's delivery and
another room's messages meanwhile; `peer_status`, or `send_datagram`, meanwhile and the asyncio loop's longest
stall; `shutdown()` one second after the message; `set_password` from a worker thread over 20,000 announced peers
whose user data was stored unopened (16,384 of them are kept), and the loop meanwhile. Before them, once per process
(RSS does not shrink), the growth of RSS while 400 peers announce 1 MiB of user data each. Figures are medians over
the runs."""
import asyncio
import os
import socket
import statistics
import threading
import time

import msgpack

from cipher_support import LoopWatch, peers_joined, rss_mib, unopenable
from rooms_support import join, next_call
from vesk_voice import VeskCipher, VeskConnectionPool

PASSWORD = b"bench password"
PEERS = 40_000
STORED = 20_000


def announcing(first_id, count, user_data=unopenable):
    return peers_joined((first_id + i, user_data()) for i in range(count))


class Control:
    """A control connection of its own (a feeder thread must not share the test bed's)."""

    def __init__(self, tb):
        host, port = tb.info["control"].split(":")
        self.sock = socket.create_connection((host, int(port)))
        self.file = self.sock.makefile("rwb")

    def inject(self, peer, message):
        self.file.write(f"INJECT_RPC {peer} {message.hex()}\n".encode())
        self.file.flush()
        answer = self.file.readline()
        if not answer.startswith(b"OK"):
            raise RuntimeError(answer)

    def close(self):
        self.sock.close()


async def announced(it, count):
    """The next "RoomUpdated" of `count` updates (the join's own comes first)."""
    while len((await next_call(it, "RoomUpdated", 300))[2]["updates"]) != count:
        pass


async def delivery_and_other_room(tb, message):
    """Seconds until the message reaches Python; the other room's longest gap and its share of messages received
    within a second of being sent, while 50 messages per second are sent to it for 3 s."""
    pool = VeskConnectionPool()
    control = Control(tb)
    try:
        a, a_peer, _ = await join(tb, pool, f"ck-a-{time.monotonic_ns()}", uid="a", cipher=VeskCipher(PASSWORD))
        b, b_peer, _ = await join(tb, pool, f"ck-b-{time.monotonic_ns()}", uid="b")
        sent, received = {}, {}

        async def read_b():
            async for item in b.rpcs():
                if item is not None and item[1] == "Tick":
                    received[item[2]["n"]] = time.monotonic()

        def feed():
            start = time.monotonic()
            for n in range(150):
                delay = start + n * 0.02 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                sent[n] = time.monotonic()
                control.inject(b_peer, msgpack.packb([2, "Tick", {"n": n}]))

        reader = asyncio.ensure_future(read_b())
        a_rpcs = a.rpcs()
        t0 = time.monotonic()
        tb.control(f"INJECT_RPC {a_peer} {message.hex()}")
        feeder = threading.Thread(target=feed)
        feeder.start()
        await announced(a_rpcs, PEERS)
        delivered = time.monotonic() - t0
        while feeder.is_alive():
            await asyncio.sleep(0.05)
        feeder.join()
        deadline = time.monotonic() + 30
        while len(received) < len(sent) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        reader.cancel()
        times = sorted(received.values())
        gaps = [y - x for x, y in zip([t0] + times, times)]
        prompt = sum(1 for n, t in received.items() if t - sent[n] < 1.0)
        return delivered, max(gaps) if gaps else float("inf"), prompt / len(sent)
    finally:
        control.close()
        pool.shutdown()


async def python_call(tb, message, call):
    """Seconds `peer_status` or `send_datagram` took while the keys are derived, and the loop's longest stall."""
    pool = VeskConnectionPool()
    try:
        cipher = VeskCipher(PASSWORD)
        a, a_peer, a_media = await join(tb, pool, f"ck-c-{time.monotonic_ns()}", cipher=cipher)
        datagram = b"\x00" + msgpack.packb([1, [a_media[0]], 0])
        watch = LoopWatch()
        tb.control(f"INJECT_RPC {a_peer} {message.hex()}")
        await asyncio.sleep(0.5)
        t = time.monotonic()
        if call == "peer_status":
            cipher.peer_status(1)
        else:
            a.send_datagram(datagram)
        took = time.monotonic() - t
        await asyncio.sleep(0.5)
        return took, watch.stop()
    finally:
        pool.shutdown()


async def shutdown_during(tb, message):
    pool = VeskConnectionPool()
    a, a_peer, _ = await join(tb, pool, f"ck-s-{time.monotonic_ns()}", cipher=VeskCipher(PASSWORD))
    tb.control(f"INJECT_RPC {a_peer} {message.hex()}")
    await asyncio.sleep(1.0)
    t = time.monotonic()
    pool.shutdown()
    return time.monotonic() - t


async def set_password_sweep(tb, message):
    """Seconds `set_password` took over the stored peers (from a worker thread), the loop's longest stall and the
    longest `peer_status` meanwhile."""
    pool = VeskConnectionPool()
    try:
        cipher = VeskCipher()
        a, a_peer, _ = await join(tb, pool, f"ck-p-{time.monotonic_ns()}", cipher=cipher)
        it = a.rpcs()
        tb.control(f"INJECT_RPC {a_peer} {message.hex()}")
        await announced(it, STORED)
        watch = LoopWatch()
        t = time.monotonic()
        changing = asyncio.get_running_loop().run_in_executor(None, cipher.set_password, PASSWORD)
        longest_status = 0.0
        while not changing.done():
            s = time.monotonic()
            cipher.peer_status(1)
            longest_status = max(longest_status, time.monotonic() - s)
            await asyncio.sleep(0.1)
        took = time.monotonic() - t
        await changing
        return took, watch.stop(), longest_status
    finally:
        pool.shutdown()


async def user_data_memory(tb):
    pool = VeskConnectionPool()
    try:
        a, a_peer, _ = await join(tb, pool, f"ck-m-{time.monotonic_ns()}", cipher=VeskCipher(PASSWORD))
        it = a.rpcs()
        ciphertext = os.urandom(1 << 20)
        before = rss_mib()
        for i in range(400):
            tb.control(f"INJECT_RPC {a_peer} {announcing(5_000_000 + i, 1, lambda: unopenable(ciphertext)).hex()}")
            if i % 4 == 3:  # the server keeps at most 8 MiB unsent per peer
                tb.control(f"INJECT_RPC {a_peer} {msgpack.packb([2, 'Mark', {'n': i}]).hex()}")
                while (await next_call(it, "Mark", 60))[2]["n"] != i:
                    pass
        return rss_mib() - before
    finally:
        pool.shutdown()


def hostile_cipher(tb, row, runs):
    many = announcing(2_000_000, PEERS)
    stored = announcing(3_000_000, STORED)
    grown = asyncio.run(user_data_memory(tb))
    results = {k: [] for k in ("delivery", "gap", "prompt", "status", "send", "stall", "shutdown", "sweep",
                               "sweep_stall", "sweep_status")}
    for _ in range(runs):
        d, g, p = asyncio.run(delivery_and_other_room(tb, many))
        results["delivery"].append(d)
        results["gap"].append(g)
        results["prompt"].append(p)
        s, st = asyncio.run(python_call(tb, many, "peer_status"))
        results["status"].append(s)
        n, sn = asyncio.run(python_call(tb, many, "send_datagram"))
        results["send"].append(n)
        results["stall"].append(max(st, sn))
        results["shutdown"].append(asyncio.run(shutdown_during(tb, many)))
        w, ws, wp = asyncio.run(set_password_sweep(tb, stored))
        results["sweep"].append(w)
        results["sweep_stall"].append(ws)
        results["sweep_status"].append(wp)
    med = {k: statistics.median(v) for k, v in results.items()}
    note = f"median of {runs}"
    row("cipher", f"{PEERS} new salts in one message: delivery", f"{med['delivery']:.2f} s", note)
    row("cipher", "  another room meanwhile: longest gap", f"{med['gap']:.3f} s", note)
    row("cipher", "  another room: share received within 1 s", f"{med['prompt'] * 100:.0f} %", "aim >= 50 %")
    row("cipher", "  peer_status meanwhile", f"{med['status']:.3f} s", "aim < 0.2 s")
    row("cipher", "  send_datagram meanwhile", f"{med['send']:.3f} s", note)
    row("cipher", "  asyncio loop's longest stall", f"{med['stall']:.3f} s", "aim < 0.5 s")
    row("cipher", "  pool.shutdown() 1 s after the message", f"{med['shutdown']:.3f} s", "aim < 2 s")
    row("cipher", f"set_password over {STORED} announced peers", f"{med['sweep']:.2f} s", "from a worker thread")
    row("cipher", "  asyncio loop's longest stall", f"{med['sweep_stall']:.3f} s", "aim < 0.5 s")
    row("cipher", "  longest peer_status from the loop meanwhile", f"{med['sweep_status']:.3f} s", "aim < 0.2 s")
    row("cipher", "RSS growth: 400 peers x 1 MiB user data", f"{grown:.0f} MiB", "one run per process; aim < 100")
