// The voice-activity effect: marks blocks silent while nobody speaks, from a neural
// speech probability and/or a volume gate, with a hangover and a two-block look-back.
#pragma once

#include "uvo/audio/block.hpp"
#include "uvo/audio/pipeline/effect.hpp"
#include "uvo/audio/pipeline/mod.hpp"
#include "zarn/common/core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace uvo::audio {

namespace rnnoise {
class VoiceProbability;
}

// Thresholds to start speech (while inactive) and to keep it (while active).
struct SensitivityRange {
    float attack_threshold = 0.9f;
    float release_threshold = 0.8f;
};

struct VadProcessorConfig {
    // Speech probability in [0, 1].
    std::optional<SensitivityRange> voice_activity;
    // Block level in dB relative to full scale (0 dB = RMS 1.0).
    std::optional<SensitivityRange> volume_gate;
};

// "VadProcessorConfig { voice_activity: ..., volume_gate: ... }"
std::string describe_config(const VadProcessorConfig& config);

// The level of a block: 20 log10 of its RMS over all 1920 floats, in single precision.
float block_level_dbfs(const AudioBlock& block);

class VadEffect final : public Effect {
public:
    static constexpr uint32_t kHangoverBlocks = 15;

    explicit VadEffect(const VadProcessorConfig& config);
    ~VadEffect() override;

    std::optional<AudioBlock> process(std::optional<AudioBlock> block) override;
    nlohmann::json describe() const override;

    bool active() const { return active_; }
    size_t buffered() const { return queue_.size(); }
    // Lets tests provoke a trap in the speech model.
    rnnoise::VoiceProbability* model_for_test() { return model_.get(); }

private:
    void decide(AudioBlock block);
    float speech_probability(const AudioBlock& block);

    VadProcessorConfig config_;
    bool active_ = false;
    uint32_t hangover_ = kHangoverBlocks;
    std::deque<AudioBlock> queue_;
    std::unique_ptr<rnnoise::VoiceProbability> model_;
};

std::unique_ptr<VadEffect> vad_effect_new(const VadProcessorConfig& config);

// Builds a voice-activity effect and inserts it at `index`.
zarn::core::Result<uint32_t, PipelineError> insert_vad(EffectPipeline& pipeline, size_t index,
                                                       const VadProcessorConfig& config);

}  // namespace uvo::audio
