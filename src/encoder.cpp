/*
 * Exposes the audio encoder to Python as the VeskEncoder type, whose objects wrap an EncoderValue
 * pairing the encoder with a thread binding. Construction copies a VeskAudioEncoderConfig instance
 * into the audio layer's config and fails with the module's error type if the encoder cannot be
 * built. Each push and pop first checks the binding, then takes write access to the value before
 * touching the encoder; push feeds float samples in and pop takes out one packet per call.
 * Read-only getters report the encoder's settings, silence state and queue depth.
 */
#include "src/encoder.hpp"

#include "src/codec_configs.hpp"
#include "src/docs.hpp"
#include "src/error.hpp"
#include "src/pipeline.hpp"
#include "src/py/args.hpp"
#include "src/py/ref.hpp"
#include "src/py/types.hpp"
#include "uvo/audio/encoder.hpp"

#include <cstdint>
#include <vector>

namespace vesk {

namespace {

namespace audio = uvo::audio;

struct EncoderValue {
    py::ThreadBound bound{"vesk_voice::encoder::VeskEncoder"};
    audio::AudioEncoder encoder;
};

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskEncoder", {"config"}};
        if (!call.match(args, kwargs)) return nullptr;
        EncoderConfig c;
        if (!py::instance_arg(call[0], &g_encoder_config_type, "config", c)) return nullptr;
        audio::AudioEncoderConfig config;
        config.sample_rate = c.sample_rate;
        // An unset bitrate falls back to a default chosen by channel count, so mono and stereo
        // configs left at None get different rates.
        config.bitrate = c.bitrate_bps.value_or(EncoderConfig::default_bitrate(c.stereo));
        config.packet_loss_perc = c.packet_loss_perc;
        config.stereo = c.stereo;
        config.application_voip = c.application_voip;
        auto encoder = audio::audio_encoder_new(config);
        if (!encoder) return raise_text(encoder.error().display());
        return py::make(type, EncoderValue{py::ThreadBound("vesk_voice::encoder::VeskEncoder"), std::move(*encoder)});
    });
}

PyObject* push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskEncoder.push", {"samples"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::as<EncoderValue>(self)->value.bound.check();
        py::Write<EncoderValue> w(self);
        if (!w.ok()) return nullptr;
        std::vector<float> samples;
        if (!py::arg(call[0], "samples", samples)) return nullptr;
        audio::audio_encoder_push(w->encoder, samples);
        Py_RETURN_NONE;
    });
}

PyObject* pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskEncoder.pop", {"media_ids"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::as<EncoderValue>(self)->value.bound.check();
        py::Write<EncoderValue> w(self);
        if (!w.ok()) return nullptr;
        std::vector<std::uint16_t> media_ids;
        if (!py::arg(call[0], "media_ids", media_ids)) return nullptr;
        auto packet = audio::audio_encoder_pop(w->encoder, media_ids);
        if (!packet) return raise_text(packet.error().display());
        // The result is nested: the outer layer holds an audio-layer error, and the inner one is
        // empty when no packet is ready, which maps to None rather than an error.
        if (!*packet) Py_RETURN_NONE;
        const auto& p = **packet;
        py::Ref bytes = py::Ref::steal(py::to_bytes(p.datagram.data(), p.datagram.size()));
        if (!bytes) return nullptr;
        // The O format gives the tuple its own reference to each object, so the reference Ref
        // holds on the bytes and the shared Py_True/Py_False singletons stay balanced.
        return Py_BuildValue("(OOO)", bytes.get(), p.silence_changed ? Py_True : Py_False,
                             p.is_silent ? Py_True : Py_False);
    });
}

// A new pipeline object is built on every read of the pipeline attribute.
PyObject* get_pipeline(const EncoderValue& e) { return new_pipeline(e.encoder.pipeline()); }
PyObject* get_sample_rate(const EncoderValue& e) { return py::to_py(e.encoder.sample_rate()); }
PyObject* get_stereo(const EncoderValue& e) { return py::to_py(e.encoder.stereo()); }
PyObject* get_is_silent(const EncoderValue& e) { return py::to_py(e.encoder.is_silent()); }
PyObject* get_queued_blocks(const EncoderValue& e) { return py::to_py(e.encoder.queued_blocks()); }

// Wraps each getter so it receives the unwrapped EncoderValue; the getset table below passes no
// setters, so every attribute is read-only.
template <auto F>
constexpr getter kGet = py::bound_getter<EncoderValue, F>;

// The empty entry ends the table, as CPython requires for method and getset arrays.
PyMethodDef g_methods[] = {
    {"push", py::fast(push), py::kFast, "push($self, samples)\n--\n\n" VESK_DOC_ENCODER_PUSH},
    {"pop", py::fast(pop), py::kFast, "pop($self, media_ids)\n--\n\n" VESK_DOC_ENCODER_POP},
    {},
};

PyGetSetDef g_getset[] = {
    {"pipeline", kGet<get_pipeline>, nullptr, VESK_DOC_ENCODER_PIPELINE, nullptr},
    {"sample_rate", kGet<get_sample_rate>, nullptr, VESK_DOC_ENCODER_SAMPLE_RATE, nullptr},
    {"stereo", kGet<get_stereo>, nullptr, VESK_DOC_ENCODER_STEREO, nullptr},
    {"is_silent", kGet<get_is_silent>, nullptr, VESK_DOC_ENCODER_IS_SILENT, nullptr},
    {"queued_blocks", kGet<get_queued_blocks>, nullptr, VESK_DOC_ENCODER_QUEUED, nullptr},
    {},
};

}  // namespace

PyTypeObject g_encoder_type = [] {
    auto t = py::class_type<EncoderValue>("VeskEncoder", "VeskEncoder(config)\n--\n\n" VESK_DOC_ENCODER);
    t.tp_new = encoder_new;
    t.tp_dealloc = py::dealloc_bound<EncoderValue>;
    t.tp_methods = g_methods;
    t.tp_getset = g_getset;
    return t;
}();

}  // namespace vesk
