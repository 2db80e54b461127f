// The effect configuration classes: VeskVadSensitivity, VeskVadConfig, VeskApmConfig and
// the enumerations VeskNoiseSuppressionLevel and VeskGainControllerVersion.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/py/types.hpp"

#include <optional>

namespace vesk {

struct Sensitivity {
    float attack_threshold = 0.9f;
    float release_threshold = 0.8f;
};

struct VadConfig {
    std::optional<Sensitivity> voice_activity = Sensitivity{};
    std::optional<Sensitivity> volume_gate;
};

struct ApmConfig {
    bool echo_canceller = false;
    bool high_pass_filter = false;
    bool transient_suppressor = false;
    long long noise_suppression_level = 0;  // 0 None .. 4 VeryHigh
    long long gain_controller_version = 0;  // 0 None, 1 V1, 2 V2
};

extern PyTypeObject g_vad_sensitivity_type;
extern PyTypeObject g_vad_config_type;
extern PyTypeObject g_apm_config_type;
extern py::EnumClass g_noise_suppression_level;
extern py::EnumClass g_gain_controller_version;




bool add_noise_suppression_level(PyObject* module);
bool add_gain_controller_version(PyObject* module);

}  // namespace vesk
