"""Rules shared by every class: type objects, argument matching, conversions, setters."""
import subprocess
import sys
import threading
import types
import weakref

import pytest

import vesk_voice as vv

CLASSES = [
    "VeskConnectionPool", "VeskRoom", "VeskConnectionStats", "VeskDatagram", "VeskDatagramStream",
    "VeskRpcStream", "VeskEncoder", "VeskDecoder", "VeskAudioEncoderConfig", "VeskAudioDecoderConfig",
    "VeskJitterStats", "VeskPipeline", "VeskVadConfig", "VeskVadSensitivity", "VeskApmConfig",
    "VeskNoiseSuppressionLevel", "VeskGainControllerVersion", "VeskTokenGenerator", "VeskCipher",
    "VeskCryptoPeerStatus",
]

# Classes that Python cannot instantiate directly.
NO_CONSTRUCTOR = [
    "VeskRoom", "VeskConnectionStats", "VeskDatagram", "VeskDatagramStream", "VeskRpcStream",
    "VeskJitterStats", "VeskPipeline", "VeskNoiseSuppressionLevel", "VeskGainControllerVersion",
    "VeskTokenGenerator", "VeskCryptoPeerStatus",
]

FIRST_DOC_LINES = {
    "VeskConnectionPool": "VESK connection pool for managing room connections.",
    "VeskRoom": "VESK room for voice chat communication.",
    "VeskDatagram": "A voice datagram received from a peer.",
    "VeskDatagramStream": "Async iterator for datagrams only.",
    "VeskRpcStream": "Async iterator for datagrams only.",
    "VeskConnectionStats": "Statistics for the underlying connection of a room.",
    "VeskEncoder": "VESK audio encoder for encoding audio samples into Opus packets.",
    "VeskDecoder": "VESK audio decoder for decoding Opus packets into audio samples.",
    "VeskAudioEncoderConfig": "Configuration for creating an VESK audio encoder.",
    "VeskAudioDecoderConfig": "Configuration for creating an VESK audio decoder.",
    "VeskJitterStats": "Jitter buffer statistics.",
    "VeskPipeline": "VESK audio processing pipeline.",
    "VeskVadConfig": "Configuration for Voice Activity Detection effect.",
    "VeskVadSensitivity": "Voice activity threshold configuration.",
    "VeskApmConfig": "Configuration for Audio Processing Module effect.",
    "VeskNoiseSuppressionLevel": "Noise suppression level for APM.",
    "VeskGainControllerVersion": "Gain controller version for APM.",
    "VeskTokenGenerator": "VESK token generator for creating authentication tokens.",
    "VeskCipher": "End-to-end encryption cipher for VESK rooms.",
    "VeskCryptoPeerStatus": "Encryption status of a peer in an encrypted room.",
}

TEXT_SIGNATURES = {
    "VeskConnectionPool": "()",
    "VeskEncoder": "(config)",
    "VeskDecoder": "(config)",
    "VeskAudioEncoderConfig": "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
                              "packet_loss_perc=15)",
    "VeskAudioDecoderConfig": "(media_id, sample_rate=48000, stereo=False, base_jitter_packets=2)",
    "VeskVadConfig": "(voice_activity=None, volume_gate=None)",
    "VeskVadSensitivity": "(attack_threshold=0.9, release_threshold=0.8)",
    "VeskApmConfig": "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
                     "noise_suppression_level=..., gain_controller_version=...)",
    "VeskCipher": "(password=None)",
}


def test_module_attributes_in_order():
    names = [n for n in vars(vv) if not (n.startswith("__") and n.endswith("__"))]
    assert names == ["VeskError", *CLASSES]
    keys = list(vars(vv))
    assert keys.index("__version__") > keys.index("VeskCryptoPeerStatus")
    assert vv.__version__ == "1.0.0"
    assert vv.__doc__.startswith("VESK Python module.\n")


@pytest.mark.parametrize("name", CLASSES)
def test_class_type_rules(name):
    cls = getattr(vv, name)
    assert cls.__name__ == name
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert cls.__doc__.split("\n")[0] == FIRST_DOC_LINES[name]
    assert cls.__text_signature__ == TEXT_SIGNATURES.get(name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__weakrefoffset__ == 0 and cls.__dictoffset__ == 0


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        getattr(vv, name)()


@pytest.mark.parametrize("make", [
    lambda: vv.VeskApmConfig(),
    lambda: vv.VeskVadConfig(),
    lambda: vv.VeskVadSensitivity(),
    lambda: vv.VeskAudioEncoderConfig(),
    lambda: vv.VeskAudioDecoderConfig(1),
])
def test_instances_have_no_dict_or_weakref_and_compare_by_identity(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert obj == obj and obj != make()
    assert hash(obj) == hash(obj)


@pytest.mark.parametrize("call, fragment", [
    (lambda: vv.VeskVadSensitivity(1, 2, 3), "positional"),
    (lambda: vv.VeskVadSensitivity(bogus=1), "bogus"),
    (lambda: vv.VeskVadSensitivity(0.5, attack_threshold=0.5), "attack_threshold"),
    (lambda: vv.VeskAudioDecoderConfig(), "media_id"),
    (lambda: vv.VeskAudioDecoderConfig(sample_rate=8000), "media_id"),
    (lambda: vv.VeskApmConfig.with_noise_suppression(), "level"),
    (lambda: vv.VeskVadConfig.disabled(1), "disabled"),
    (lambda: vv.VeskAudioEncoderConfig.voice_mono(), "sample_rate"),
])
def test_argument_matching_errors(call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call()


@pytest.mark.parametrize("name, call", [
    ("VeskTokenGenerator.generate", "vv.VeskTokenGenerator.generate(x=1)"),
    ("VeskVadConfig.disabled", "vv.VeskVadConfig.disabled(x=1)"),
    ("VeskPipeline.dump", "vv.VeskEncoder(vv.VeskAudioEncoderConfig()).pipeline.dump(x=1)"),
    ("VeskPipeline.dump", "vv.VeskEncoder(vv.VeskAudioEncoderConfig()).pipeline.dump(**{'x': 1})"),
])
def test_methods_without_parameters_refuse_keywords(name, call):
    # In a child process: a matcher that reads the keyword's value first crashes the interpreter.
    code = f"import vesk_voice as vv\ntry:\n    {call}\nexcept TypeError as e:\n    print(e)\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"{name}() got an unexpected keyword argument 'x'\n"


def test_arguments_by_keyword_and_position_agree():
    a = vv.VeskAudioDecoderConfig(7, 16000, True, 5)
    b = vv.VeskAudioDecoderConfig(base_jitter_packets=5, stereo=True, sample_rate=16000, media_id=7)
    assert [(x.media_id, x.sample_rate, x.stereo, x.base_jitter_packets) for x in (a, b)] == [(7, 16000, True, 5)] * 2


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# (property of VeskAudioEncoderConfig / VeskAudioDecoderConfig, value, exception or expected read-back)
INTEGER_CASES = [
    ("packet_loss_perc", 255, 255),
    ("packet_loss_perc", 256, OverflowError),
    ("packet_loss_perc", -1, OverflowError),
    ("packet_loss_perc", True, 1),
    ("packet_loss_perc", Index(7), 7),
    ("packet_loss_perc", 1.0, TypeError),
    ("packet_loss_perc", "1", TypeError),
    ("media_id", 65535, 65535),
    ("media_id", 65536, OverflowError),
    ("sample_rate", 2**32 - 1, 2**32 - 1),
    ("sample_rate", 2**32, OverflowError),
    ("base_jitter_packets", 2**64 - 1, 2**64 - 1),
    ("base_jitter_packets", 2**64, OverflowError),
    ("base_jitter_packets", -(2**70), OverflowError),
]


def config_with(prop):
    return vv.VeskAudioDecoderConfig(1) if prop in ("media_id", "base_jitter_packets") else vv.VeskAudioEncoderConfig()


@pytest.mark.parametrize("prop, value, expected", INTEGER_CASES)
def test_integer_conversion_through_setters(prop, value, expected):
    obj = config_with(prop)
    before = getattr(obj, prop)
    if isinstance(expected, type):
        with pytest.raises(expected) as info:
            setattr(obj, prop, value)
        assert str(info.value).startswith(f"property '{prop}': ")
        assert getattr(obj, prop) == before
    else:
        setattr(obj, prop, value)
        assert getattr(obj, prop) == expected and type(getattr(obj, prop)) is int


@pytest.mark.parametrize("value, ok", [(True, True), (False, True), (1, False), (0, False), (None, False), ("x", False)])
def test_bools_are_strict(value, ok):
    cfg = vv.VeskAudioEncoderConfig()
    if ok:
        cfg.stereo = value
        assert cfg.stereo is value
    else:
        with pytest.raises(TypeError, match="'stereo'"):
            cfg.stereo = value
        assert cfg.stereo is False
        with pytest.raises(TypeError, match="'stereo'"):
            vv.VeskAudioEncoderConfig(stereo=value)


def test_bool_takes_only_numpys_own_bool_type(monkeypatch):
    # A type that merely carries numpy's name is refused, whether or not a numpy is loaded.
    lookalike = type("numpy.bool_", (), {"__bool__": lambda self: True})
    fake_numpy = types.ModuleType("numpy")
    fake_numpy.bool_ = type("numpy.bool_", (), {})
    cfg = vv.VeskAudioEncoderConfig()
    for loaded in (None, fake_numpy):
        if loaded is None:
            monkeypatch.delitem(sys.modules, "numpy", raising=False)
        else:
            monkeypatch.setitem(sys.modules, "numpy", loaded)
        with pytest.raises(TypeError, match="'stereo'"):
            cfg.stereo = lookalike()
        assert cfg.stereo is False
    # The bool type of whatever numpy is loaded is the one taken.
    cfg.stereo = fake_numpy.bool_()
    assert cfg.stereo is True


def test_bool_takes_real_numpy_bools():
    import numpy
    cfg = vv.VeskAudioEncoderConfig()
    cfg.stereo = numpy.bool_(True)
    assert cfg.stereo is True
    assert vv.VeskAudioEncoderConfig(stereo=numpy.bool_(False)).stereo is False
    with pytest.raises(TypeError, match="'stereo'"):
        cfg.stereo = numpy.int8(1)


class Floaty:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize("value, expected", [
    (0.1, 0.10000000149011612),
    (0.9, 0.8999999761581421),
    (1, 1.0),
    (Floaty(), 0.25),
    (Index(3), 3.0),
    (1e300, float("inf")),
])
def test_f32_values_round_and_widen(value, expected):
    s = vv.VeskVadSensitivity()
    s.attack_threshold = value
    assert s.attack_threshold == expected


@pytest.mark.parametrize("value", ["0.5", None, [0.5]])
def test_f32_refuses_non_numbers(value):
    with pytest.raises(TypeError, match="attack_threshold"):
        vv.VeskVadSensitivity(value)


@pytest.mark.parametrize("obj, prop", [
    (vv.VeskAudioEncoderConfig(), "stereo"),
    (vv.VeskAudioEncoderConfig(), "bitrate_bps"),
    (vv.VeskAudioDecoderConfig(1), "media_id"),
    (vv.VeskVadSensitivity(), "attack_threshold"),
    (vv.VeskVadConfig(), "voice_activity"),
    (vv.VeskApmConfig(), "noise_suppression_level"),
])
def test_deleting_a_property_is_refused(obj, prop):
    before = repr(getattr(obj, prop))
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, prop)
    assert repr(getattr(obj, prop)).split(" at ")[0] == before.split(" at ")[0]


def test_overflow_in_an_argument_names_it():
    with pytest.raises(OverflowError, match="^argument 'packet_loss_perc': "):
        vv.VeskAudioEncoderConfig(packet_loss_perc=1000)


def test_instance_arguments_name_both_classes():
    with pytest.raises(TypeError) as info:
        vv.VeskVadConfig(voice_activity=vv.VeskApmConfig())
    text = str(info.value)
    assert "voice_activity" in text and "VeskApmConfig" in text and "VeskVadSensitivity" in text


def test_reentrant_conversion_cannot_break_a_borrow():
    # A value whose conversion reads the object being written: the setter converts before
    # borrowing, so the read sees the old value and the write then lands.
    cfg = vv.VeskAudioEncoderConfig()
    seen = []

    class Sneaky:
        def __index__(self):
            seen.append(cfg.sample_rate)
            return 8000

    cfg.sample_rate = Sneaky()
    assert seen == [48000] and cfg.sample_rate == 8000


def test_config_objects_are_usable_from_other_threads():
    cfg = vv.VeskApmConfig()
    out = []
    t = threading.Thread(target=lambda: out.append(vv.VeskApmConfig(echo_canceller=True).echo_canceller and
                                                   not cfg.echo_canceller))
    t.start()
    t.join()
    assert out == [True]
