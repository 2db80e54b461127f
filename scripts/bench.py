"""End-to-end measurements of the Python module against the local media server (vesk-testbed, 127.0.0.1 only).

Prints one table of figures and ends with the line "bench: done". Every loop is bounded in count and time.

    scripts/bench [--seconds S] [--rooms N] [--churn N] [--only latency,shutdown,goodbyes,churn,burst,flood,scale,server,voice,cipher]

With --builds A,B the same sections run --pairs times for each of two build trees (A/python and B/python, each
with its own testbed), one after the other with the order alternating, and one table compares them: each figure's
values per run, their median, and B's median over A's.
"""
import argparse
import asyncio
import gc
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import statistics
import tempfile
import struct
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "src" / "tests"))

import bench_cipher  # noqa: E402
import bench_server  # noqa: E402
import vesk_voice as vv  # noqa: E402
from rooms_support import BUILD, LocalTestbed, join, next_call  # noqa: E402
from vesk_voice import VeskCipher, VeskConnectionPool, VeskCryptoPeerStatus, VeskTokenGenerator  # noqa: E402
from bench_voice import lossy_voice  # noqa: E402

DATAGRAM_BYTES = 100
ROWS = []


def row(section, figure, value, note=""):
    ROWS.append((section, figure, value, note))
    print(f"  {section:<10} {figure:<44} {value:>14}  {note}", file=sys.stderr, flush=True)


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100.0 * len(s)))]


def ms(ns):
    return f"{ns / 1e6:.3f} ms"


# ---- process figures --------------------------------------------------------------------------

def proc_status():
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return {"rss_kib": int(fields["VmRSS"].split()[0]), "threads": int(fields["Threads"]),
            "fds": len(os.listdir("/proc/self/fd"))}


def thread_cpu():
    """CPU seconds of each thread of this process by name (threads of the same name are summed)."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        parts = stat[stat.rindex(")") + 2:].split()
        if tid == str(os.getpid()):
            name = "python main"
        out[name] = out.get(name, 0.0) + (int(parts[11]) + int(parts[12])) / tick
    return out


def context_switches():
    """Voluntary and involuntary context switches of all of this process's threads so far."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def udp_drops(pid):
    """Datagrams that the kernel dropped at the UDP sockets of process `pid` (a full receive buffer)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return 0
    drops = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if len(fields) > 12 and fields[9] in inodes:
                        drops += int(fields[12])
        except OSError:
            continue
    return drops


class SyscallCounter:
    """Counts this process's futex calls with `perf stat` while it runs (None without perf or its
    tracepoints)."""

    def __init__(self):
        self.proc = None
        if shutil.which("perf"):
            self.proc = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "syscalls:sys_enter_futex", "-p",
                                          str(os.getpid())], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         text=True)

    def stop(self):
        if not self.proc:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "syscalls:sys_enter_futex" and fields[0].isdigit():
                return int(fields[0])
        return None


# ---- datagrams carrying a sequence number and a send time -------------------------------------

def mp_uint(v):
    if v < 128:
        return bytes([v])
    if v < 1 << 8:
        return b"\xcc" + bytes([v])
    if v < 1 << 16:
        return b"\xcd" + struct.pack(">H", v)
    return b"\xce" + struct.pack(">I", v)


def stamped(media_id, seq, size=DATAGRAM_BYTES):
    """A voice datagram of `size` bytes whose payload ends with the sequence number and the send time."""
    head = b"\x00\x96\x01\x91" + mp_uint(media_id) + b"\xce" + struct.pack(">I", seq) + \
        b"\xce" + struct.pack(">I", (seq * 1800) & 0xffffffff) + b"\x00"
    n = size - len(head) - 2
    body = bytes(n - 16) + struct.pack(">QQ", seq, time.perf_counter_ns())
    return head + b"\xc4" + bytes([n]) + body


def stamp_of(data):
    return struct.unpack(">QQ", data[-16:])


async def wait_status(cipher, peer, wanted, seconds=10):
    deadline = time.monotonic() + seconds
    while cipher.peer_status(peer) != wanted and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    return cipher.peer_status(peer)


# ---- 1. relay latency -------------------------------------------------------------------------

async def relay_latency(tb, seconds, with_cipher):
    pa, pb = VeskConnectionPool(), VeskConnectionPool()
    try:
        ca, cb = (VeskCipher("bench"), VeskCipher("bench")) if with_cipher else (None, None)
        rid = f"lat-{with_cipher}-{time.monotonic_ns()}"
        a, a_peer, a_media = await join(tb, pa, rid, uid="a", cipher=ca)
        b, b_peer, _ = await join(tb, pb, rid, uid="b", cipher=cb)
        await next_call(a.rpcs(), "RoomUpdated")
        if with_cipher:
            for c, p in ((cb, a_peer), (ca, b_peer)):
                if await wait_status(c, p, VeskCryptoPeerStatus.Encrypted) != VeskCryptoPeerStatus.Encrypted:
                    raise RuntimeError("the cipher did not reach Encrypted")
        await asyncio.sleep(0.3)
        lat, seen, worst = [], set(), []
        duplicates = 0

        async def receive():
            nonlocal duplicates
            async for d in b.datagrams():
                now = time.perf_counter_ns()
                seq, sent = stamp_of(d.data)
                if seq in seen:
                    duplicates += 1
                    continue
                seen.add(seq)
                lat.append(now - sent)
                worst.append((now - sent, seq))

        reader = asyncio.ensure_future(receive())
        count = int(seconds * 50)
        start = time.perf_counter()
        for seq in range(count):
            delay = start + seq * 0.02 - time.perf_counter()
            if delay > 0:
                await asyncio.sleep(delay)
            a.send_datagram(stamped(a_media[0], seq))
        deadline = time.monotonic() + 2
        while len(seen) < count and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        reader.cancel()
        label = "cipher" if with_cipher else "plain"
        row("latency", f"relay {label}: p50 / p99 / p99.9",
            f"{percentile(lat, 50) / 1e6:.3f}/{percentile(lat, 99) / 1e6:.3f}/{percentile(lat, 99.9) / 1e6:.3f}",
            f"ms, {count} sent, {len(seen)} received, {duplicates} dup; worst at seq "
            + ",".join(str(q) for _, q in sorted(worst)[-3:]))
        a.close()
        b.close()
        return lat
    finally:
        pa.shutdown()
        pb.shutdown()


async def wakeup_floor(seconds):
    """Delay from another thread's call_soon_threadsafe to the loop running the call: the noise floor of the
    machine and of the interpreter lock for any cross-thread delivery."""
    import threading
    loop = asyncio.get_running_loop()
    lat = []

    def record(sent):
        lat.append(time.perf_counter_ns() - sent)

    def feed():
        start = time.perf_counter()
        for n in range(int(seconds * 50)):
            delay = start + n * 0.02 - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            loop.call_soon_threadsafe(record, time.perf_counter_ns())

    t = threading.Thread(target=feed)
    t.start()
    while t.is_alive():
        await asyncio.sleep(0.05)
    t.join()
    await asyncio.sleep(0.1)
    row("latency", "anchor: thread -> asyncio loop wake-up p50/p99/p99.9",
        "/".join(f"{percentile(lat, p) / 1e6:.3f}" for p in (50, 99, 99.9)), f"ms, {len(lat)} samples")


def quic_anchor():
    exe = BUILD / "zarn" / "common" / "bench" / "quic" / "bench_quic"
    if not exe.exists():
        row("latency", "anchor: QUIC datagram round trip (100 B)", "n/a", f"{exe} not built")
        return None
    try:
        out = subprocess.run([str(exe), "--benchmark_filter=BM_DatagramRoundTrip/100$", "--benchmark_format=json",
                              "--benchmark_repetitions=3", "--benchmark_min_time=1"],
                             capture_output=True, text=True, timeout=60).stdout
        runs = json.loads(out)["benchmarks"]
    except (subprocess.TimeoutExpired, ValueError, KeyError) as e:
        row("latency", "anchor: QUIC datagram round trip (100 B)", "n/a", f"bench_quic: {e}")
        return None
    med = [r for r in runs if r.get("aggregate_name") == "median"] or runs
    r = med[0]
    extra = ", ".join(f"{k} {r[k]:.1f}" for k in r if k not in ("real_time", "cpu_time", "iterations")
                      and isinstance(r[k], float))
    row("latency", "anchor: QUIC datagram round trip (100 B)", f"{r['real_time']:.1f} {r['time_unit']}",
        f"loopback echo, median of 3; {extra}")
    return r.get("median_us")


# ---- 6. shutdown ------------------------------------------------------------------------------

async def shutdown_joined(tb, rooms):
    start = time.monotonic()
    pool, handles, _ = await join_many(tb, "s", "shut", rooms)
    row("shutdown", f"join {rooms} rooms (one pool)", f"{time.monotonic() - start:.2f} s")
    t = time.monotonic()
    pool.shutdown()
    row("shutdown", f"pool.shutdown() with {rooms} joined rooms", f"{time.monotonic() - t:.3f} s", "aim < 2 s")


def shutdown_silent():
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(64)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    gateway, media = f"http://127.0.0.1:{tcp.getsockname()[1]}/", f"127.0.0.1:{udp.getsockname()[1]}"
    gen = VeskTokenGenerator.generate()
    try:
        for what, claims in (("gateway", {}), ("media port", {"adr": media, "cid": "c", "aud": ["sfu"]})):
            pool = VeskConnectionPool()
            rooms = [pool.join_room(gateway, gen.sign(json.dumps({"uid": "u", "rid": f"r{i}", **claims})))
                     for i in range(20)]
            time.sleep(0.5)
            t = time.monotonic()
            pool.shutdown()
            row("shutdown", f"pool.shutdown(), 20 rooms, silent {what}", f"{time.monotonic() - t:.3f} s",
                "aim < 2 s")
            del rooms
    finally:
        tcp.close()
        udp.close()


GOODBYE_CHILD = r"""
import asyncio, sys
import vesk_voice as vv
gateway, token, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
pool = vv.VeskConnectionPool()
room = pool.join_room(gateway, token)
async def main():
    await room.joined()
    print("joined", flush=True)
    sys.stdin.readline()
    for n in range(count):
        room.send_rpc([2, "SendMessage", {"message": n.to_bytes(4, "big") + bytes(996)}])
asyncio.run(main())
"""


async def goodbyes(tb, runs, count=100):
    """A room that sends `count` messages of 1 kB to a healthy server and leaves: the time from close() to its
    Closed report, and from a script's last line to its end (the exit leaves the room), medians of `runs`."""
    closes, exits = [], []
    for i in range(runs):
        pool = VeskConnectionPool()
        room, _, _ = await join(tb, pool, f"bye-{i}")
        it = room.rpcs()
        for n in range(count):
            room.send_rpc([2, "SendMessage", {"message": n.to_bytes(4, "big") + bytes(996)}])
        t = time.monotonic()
        room.close()
        while (await next_call(it, "RoomStatusChanged", 20))[2]["status"] != "Closed":
            pass
        closes.append(time.monotonic() - t)
        pool.shutdown()
        child = subprocess.Popen([sys.executable, "-c", GOODBYE_CHILD, tb.info["gateway"],
                                  tb.direct_token("u", f"bye-exit-{i}"), str(count)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert child.stdout.readline().strip() == b"joined"
        t = time.monotonic()
        child.stdin.write(b"go\n")
        child.stdin.flush()
        child.wait(30)
        exits.append(time.monotonic() - t)
        child.stdin.close()
        child.stdout.close()
    row("shutdown", f"close() to Closed, {count} messages of 1 kB (median of {runs})",
        f"{statistics.median(closes) * 1000:.1f} ms")
    row("shutdown", f"a script's end with a room, {count} messages (median of {runs})",
        f"{statistics.median(exits) * 1000:.1f} ms", "from its last line to the process's end")


def closed_port_join(runs):
    """A first join whose token names a UDP port of 127.0.0.1 where nothing listens: the time until joined() raises,
    its three attempts and their back-off included."""
    gen = VeskTokenGenerator.generate()
    took = []
    for i in range(runs):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            media = f"127.0.0.1:{udp.getsockname()[1]}"
        pool = VeskConnectionPool()
        room = pool.join_room("http://127.0.0.1:1/", gen.sign(json.dumps(
            {"uid": "u", "rid": f"closed{i}", "adr": media, "cid": "c", "aud": ["sfu"]})))

        async def joined():
            try:
                await asyncio.wait_for(room.joined(), 60)
            except vv.VeskError:
                pass
        t = time.monotonic()
        asyncio.run(joined())
        took.append(time.monotonic() - t)
        pool.shutdown()
    row("shutdown", f"first join, closed UDP port: joined() raises after (median of {runs})",
        f"{statistics.median(took):.3f} s", "three attempts")


# ---- 5. churn ---------------------------------------------------------------------------------

async def task_ended(it):
    """For the RPC stream of a room that has been closed: true once the room's task has reported Closed, the last
    thing it reports (waits at most 10 s)."""
    try:
        while True:
            item = await asyncio.wait_for(it.__anext__(), 10)
            if item is None:
                return False
            if item[0] == 2 and item[1] == "RoomStatusChanged" and item[2]["status"] == "Closed":
                return True
    except asyncio.TimeoutError:
        return False


async def stream_ended(it):
    """For the RPC stream of a room that has been freed: true when it ends (within 10 s)."""
    try:
        return await asyncio.wait_for(it.__anext__(), 10) is None
    except asyncio.TimeoutError:
        return False


async def churn(tb, cycles, seconds_cap):
    pool = VeskConnectionPool()
    gc.collect()
    before = proc_status()
    start = time.monotonic()
    done = ended = gone = 0
    warm = before
    for i in range(cycles):
        if time.monotonic() - start > seconds_cap:
            break
        room, _, media = await join(tb, pool, f"churn-{i % 7}", uid=f"c{i}")
        it = room.rpcs()
        for seq in range(3):
            room.send_datagram(stamped(media[0], seq))
        room.send_rpc([2, "SendMessage", {"message": b"churn"}])
        room.send_rpc([2, "SetPeerPosition", {"position": [1.0, 2.0, 3.0]}])
        room.close()
        ended += await task_ended(it)
        del room
        gone += await stream_ended(it)
        del it
        done += 1
        if i == 9:
            gc.collect()
            warm = proc_status()
    elapsed = time.monotonic() - start
    gc.collect()
    await asyncio.sleep(1.0)
    after = proc_status()
    left = sum(len(r["peers"]) for r in tb.control("ROOMS") if r["id"].startswith("churn-"))
    connections = len(tb.control("CONNECTIONS"))
    t = time.monotonic()
    pool.shutdown()
    shut = time.monotonic() - t
    del pool
    gc.collect()
    await asyncio.sleep(0.5)
    final = proc_status()
    row("churn", f"{done} join/leave cycles", f"{elapsed:.2f} s",
        f"{1000 * elapsed / max(done, 1):.1f} ms/cycle" + (f"; stopped at the {seconds_cap:.0f} s cap"
                                                           if done < cycles else ""))
    for key in ("rss_kib", "fds", "threads"):
        row("churn", f"{key}: start / after 10 / after all / after shutdown",
            f"{before[key]}/{warm[key]}/{after[key]}/{final[key]}")
    row("churn", "rooms whose task reported its end / whose stream ended", f"{ended}/{gone}/{done}",
        "of all cycles: no room task left on the pool when all equal")
    row("churn", "connections open at the server after the cycles", str(connections), "before the shutdown")
    row("churn", "pool.shutdown() after churn", f"{shut:.3f} s")
    row("churn", "peers still in churn rooms at the server", str(left), "1 s after the last cycle")


async def burst(tb):
    """Datagrams sent back to back on one connection (what a pool with many rooms does each 20 ms):
    how many reach the server and the other pool."""
    pa, pb = VeskConnectionPool(), VeskConnectionPool()
    try:
        a, a_peer, a_media = await join(tb, pa, "burst", uid="a")
        b, _, _ = await join(tb, pb, "burst", uid="b")
        await next_call(a.rpcs(), "RoomUpdated")
        await asyncio.sleep(0.3)
        it = b.datagrams()
        for n in (100, 200, 400):
            tb.control("CLEAR_RECORDED")
            for seq in range(n):
                a.send_datagram(stamped(a_media[0], seq))
            got = 0
            try:
                while got < n:
                    await asyncio.wait_for(it.__anext__(), 1.0)
                    got += 1
            except asyncio.TimeoutError:
                pass
            at_server = len(tb.control(f"RECORDED_DATAGRAMS {a_peer}"))
            row("burst", f"{n} datagrams back to back: at server / received", f"{at_server}/{got}")
    finally:
        pa.shutdown()
        pb.shutdown()


async def flood(tb, seconds):
    """A room flooded with voice as fast as its connection goes (the testbed's FLOOD_DATAGRAMS), read on the loop
    with no work per item: the CPU per datagram read, mostly items that were ready at __anext__, and the longest gap
    of a 20 ms ticker on the same loop."""
    pool, other = VeskConnectionPool(), VeskConnectionPool()
    try:
        rid = f"flood-{time.monotonic_ns()}"
        room, peer, _ = await join(tb, pool, rid, uid="f")
        _, _, media = await join(tb, other, rid, uid="g")
        taken = [0]

        async def read():
            async for _ in room.datagrams():
                taken[0] += 1

        reader = asyncio.ensure_future(read())
        await asyncio.sleep(0.2)
        cpu0, wall0, threads0, taken0 = time.process_time(), time.monotonic(), thread_cpu(), taken[0]
        tb.control(f"FLOOD_DATAGRAMS {peer} {int(seconds * 1000)} {stamped(media[0], 0).hex()}")
        ticks = [wall0]
        while ticks[-1] - wall0 < seconds:
            await asyncio.sleep(0.02)
            ticks.append(time.monotonic())
        cpu, wall, threads1 = time.process_time() - cpu0, ticks[-1] - wall0, thread_cpu()
        n = max(taken[0] - taken0, 1)
        reader.cancel()
        main_cpu = threads1.get("python main", 0.0) - threads0.get("python main", 0.0)
        row("flood", "process CPU per 1,000 datagrams read", f"{1000 * cpu / n * 1000:.2f} ms",
            f"{n / wall:.0f}/s read over {wall:.1f} s, process at {100 * cpu / wall:.0f} % of one core")
        row("flood", "  thread 'python main' CPU per 1,000 datagrams read", f"{1000 * main_cpu / n * 1000:.2f} ms")
        row("flood", "longest gap of a 20 ms ticker on the reading loop",
            f"{1000 * max(b - a for a, b in zip(ticks, ticks[1:])):.0f} ms")
    finally:
        pool.shutdown()
        other.shutdown()


# ---- 2. scale ---------------------------------------------------------------------------------

def sender_main(info_json, first, rooms, seconds, rate, slices):
    """Child process: one pool joins rooms scale-`first` to scale-`first + rooms - 1` and sends `rate`
    datagrams/s in each."""
    info = json.loads(info_json)
    gen = VeskTokenGenerator.from_access_key(info["access_key"])

    def tok(uid, rid):
        return gen.sign(json.dumps({"uid": uid, "rid": rid, "adr": info["media"], "cid": "c1", "aud": ["sfu"],
                                    "exp": int(time.time()) + 3600}))

    async def main():
        pool = VeskConnectionPool()
        handles = [pool.join_room(info["gateway"], tok("sender", f"scale-{i}")) for i in range(first, first + rooms)]
        joined = await asyncio.wait_for(asyncio.gather(*(h.joined() for h in handles)), 60)
        print("ready", flush=True)
        sys.stdin.readline()
        start = time.perf_counter()
        ticks = int(seconds * rate)
        sent = 0
        # Each 20 ms is cut into `slices` steps, each sending for its share of the rooms (1: all at once).
        per = -(-rooms // slices)
        for n in range(ticks):
            if time.perf_counter() - start > seconds + 30:
                break  # far behind: stop rather than run on
            for k in range(slices):
                delay = start + (n + k / slices) / rate - time.perf_counter()
                if delay > 0:
                    await asyncio.sleep(delay)
                for h, (_, media) in zip(handles[k * per:(k + 1) * per], joined[k * per:(k + 1) * per]):
                    h.send_datagram(stamped(media[0], n))
                    sent += 1
        await asyncio.sleep(0.5)
        st = handles[0].stats
        print(f"sent {sent} {st.udp_tx_datagrams if st else -1} {time.process_time():.2f}", flush=True)
        pool.shutdown()
    asyncio.run(main())


async def join_many(tb, uid, prefix, rooms):
    """A new pool joined to `rooms` rooms, its room handles, and the RSS growth per room in KiB.
    A join slower than 2 s is reported: it shows a join that waited for a retry."""
    pool = VeskConnectionPool()
    gc.collect()
    base = proc_status()
    start = time.monotonic()
    handles = [pool.join_room(tb.info["gateway"], tb.direct_token(uid, f"{prefix}-{i}")) for i in range(rooms)]

    async def timed(h):
        await h.joined()
        return time.monotonic() - start
    times = await asyncio.wait_for(asyncio.gather(*(timed(h) for h in handles)), 120)
    slow = [(round(t, 2), f"{prefix}-{i}") for i, t in enumerate(times) if t > 2]
    if slow:
        row("finding", f"slow joins while joining {rooms} rooms", str(len(slow)), f"slowest {max(slow)}")
    gc.collect()
    return pool, handles, (proc_status()["rss_kib"] - base["rss_kib"]) / rooms


ROOMS_PER_SENDER = 200


async def read_line(child, seconds):
    return await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, child.stdout.readline), seconds)


async def scale(tb, rooms, seconds, slices):
    """One pool in `rooms` rooms, each receiving 50 datagrams/s from sender child processes (one per
    ROOMS_PER_SENDER rooms): what arrives and what it costs per thread."""
    pool, handles, per_room = await join_many(tb, "receiver", "scale", rooms)
    if slices != 1:
        row("scale", f"memory per joined room ({rooms} rooms)", f"{per_room:.1f} KiB", "RSS growth / rooms")
    children = []
    for first in range(0, rooms, ROOMS_PER_SENDER):
        count = min(ROOMS_PER_SENDER, rooms - first)
        children.append(subprocess.Popen(
            [sys.executable, __file__, "--sender", json.dumps(tb.info), str(first), str(count), str(seconds),
             str(slices)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH", ""))))
    try:
        for child in children:
            line = await read_line(child, 90)
            if line.strip() != "ready":
                raise RuntimeError(f"sender: {line!r}")
        await asyncio.sleep(0.5)
        received = [0]
        lat = []

        async def reader(h):
            async for d in h.datagrams():
                received[0] += 1
                if received[0] % 50 == 0:
                    lat.append(time.perf_counter_ns() - stamp_of(d.data)[1])

        reasons = []

        async def statuses(h):
            # Why a room's session ended, if it does: what its Joining report says.
            async for item in h.rpcs():
                if item is not None and item[1] == "RoomStatusChanged" and item[2].get("message"):
                    reasons.append(f"{item[2]['status']}: {item[2]['message']}")

        readers = [asyncio.ensure_future(reader(h)) for h in handles] + [asyncio.ensure_future(statuses(handles[0]))]
        senders = [p["peer_id"] for r in tb.control("ROOMS") if r["id"].startswith("scale-")
                   for p in r["peers"] if p["user_id"] == "sender"]
        tb.control("CLEAR_RECORDED")
        st0 = handles[0].stats
        peers0 = [h.own_peer_id for h in handles]
        switches0, futexes = context_switches(), SyscallCounter()
        drops0 = (udp_drops(os.getpid()), udp_drops(tb.proc.pid))
        await asyncio.sleep(0.2)  # perf attaches
        cpu0, wall0, threads0 = time.process_time(), time.monotonic(), thread_cpu()
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        lines = [await read_line(child, seconds + 60) for child in children]
        sent_done = time.monotonic()
        # Drain: read until nothing has come for 1 s (at most 60 s), so that a backlog is not counted as lost.
        last, quiet = -1, time.monotonic()
        while time.monotonic() - quiet < 1.0 and time.monotonic() - sent_done < 60:
            await asyncio.sleep(0.1)
            if received[0] != last:
                last, quiet = received[0], time.monotonic()
        drain = quiet - sent_done
        cpu, wall, threads1 = time.process_time() - cpu0, time.monotonic() - wall0, thread_cpu()
        switches, futex_calls = context_switches() - switches0, futexes.stop()
        drops = (udp_drops(os.getpid()) - drops0[0], udp_drops(tb.proc.pid) - drops0[1])
        for r in readers:
            r.cancel()
        st1 = handles[0].stats
        rejoined = sum(h.own_peer_id != p for h, p in zip(handles, peers0))
        if rejoined:
            row("finding", f"receiving rooms joined again during the load ({rooms} rooms)", str(rejoined),
                f"the receiving connection's figures below start again from 0; first room: {reasons[:2]}")
        done = [line.split() for line in lines if line.startswith("sent")]
        sent = sum(int(w[1]) for w in done) if len(done) == len(children) else -1
        row("scale", f"sender processes: {len(children)}, UDP packets out / CPU",
            str(sum(int(w[2]) for w in done)), f"{sum(float(w[3]) for w in done):.1f} s CPU in all")
        # The server keeps the newest 4096 datagrams per peer: a floor of what reached it from the senders.
        at_server = sum(len(tb.control(f"RECORDED_DATAGRAMS {p}")) for p in senders)
        row("scale", "datagrams that reached the server from the senders", str(at_server),
            f"{len(senders)} sending peers (at most 4096 kept per peer)")
        if st0 and st1:
            row("scale", "receiving connection: UDP packets in", str(st1.udp_rx_datagrams - st0.udp_rx_datagrams),
                f"udp_rx_loss {st1.udp_rx_loss:.3f}, rtt {st1.rtt:.1f} ms")
        row("scale", "UDP packets dropped by the kernel: at this process / at the server", f"{drops[0]}/{drops[1]}",
            "full socket receive buffers")
        n = max(received[0], 1)
        row("scale", f"{rooms} rooms x 50/s, {slices} send steps/20 ms: received / sent", f"{received[0]}/{sent}",
            f"{received[0] / wall:.0f}/s received over {wall:.1f} s (sent {max(sent, 0) / seconds:.0f}/s); "
            f"backlog drained {drain:.1f} s after the last send")
        row("scale", "process CPU per 1,000 datagrams", f"{1000 * cpu / n * 1000:.2f} ms",
            f"process at {100 * cpu / wall:.0f} % of one core")
        row("scale", "process CPU, share of one core", f"{100 * cpu / wall:.0f} %", f"over {wall:.1f} s")
        for name in sorted(threads1):
            d = threads1[name] - threads0.get(name, 0.0)
            if d > 0.05:
                row("scale", f"  thread '{name}' CPU per 1,000 datagrams", f"{1000 * d / n * 1000:.2f} ms",
                    f"{100 * d / wall:.0f} % of a core")
        row("scale", "futex calls / context switches per datagram",
            f"{futex_calls / n if futex_calls is not None else float('nan'):.2f}/{switches / n:.2f}",
            "all threads of the process; futex calls counted by perf stat" if futex_calls is not None
            else "no perf: futex calls not counted")
        row("scale", "sampled send-to-receive p50 / p99", f"{percentile(lat, 50) / 1e6:.2f}/{percentile(lat, 99) / 1e6:.2f}",
            f"ms, {len(lat)} samples")
    finally:
        for child in children:
            if child.poll() is None:
                child.stdin.close()
                try:
                    child.wait(30)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        t = time.monotonic()
        pool.shutdown()
        row("scale", f"pool.shutdown() with {rooms} rooms after the load", f"{time.monotonic() - t:.3f} s")


async def memory_only(tb, rooms):
    start = time.monotonic()
    pool, handles, per_room = await join_many(tb, "m", "mem", rooms)
    st = proc_status()
    row("scale", f"memory per joined room ({rooms} rooms, no traffic)", f"{per_room:.1f} KiB",
        f"joined in {time.monotonic() - start:.2f} s; threads {st['threads']}, fds {st['fds']}")
    t = time.monotonic()
    pool.shutdown()
    row("shutdown", f"pool.shutdown() with {rooms} joined rooms", f"{time.monotonic() - t:.3f} s", "aim < 2 s")


# ---- two builds side by side -------------------------------------------------------------------

def numbers(value):
    return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", value)]


def keyed(rows):
    """Rows by (section, figure, how many rows of that name came before)."""
    seen, out = {}, {}
    for section, figure, value, _ in rows:
        n = seen.get((section, figure), 0)
        seen[(section, figure)] = n + 1
        out[(section, figure, n)] = value
    return out


def compare_builds(args, passthrough):
    builds = args.builds.split(",")
    if len(builds) != 2:
        raise SystemExit("--builds takes two build directories")
    runs = {b: [] for b in builds}
    for i in range(args.pairs):
        for b in (builds if i % 2 == 0 else builds[::-1]):
            with tempfile.TemporaryDirectory() as tmp:
                out = pathlib.Path(tmp) / "rows.json"
                env = dict(os.environ, PYTHONPATH=str(pathlib.Path(b).resolve() / "python"))
                print(f"bench: run {i + 1} of {b}", file=sys.stderr, flush=True)
                subprocess.run([sys.executable, __file__, *passthrough, "--rows-json", str(out)], env=env, check=True,
                               stdout=subprocess.DEVNULL)
                runs[b].append(keyed(json.loads(out.read_text())))
    a, b = builds
    keys = [k for k in runs[a][0] if all(k in r for rs in runs.values() for r in rs)]
    width = max(len(f"{k[0]} {k[1]}") for k in keys) if keys else 10
    print(f"A = {a}\nB = {b}")
    print(f"{'figure':<{width}}  {'A runs':<40} {'A median':>18}  {'B runs':<40} {'B median':>18}  B/A")
    for k in keys:
        cols = []
        medians = []
        for build in builds:
            values = [r[k] for r in runs[build]]
            parsed = [numbers(v) for v in values]
            width_n = min(len(p) for p in parsed)
            med = [statistics.median(p[j] for p in parsed) for j in range(width_n)]
            medians.append(med)
            cols.append(("; ".join(values), "/".join(f"{m:g}" for m in med)))
        ratio = "/".join(f"{y / x:.2f}" if x else "-" for x, y in zip(*medians))
        print(f"{k[0] + ' ' + k[1]:<{width}}  {cols[0][0]:<40} {cols[0][1]:>18}  {cols[1][0]:<40} {cols[1][1]:>18}  "
              f"{ratio}")
    print("bench: done")


# ---- main -------------------------------------------------------------------------------------

def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sender":
        sender_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), 50, int(sys.argv[6]))
        return
    ap = argparse.ArgumentParser(description="end-to-end measurements against vesk-testbed on 127.0.0.1")
    ap.add_argument("--seconds", type=float, default=10, help="length of each latency run and of the scale load")
    ap.add_argument("--rooms", type=int, default=200)
    ap.add_argument("--churn", type=int, default=10000, help="join/leave cycles")
    ap.add_argument("--churn-seconds", type=float, default=600, help="time cap of the join/leave cycles")
    ap.add_argument("--big-rooms", type=int, default=1000, help="rooms of the second scale run with traffic")
    ap.add_argument("--runs", type=int, default=3, help="latency runs of each kind (the median is shown)")
    ap.add_argument("--memory-rooms", type=int, default=1000, help="rooms joined without traffic for memory")
    ap.add_argument("--only", default="latency,shutdown,churn,burst,flood,scale,server,voice,cipher")
    ap.add_argument("--builds", help="two build directories to compare, A,B")
    ap.add_argument("--pairs", type=int, default=3, help="runs of each build with --builds")
    ap.add_argument("--rows-json", help="also write the figures to this file as JSON")
    args = ap.parse_args()
    if args.builds:
        passthrough = [f"--{k.replace('_', '-')}={v}" for k, v in vars(args).items()
                       if k not in ("builds", "pairs", "rows_json")]
        compare_builds(args, passthrough)
        return
    only = set(args.only.split(","))
    print(f"bench: vesk_voice {vv.__version__ if hasattr(vv, '__version__') else ''} from {vv.__file__}",
          file=sys.stderr)
    tb = LocalTestbed()
    try:
        if "latency" in only:
            anchor_us = quic_anchor()
            asyncio.run(wakeup_floor(args.seconds))
            for with_cipher in (False, True):
                runs = [asyncio.run(relay_latency(tb, args.seconds, with_cipher)) for _ in range(args.runs)]
                label = "cipher" if with_cipher else "plain"
                figures = [[percentile(lat, p) / 1e6 for p in (50, 99, 99.9)] for lat in runs]
                med = [sorted(f[i] for f in figures)[len(figures) // 2] for i in range(3)]
                row("latency", f"relay {label}: median of {args.runs} runs p50/p99/p99.9",
                    "/".join(f"{v:.3f}" for v in med), "ms; aim p50 < 1, p99 < 5")
                if anchor_us:
                    row("latency", f"relay {label} p50 / QUIC round-trip median", f"{med[0] * 1000 / anchor_us:.0f}x")
        if "shutdown" in only:
            asyncio.run(shutdown_joined(tb, args.rooms))
            shutdown_silent()
            closed_port_join(args.runs)
        if "shutdown" in only or "goodbyes" in only:
            asyncio.run(goodbyes(tb, max(args.runs, 5)))
        if "churn" in only:
            asyncio.run(churn(tb, args.churn, args.churn_seconds))
        if "burst" in only:
            asyncio.run(burst(tb))
        if "flood" in only:
            asyncio.run(flood(tb, args.seconds))
        if "scale" in only:
            # First, while the process has not yet freed memory that later rooms would reuse.
            asyncio.run(memory_only(tb, args.memory_rooms))
            for slices in (20, 1):
                asyncio.run(scale(tb, args.rooms, args.seconds, slices))
            if args.big_rooms:
                asyncio.run(scale(tb, args.big_rooms, args.seconds, 20))
        if "server" in only:
            bench_server.server_loss(row, stamped, stamp_of)
        if "voice" in only:
            asyncio.run(lossy_voice(tb, row, runs=args.runs))
        if "cipher" in only:
            bench_cipher.hostile_cipher(tb, row, args.runs)
    finally:
        tb.close()
    if args.rows_json:
        pathlib.Path(args.rows_json).write_text(json.dumps(ROWS))
    width = max(len(r[1]) for r in ROWS) if ROWS else 10
    print(f"{'section':<10} {'figure':<{width}} {'value':>16}  note")
    for section, figure, value, note in ROWS:
        print(f"{section:<10} {figure:<{width}} {value:>16}  {note}")
    print("bench: done")


if __name__ == "__main__":
    main()
