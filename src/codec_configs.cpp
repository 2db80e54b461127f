/*
 * Exposes three value types to Python: VeskAudioEncoderConfig, VeskAudioDecoderConfig and
 * VeskJitterStats, each a Python object that holds an EncoderConfig, DecoderConfig or
 * JitterStatsValue. The two config constructors start from a default-built struct and fill it from
 * the call's arguments. The encoder also has two static presets that set every field from one
 * sample rate. The getset tables map each struct field to an attribute: settable on the configs,
 * read-only on the stats. Stats objects are made from native code through new_jitter_stats.
 */
#include "src/codec_configs.hpp"

#include "src/docs.hpp"
#include "src/py/args.hpp"
#include "src/py/types.hpp"

namespace vesk {

namespace {

// The trailing 0 means none of the five arguments is required, whereas the decoder's media_id is.
PyObject* encoder_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Call<5> call{"VeskAudioEncoderConfig",
                         {"sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc"},
                         0};
        if (!call.match(args, kwargs)) return nullptr;
        EncoderConfig c;
        if (!py::opt_arg(call[0], "sample_rate", c.sample_rate)) return nullptr;
        if (!py::opt_arg(call[1], "stereo", c.stereo)) return nullptr;
        if (!py::opt_arg(call[2], "application_voip", c.application_voip)) return nullptr;
        if (!py::opt_arg(call[3], "bitrate_bps", c.bitrate_bps)) return nullptr;
        if (!py::opt_arg(call[4], "packet_loss_perc", c.packet_loss_perc)) return nullptr;
        // The bitrate is filled in only after stereo has been parsed, so its default follows the
        // final channel choice. For example, stereo=True with no bitrate_bps gives
        // default_bitrate(true), while an explicit bitrate_bps is kept as given.
        if (!c.bitrate_bps) c.bitrate_bps = EncoderConfig::default_bitrate(c.stereo);
        return py::make(type, c);
    });
}

// voice_mono(sample_rate) and music_stereo(sample_rate).
template <bool Music>
PyObject* encoder_config_preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{Music ? "VeskAudioEncoderConfig.music_stereo" : "VeskAudioEncoderConfig.voice_mono",
                         {"sample_rate"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        EncoderConfig c;
        // Unlike the constructor, the presets take sample_rate through py::arg rather than
        // py::opt_arg.
        if (!py::arg(call[0], "sample_rate", c.sample_rate)) return nullptr;
        // Both presets derive the remaining fields from Music. music_stereo gives stereo, non-VoIP
        // and default_bitrate(true), and voice_mono gives mono, VoIP and default_bitrate(false),
        // each with 15% expected packet loss.
        c.stereo = Music;
        c.application_voip = !Music;
        c.bitrate_bps = EncoderConfig::default_bitrate(Music);
        c.packet_loss_perc = 15;
        // A static method receives no type object, so the preset always builds the base
        // g_encoder_config_type and never a subclass.
        return py::make(&g_encoder_config_type, c);
    });
}

PyGetSetDef g_encoder_config_getset[] = {
    VESK_PY_FIELD(EncoderConfig, sample_rate, VESK_DOC_ENC_SAMPLE_RATE),
    VESK_PY_FIELD(EncoderConfig, stereo, VESK_DOC_ENC_STEREO),
    VESK_PY_FIELD(EncoderConfig, application_voip, VESK_DOC_ENC_APPLICATION_VOIP),
    VESK_PY_FIELD(EncoderConfig, bitrate_bps, VESK_DOC_ENC_BITRATE_BPS),
    VESK_PY_FIELD(EncoderConfig, packet_loss_perc, VESK_DOC_ENC_PACKET_LOSS_PERC),
    {},
};

PyMethodDef g_encoder_config_methods[] = {
    {"voice_mono", py::fast(encoder_config_preset<false>), py::kStatic,
     "voice_mono(sample_rate)\n--\n\n" VESK_DOC_VOICE_MONO},
    {"music_stereo", py::fast(encoder_config_preset<true>), py::kStatic,
     "music_stereo(sample_rate)\n--\n\n" VESK_DOC_MUSIC_STEREO},
    {},
};

PyObject* decoder_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        // The 1 marks media_id as the single required argument, and it is read with py::arg. The
        // other three use py::opt_arg.
        py::Call<4> call{"VeskAudioDecoderConfig", {"media_id", "sample_rate", "stereo", "base_jitter_packets"}, 1};
        if (!call.match(args, kwargs)) return nullptr;
        DecoderConfig c;
        if (!py::arg(call[0], "media_id", c.media_id)) return nullptr;
        if (!py::opt_arg(call[1], "sample_rate", c.sample_rate)) return nullptr;
        if (!py::opt_arg(call[2], "stereo", c.stereo)) return nullptr;
        if (!py::opt_arg(call[3], "base_jitter_packets", c.base_jitter_packets)) return nullptr;
        return py::make(type, c);
    });
}

PyGetSetDef g_decoder_config_getset[] = {
    VESK_PY_FIELD(DecoderConfig, media_id, VESK_DOC_DEC_MEDIA_ID),
    VESK_PY_FIELD(DecoderConfig, sample_rate, VESK_DOC_DEC_SAMPLE_RATE),
    VESK_PY_FIELD(DecoderConfig, stereo, VESK_DOC_DEC_STEREO),
    VESK_PY_FIELD(DecoderConfig, base_jitter_packets, VESK_DOC_DEC_BASE_JITTER),
    {},
};

// Attributes here are read-only, so Python code can inspect the jitter counters but never change
// them.
PyGetSetDef g_jitter_stats_getset[] = {
    VESK_PY_READ_ONLY(JitterStatsValue, packets_total, VESK_DOC_JS_TOTAL),
    VESK_PY_READ_ONLY(JitterStatsValue, packets_buffered, VESK_DOC_JS_BUFFERED),
    VESK_PY_READ_ONLY(JitterStatsValue, packets_processed, VESK_DOC_JS_PROCESSED),
    VESK_PY_READ_ONLY(JitterStatsValue, packets_too_early, VESK_DOC_JS_TOO_EARLY),
    VESK_PY_READ_ONLY(JitterStatsValue, packets_too_late, VESK_DOC_JS_TOO_LATE),
    VESK_PY_READ_ONLY(JitterStatsValue, packets_dropped, VESK_DOC_JS_DROPPED),
    VESK_PY_READ_ONLY(JitterStatsValue, packets_invalid, VESK_DOC_JS_INVALID),
    VESK_PY_READ_ONLY(JitterStatsValue, packets_repeated, VESK_DOC_JS_REPEATED),
    VESK_PY_READ_ONLY(JitterStatsValue, packets_lost, VESK_DOC_JS_LOST),
    {},
};

}  // namespace

// The type object is built once during static initialisation, and its constructor, attributes and
// presets are attached before the module can hand it out.
PyTypeObject g_encoder_config_type = [] {
    auto t = py::class_type<EncoderConfig>(
        "VeskAudioEncoderConfig",
        "VeskAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
        "packet_loss_perc=15)\n--\n\n" VESK_DOC_ENCODER_CONFIG);
    t.tp_new = encoder_config_new;
    t.tp_getset = g_encoder_config_getset;
    t.tp_methods = g_encoder_config_methods;
    return t;
}();

PyTypeObject g_decoder_config_type = [] {
    auto t = py::class_type<DecoderConfig>(
        "VeskAudioDecoderConfig",
        "VeskAudioDecoderConfig(media_id, sample_rate=48000, stereo=False, base_jitter_packets=2)\n--\n\n" VESK_DOC_DECODER_CONFIG);
    t.tp_new = decoder_config_new;
    t.tp_getset = g_decoder_config_getset;
    return t;
}();

// No tp_new is assigned here, unlike the two config types. Python code receives these objects from
// new_jitter_stats.
PyTypeObject g_jitter_stats_type = [] {
    auto t = py::class_type<JitterStatsValue>("VeskJitterStats", VESK_DOC_JITTER_STATS);
    t.tp_getset = g_jitter_stats_getset;
    return t;
}();

PyObject* new_jitter_stats(const JitterStatsValue& stats) { return py::make(&g_jitter_stats_type, stats); }

}  // namespace vesk
