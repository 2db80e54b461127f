"""The voice-room demo, run for two seconds of speech against the local media server: what the
listener hears came from the speaker, encrypted end to end, and reached the WAV file."""
import array
import math
import os
import pathlib
import sys
import wave

from rooms_support import TESTBED

SOURCE = pathlib.Path(os.environ.get("VESK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "scripts"))

import demo_room  # noqa: E402


def test_datagram_header_of_an_opened_datagram():
    # As the cipher hands a datagram back: array 16 header, uint 32 counters, flags with qos.
    data = (b"\x00\xdc\x00\x07\x01\x91\x07\xce\x00\x01\x00\x00\xce\x00\x00\x07\x08\x04"
            b"\x91\xcb" + bytes.fromhex("41d954fc40000000") + b"\xc4\x01\xff")
    h = demo_room.read_header(data)
    assert (h.kind, h.sequence_number, h.time_point, h.qos) == (1, 65536, 1800, [1700000000.0])
    assert demo_room.wire_kind(b"\x00\x94\x41\x91\x07") == 0x41
    assert demo_room.wire_kind(b"\x40\x00\x96\x01\x90") == 1  # a two-byte session id


def test_two_seconds_in_the_room(tmp_path):
    wav_path = tmp_path / "room.wav"
    r = demo_room.run(["--seconds", "2", "--wav", str(wav_path), "--room", "demo-test",
                       "--testbed", str(TESTBED)])

    assert r["speaker"][0] != r["listener"][0]
    assert r["speaker_sees"] == r["listener_sees"] == "VeskCryptoPeerStatus.Encrypted"
    # Every datagram of the speaker that reached the server was sealed.
    assert r["sent"] > 10 and 0 < r["at_server"] <= r["sent"]
    assert r["encrypted_at_server"] == r["at_server"]

    assert 0 < r["unique"] <= r["received"] and r["unique"] <= r["sent"]
    assert r["lost"] == r["sent"] - r["unique"]
    j = r["jitter"]
    assert j["packets_total"] == r["received"]
    assert 0 < j["packets_processed"] <= r["unique"]
    assert j["packets_invalid"] == 0
    # Each played packet was matched to its send.
    assert len(r["send_to_heard"]) == j["packets_processed"]
    assert all(t > 0 for t in r["send_to_heard"] + r["send_to_receive"])

    with wave.open(str(wav_path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 48000)
        pcm = array.array("h", w.readframes(w.getnframes()))
    assert len(pcm) == r["pops"] * 960
    # What the listener heard follows the loudness of what was spoken, 20 ms by 20 ms: each pop that
    # played a datagram is matched with the block the speaker encoded into it, the step that sent it
    # less the encoder's constant look-ahead. Matched by datagram, not by time, so that voice a busy
    # machine made late (and the jitter buffer dropped or played later) does not count against it.
    spoken, rate, _ = demo_room.speech(demo_room.TEXT)
    score, pairs = played_match(envelope(spoken[:2 * rate], rate // 50), envelope([s / 32768 for s in pcm], 960),
                                r["played_steps"])
    assert pairs >= 20 and score >= 0.8, (score, pairs, r["late_ticks"])


def played_match(spoken, heard, played_steps, look_ahead=range(10)):
    """The best correlation, over the encoder's look-ahead in blocks, of the heard loudness of each pop
    that played a datagram with the spoken loudness of the block in it; and how many pairs it took."""
    best = (0.0, 0)
    for ahead in look_ahead:
        pairs = [(spoken[step - ahead], heard[pop]) for pop, step in played_steps
                 if 0 <= step - ahead < len(spoken) and pop < len(heard)]
        if len(pairs) >= 2:
            best = max(best, (correlation([a for a, _ in pairs], [b for _, b in pairs]), len(pairs)))
    return best


def envelope(samples, per_block):
    return [math.sqrt(sum(x * x for x in samples[i:i + per_block]) / per_block)
            for i in range(0, len(samples) - per_block + 1, per_block)]


def correlation(a, b):
    n = len(a)
    ma, mb = sum(a) / n, sum(b) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    spread = math.sqrt(sum((x - ma) ** 2 for x in a) * sum((y - mb) ** 2 for y in b))
    return cov / spread if spread else 0.0
