"""The effect configuration classes and their enumerations."""
import pytest

from vesk_voice import (VeskApmConfig, VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskCryptoPeerStatus,
                        VeskGainControllerVersion, VeskNoiseSuppressionLevel, VeskVadConfig, VeskVadSensitivity)

NS = VeskNoiseSuppressionLevel
GC = VeskGainControllerVersion
NS_NONE = getattr(NS, "None")
GC_NONE = getattr(GC, "None")

ENUM_MEMBERS = [
    (NS, [("None", 0), ("Low", 1), ("Moderate", 2), ("High", 3), ("VeryHigh", 4)]),
    (GC, [("None", 0), ("V1", 1), ("V2", 2)]),
    (VeskCryptoPeerStatus, [("PasswordMismatch", -1), ("Unknown", 0), ("Unencrypted", 1), ("Encrypted", 2)]),
]


@pytest.mark.parametrize("cls, members", ENUM_MEMBERS)
def test_enum_members(cls, members):
    for name, value in members:
        m = getattr(cls, name)
        assert type(m) is cls and m is getattr(cls, name)
        assert repr(m) == str(m) == f"{cls.__name__}.{name}"
        assert int(m) == value and m == value and m == getattr(cls, name)
        assert not (m != value)
    with pytest.raises(TypeError):
        cls(members[0][1])


@pytest.mark.parametrize("left, right, equal", [
    (NS.Low, 1, True),
    (NS.Low, True, True),
    (NS.Low, 2, False),
    (NS.Low, NS.Low, True),
    (NS.Low, NS.High, False),
    (NS.Low, GC.V1, False),
    (NS.Low, 1.0, False),
    (NS.Low, "Low", False),
    (NS.Low, 2**80, False),
    (VeskCryptoPeerStatus.PasswordMismatch, -1, True),
    (VeskCryptoPeerStatus.Unknown, "Unknown", False),
    (VeskCryptoPeerStatus.Encrypted, 2**70, False),
])
def test_enum_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


class Raises:
    """An operand whose integer conversion raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize("exc, propagates", [
    (KeyboardInterrupt(), True),
    (MemoryError(), True),
    (RuntimeError("broken __index__"), True),
    (TypeError("not an integer"), False),
    (OverflowError("too large"), False),
])
def test_enum_equality_keeps_errors_that_do_not_mean_not_comparable(exc, propagates):
    other = Raises(exc)
    # (comparison, its result when the operands are not comparable)
    for compare, unrelated in ((lambda: NS.Low == other, False), (lambda: GC.V1 != other, True)):
        if propagates:
            with pytest.raises(type(exc)):
                compare()
        else:
            assert compare() is unrelated


@pytest.mark.parametrize("op", [
    lambda: NS.High < NS.VeryHigh,
    lambda: NS.High >= 1,
    lambda: hash(GC.V1),
    lambda: {NS.Low},
    lambda: [0, 1, 2][GC.V1],
    lambda: range(NS.Low),
    lambda: VeskCryptoPeerStatus.Unknown < VeskCryptoPeerStatus.Encrypted,
])
def test_enum_refuses_ordering_hashing_and_index(op):
    with pytest.raises(TypeError):
        op()


def test_sensitivity_defaults_and_no_range_check():
    s = VeskVadSensitivity()
    assert (s.attack_threshold, s.release_threshold) == (0.8999999761581421, 0.800000011920929)
    s = VeskVadSensitivity(1, 0)
    assert (s.attack_threshold, s.release_threshold) == (1.0, 0.0)
    s = VeskVadSensitivity(release_threshold=-1.0, attack_threshold=2.0)
    assert (s.attack_threshold, s.release_threshold) == (2.0, -1.0)


@pytest.mark.parametrize("make, voice, gate", [
    (lambda: VeskVadConfig(), (0.8999999761581421, 0.800000011920929), None),
    (lambda: VeskVadConfig(voice_activity=None), (0.8999999761581421, 0.800000011920929), None),
    (lambda: VeskVadConfig.disabled(), None, None),
    (lambda: VeskVadConfig(VeskVadSensitivity(0.5, 0.25), VeskVadSensitivity(0.75, 0.5)), (0.5, 0.25), (0.75, 0.5)),
])
def test_vad_config_construction(make, voice, gate):
    cfg = make()

    def pair(s):
        return None if s is None else (s.attack_threshold, s.release_threshold)

    assert pair(cfg.voice_activity) == voice and pair(cfg.volume_gate) == gate


def test_vad_config_copies_in_and_out():
    cfg = VeskVadConfig()
    cfg.voice_activity.attack_threshold = 0.5
    assert cfg.voice_activity.attack_threshold == pytest.approx(0.9)
    s = VeskVadSensitivity(0.5, 0.25)
    cfg.voice_activity = s
    s.attack_threshold = 0.125
    assert cfg.voice_activity.attack_threshold == 0.5
    assert cfg.voice_activity is not cfg.voice_activity
    cfg.voice_activity = None
    assert cfg.voice_activity is None
    cfg.volume_gate = VeskVadSensitivity()
    assert cfg.volume_gate is not None


@pytest.mark.parametrize("value", [0.5, 1, VeskApmConfig(), "x"])
def test_vad_config_refuses_non_sensitivities(value):
    cfg = VeskVadConfig()
    with pytest.raises(TypeError, match="voice_activity"):
        cfg.voice_activity = value
    with pytest.raises(TypeError, match="volume_gate"):
        VeskVadConfig(volume_gate=value)
    assert cfg.voice_activity is not None


def test_apm_config_defaults_and_positions():
    c = VeskApmConfig()
    assert (c.echo_canceller, c.high_pass_filter, c.transient_suppressor) == (False, False, False)
    assert c.noise_suppression_level == 0 and c.noise_suppression_level == NS_NONE
    assert c.noise_suppression_level is not NS_NONE
    assert c.gain_controller_version == GC_NONE
    c = VeskApmConfig(True, True)
    assert (c.echo_canceller, c.high_pass_filter, c.transient_suppressor) == (True, True, False)
    c = VeskApmConfig(noise_suppression_level=NS.Moderate, gain_controller_version=GC.V2)
    assert c.noise_suppression_level == 2 and repr(c.gain_controller_version) == "VeskGainControllerVersion.V2"


@pytest.mark.parametrize("kwargs, name", [
    ({"echo_canceller": 1}, "echo_canceller"),
    ({"high_pass_filter": None}, "high_pass_filter"),
    ({"transient_suppressor": "yes"}, "transient_suppressor"),
    ({"noise_suppression_level": 2}, "noise_suppression_level"),
    ({"noise_suppression_level": GC.V1}, "noise_suppression_level"),
    ({"gain_controller_version": NS.Low}, "gain_controller_version"),
    ({"gain_controller_version": 1}, "gain_controller_version"),
])
def test_apm_config_refuses(kwargs, name):
    with pytest.raises(TypeError, match=name):
        VeskApmConfig(**kwargs)


def test_apm_config_setters():
    c = VeskApmConfig()
    c.noise_suppression_level = NS.VeryHigh
    c.gain_controller_version = GC.V1
    c.transient_suppressor = True
    assert (int(c.noise_suppression_level), int(c.gain_controller_version), c.transient_suppressor) == (4, 1, True)
    with pytest.raises(TypeError, match="noise_suppression_level"):
        c.noise_suppression_level = 3
    assert c.noise_suppression_level == NS.VeryHigh


def test_with_noise_suppression():
    c = VeskApmConfig.with_noise_suppression(NS.High)
    assert c.noise_suppression_level == NS.High and c.echo_canceller is False and c.gain_controller_version == 0
    assert VeskApmConfig.with_noise_suppression(level=NS.Low).noise_suppression_level == 1
    with pytest.raises(TypeError, match="level"):
        VeskApmConfig.with_noise_suppression(3)
    assert VeskApmConfig.with_noise_suppression.__text_signature__ == "(level)"
    assert VeskApmConfig.with_noise_suppression.__doc__ == "Create a configuration with noise suppression enabled."
    assert VeskVadConfig.disabled.__doc__ == "Create a configuration that disables VAD entirely."


@pytest.mark.parametrize("make, expected", [
    (lambda: VeskAudioEncoderConfig(), (48000, False, True, 32000, 15)),
    (lambda: VeskAudioEncoderConfig(stereo=True), (48000, True, True, 128000, 15)),
    (lambda: VeskAudioEncoderConfig(bitrate_bps=64000, stereo=True), (48000, True, True, 64000, 15)),
    (lambda: VeskAudioEncoderConfig(16000, False, False, None, 0), (16000, False, False, 32000, 0)),
    (lambda: VeskAudioEncoderConfig.voice_mono(16000), (16000, False, True, 32000, 15)),
    (lambda: VeskAudioEncoderConfig.music_stereo(sample_rate=44100), (44100, True, False, 128000, 15)),
])
def test_encoder_config_values(make, expected):
    c = make()
    assert (c.sample_rate, c.stereo, c.application_voip, c.bitrate_bps, c.packet_loss_perc) == expected


def test_encoder_config_bitrate_is_fixed_at_construction():
    c = VeskAudioEncoderConfig()
    c.stereo = True
    assert c.bitrate_bps == 32000
    c.bitrate_bps = None
    assert c.bitrate_bps is None


def test_decoder_config_values():
    c = VeskAudioDecoderConfig(media_id=3)
    assert (c.media_id, c.sample_rate, c.stereo, c.base_jitter_packets) == (3, 48000, False, 2)
    with pytest.raises(OverflowError):
        VeskAudioDecoderConfig(-1)
    with pytest.raises(TypeError, match="media_id"):
        VeskAudioDecoderConfig("1")
