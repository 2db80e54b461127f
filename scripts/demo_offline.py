"""Offline part of the demo: tokens, and an audio round trip without a network.

The audio part sends speech (from espeak-ng, or a tone when it is missing) through
VeskEncoder, a simulated link that loses, delays, reorders and duplicates packets, and
VeskDecoder, and writes what came out as a WAV file.
"""
import argparse
import array
import io
import math
import os
import pathlib
import random
import shutil
import subprocess
import wave

import vesk_voice
from vesk_voice import (VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskDecoder, VeskEncoder,
                        VeskTokenGenerator, VeskVadConfig)

BLOCK_MS = 20
OUT_RATE = 48000
MEDIA_ID = 7
ROOT = pathlib.Path(__file__).resolve().parents[1]


def shown(path) -> str:
    """A path as the demo prints it: relative to the checkout when it lies inside it."""
    path = pathlib.Path(path).resolve()
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


def speech(text: str = "Hello from vesk voice. This sentence travelled through a lossy link and came back."
           ) -> tuple[list[float], int, str]:
    """Mono samples in [-1, 1], their rate and where they came from."""
    if shutil.which("espeak-ng"):
        # Without the preloads of a sanitizer run, under which the speech synthesizer stalls.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        wav = subprocess.run(["espeak-ng", "--stdout", "-s", "150", text], check=True, capture_output=True,
                             env=env, timeout=60).stdout
        with wave.open(io.BytesIO(wav)) as w:
            assert w.getsampwidth() == 2 and w.getnchannels() == 1
            pcm = array.array("h", w.readframes(w.getnframes()))
            return [s / 32768.0 for s in pcm], w.getframerate(), "espeak-ng"
    rate = 16000
    samples = []
    for i in range(rate * 3):
        t = i / rate
        gate = 1.0 if (t % 1.0) < 0.6 else 0.0  # 600 ms tone, 400 ms pause
        samples.append(0.3 * gate * math.sin(2 * math.pi * 440 * t))
    return samples, rate, "a 440 Hz tone"


def encode(samples: list[float], rate: int) -> tuple[list[bytes], int]:
    """One entry per 20 ms tick: the datagram sent then, or None during silence."""
    encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(rate))
    encoder.pipeline.insert_vad(0, VeskVadConfig())
    per_block = rate * BLOCK_MS // 1000
    ticks = []
    silent_blocks = 0
    for start in range(0, len(samples), per_block):
        encoder.push(samples[start:start + per_block])
        out = encoder.pop([MEDIA_ID])
        ticks.append(out[0] if out else None)
        silent_blocks += out is None
    return ticks, silent_blocks


def link(ticks: list, rng: random.Random, loss: float, duplicate: float) -> tuple[list, dict]:
    """Delivers each datagram after 40-90 ms; some are lost, some arrive twice."""
    arrivals = []
    stats = {"sent": 0, "lost": 0, "duplicated": 0}
    for tick, datagram in enumerate(ticks):
        if datagram is None:
            continue
        stats["sent"] += 1
        if rng.random() < loss:
            stats["lost"] += 1
            continue
        copies = 2 if rng.random() < duplicate else 1
        stats["duplicated"] += copies - 1
        for _ in range(copies):
            arrivals.append((tick * BLOCK_MS + rng.uniform(40, 90), tick, datagram))
    arrivals.sort()
    latest = -1
    stats["reordered"] = 0
    for _, tick, _ in arrivals:
        stats["reordered"] += tick < latest
        latest = max(latest, tick)
    return arrivals, stats


def decode(arrivals: list, total_ticks: int) -> tuple[list[float], VeskDecoder, int]:
    decoder = VeskDecoder(VeskAudioDecoderConfig(media_id=MEDIA_ID, sample_rate=OUT_RATE))
    per_tick = OUT_RATE * BLOCK_MS // 1000
    out: list[float] = []
    silent_ticks = 0
    i = 0
    for tick in range(total_ticks + 10):
        now = tick * BLOCK_MS
        while i < len(arrivals) and arrivals[i][0] <= now:
            decoder.push(arrivals[i][2])
            i += 1
        samples, is_silent = decoder.pop(per_tick)
        out.extend(samples)
        silent_ticks += is_silent
    return out, decoder, silent_ticks


def write_wav(path: str, samples: list[float]) -> None:
    pcm = array.array("h", (max(-32768, min(32767, round(s * 32767))) for s in samples))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(OUT_RATE)
        w.writeframes(pcm.tobytes())


def audio_round_trip(path: str, seed: int) -> None:
    samples, rate, source = speech()
    ticks, silent_blocks = encode(samples, rate)
    arrivals, stats = link(ticks, random.Random(seed), loss=0.08, duplicate=0.03)
    out, decoder, silent_ticks = decode(arrivals, len(ticks))
    write_wav(path, out)
    js = decoder.jitter_stats
    rows = [
        ("input", f"{len(samples) / rate:.2f} s of {source} at {rate} Hz"),
        ("20 ms blocks", len(ticks)),
        ("blocks held back as silence", silent_blocks),
        ("datagrams sent", stats["sent"]),
        ("lost on the link", stats["lost"]),
        ("duplicated on the link", stats["duplicated"]),
        ("arrived out of order", stats["reordered"]),
        ("jitter: packets seen", js.packets_total),
        ("jitter: played", js.packets_processed),
        ("jitter: duplicates dropped", js.packets_repeated),
        ("jitter: too late", js.packets_too_late),
        ("jitter: lost (gaps)", js.packets_lost),
        ("decoder ticks reported silent", silent_ticks),
        ("output", f"{len(out) / OUT_RATE:.2f} s at {OUT_RATE} Hz -> {shown(path)}"),
    ]
    width = max(len(k) for k, _ in rows)
    print("\naudio round trip")
    for k, v in rows:
        print(f"  {k:<{width}}  {v}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--wav", default=str(ROOT / "build" / "demo_round_trip.wav"))
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()

    print(f"vesk_voice {vesk_voice.__version__}")
    names = [n for n in vars(vesk_voice) if not n.startswith("__")]
    print("exports:", ", ".join(names))
    # A text that is no access key is refused; showing that refusal is the point of this step.
    try:
        VeskTokenGenerator.from_access_key("not a key")
    except vesk_voice.VeskError as e:
        print(f"a bad access key is refused, as it should be: {type(e).__name__}: {e}")
    else:
        raise SystemExit("demo: the bad access key \"not a key\" was accepted")
    generator = VeskTokenGenerator.generate()
    print("token signed with a new access key (no gateway knows it):",
          generator.sign('{"uid": "demo", "rid": "room"}')[:48] + "...")

    audio_round_trip(args.wav, args.seed)


if __name__ == "__main__":
    main()
