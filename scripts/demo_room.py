"""Two peers in one voice room on the local media server.

Starts build/testbed/vesk-testbed, joins two connection pools to one room through its
gateway with the same room password, lets one peer speak (espeak-ng speech through
VeskEncoder, sent with room.send_datagram at the pace of real time, one 20 ms block at a
time) and the other listen (room.datagrams() into VeskDecoder, popped every 20 ms as a
sound card would), writes what the listener heard to build/demo_room.wav and prints what
was measured.

Both peers run in this process on one asyncio loop, so sends, receptions and pops are
timed on one clock (time.perf_counter); the block rows use the wall clock, which is what
the timestamps in a datagram are read from:

  send -> heard     from the return of room.send_datagram on the speaking side to the
                    return of the listener's decoder.pop whose 20 ms of audio came from
                    that datagram: the path through the media server, decryption, the
                    wait in the jitter buffer (two packets, the decoder's default) and
                    the wait for the next 20 ms pop.
  send -> received  the same start, up to the moment the datagram came out of the
                    listener's room.datagrams() iterator.
  block -> send     from the wall-clock time at which the encoder made the 20 ms block
                    (the first processing timestamp that the datagram carries) to its
                    send: the look-ahead of the voice-activity detector plus encoding.
  block -> heard    the two together, read on the wall clock: from the moment the
                    speaker's samples became a block to the pop that played it.

A datagram that arrives after the pop that should have played it makes the jitter buffer
play the rest of that talk spurt later, so a stall of this process (or of a busy machine)
shows as a higher send -> heard time until the next pause in speech; the row of late ticks
counts the 20 ms steps of either side that started more than 10 ms after their time.

Which datagram a pop played is read from the decoder's counters: the jitter buffer plays
its packets in the order of their media time, so when packets_processed grows during a
pop, the packet played is the earliest one still buffered.

CPU per block is thread CPU time (time.thread_time) around the encoder's push and pops
for each 20 ms block, and around every decoder push and pop divided by the pops; the
process row is the CPU time of the whole process (both pools' threads included) per
20 ms of wall-clock time while the peers talk, the server row the same for vesk-testbed.
"""
import argparse
import asyncio
import heapq
import json
import os
import pathlib
import select
import socket
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Optional

from vesk_voice import (VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskCipher, VeskConnectionPool,
                        VeskCryptoPeerStatus, VeskDecoder, VeskEncoder, VeskError, VeskTokenGenerator,
                        VeskVadConfig)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_offline import shown, speech, write_wav  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
BLOCK = 0.020          # seconds per audio block
OUT_RATE = 48000       # the listener's playback rate (mono)
TAIL_BLOCKS = 25       # silence pushed after the speech: lets the detector's look-ahead drain
PLAYOUT_TAIL = 0.5     # seconds the listener keeps playing after the last send
TEXT = "Hello from the speaking peer. Every word you hear went through the local media server, encrypted."


class DemoError(Exception):
    pass


# --- the voice datagram header, read far enough for the sequence number, media time and timestamps

def _varint_len(first: int) -> int:
    return 1 << (first >> 6)


def _uint(b: bytes, i: int) -> tuple[int, int]:
    m = b[i]
    if m < 0x80:
        return m, i + 1
    size = {0xcc: 1, 0xcd: 2, 0xce: 4, 0xcf: 8}.get(m)
    if size is None:
        raise ValueError(f"unsigned integer expected at {i}")
    return int.from_bytes(b[i + 1:i + 1 + size], "big"), i + 1 + size


def _array(b: bytes, i: int) -> tuple[int, int]:
    m = b[i]
    if 0x90 <= m <= 0x9f:
        return m & 0x0f, i + 1
    if m == 0xdc:
        return int.from_bytes(b[i + 1:i + 3], "big"), i + 3
    if m == 0xdd:
        return int.from_bytes(b[i + 1:i + 5], "big"), i + 5
    raise ValueError(f"array expected at {i}")


@dataclass
class Header:
    kind: int
    sequence_number: int
    time_point: int
    qos: Optional[list[float]]


def read_header(data: bytes) -> Header:
    """The fields before the payload of a plain (or opened) voice datagram."""
    i = _varint_len(data[0])
    _, i = _array(data, i)
    kind, i = _uint(data, i)
    ids, i = _array(data, i)
    for _ in range(ids):
        _, i = _uint(data, i)
    seq, i = _uint(data, i)
    tp, i = _uint(data, i)
    flags, i = _uint(data, i)
    if flags & 2:
        _, i = _uint(data, i)
    qos = None
    if flags & 4:
        n, i = _array(data, i)
        qos = []
        for _ in range(n):
            if data[i] != 0xcb:
                raise ValueError("float 64 expected")
            qos.append(struct.unpack(">d", data[i + 1:i + 9])[0])
            i += 9
    return Header(kind, seq, tp, qos)


def wire_kind(data: bytes) -> int:
    """The kind byte of a datagram as it crossed the server (0x41: an encrypted voice datagram)."""
    i = _varint_len(data[0])
    _, i = _array(data, i)
    return _uint(data, i)[0]


# --- the local media server

class Testbed:
    """vesk-testbed as a child process; it ends when its standard input closes."""

    def __init__(self, path: pathlib.Path, log_path: pathlib.Path):
        if not path.exists():
            raise DemoError(f"{path} is missing: build the project first (scripts/setup)")
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        if not select.select([self.proc.stdout], [], [], 15)[0]:
            self.close()
            raise DemoError("the local media server printed no start line within 15 s")
        line = self.proc.stdout.readline()
        if not line:
            self.close()
            raise DemoError(f"the local media server ended at start (status {self.proc.returncode}), "
                            f"see {shown(log_path)}")
        try:
            self.info = json.loads(line)
            host, port = self.info["control"].split(":")
            self.control_socket = socket.create_connection((host, int(port)), timeout=10)
            self.control_file = self.control_socket.makefile("rwb")
        except (ValueError, KeyError, OSError) as e:
            self.close()
            raise DemoError(f"the local media server's start line or control port is not usable: {e}") from None

    def control(self, line: str):
        self.control_file.write(line.encode() + b"\n")
        self.control_file.flush()
        answer = self.control_file.readline().decode().strip()
        if not answer.startswith("OK"):
            raise DemoError(f"control command {line.split()[0]} failed: {answer}")
        return json.loads(answer[3:]) if len(answer) > 2 else None

    def cpu_seconds(self) -> float:
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self) -> None:
        if getattr(self, "control_socket", None):
            self.control_file.close()
            self.control_socket.close()
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


# --- the two peers

def room_token(generator: VeskTokenGenerator, uid: str, room: str) -> str:
    """A caller's token for the gateway: who, which room, and until when."""
    return generator.sign(json.dumps({"uid": uid, "rid": room, "exp": int(time.time()) + 600}))


@dataclass
class Peer:
    name: str
    pool: VeskConnectionPool
    cipher: VeskCipher
    room: object = None
    peer_id: int = 0
    media_ids: list = field(default_factory=list)


async def join(testbed: Testbed, generator: VeskTokenGenerator, peer: Peer, room: str) -> None:
    name = peer.name
    peer.room = peer.pool.join_room(testbed.info["gateway"], room_token(generator, name, room), cipher=peer.cipher)
    try:
        peer.peer_id, peer.media_ids = await asyncio.wait_for(peer.room.joined(), 20)
    except VeskError as e:
        raise DemoError(f"the {name} could not join the room: {e}") from None
    except asyncio.TimeoutError:
        raise DemoError(f"the {name} did not join the room within 20 s") from None


LATE = 0.010  # a 20 ms tick that starts this much after its time counts as late


async def until(deadline: float) -> bool:
    """Sleeps until the deadline; true when the loop got there late."""
    delay = deadline - time.perf_counter()
    if delay > 0:
        await asyncio.sleep(delay)
    return time.perf_counter() - deadline > LATE


def signed32(x: int) -> int:
    return ((x + 2 ** 31) % 2 ** 32) - 2 ** 31


@dataclass
class Speaker:
    sent_at: dict = field(default_factory=dict)       # time point -> send time
    block_of: dict = field(default_factory=dict)      # time point -> the 20 ms step that sent it
    made_at: dict = field(default_factory=dict)       # time point -> wall-clock time the block was made
    block_to_send: list = field(default_factory=list)
    encode_cpu: list = field(default_factory=list)
    blocks: int = 0
    late_ticks: int = 0
    sent: int = 0
    done_at: float = 0.0


async def speak(peer: Peer, samples: list[float], rate: int, start: float, out: Speaker) -> None:
    encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(rate))
    encoder.pipeline.insert_vad(0, VeskVadConfig())
    per_block = rate * 20 // 1000
    blocks = -(-len(samples) // per_block) + TAIL_BLOCKS
    for k in range(blocks):
        out.late_ticks += await until(start + k * BLOCK)
        chunk = samples[k * per_block:(k + 1) * per_block]
        chunk += [0.0] * (per_block - len(chunk))
        c0 = time.thread_time()
        encoder.push(chunk)
        datagrams = []
        while (packet := encoder.pop(peer.media_ids)) is not None:
            datagrams.append(packet[0])
        out.encode_cpu.append(time.thread_time() - c0)
        for d in datagrams:
            peer.room.send_datagram(d)
            now, wall = time.perf_counter(), time.time()
            header = read_header(d)
            out.sent_at[header.time_point] = now
            out.block_of[header.time_point] = k
            if header.qos:
                out.made_at[header.time_point] = header.qos[0]
                out.block_to_send.append(wall - header.qos[0])
            out.sent += 1
    out.blocks = blocks
    out.done_at = time.perf_counter()


class Listener:
    def __init__(self, media_id: int, speaker: Speaker):
        self.decoder = VeskDecoder(VeskAudioDecoderConfig(media_id=media_id, sample_rate=OUT_RATE))
        self.speaker = speaker
        self.buffered: list[tuple[int, int]] = []  # (media time from the first packet, time point)
        self.first_time_point: Optional[int] = None
        self.received = 0
        self.unique: set[int] = set()
        self.send_to_receive: list[float] = []
        self.send_to_heard: list[float] = []
        self.block_to_heard: list[float] = []
        self.decode_cpu = 0.0
        self.pops = 0
        self.late_pops = 0
        self.played: list[tuple[int, int]] = []  # (pop, time point) of each pop that played a datagram
        self.audio: list[float] = []

    def push(self, data: bytes) -> None:
        now = time.perf_counter()
        tp = read_header(data).time_point
        self.received += 1
        if tp not in self.unique and tp in self.speaker.sent_at:
            self.send_to_receive.append(now - self.speaker.sent_at[tp])
        self.unique.add(tp)
        before = self.decoder.jitter_stats
        c0 = time.thread_time()
        self.decoder.push(data)
        self.decode_cpu += time.thread_time() - c0
        after = self.decoder.jitter_stats
        if after.packets_too_early != before.packets_too_early:
            self.buffered.clear()  # the buffer skipped ahead; the packets it dropped are not followed
        if (after.packets_too_late, after.packets_repeated, after.packets_invalid) == \
                (before.packets_too_late, before.packets_repeated, before.packets_invalid):
            if self.first_time_point is None:
                self.first_time_point = tp
            heapq.heappush(self.buffered, (signed32(tp - self.first_time_point), tp))

    def play(self) -> None:
        played_before = self.decoder.jitter_stats.packets_processed
        c0 = time.thread_time()
        samples, _ = self.decoder.pop(OUT_RATE * 20 // 1000)
        self.decode_cpu += time.thread_time() - c0
        now, wall = time.perf_counter(), time.time()
        pop = self.pops
        self.pops += 1
        self.audio.extend(samples)
        for _ in range(self.decoder.jitter_stats.packets_processed - played_before):
            if self.buffered:
                _, tp = heapq.heappop(self.buffered)
                self.played.append((pop, tp))
                if tp in self.speaker.sent_at:
                    self.send_to_heard.append(now - self.speaker.sent_at[tp])
                if tp in self.speaker.made_at:
                    self.block_to_heard.append(wall - self.speaker.made_at[tp])


async def receive(peer: Peer, speaker_peer: Peer, listener: Listener) -> None:
    async for datagram in peer.room.datagrams():
        if datagram is None:
            return
        if datagram.peer_id == speaker_peer.peer_id:
            listener.push(datagram.data)


async def play(listener: Listener, start: float, speaker: Speaker, speaking: asyncio.Task) -> None:
    k = 0
    while not speaking.done() or time.perf_counter() < speaker.done_at + PLAYOUT_TAIL:
        listener.late_pops += await until(start + k * BLOCK)
        listener.play()
        k += 1


async def statuses_settled(a: Peer, b: Peer, seconds: float) -> None:
    """Waits (bounded) until each peer's cipher has decided on the other."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if VeskCryptoPeerStatus.Unknown not in (a.cipher.peer_status(b.peer_id), b.cipher.peer_status(a.peer_id)):
            return
        await asyncio.sleep(0.05)


def percentile(values: list[float], q: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, round(q * (len(s) - 1)))]


def ms(values: list[float]) -> str:
    if not values:
        return "none measured"
    return (f"p50 {percentile(values, 0.5) * 1000:6.1f} ms   p95 {percentile(values, 0.95) * 1000:6.1f} ms   "
            f"({len(values)} datagrams)")


def cpu(seconds: float) -> str:
    return f"{seconds * 1e6:7.0f} us  ({seconds / BLOCK * 100:.2f} % of 20 ms)"


async def room_part(args, testbed: Testbed) -> dict:
    samples, rate, source = speech(TEXT)
    if args.seconds:
        samples = samples[:int(args.seconds * rate)]
    if args.impair:
        testbed.control(f"DATAGRAMS {args.impair}")
    generator = VeskTokenGenerator.from_access_key(testbed.info["access_key"])
    speaker_peer, listener_peer = peers = [Peer(name, VeskConnectionPool(), VeskCipher(args.password))
                                           for name in ("speaker", "listener")]
    try:
        for peer in peers:
            await join(testbed, generator, peer, args.room)
        await statuses_settled(speaker_peer, listener_peer, 10)
        speaker = Speaker()
        listener = Listener(speaker_peer.media_ids[0], speaker)
        receiving = asyncio.create_task(receive(listener_peer, speaker_peer, listener))
        start = time.perf_counter() + 0.1
        cpu0, server_cpu0, wall0 = time.process_time(), testbed.cpu_seconds(), time.perf_counter()
        speaking = asyncio.create_task(speak(speaker_peer, samples, rate, start, speaker))
        await play(listener, start, speaker, speaking)
        await speaking
        process_cpu, server_cpu = time.process_time() - cpu0, testbed.cpu_seconds() - server_cpu0
        periods = (time.perf_counter() - wall0) / BLOCK
        receiving.cancel()
        try:
            await receiving
        except asyncio.CancelledError:
            pass
        on_wire = [wire_kind(bytes.fromhex(h)) for h in testbed.control(f"RECORDED_DATAGRAMS {speaker_peer.peer_id}")]
        rtt = speaker_peer.room.stats.rtt if speaker_peer.room.stats else None
        write_wav(args.wav, listener.audio)
        js = listener.decoder.jitter_stats
        return {
            "source": f"{len(samples) / rate:.2f} s of {source} at {rate} Hz",
            "speaker": (speaker_peer.peer_id, speaker_peer.media_ids),
            "listener": (listener_peer.peer_id, listener_peer.media_ids),
            "blocks": speaker.blocks,
            "sent": speaker.sent,
            "received": listener.received,
            "unique": len(listener.unique),
            "lost": speaker.sent - len(listener.unique & speaker.sent_at.keys()),
            "send_to_heard": listener.send_to_heard,
            # (pop, the speaker's step that sent it) for each played datagram of the speaker
            "played_steps": [(pop, speaker.block_of[tp]) for pop, tp in listener.played if tp in speaker.block_of],
            "send_to_receive": listener.send_to_receive,
            "block_to_send": speaker.block_to_send,
            "block_to_heard": listener.block_to_heard,
            "rtt_ms": rtt,
            "jitter": {name: getattr(js, name) for name in (
                "packets_total", "packets_processed", "packets_lost", "packets_too_late", "packets_repeated",
                "packets_too_early", "packets_dropped", "packets_invalid", "packets_buffered")},
            "speaker_sees": str(speaker_peer.cipher.peer_status(listener_peer.peer_id)),
            "listener_sees": str(listener_peer.cipher.peer_status(speaker_peer.peer_id)),
            "encrypted_at_server": sum(k == 0x41 for k in on_wire),
            "at_server": len(on_wire),
            "encode_cpu": sum(speaker.encode_cpu) / max(len(speaker.encode_cpu), 1),
            "decode_cpu": listener.decode_cpu / max(listener.pops, 1),
            "process_cpu": process_cpu / periods,
            "server_cpu": server_cpu / periods,
            "pops": listener.pops,
            "late_ticks": (speaker.late_ticks, speaker.blocks, listener.late_pops, listener.pops),
            "wav": args.wav,
            "impair": args.impair,
            "wav_seconds": len(listener.audio) / OUT_RATE,
        }
    finally:
        for peer in peers:
            if peer.room is not None:
                peer.room.close()
            peer.pool.shutdown()


def print_table(r: dict) -> None:
    j = r["jitter"]
    rows = [
        ("input", r["source"]),
        ("relay impairment", r["impair"] or "none"),
        ("speaker / listener", f"peer {r['speaker'][0]} (media {r['speaker'][1][0]}) / peer {r['listener'][0]}"),
        ("latency send -> heard", ms(r["send_to_heard"])),
        ("  send -> received", ms(r["send_to_receive"])),
        ("  block made -> send", ms(r["block_to_send"])),
        ("latency block made -> heard", ms(r["block_to_heard"])),
        ("ticks late by > 10 ms", "speaker {} of {}, listener {} of {}".format(*r["late_ticks"])),
        ("connection round trip", "n/a" if r["rtt_ms"] is None else f"{r['rtt_ms']:.1f} ms"),
        ("20 ms blocks spoken", r["blocks"]),
        ("datagrams sent", r["sent"]),
        ("datagrams received", f"{r['received']} ({r['unique']} distinct)"),
        ("datagrams lost", r["lost"]),
        ("jitter: packets seen / played", f"{j['packets_total']} / {j['packets_processed']}"),
        ("jitter: lost / too late / repeated", f"{j['packets_lost']} / {j['packets_too_late']} / "
                                               f"{j['packets_repeated']}"),
        ("jitter: resets / dropped / invalid", f"{j['packets_too_early']} / {j['packets_dropped']} / "
                                               f"{j['packets_invalid']}"),
        ("jitter: slots buffered at the end", j["packets_buffered"]),
        ("speaker's cipher on the listener", r["speaker_sees"]),
        ("listener's cipher on the speaker", r["listener_sees"]),
        ("encrypted as the server saw them", f"{r['encrypted_at_server']} of {r['at_server']} datagrams"),
        ("CPU per block: encode (speaker)", cpu(r["encode_cpu"])),
        ("CPU per block: decode (listener)", cpu(r["decode_cpu"])),
        ("CPU per 20 ms: this process", cpu(r["process_cpu"])),
        ("CPU per 20 ms: media server", cpu(r["server_cpu"])),
        ("output", f"{r['wav_seconds']:.2f} s at {OUT_RATE} Hz -> {shown(r['wav'])}"),
    ]
    width = max(len(k) for k, _ in rows)
    print("\nvoice room: two peers on the local media server")
    for k, v in rows:
        print(f"  {k:<{width}}  {v}")


def run(argv: Optional[list[str]] = None) -> dict:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=0, help="speak at most this long (default: all of it)")
    parser.add_argument("--wav", default=str(ROOT / "build" / "demo_room.wav"))
    parser.add_argument("--room", default="demo-room")
    parser.add_argument("--password", default="a room password")
    parser.add_argument("--testbed", default=str(ROOT / "build" / "testbed" / "vesk-testbed"))
    parser.add_argument("--impair", default="", metavar="'drop=R duplicate=R delay=R reorder=R ...'",
                        help="what the media server does to the relayed datagrams (its DATAGRAMS control)")
    args = parser.parse_args(argv)
    testbed = Testbed(pathlib.Path(args.testbed), pathlib.Path(args.wav).with_name("demo_testbed.log"))
    try:
        return asyncio.run(room_part(args, testbed))
    finally:
        testbed.close()


def problems(r: dict) -> list[str]:
    """What keeps a run from showing a working encrypted room."""
    found = []
    if r["speaker_sees"] != str(VeskCryptoPeerStatus.Encrypted) or \
            r["listener_sees"] != str(VeskCryptoPeerStatus.Encrypted):
        found.append("the peers did not see each other as encrypted with the same password")
    if r["sent"] == 0:
        found.append("the speaker sent no datagram")
    elif r["unique"] == 0:
        found.append("the listener received none of the speaker's datagrams")
    elif not r["send_to_heard"]:
        found.append("the listener played none of the received datagrams")
    return found


def main() -> int:
    try:
        result = run()
    except DemoError as e:
        print(f"\nvoice room: failed: {e}", file=sys.stderr)
        return 1
    print_table(result)
    for p in problems(result):
        print(f"voice room: failed: {p}", file=sys.stderr)
    return 1 if problems(result) else 0


if __name__ == "__main__":
    sys.exit(main())
