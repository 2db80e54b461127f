/*
 * Python classes for the voice activity and audio processing settings. VeskVadSensitivity,
 * VeskVadConfig and VeskApmConfig hold Sensitivity, VadConfig and ApmConfig values, and two
 * enumeration classes map noise suppression levels and gain controller versions to the integers
 * ApmConfig stores. Each constructor matches its arguments with py::Call, converts each argument
 * that was given into a default-built value and hands that value to py::make. The getset tables
 * read and write single fields through converter functions such as sensitivity_from_py.
 * VeskVadConfig keeps its sensitivities as copies, not as the Python objects passed in.
 */
#include "src/configs.hpp"

#include "src/docs.hpp"
#include "src/py/args.hpp"
#include "src/py/boundary.hpp"

#include <array>

namespace vesk {

using py::Read;
using py::Write;

namespace {

// --- VeskVadSensitivity ---------------------------------------------------------------

PyObject* sensitivity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Call<2> call{"VeskVadSensitivity", {"attack_threshold", "release_threshold"}, 0};
        if (!call.match(args, kwargs)) return nullptr;
        // s starts at the struct defaults, 0.9 and 0.8, which are the values the type's text
        // signature lists.
        Sensitivity s;
        if (!py::opt_arg(call[0], "attack_threshold", s.attack_threshold)) return nullptr;
        if (!py::opt_arg(call[1], "release_threshold", s.release_threshold)) return nullptr;
        return py::make(type, s);
    });
}

// The empty entry closes the table, as CPython requires for getset arrays.
PyGetSetDef g_sensitivity_getset[] = {
    VESK_PY_FIELD(Sensitivity, attack_threshold, VESK_DOC_ATTACK_THRESHOLD),
    VESK_PY_FIELD(Sensitivity, release_threshold, VESK_DOC_RELEASE_THRESHOLD),
    {},
};

// --- VeskVadConfig --------------------------------------------------------------------

// None or a VeskVadSensitivity (copied).
bool sensitivity_from_py(PyObject* o, std::optional<Sensitivity>& out) {
    // None clears the optional. The attribute setters also use this function, so assigning None to
    // voice_activity leaves it empty, while passing None to the constructor does not (see
    // vad_config_new).
    if (o == Py_None) {
        out.reset();
        return true;
    }
    Sensitivity s;
    // Anything that is not a VeskVadSensitivity fails here with copy_instance's error, and out is
    // left unchanged.
    if (!py::copy_instance(o, &g_vad_sensitivity_type, s)) return false;
    out = s;
    return true;
}

// An empty optional reads back as None; otherwise a new VeskVadSensitivity is built from the
// stored value, so changing the returned object does not change the config.
PyObject* sensitivity_to_py(const std::optional<Sensitivity>& s) {
    if (!s) Py_RETURN_NONE;
    return py::make(&g_vad_sensitivity_type, *s);
}

PyObject* vad_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Call<2> call{"VeskVadConfig", {"voice_activity", "volume_gate"}, 0};
        if (!call.match(args, kwargs)) return nullptr;
        VadConfig c;
        // voice is decoded into a separate optional because sensitivity_from_py resets on None.
        // Decoding straight into c.voice_activity would turn None into an empty field instead of
        // keeping the default Sensitivity{}.
        std::optional<Sensitivity> voice;
        if (call[0] && !py::arg_with(call[0], "voice_activity", sensitivity_from_py, voice)) return nullptr;
        if (voice) c.voice_activity = voice;  // None keeps the default sensitivity
        // volume_gate is decoded straight into the field: its default is already empty, so None
        // and an absent argument both leave it empty.
        if (call[1] && !py::arg_with(call[1], "volume_gate", sensitivity_from_py, c.volume_gate)) return nullptr;
        return py::make(type, c);
    });
}

// The constructor cannot build a config whose voice_activity is empty; this static method builds
// one with both fields nullopt. It always makes g_vad_config_type, even when it is called on a
// subclass.
PyObject* vad_config_disabled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        if (!py::no_args("VeskVadConfig.disabled", nargs, kwnames)) return nullptr;
        (void)args;
        return py::make(&g_vad_config_type, VadConfig{std::nullopt, std::nullopt});
    });
}

// The getter and setter both go through the optional converters, so a read gives None or a copy,
// and a write accepts None or a VeskVadSensitivity.
PyGetSetDef g_vad_config_getset[] = {
    {"voice_activity", py::get_field<VadConfig, &VadConfig::voice_activity, sensitivity_to_py>,
     py::set_field<VadConfig, &VadConfig::voice_activity, sensitivity_from_py>, VESK_DOC_VOICE_ACTIVITY,
     const_cast<char*>("voice_activity")},
    {"volume_gate", py::get_field<VadConfig, &VadConfig::volume_gate, sensitivity_to_py>,
     py::set_field<VadConfig, &VadConfig::volume_gate, sensitivity_from_py>, VESK_DOC_VOLUME_GATE,
     const_cast<char*>("volume_gate")},
    {},
};

PyMethodDef g_vad_config_methods[] = {
    {"disabled", py::fast(vad_config_disabled), py::kStatic, "disabled()\n--\n\n" VESK_DOC_VAD_DISABLED},
    {},
};

// --- VeskApmConfig --------------------------------------------------------------------

PyObject* apm_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        // Three booleans and two enumerations. The enumerations are converted only when given, so
        // an absent one keeps its stored default of 0 (None).
        py::Call<5> call{"VeskApmConfig",
                         {"echo_canceller", "high_pass_filter", "transient_suppressor", "noise_suppression_level",
                          "gain_controller_version"},
                         0};
        if (!call.match(args, kwargs)) return nullptr;
        ApmConfig c;
        if (!py::opt_arg(call[0], "echo_canceller", c.echo_canceller)) return nullptr;
        if (!py::opt_arg(call[1], "high_pass_filter", c.high_pass_filter)) return nullptr;
        if (!py::opt_arg(call[2], "transient_suppressor", c.transient_suppressor)) return nullptr;
        if (call[3] && !py::enum_arg(call[3], g_noise_suppression_level, "noise_suppression_level",
                                     c.noise_suppression_level))
            return nullptr;
        if (call[4] && !py::enum_arg(call[4], g_gain_controller_version, "gain_controller_version",
                                     c.gain_controller_version))
            return nullptr;
        return py::make(type, c);
    });
}

// Builds a config in which only noise suppression is set: every other field keeps its ApmConfig
// default (all flags false, gain controller 0). It always makes g_apm_config_type.
PyObject* apm_with_noise_suppression(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskApmConfig.with_noise_suppression", {"level"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        ApmConfig c;
        if (!py::enum_arg(call[0], g_noise_suppression_level, "level", c.noise_suppression_level)) return nullptr;
        return py::make(&g_apm_config_type, c);
    });
}

// Adapters that give the enumeration converters the single-value signatures that get_field and
// set_field take, each tied to its own enumeration.
bool ns_from_py(PyObject* o, long long& out) { return py::enum_from_py(o, g_noise_suppression_level, out); }
bool gc_from_py(PyObject* o, long long& out) { return py::enum_from_py(o, g_gain_controller_version, out); }
PyObject* ns_to_py(const long long& v) { return py::enum_value(g_noise_suppression_level, v); }
PyObject* gc_to_py(const long long& v) { return py::enum_value(g_gain_controller_version, v); }

PyGetSetDef g_apm_config_getset[] = {
    VESK_PY_FIELD(ApmConfig, echo_canceller, VESK_DOC_ECHO_CANCELLER),
    VESK_PY_FIELD(ApmConfig, high_pass_filter, VESK_DOC_HIGH_PASS_FILTER),
    VESK_PY_FIELD(ApmConfig, transient_suppressor, VESK_DOC_TRANSIENT_SUPPRESSOR),
    {"noise_suppression_level", py::get_field<ApmConfig, &ApmConfig::noise_suppression_level, ns_to_py>,
     py::set_field<ApmConfig, &ApmConfig::noise_suppression_level, ns_from_py>, VESK_DOC_NS_LEVEL,
     const_cast<char*>("noise_suppression_level")},
    {"gain_controller_version", py::get_field<ApmConfig, &ApmConfig::gain_controller_version, gc_to_py>,
     py::set_field<ApmConfig, &ApmConfig::gain_controller_version, gc_from_py>, VESK_DOC_GC_VERSION,
     const_cast<char*>("gain_controller_version")},
    {},
};

PyMethodDef g_apm_config_methods[] = {
    {"with_noise_suppression",
     py::fast(apm_with_noise_suppression), py::kStatic, "with_noise_suppression(level)\n--\n\n" VESK_DOC_APM_WITH_NS},
    {},
};

// These names and values become the members of the Python enumeration, and the numbers are what
// ApmConfig stores; for example, High is kept as 3.
constexpr py::EnumMember kNoiseSuppressionLevels[] = {
    {"None", 0}, {"Low", 1}, {"Moderate", 2}, {"High", 3}, {"VeryHigh", 4},
};
constexpr py::EnumMember kGainControllerVersions[] = {{"None", 0}, {"V1", 1}, {"V2", 2}};

}  // namespace

// Each type object is built once during static initialisation by an immediately invoked lambda.
// The "\n--\n\n" after the signature is the CPython convention that lets inspect read the text
// signature from the docstring.
PyTypeObject g_vad_sensitivity_type = [] {
    auto t = py::class_type<Sensitivity>(
        "VeskVadSensitivity",
        "VeskVadSensitivity(attack_threshold=0.9, release_threshold=0.8)\n--\n\n" VESK_DOC_VAD_SENSITIVITY);
    t.tp_new = sensitivity_new;
    t.tp_getset = g_sensitivity_getset;
    return t;
}();

PyTypeObject g_vad_config_type = [] {
    auto t = py::class_type<VadConfig>(
        "VeskVadConfig", "VeskVadConfig(voice_activity=None, volume_gate=None)\n--\n\n" VESK_DOC_VAD_CONFIG);
    t.tp_new = vad_config_new;
    t.tp_getset = g_vad_config_getset;
    t.tp_methods = g_vad_config_methods;
    return t;
}();

PyTypeObject g_apm_config_type = [] {
    // The signature shows "..." for the two enumeration defaults because they are enumeration
    // members, not literals.
    auto t = py::class_type<ApmConfig>(
        "VeskApmConfig",
        "VeskApmConfig(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
        "noise_suppression_level=..., gain_controller_version=...)\n--\n\n" VESK_DOC_APM_CONFIG);
    t.tp_new = apm_config_new;
    t.tp_getset = g_apm_config_getset;
    t.tp_methods = g_apm_config_methods;
    return t;
}();

// These are defined outside the anonymous namespace because the header declares them extern. The
// tables they wrap are constexpr, so those tables are ready before any dynamic initialiser runs.
py::EnumClass g_noise_suppression_level{{}, kNoiseSuppressionLevels, false};
py::EnumClass g_gain_controller_version{{}, kGainControllerVersions, false};

// Called on the module being set up; it returns whatever py::add_enum reports.
bool add_noise_suppression_level(PyObject* module) {
    return py::add_enum(module, g_noise_suppression_level, "VeskNoiseSuppressionLevel",
                        VESK_DOC_NOISE_SUPPRESSION_LEVEL);
}
bool add_gain_controller_version(PyObject* module) {
    return py::add_enum(module, g_gain_controller_version, "VeskGainControllerVersion",
                        VESK_DOC_GAIN_CONTROLLER_VERSION);
}

}  // namespace vesk
