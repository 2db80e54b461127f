"""Speech between two encrypted pools in one room of the local media server, with the relay's datagram
impairment (drop, duplicate, reorder) set for the run: what the benchmark and the soak test share.

The speaker encodes 20 ms blocks with VeskEncoder (no voice-activity detector, so every block is a datagram)
and sends them at the pace of real time; the listener reads room.datagrams() into a VeskDecoder and pops 20 ms
every 20 ms, as a sound card would. Each pop is filed under the block it stands for, so two runs of the same
speech can be compared block by block without searching for an alignment.
"""
import asyncio
import heapq
import math
import os
import pathlib
import sys
import time
from dataclasses import dataclass, field
from typing import Optional

from rooms_support import join, next_call
from vesk_voice import (VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskCipher, VeskConnectionPool,
                        VeskCryptoPeerStatus, VeskDecoder, VeskEncoder)

SOURCE = pathlib.Path(os.environ.get("VESK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "scripts"))

from demo_offline import speech  # noqa: E402
from demo_room import read_header  # noqa: E402

BLOCK = 0.020
OUT_RATE = 48000
PER_POP = OUT_RATE * 20 // 1000
PLAYOUT_TAIL = 0.5  # seconds the listener keeps popping after the last send
MAX_PLAYOUT_TAIL = 10.0  # and at most, while the jitter buffer holds packets
KEPT_UP = 0.2  # ten blocks: a jitter buffer that misses more in a row falls silent
PHRASE = "Voice through a lossy room. Some of these words lose a packet on the way, and the listener " \
         "fills the gap."


def lossy_speech(seconds: float) -> tuple[list[float], int]:
    """At least `seconds` of speech (the phrase repeated), cut to whole 20 ms blocks."""
    samples, rate, _ = speech(PHRASE)
    per_block = rate * 20 // 1000
    want = int(seconds * rate) // per_block * per_block
    out: list[float] = []
    while len(out) < want:
        out.extend(samples)
    return out[:want], rate


def impairment(loss: float, duplicate: float = 0.1, reorder: float = 0.2, seed: int = 1) -> str:
    """The arguments of the testbed's DATAGRAMS control for a run (empty: a clean relay)."""
    if loss == 0 and duplicate == 0 and reorder == 0:
        return ""
    return f"drop={loss} duplicate={duplicate} reorder={reorder} seed={seed}"


def seq_distance(seq: int, first: int) -> int:
    return ((seq - first + 2 ** 31) % 2 ** 32) - 2 ** 31


@dataclass
class VoiceRun:
    impair: str
    blocks: int = 0                 # 20 ms blocks the speaker sent, one datagram each
    received: int = 0               # datagrams out of the listener's room.datagrams()
    duplicates: int = 0             # of them, a sequence number seen before
    unique: int = 0                 # distinct sequence numbers received
    reordered: int = 0              # received after a later block had arrived
    foreign: int = 0                # datagrams that were not the speaker's voice
    pops: int = 0
    played: int = 0                 # pops that decoded a packet
    concealed: int = 0              # pops within the speech without a packet that still made sound
    silent: int = 0                 # pops within the speech without a packet that played silence
    jitter: dict = field(default_factory=dict)
    statuses: tuple = ()            # (speaker's view of the listener, listener's view of the speaker)
    # block index -> the 20 ms the listener played for it
    blocks_audio: dict = field(default_factory=dict, repr=False)
    sent_at_server: int = 0
    # How far behind its 20 ms schedule the listener fell at worst (s): a datagram's arrival after its block was
    # sent (of those that the relay did not hold back), or a pop after its tick. Past KEPT_UP the machine did not give the test real time, and what the jitter
    # buffer made of a stall that long says nothing of it.
    behind: float = 0.0

    @property
    def kept_up(self) -> bool:
        return self.behind < KEPT_UP

    def share(self, n: int) -> float:
        return n / self.blocks if self.blocks else float("nan")

    @property
    def lost(self) -> int:
        """Blocks the jitter buffer saw missing between the packets it played."""
        return self.jitter.get("packets_lost", 0)


class _Listener:
    def __init__(self, media_id: int, run: VoiceRun):
        self.decoder = VeskDecoder(VeskAudioDecoderConfig(media_id=media_id, sample_rate=OUT_RATE))
        self.run = run
        self.first_seq: Optional[int] = None  # the speaker's first block, set before it is sent
        self.seen: set[int] = set()
        self.buffered: list[int] = []   # block indices the jitter buffer holds, earliest first
        self.last_index: Optional[int] = None
        self.highest = -1
        self.start = 0.0  # when block 0 is sent and popped (perf_counter)

    def push(self, data: bytes) -> None:
        seq = read_header(data).sequence_number
        run = self.run
        run.received += 1
        index = seq_distance(seq, self.first_seq)
        if index > self.highest:  # not one that the relay held back to reorder
            run.behind = max(run.behind, time.perf_counter() - (self.start + index * BLOCK))
        if index in self.seen:
            run.duplicates += 1
        elif index < self.highest:
            run.reordered += 1
        self.highest = max(self.highest, index)
        self.seen.add(index)
        before = self.decoder.jitter_stats
        self.decoder.push(data)
        after = self.decoder.jitter_stats
        if after.packets_too_early != before.packets_too_early:
            self.buffered.clear()  # the buffer skipped ahead and dropped what it held
        if (after.packets_too_late, after.packets_repeated, after.packets_invalid) == \
                (before.packets_too_late, before.packets_repeated, before.packets_invalid):
            heapq.heappush(self.buffered, index)

    def pop(self) -> None:
        run = self.run
        processed = self.decoder.jitter_stats.packets_processed
        samples, is_silent = self.decoder.pop(PER_POP)
        run.pops += 1
        played = self.decoder.jitter_stats.packets_processed - processed
        index = None
        for _ in range(played):
            if self.buffered:
                index = heapq.heappop(self.buffered)
        if index is None and self.last_index is not None:
            index = self.last_index + 1  # a pop without a packet stands in for the next block
        if played:
            run.played += 1
        elif index is not None and index < run.blocks:
            # Only pops in the middle of the speech count: before the first packet the buffer waits, and
            # after the last one it conceals a few blocks before it falls silent.
            if is_silent:
                run.silent += 1
            else:
                run.concealed += 1
        if index is not None:
            self.last_index = index
            run.blocks_audio[index] = samples


async def _until(deadline: float) -> None:
    # Yields also when the deadline has passed: after a stall the listener's pops and its receiving take turns, so
    # a pop finds what arrived during the stall instead of running through every missed tick first.
    await asyncio.sleep(max(0.0, deadline - time.perf_counter()))


async def wait_encrypted(cipher: VeskCipher, peer_id: int, seconds: float = 10) -> VeskCryptoPeerStatus:
    deadline = time.monotonic() + seconds
    while cipher.peer_status(peer_id) != VeskCryptoPeerStatus.Encrypted and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    return cipher.peer_status(peer_id)


async def voice_run(tb, samples: list[float], rate: int, impair: str, room_id: str,
                    password: Optional[str] = "lossy room") -> VoiceRun:
    """One run: joins two pools (with ciphers on `password`, without when it is None), sets the impairment, speaks `samples` in real time while the
    other side plays, and shuts both pools down (also when something raises)."""
    run = VoiceRun(impair)
    pools = [VeskConnectionPool(), VeskConnectionPool()]
    rooms = []
    try:
        ca, cb = (VeskCipher(password), VeskCipher(password)) if password is not None else (None, None)
        a, a_peer, a_media = await join(tb, pools[0], room_id, uid="speaker", cipher=ca)
        rooms.append(a)
        b, b_peer, _ = await join(tb, pools[1], room_id, uid="listener", cipher=cb)
        rooms.append(b)
        await next_call(a.rpcs(), "RoomUpdated")
        if password is not None:
            run.statuses = (await wait_encrypted(ca, b_peer), await wait_encrypted(cb, a_peer))
            if run.statuses != (VeskCryptoPeerStatus.Encrypted,) * 2:
                return run
        tb.control(f"DATAGRAMS {impair}".strip())
        tb.control("CLEAR_RECORDED")

        listener = _Listener(a_media[0], run)

        async def receive():
            async for d in b.datagrams():
                if d is None:
                    return
                if d.peer_id == a_peer:
                    listener.push(d.data)
                else:
                    run.foreign += 1

        encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(rate))
        per_block = rate * 20 // 1000
        blocks = len(samples) // per_block
        start = listener.start = time.perf_counter() + 0.1
        speaking_done = asyncio.get_running_loop().create_future()

        async def speak():
            try:
                for k in range(blocks):
                    await _until(start + k * BLOCK)
                    encoder.push(samples[k * per_block:(k + 1) * per_block])
                    while (packet := encoder.pop(a_media)) is not None:
                        if listener.first_seq is None:
                            listener.first_seq = read_header(packet[0]).sequence_number
                        a.send_datagram(packet[0])
                        run.blocks += 1
            finally:
                speaking_done.set_result(time.perf_counter())

        async def play():
            # The listener pops by the same clock as the speaker sends, and goes on for PLAYOUT_TAIL after the
            # last send, then while the jitter buffer still holds packets (a loop or a delivery that a busy
            # machine held back leaves more there than the buffer's own delay), for MAX_PLAYOUT_TAIL at most.
            k = 0
            while (not speaking_done.done()
                   or time.perf_counter() < speaking_done.result() + PLAYOUT_TAIL
                   or (listener.decoder.jitter_stats.packets_buffered > 0
                       and time.perf_counter() < speaking_done.result() + MAX_PLAYOUT_TAIL)):
                await _until(start + k * BLOCK)
                run.behind = max(run.behind, time.perf_counter() - (start + k * BLOCK))
                listener.pop()
                k += 1

        receiving = asyncio.ensure_future(receive())
        speaking = asyncio.ensure_future(speak())
        try:
            await play()
            await speaking
        finally:
            receiving.cancel()
            speaking.cancel()
            ended = await asyncio.gather(receiving, speaking, return_exceptions=True)
        for outcome in ended:
            if isinstance(outcome, Exception):
                raise outcome  # a decoder or a send that raised
        js = listener.decoder.jitter_stats
        run.jitter = {name: getattr(js, name) for name in (
            "packets_total", "packets_processed", "packets_lost", "packets_too_late", "packets_repeated",
            "packets_too_early", "packets_dropped", "packets_invalid", "packets_buffered")}
        run.unique = len(listener.seen)
        run.sent_at_server = len(tb.control(f"RECORDED_DATAGRAMS {a_peer}"))
        return run
    finally:
        tb.control("DATAGRAMS")
        for r in rooms:
            r.close()
        for p in pools:
            p.shutdown()


def quality(reference: VoiceRun, run: VoiceRun) -> tuple[float, float]:
    """Normalised cross-correlation and SNR in dB of `run` against `reference`, block by block over the
    blocks the reference played; a block `run` has no audio for counts as silence."""
    dot = ref_energy = run_energy = noise = 0.0
    silence = [0.0] * PER_POP
    for index, ref in reference.blocks_audio.items():
        got = run.blocks_audio.get(index, silence)
        for x, y in zip(ref, got):
            dot += x * y
            ref_energy += x * x
            run_energy += y * y
            noise += (x - y) * (x - y)
    if ref_energy == 0 or run_energy == 0:
        return 0.0, float("-inf")
    ncc = dot / math.sqrt(ref_energy * run_energy)
    snr = 10 * math.log10(ref_energy / noise) if noise > 0 else float("inf")
    return ncc, snr
