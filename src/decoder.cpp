/*
 * Python class VeskDecoder, which wraps an audio decoder with a jitter buffer. push feeds it
 * received datagrams, pop asks for a number of samples and returns them with a silence flag, and
 * read-only properties report the configuration and buffer statistics. The decoder is built from a
 * VeskDecoderConfig whose fields are copied one by one. Both methods run the thread-binding check
 * and then take Write access before they touch the decoder. pop also records its silence flag so
 * that is_silent can report it later.
 */
#include "src/decoder.hpp"

#include "src/codec_configs.hpp"
#include "src/docs.hpp"
#include "src/error.hpp"
#include "src/pipeline.hpp"
#include "src/py/args.hpp"
#include "src/py/memory.hpp"
#include "src/py/ref.hpp"
#include "src/py/types.hpp"
#include "uvo/audio/decoder.hpp"

#include <cstdint>
#include <vector>

namespace vesk {

namespace {

namespace audio = uvo::audio;

// State behind each VeskDecoder. bound is checked at the start of push and pop, and the type frees
// this value through dealloc_bound.
struct DecoderValue {
    py::ThreadBound bound{"vesk_voice::decoder::VeskDecoder"};
    audio::AudioDecoder decoder;
    // The is_silent of the last successful pop (true before any): what the is_silent
    // property reports, as its docstring says.
    bool last_silent = true;
};

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskDecoder", {"config"}};
        if (!call.match(args, kwargs)) return nullptr;
        DecoderConfig c;
        // Only a VeskDecoderConfig is accepted. Its four fields are then copied one by one, so a
        // field added to DecoderConfig is ignored here until it is copied too.
        if (!py::instance_arg(call[0], &g_decoder_config_type, "config", c)) return nullptr;
        audio::AudioDecoderConfig config;
        config.media_id = c.media_id;
        config.sample_rate = c.sample_rate;
        config.stereo = c.stereo;
        config.base_jitter_packets = c.base_jitter_packets;
        return py::make(type, DecoderValue{py::ThreadBound("vesk_voice::decoder::VeskDecoder"),
                                           audio::audio_decoder_new(config)});
    });
}

PyObject* push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskDecoder.push", {"datagram"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        // The binding check runs before Write access is taken and before the datagram argument is
        // converted.
        py::as<DecoderValue>(self)->value.bound.check();
        py::Write<DecoderValue> w(self);
        if (!w.ok()) return nullptr;
        py::Bytes datagram;
        // The datagram is converted while Write access is held; an argument of the wrong type
        // fails here and leaves the decoder untouched.
        if (!py::arg(call[0], "datagram", datagram)) return nullptr;
        auto r = audio::audio_decoder_push(w->decoder, datagram.data);
        // A decoder error is raised as a Python exception carrying the error's display text.
        if (!r) return raise_text(r.error().display());
        Py_RETURN_NONE;
    });
}

// Each sample becomes a float in the output buffer and a float object in the Python list.
constexpr std::size_t kBytesPerSample = sizeof(float) + sizeof(PyObject*) + sizeof(PyFloatObject);

PyObject* pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskDecoder.pop", {"num_samples"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::as<DecoderValue>(self)->value.bound.check();
        py::Write<DecoderValue> w(self);
        if (!w.ok()) return nullptr;
        std::size_t n = 0;
        if (!py::arg(call[0], "num_samples", n)) return nullptr;
        // A zeroed buffer larger than memory would be committed page by page until the
        // process is killed; refuse it before anything is allocated.
        if (!py::check_allocation(n, kBytesPerSample)) return nullptr;
        // check_allocation above weighs n against kBytesPerSample. On a typical 64-bit build that
        // is 4 + 8 + 24 = 36 bytes per sample, so n = 960 is budgeted 34,560 bytes.
        std::vector<float> out(n);
        auto r = audio::audio_decoder_pop(w->decoder, out);
        if (!r) return raise_text(r.error().display());
        // last_silent changes only after a successful pop, so a failed call leaves is_silent
        // reporting the previous result.
        w->last_silent = r->is_silent;
        py::Ref samples = py::Ref::steal(py::to_py(out));
        if (!samples) return nullptr;
        // Py_BuildValue's "O" takes its own reference, so the reference that samples holds is
        // released on return. The flag is one of the Python bool singletons.
        return Py_BuildValue("(OO)", samples.get(), r->is_silent ? Py_True : Py_False);
    });
}

PyObject* get_pipeline(const DecoderValue& d) { return new_pipeline(d.decoder.pipeline()); }
PyObject* get_media_id(const DecoderValue& d) { return py::to_py(d.decoder.media_id()); }
PyObject* get_sample_rate(const DecoderValue& d) { return py::to_py(d.decoder.sample_rate()); }
PyObject* get_stereo(const DecoderValue& d) { return py::to_py(d.decoder.stereo()); }
PyObject* get_is_silent(const DecoderValue& d) { return py::to_py(d.last_silent); }
PyObject* get_buffered_packets(const DecoderValue& d) { return py::to_py(d.decoder.buffered_packets()); }
PyObject* get_jitter_stats(const DecoderValue& d) {
    audio::JitterStats s = d.decoder.jitter_stats();
    // This is positional aggregate initialisation, so the order must follow JitterStatsValue's
    // field order. Swapping two 32-bit counters would compile and report them under the wrong
    // attributes. packets_buffered is the one 64-bit counter.
    return new_jitter_stats(JitterStatsValue{s.packets_total, s.packets_buffered, s.packets_processed,
                                             s.packets_too_early, s.packets_too_late, s.packets_dropped,
                                             s.packets_invalid, s.packets_repeated, s.packets_lost});
}

// Turns each getter that takes a const DecoderValue& into the C getter the table stores, through
// py::bound_getter.
template <auto F>
constexpr getter kGet = py::bound_getter<DecoderValue, F>;

PyMethodDef g_methods[] = {
    {"push", py::fast(push), py::kFast, "push($self, datagram)\n--\n\n" VESK_DOC_DECODER_PUSH},
    {"pop", py::fast(pop), py::kFast, "pop($self, num_samples)\n--\n\n" VESK_DOC_DECODER_POP},
    {},
};

// Every entry has a null setter, so CPython makes each of these attributes read-only.
PyGetSetDef g_getset[] = {
    {"pipeline", kGet<get_pipeline>, nullptr, VESK_DOC_DECODER_PIPELINE, nullptr},
    {"media_id", kGet<get_media_id>, nullptr, VESK_DOC_DECODER_MEDIA_ID, nullptr},
    {"sample_rate", kGet<get_sample_rate>, nullptr, VESK_DOC_DECODER_SAMPLE_RATE, nullptr},
    {"stereo", kGet<get_stereo>, nullptr, VESK_DOC_DECODER_STEREO, nullptr},
    {"is_silent", kGet<get_is_silent>, nullptr, VESK_DOC_DECODER_IS_SILENT, nullptr},
    {"buffered_packets", kGet<get_buffered_packets>, nullptr, VESK_DOC_DECODER_BUFFERED, nullptr},
    {"jitter_stats", kGet<get_jitter_stats>, nullptr, VESK_DOC_DECODER_JITTER_STATS, nullptr},
    {},
};

}  // namespace

PyTypeObject g_decoder_type = [] {
    auto t = py::class_type<DecoderValue>("VeskDecoder", "VeskDecoder(config)\n--\n\n" VESK_DOC_DECODER);
    t.tp_new = decoder_new;
    // Unlike the config types, this type sets dealloc_bound as its deallocator, to go with the
    // thread-bound value it holds.
    t.tp_dealloc = py::dealloc_bound<DecoderValue>;
    t.tp_methods = g_methods;
    t.tp_getset = g_getset;
    return t;
}();

}  // namespace vesk
