// The audio-processing effect: each 20 ms block runs through one instance of the
// audio-processing library (via the apm_capi C interface) as two 10 ms frames.
#pragma once

#include "uvo/audio/block.hpp"
#include "uvo/audio/pipeline/effect.hpp"
#include "uvo/audio/pipeline/mod.hpp"
#include "uvo/audio/resampler.hpp"
#include "zarn/common/core/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ApmHandle;
struct ApmConfigRecord;
struct Aec3ConfigRecord;

namespace uvo::audio {

enum class GainControllerVersion : uint8_t { None = 0, V1 = 1, V2 = 2 };
enum class NoiseSuppressionLevel : uint8_t { None = 0, Low = 1, Moderate = 2, High = 3, VeryHigh = 4 };

struct WebrtcApmConfig {
    bool echo_canceller = false;
    bool high_pass_filter = false;
    bool pre_amplifier = false;             // ignored: the pre-amplifier is always off
    bool capture_level_adjustment = false;  // ignored: always off
    bool transient_suppressor = false;
    GainControllerVersion gain_controller_version = GainControllerVersion::None;
    NoiseSuppressionLevel noise_suppression_level = NoiseSuppressionLevel::None;
};

// "WebrtcApmConfig { echo_canceller: ..., ... }"
std::string describe_config(const WebrtcApmConfig& config);

// The name of a library result code: 0 "NoError", -1 to -13 their names, anything
// else "Unspecified".
std::string_view apm_error_name(int32_t code);

// Fills the two records the effect builds its instance from.
void apm_records(const WebrtcApmConfig& config, Aec3ConfigRecord& aec3, ApmConfigRecord& record);

class ApmEffect final : public Effect {
public:
    ApmEffect(uint32_t playback_sample_rate, bool playback_stereo, const WebrtcApmConfig& config);
    ~ApmEffect() override;
    ApmEffect(const ApmEffect&) = delete;
    ApmEffect& operator=(const ApmEffect&) = delete;

    std::optional<AudioBlock> process(std::optional<AudioBlock> block) override;
    nlohmann::json describe() const override;

    ApmHandle* handle() const { return handle_; }
    // Swaps in another instance, taking ownership of it (lets tests make frames fail).
    void replace_handle_for_test(ApmHandle* handle);

private:
    // The playback side's resampler; nothing feeds it yet, its rate and layout show in
    // the pipeline's dump.
    IngressResampler playback_;
    ApmHandle* handle_ = nullptr;
    std::array<std::vector<float>, 2> channels_;
};

std::unique_ptr<ApmEffect> apm_effect_new(uint32_t playback_sample_rate, bool playback_stereo,
                                          const WebrtcApmConfig& config);

// Builds an audio-processing effect and inserts it at `index`.
zarn::core::Result<uint32_t, PipelineError> insert_apm(EffectPipeline& pipeline, size_t index,
                                                       uint32_t playback_sample_rate, bool playback_stereo,
                                                       const WebrtcApmConfig& config);

}  // namespace uvo::audio
