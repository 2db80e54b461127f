/*
 * Defines the Python type VeskPipeline, whose instances hold a shared audio pipeline and expose
 * its effect operations as methods plus one read-only property. Every method runs inside
 * py::guarded, so a C++ exception becomes a Python error instead of crossing into the interpreter.
 * Each method matches its arguments by position or keyword with py::Call, then reads the
 * instance's PipelineValue through py::Read. It converts the Python config objects into the audio
 * library's structs with to_audio, and turns the pipeline's Result into None, a converted value or
 * a VeskError through result. new_pipeline is how C++ code hands a pipeline over to Python.
 */
#include "src/pipeline.hpp"

#include "src/configs.hpp"
#include "src/docs.hpp"
#include "src/error.hpp"
#include "src/py/args.hpp"
#include "src/py/types.hpp"
#include "uvo/audio/apm.hpp"
#include "uvo/audio/vad.hpp"

#include <cstddef>
#include <cstdint>

namespace vesk {

namespace {

namespace audio = uvo::audio;

// The instance's only state: the shared pipeline that every method below works on.
struct PipelineValue {
    audio::SharedPipeline pipeline;
};

// Each optional sensitivity becomes an optional attack/release range, and an unset one stays
// unset. For example, voice_activity set and volume_gate unset gives a config with only the first
// range.
audio::VadProcessorConfig to_audio(const VadConfig& c) {
    auto range = [](const std::optional<Sensitivity>& s) -> std::optional<audio::SensitivityRange> {
        if (!s) return std::nullopt;
        return audio::SensitivityRange{s->attack_threshold, s->release_threshold};
    };
    return audio::VadProcessorConfig{range(c.voice_activity), range(c.volume_gate)};
}

// The flags are copied as they are. static_cast keeps the underlying number, so each enum value in
// ApmConfig lands on the audio enumerator with the same number.
audio::WebrtcApmConfig to_audio(const ApmConfig& c) {
    audio::WebrtcApmConfig out;
    out.echo_canceller = c.echo_canceller;
    out.high_pass_filter = c.high_pass_filter;
    out.transient_suppressor = c.transient_suppressor;
    out.gain_controller_version = static_cast<audio::GainControllerVersion>(c.gain_controller_version);
    out.noise_suppression_level = static_cast<audio::NoiseSuppressionLevel>(c.noise_suppression_level);
    return out;
}

// The result of a pipeline operation: the converted value, or VeskError with its text.
template <class T>
PyObject* result(const zarn::core::Result<T, audio::PipelineError>& r) {
    // Failure is checked before the value is touched; the error's display() text becomes the
    // raised message.
    if (!r) return raise_text(r.error().display());
    // Operations with nothing to give back produce None; if constexpr keeps *r from being formed
    // for a void Result.
    if constexpr (std::is_void_v<T>) {
        Py_RETURN_NONE;
    } else {
        return py::to_py(*r);
    }
}

// Every method follows the same order: match the arguments, then read self, then convert each
// argument. Each step returns null when it fails, leaving the error it set for the caller.
PyObject* insert_vad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        // Both parameters are required, since Call's required defaults to its number of names.
        py::Call<2> call{"VeskPipeline.insert_vad", {"index", "config"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        // r.ok() false means self's value could not be read, and the null return passes that error
        // on.
        py::Read<PipelineValue> r(self);
        if (!r.ok()) return nullptr;
        std::size_t index = 0;
        VadConfig config;
        if (!py::arg(call[0], "index", index)) return nullptr;
        // The config must be an instance of the VAD config type before it is copied into config.
        if (!py::instance_arg(call[1], &g_vad_config_type, "config", config)) return nullptr;
        return result(audio::insert_vad(*r->pipeline, index, to_audio(config)));
    });
}

PyObject* insert_apm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<4> call{"VeskPipeline.insert_apm", {"index", "playback_sample_rate", "playback_stereo", "config"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::Read<PipelineValue> r(self);
        if (!r.ok()) return nullptr;
        std::size_t index = 0;
        std::uint32_t rate = 0;
        bool stereo = false;
        ApmConfig config;
        if (!py::arg(call[0], "index", index)) return nullptr;
        if (!py::arg(call[1], "playback_sample_rate", rate)) return nullptr;
        if (!py::arg(call[2], "playback_stereo", stereo)) return nullptr;
        if (!py::instance_arg(call[3], &g_apm_config_type, "config", config)) return nullptr;
        // All four converted arguments go to the pipeline unchanged; range checks on index or rate
        // are left to the audio library.
        return result(audio::insert_apm(*r->pipeline, index, rate, stereo, to_audio(config)));
    });
}

PyObject* remove_effect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskPipeline.remove_effect", {"effect_id"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::Read<PipelineValue> r(self);
        if (!r.ok()) return nullptr;
        std::uint32_t id = 0;
        if (!py::arg(call[0], "effect_id", id)) return nullptr;
        // Effects are removed and moved by id, while insertion is by position; get_effect_id and
        // get_effect_index convert between the two.
        return result(r->pipeline->remove_effect(id));
    });
}

PyObject* move_effect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<2> call{"VeskPipeline.move_effect", {"effect_id", "new_index"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::Read<PipelineValue> r(self);
        if (!r.ok()) return nullptr;
        std::uint32_t id = 0;
        std::size_t new_index = 0;
        if (!py::arg(call[0], "effect_id", id)) return nullptr;
        if (!py::arg(call[1], "new_index", new_index)) return nullptr;
        return result(r->pipeline->move_effect(id, new_index));
    });
}

PyObject* get_effect_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskPipeline.get_effect_id", {"index"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::Read<PipelineValue> r(self);
        if (!r.ok()) return nullptr;
        std::size_t index = 0;
        if (!py::arg(call[0], "index", index)) return nullptr;
        // Maps a position to the id of the effect there; get_effect_index below does the reverse.
        return result(r->pipeline->get_effect_id(index));
    });
}

PyObject* get_effect_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskPipeline.get_effect_index", {"effect_id"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        py::Read<PipelineValue> r(self);
        if (!r.ok()) return nullptr;
        std::uint32_t id = 0;
        if (!py::arg(call[0], "effect_id", id)) return nullptr;
        return result(r->pipeline->get_effect_index(id));
    });
}

PyObject* dump(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        // Any positional or keyword argument is refused. dump's value is not a Result, so it goes
        // straight to to_py.
        if (!py::no_args("VeskPipeline.dump", nargs, kwnames)) return nullptr;
        py::Read<PipelineValue> r(self);
        if (!r.ok()) return nullptr;
        return py::to_py(r->pipeline->dump());
    });
}

// A getter with CPython's (self, closure) signature; the closure is unused. The null setter in
// g_getset makes effect_count read-only.
PyObject* get_effect_count(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        py::Read<PipelineValue> r(self);
        if (!r.ok()) return nullptr;
        return py::to_py(r->pipeline->effect_count());
    });
}

// Each docstring opens with "name($self, ...)\n--\n\n", the form from which CPython takes a
// method's text signature. The empty entry ends the table.
PyMethodDef g_methods[] = {
    {"insert_vad", py::fast(insert_vad), py::kFast,
     "insert_vad($self, index, config)\n--\n\n" VESK_DOC_PIPELINE_INSERT_VAD},
    {"insert_apm", py::fast(insert_apm), py::kFast,
     "insert_apm($self, index, playback_sample_rate, playback_stereo, config)\n--\n\n" VESK_DOC_PIPELINE_INSERT_APM},
    {"remove_effect", py::fast(remove_effect), py::kFast,
     "remove_effect($self, effect_id)\n--\n\n" VESK_DOC_PIPELINE_REMOVE},
    {"move_effect", py::fast(move_effect), py::kFast,
     "move_effect($self, effect_id, new_index)\n--\n\n" VESK_DOC_PIPELINE_MOVE},
    {"get_effect_id", py::fast(get_effect_id), py::kFast,
     "get_effect_id($self, index)\n--\n\n" VESK_DOC_PIPELINE_GET_ID},
    {"get_effect_index", py::fast(get_effect_index), py::kFast,
     "get_effect_index($self, effect_id)\n--\n\n" VESK_DOC_PIPELINE_GET_INDEX},
    {"dump", py::fast(dump), py::kFast, "dump($self)\n--\n\n" VESK_DOC_PIPELINE_DUMP},
    {},
};

PyGetSetDef g_getset[] = {
    {"effect_count", get_effect_count, nullptr, VESK_DOC_PIPELINE_EFFECT_COUNT, nullptr},
    {},
};

}  // namespace

// Built once during static initialization, so the method and getter tables are attached before the
// type is readied.
PyTypeObject g_pipeline_type = [] {
    auto t = py::class_type<PipelineValue>("VeskPipeline", VESK_DOC_PIPELINE);
    t.tp_methods = g_methods;
    t.tp_getset = g_getset;
    return t;
}();

// The shared pipeline is moved into the new instance's PipelineValue.
PyObject* new_pipeline(uvo::audio::SharedPipeline pipeline) {
    return py::make(&g_pipeline_type, PipelineValue{std::move(pipeline)});
}

}  // namespace vesk
