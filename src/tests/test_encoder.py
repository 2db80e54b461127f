"""VeskEncoder: arguments, results, thread binding and freeing."""
import gc
import math
import sys
import threading

import numpy
import pytest

from vesk_voice import VeskAudioEncoderConfig, VeskEncoder, VeskError, VeskVadConfig, VeskVadSensitivity


def tone(n, rate=48000, freq=440.0, amp=0.3):
    return [amp * math.sin(2 * math.pi * freq * i / rate) for i in range(n)]


@pytest.fixture
def encoder():
    return VeskEncoder(VeskAudioEncoderConfig())


def test_fresh_encoder(encoder):
    assert encoder.pop([1]) is None
    assert (encoder.sample_rate, encoder.stereo, encoder.is_silent, encoder.queued_blocks) == (48000, False, True, 0)
    cfg = VeskEncoder(VeskAudioEncoderConfig.music_stereo(16000))
    assert (cfg.sample_rate, cfg.stereo) == (16000, True)


@pytest.mark.parametrize("pushes, queued", [([960], 1), ([959], 0), ([959, 1], 1), ([960 * 3 + 5], 3), ([], 0)])
def test_push_queues_whole_blocks(encoder, pushes, queued):
    for n in pushes:
        encoder.push(tone(n))
    assert encoder.queued_blocks == queued


@pytest.mark.parametrize("samples", [tone(960), tuple(tone(960)), bytearray(960), range(960),
                                     numpy.asarray(tone(960), dtype=numpy.float32), numpy.asarray(tone(960)),
                                     numpy.zeros(960, dtype=numpy.int16), numpy.asarray(tone(960))[::-1]])
def test_push_takes_any_number_sequence(encoder, samples):
    encoder.push(samples)
    assert encoder.queued_blocks == 1


def test_push_refuses_an_array_of_arrays(encoder):
    with pytest.raises(TypeError, match="'samples'"):
        encoder.push(numpy.zeros((2, 960), dtype=numpy.float32))
    assert encoder.queued_blocks == 0


def test_packets_carry_the_media_ids_and_silence_flags(encoder):
    encoder.push(tone(960 * 3))
    results = [encoder.pop([1, 2, 65535]) for _ in range(3)]
    assert all(isinstance(r, tuple) and isinstance(r[0], bytes) and len(r[0]) > 10 for r in results)
    assert [r[1:] for r in results] == [(True, False), (False, False), (False, False)]
    assert encoder.pop([1]) is None and encoder.queued_blocks == 0
    assert encoder.is_silent is False


def test_volume_gate_holds_back_quiet_blocks():
    cfg = VeskVadConfig.disabled()
    cfg.volume_gate = VeskVadSensitivity(-30, -40)
    gated = VeskEncoder(VeskAudioEncoderConfig())
    gated.pipeline.insert_vad(0, cfg)
    gated.push([0.0] * 960)
    assert gated.pop([1]) is None
    gated.push(tone(960, amp=0.5))
    first = gated.pop([1])
    assert first is not None and first[1:] == (True, False)


@pytest.mark.parametrize("call, exc, match", [
    (lambda e: e.push("abc"), TypeError, "samples"),
    (lambda e: e.push(None), TypeError, "samples"),
    (lambda e: e.push([0.1, "x"]), TypeError, "samples"),
    (lambda e: e.pop("ab"), TypeError, "media_ids"),
    (lambda e: e.pop([70000]), OverflowError, None),
    (lambda e: e.pop([-1]), OverflowError, None),
    (lambda e: e.pop(), TypeError, "media_ids"),
    (lambda e: e.pop([1], [2]), TypeError, "positional"),
    (lambda e: e.push(samples=[0.0], extra=1), TypeError, "extra"),
    (lambda e: e.push(range(2**62)), MemoryError, None),
    (lambda e: e.pop(range(2**63 - 1)), MemoryError, None),
])
def test_argument_errors(encoder, call, exc, match):
    with pytest.raises(exc, match=match):
        call(encoder)
    assert encoder.queued_blocks == 0


@pytest.mark.parametrize("config, match", [
    (VeskAudioEncoderConfig(bitrate_bps=0), r"^encoder creation failed: opus_encoder_ctl\(OPUS_SET_BITRATE\): invalid argument$"),
    (VeskAudioEncoderConfig(sample_rate=0), "^encoder creation failed: "),
])
def test_creation_failures(config, match):
    with pytest.raises(VeskError, match=match):
        VeskEncoder(config)


def test_constructor_arguments():
    with pytest.raises(TypeError, match="VeskAudioEncoderConfig"):
        VeskEncoder(VeskVadConfig())
    with pytest.raises(TypeError, match="config"):
        VeskEncoder()
    assert VeskEncoder.__text_signature__ == "(config)"
    assert VeskEncoder.push.__text_signature__ == "($self, samples)"


def test_config_is_copied_at_creation():
    cfg = VeskAudioEncoderConfig(sample_rate=16000)
    enc = VeskEncoder(cfg)
    cfg.sample_rate = 8000
    assert enc.sample_rate == 16000


def test_reentrant_read_during_a_write_borrow_is_refused(encoder):
    class Samples:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return encoder.queued_blocks  # reads the encoder while push holds it

    with pytest.raises(RuntimeError):
        encoder.push(Samples())
    encoder.push(tone(960))  # the borrow was released
    assert encoder.queued_blocks == 1


def run_in_thread(fn):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: B902 - the panic exception is a BaseException
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return out


@pytest.mark.parametrize("use", [
    lambda e: e.push([0.0]),
    lambda e: e.pop([1]),
    lambda e: e.queued_blocks,
    lambda e: e.pipeline,
])
def test_use_from_another_thread_is_fatal(encoder, use):
    out = run_in_thread(lambda: use(encoder))
    err = out.get("error")
    assert err is not None and not isinstance(err, Exception) and isinstance(err, BaseException)
    assert "vesk_voice::encoder::VeskEncoder" in str(err) and "another thread" in str(err)
    assert encoder.queued_blocks == 0  # still usable on its own thread


def test_pipeline_taken_from_an_encoder_is_not_thread_bound(encoder):
    pipeline = encoder.pipeline
    out = run_in_thread(lambda: pipeline.insert_vad(0, VeskVadConfig()))
    assert out.get("value", 0) > 0 and encoder.pipeline.effect_count == 1


def test_freeing_on_another_thread_leaks_and_reports(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u))
    box = [VeskEncoder(VeskAudioEncoderConfig())]
    run_in_thread(lambda: box.pop() and None)  # the last reference goes in the thread
    gc.collect()
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert "vesk_voice::encoder::VeskEncoder" in str(reports[0].exc_value)
    box.append(VeskEncoder(VeskAudioEncoderConfig()))
    box.clear()  # freed on its own thread: nothing reported
    assert len(reports) == 1
