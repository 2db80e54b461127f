"""VeskDecoder and VeskJitterStats, and encode -> decode round trips."""
import math
import random
import threading

import numpy
import pytest

from vesk_voice import (VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskDecoder, VeskEncoder, VeskError,
                        VeskJitterStats)

STATS = ["packets_total", "packets_buffered", "packets_processed", "packets_too_early", "packets_too_late",
         "packets_dropped", "packets_invalid", "packets_repeated", "packets_lost"]


def tone(n, rate=48000, freq=440.0, amp=0.4, channels=1):
    return [amp * math.sin(2 * math.pi * freq * (i // channels) / rate) for i in range(n * channels)]


def encoded(n_blocks, rate=48000, stereo=False, media_id=1, as_array=False):
    enc = VeskEncoder(VeskAudioEncoderConfig(sample_rate=rate, stereo=stereo))
    channels = 2 if stereo else 1
    samples = tone(rate // 50 * n_blocks, rate=rate, channels=channels)
    enc.push(numpy.asarray(samples, dtype=numpy.float32) if as_array else samples)
    packets = []
    while (p := enc.pop([media_id])) is not None:
        packets.append(p[0])
    assert len(packets) == n_blocks
    return packets


def dominant_frequency(samples, rate):
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return crossings * rate / len(samples)


@pytest.fixture
def decoder():
    return VeskDecoder(VeskAudioDecoderConfig(media_id=1))


def test_fresh_decoder(decoder):
    assert decoder.pop(0) == ([], True)
    samples, silent = decoder.pop(960)
    assert samples == [0.0] * 960 and silent is True
    assert (decoder.media_id, decoder.sample_rate, decoder.stereo, decoder.is_silent) == (1, 48000, False, True)
    stats = decoder.jitter_stats
    assert type(stats) is VeskJitterStats and stats is not decoder.jitter_stats
    assert [getattr(stats, s) for s in STATS if s != "packets_buffered"] == [0] * 8


@pytest.mark.parametrize("rate, stereo, per_pop, as_array", [(48000, False, 960, False), (48000, True, 1920, False),
                                                              (16000, False, 320, False), (44100, True, 1764, False),
                                                              (48000, False, 960, True)])
def test_round_trip_keeps_the_tone(rate, stereo, per_pop, as_array):
    packets = encoded(30, as_array=as_array)
    dec = VeskDecoder(VeskAudioDecoderConfig(1, sample_rate=rate, stereo=stereo))
    out = []
    for p in packets:
        dec.push(p)
        samples, _ = dec.pop(per_pop)
        assert len(samples) == per_pop and all(type(s) is float for s in samples[:3])
        out.extend(samples)
    mono = out[::2] if stereo else out
    steady = mono[len(mono) // 2:]
    assert dominant_frequency(steady, rate) == pytest.approx(440, rel=0.03)
    assert 0.25 < max(steady) < 0.6
    assert dec.is_silent is False
    assert dec.jitter_stats.packets_total == 30


def test_lossy_reordered_link_still_plays():
    packets = encoded(60)
    rng = random.Random(3)
    arrivals = sorted((i * 20 + rng.uniform(0, 35), i) for i in range(60) if i % 10 != 5)
    dec = VeskDecoder(VeskAudioDecoderConfig(1, base_jitter_packets=3))
    out, k = [], 0
    for tick in range(70):
        while k < len(arrivals) and arrivals[k][0] <= tick * 20:
            dec.push(packets[arrivals[k][1]])
            k += 1
        out.extend(dec.pop(960)[0])
    stats = dec.jitter_stats
    assert stats.packets_total == 54 and stats.packets_processed >= 50
    assert dominant_frequency(out[len(out) // 3:], 48000) == pytest.approx(440, rel=0.05)


@pytest.mark.parametrize("datagram, exc, match", [
    ("abc", TypeError, "datagram"),
    (None, TypeError, "datagram"),
    (12, TypeError, "datagram"),
    ([1, 256], OverflowError, None),
    ([1, -1], OverflowError, None),
    (numpy.array([1, 1000], dtype=numpy.int32), OverflowError, None),
    (b"", VeskError, "^decoding failed: unexpected end of buffer$"),
    (bytearray(b"\x00\x01"), VeskError, "^decoding failed: "),
    ([0, 1, 2], VeskError, "^decoding failed: "),
])
def test_push_failures_reach_nothing(decoder, datagram, exc, match):
    with pytest.raises(exc, match=match):
        decoder.push(datagram)
    assert decoder.jitter_stats.packets_total == 0


@pytest.mark.parametrize("convert", [bytes, bytearray, list, tuple, lambda b: numpy.frombuffer(b, dtype=numpy.uint8)])
def test_push_takes_bytes_and_int_sequences(decoder, convert):
    decoder.push(convert(encoded(1)[0]))
    assert decoder.jitter_stats.packets_total == 1


@pytest.mark.parametrize("n, exc", [(-1, OverflowError), (2**64, OverflowError), ("960", TypeError),
                                    (2**62, MemoryError), (2**60 // 3, MemoryError)])
def test_bad_sample_counts_raise_without_crashing(decoder, n, exc):
    with pytest.raises(exc):
        decoder.pop(n)
    assert decoder.pop(960)[1] is True  # still usable


def test_jitter_stats_are_read_only_snapshots(decoder):
    stats = decoder.jitter_stats
    decoder.push(encoded(1)[0])
    assert stats.packets_total == 0 and decoder.jitter_stats.packets_total == 1
    for name in STATS:
        with pytest.raises(AttributeError):
            setattr(stats, name, 1)
    with pytest.raises(TypeError):
        VeskJitterStats()
    assert VeskJitterStats.packets_lost.__doc__ == "Lost packets (gaps in sequence)"


def test_config_and_thread_rules():
    cfg = VeskAudioDecoderConfig(media_id=9, sample_rate=16000)
    dec = VeskDecoder(cfg)
    cfg.media_id = 10
    assert dec.media_id == 9 and dec.sample_rate == 16000
    with pytest.raises(TypeError, match="VeskAudioDecoderConfig"):
        VeskDecoder(VeskAudioEncoderConfig())
    errors = []

    def other():
        try:
            dec.pop(960)
        except BaseException as e:  # noqa: B902 - the panic exception is a BaseException
            errors.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(errors) == 1 and not isinstance(errors[0], Exception)
    assert "vesk_voice::decoder::VeskDecoder" in str(errors[0])


def left_only_packets(n_blocks):
    """Stereo packets of a tone on the left channel and silence on the right."""
    enc = VeskEncoder(VeskAudioEncoderConfig(sample_rate=48000, stereo=True))
    left = tone(960 * n_blocks)
    enc.push([x for s in left for x in (s, 0.0)])
    packets = []
    while (p := enc.pop([1])) is not None:
        packets.append(p[0])
    return packets


@pytest.mark.parametrize("rate", [48000, 44100])
def test_odd_stereo_pops_keep_the_half_frame_for_the_next_pop(rate):
    # Output floats form one interleaved stream however the pops cut it: the right half
    # of a frame split by an odd pop opens the next pop, and a second odd pop realigns the
    # pops after it.
    packets = left_only_packets(12)

    def popped(sizes):
        dec = VeskDecoder(VeskAudioDecoderConfig(1, sample_rate=rate, stereo=True))
        for p in packets:
            dec.push(p)
        return [dec.pop(n)[0] for n in sizes]

    even = popped([960] * 20)
    sizes = [961] + [960] * 17 + [959, 960]
    odd = popped(sizes)
    assert [len(p) for p in odd] == sizes
    assert sum(odd, []) == sum(even, [])

    def energy(samples):
        return sum(x * x for x in samples)

    # Between the odd pops every pop starts on a right sample; after them, on a left one.
    assert energy(even[12][0::2]) > 10 and energy(even[12][1::2]) < 0.1 * energy(even[12][0::2])
    assert energy(odd[12][1::2]) > 10 and energy(odd[12][0::2]) < 0.1 * energy(odd[12][1::2])
    assert energy(odd[19][0::2]) > 10 and energy(odd[19][1::2]) < 0.1 * energy(odd[19][0::2])
