"""The voice-room demo, run for two seconds of speech against the local media server: what the
listener hears came from the speaker, encrypted end to end, and reached the WAV file."""
import array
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
    # The listener heard speech, not only silence.
    assert max(abs(s) for s in pcm) > 1000
