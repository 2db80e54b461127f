"""VeskPipeline, reached through an encoder's pipeline property."""
import json

import pytest

from vesk_voice import (VeskApmConfig, VeskAudioEncoderConfig, VeskEncoder, VeskError, VeskNoiseSuppressionLevel,
                        VeskPipeline, VeskVadConfig, VeskVadSensitivity)


def new_pipeline():
    return VeskEncoder(VeskAudioEncoderConfig()).pipeline


def test_empty_pipeline():
    p = new_pipeline()
    assert p.effect_count == 0 and p.dump() == "[]"
    with pytest.raises(VeskError, match=r"^index 0 out of bounds for index \(max: 0\)$"):
        p.get_effect_id(0)
    effect_id = p.insert_vad(0, VeskVadConfig())
    assert effect_id > 0 and p.effect_count == 1


def test_insert_move_remove_and_lookups():
    p = new_pipeline()
    a = p.insert_vad(0, VeskVadConfig())
    b = p.insert_vad(p.effect_count, VeskVadConfig.disabled())
    c = p.insert_apm(0, 48000, False, VeskApmConfig.with_noise_suppression(VeskNoiseSuppressionLevel.High))
    assert len({a, b, c}) == 3 and 0 not in {a, b, c}
    assert [p.get_effect_id(i) for i in range(3)] == [c, a, b]
    assert [json.loads(p.dump())[i]["type"] for i in range(3)] == ["apm", "vad", "vad"]
    p.move_effect(c, p.effect_count)
    assert [p.get_effect_id(i) for i in range(3)] == [a, b, c] and p.get_effect_index(c) == 2
    p.move_effect(a, 0)
    assert p.get_effect_index(a) == 0
    p.remove_effect(b)
    assert p.effect_count == 2 and [p.get_effect_id(i) for i in range(2)] == [a, c]
    with pytest.raises(VeskError, match=f"^effect with id {b} not found$"):
        p.get_effect_index(b)


@pytest.mark.parametrize("call, exc, match", [
    (lambda p: p.insert_vad(2, VeskVadConfig()), VeskError, r"^index 2 out of bounds for index \(max: 1\)$"),
    (lambda p: p.insert_vad(-1, VeskVadConfig()), OverflowError, None),
    (lambda p: p.insert_vad("0", VeskVadConfig()), TypeError, "index"),
    (lambda p: p.insert_vad(0, VeskApmConfig()), TypeError, "config"),
    (lambda p: p.insert_vad(0), TypeError, "config"),
    (lambda p: p.insert_apm(0, 48000, 1, VeskApmConfig()), TypeError, "playback_stereo"),
    (lambda p: p.insert_apm(0, 2**32, False, VeskApmConfig()), OverflowError, None),
    (lambda p: p.remove_effect(0), VeskError, "^effect with id 0 not found$"),
    (lambda p: p.remove_effect(-1), OverflowError, None),
    (lambda p: p.remove_effect(2**32), OverflowError, None),
    (lambda p: p.move_effect(p.get_effect_id(0), 2), VeskError, r"^index 2 out of bounds for new_index \(max: 1\)$"),
    (lambda p: p.get_effect_index(2**32 - 1), VeskError, "not found"),
    (lambda p: p.dump(1), TypeError, "dump"),
])
def test_failures_leave_the_pipeline_unchanged(call, exc, match):
    p = new_pipeline()
    p.insert_vad(0, VeskVadConfig())
    before = p.dump()
    with pytest.raises(exc, match=match):
        call(p)
    assert p.dump() == before and p.effect_count == 1


def test_pipeline_objects_share_one_effect_list():
    encoder = VeskEncoder(VeskAudioEncoderConfig())
    one, two = encoder.pipeline, encoder.pipeline
    assert one is not two
    effect_id = one.insert_vad(0, VeskVadConfig())
    assert two.effect_count == 1 and two.get_effect_id(0) == effect_id and one.dump() == two.dump()
    other = new_pipeline()
    with pytest.raises(VeskError):
        other.remove_effect(effect_id)
    assert other.insert_vad(0, VeskVadConfig()) != effect_id
    del encoder
    assert one.effect_count == 1  # the pipeline outlives its encoder


def test_config_is_copied_at_insert():
    p = new_pipeline()
    cfg = VeskVadConfig(VeskVadSensitivity(0.5, 0.25))
    p.insert_vad(0, cfg)
    cfg.voice_activity = VeskVadSensitivity(0.125, 0.0625)
    cfg.volume_gate = VeskVadSensitivity()
    effect = json.loads(p.dump())[0]
    assert effect["voice_activity"] == {"attack_threshold": 0.5, "release_threshold": 0.25}
    assert effect["volume_gate"] is None


def test_class_rules():
    with pytest.raises(TypeError):
        VeskPipeline()
    p = new_pipeline()
    for op in (lambda: setattr(p, "effect_count", 3), lambda: delattr(p, "effect_count")):
        with pytest.raises(AttributeError):
            op()
    assert VeskPipeline.insert_apm.__text_signature__ == "($self, index, playback_sample_rate, playback_stereo, config)"
    assert VeskPipeline.insert_vad.__doc__.startswith("Insert a VAD effect at the specified index.\n\nArgs:")
    assert VeskPipeline.effect_count.__doc__ == "Get the number of effects in the pipeline."
