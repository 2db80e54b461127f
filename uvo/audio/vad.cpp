/*
 * Decides for each audio block whether someone is speaking, and queues blocks so they leave marked
 * silent or not. decide scores each incoming block with an optional speech-model probability and
 * an optional volume gate. It uses attack thresholds while inactive and release thresholds while
 * active, and waits out a hangover of quiet blocks before going inactive. process feeds decide,
 * then releases the oldest queued block, stamped with the state at release time. While inactive
 * with the speech model configured it holds two blocks back, so the blocks just before speech
 * onset leave as active.
 */
#include "uvo/audio/vad.hpp"

#include "uvo/audio/rnnoise/voice_probability.hpp"
#include "zarn/common/core/events.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <span>

namespace uvo::audio {

namespace {

constexpr const char* kTarget = "uvo::audio::vad";
// Floor for the RMS so log10 never sees zero: an all-zero block measures about -758.6 dB.
constexpr float kSmallestLevel = 1.1754944e-38f;

std::string describe_range(const std::optional<SensitivityRange>& range) {
    if (!range) return "None";
    return fmt::format("SensitivityRange {{ attack_threshold: {}, release_threshold: {} }}", range->attack_threshold,
                       range->release_threshold);
}

nlohmann::json range_json(const std::optional<SensitivityRange>& range) {
    if (!range) return nullptr;
    return {{"attack_threshold", static_cast<double>(range->attack_threshold)},
            {"release_threshold", static_cast<double>(range->release_threshold)}};
}

}  // namespace

std::string describe_config(const VadProcessorConfig& config) {
    return fmt::format("VadProcessorConfig {{ voice_activity: {}, volume_gate: {} }}",
                       describe_range(config.voice_activity), describe_range(config.volume_gate));
}

// Sums the squares with fused multiply-add, divides by the sample count and converts to dB. A
// constant 1.0 gives 0 dB and 0.5 gives about -6.02 dB. An empty block gives 0/0 = NaN, but fmax
// returns its non-NaN argument, so it also lands on the floor.
float block_level_dbfs(const AudioBlock& block) {
    float sum = 0.0f;
    for (float x : block.samples) sum = std::fma(x, x, sum);
    float rms = std::sqrt(sum / static_cast<float>(block.samples.size()));
    return 20.0f * std::log10(std::fmax(rms, kSmallestLevel));
}

// The model is built only when voice activity is configured. If creation fails, model_ stays null
// and speech_probability returns 0, so that criterion reads quiet unless its threshold is 0 or
// below.
VadEffect::VadEffect(const VadProcessorConfig& config) : config_(config) {
    ZARN_DEBUG(kTarget, "initializing vad; {}", describe_config(config_));
    if (config_.voice_activity) {
        model_ = rnnoise::VoiceProbability::create();
        if (!model_) ZARN_WARN(kTarget, "voice activity model could not be set up");
    }
}

VadEffect::~VadEffect() = default;

float VadEffect::speech_probability(const AudioBlock& block) {
    // Downmixes interleaved stereo pairs and scales them to the 16-bit range the model takes; left
    // 0.5 and right 0.25 give 12288.
    std::array<float, kBlockFrames> mono;
    for (size_t i = 0; i < kBlockFrames; ++i)
        mono[i] = (block.samples[2 * i] + block.samples[2 * i + 1]) * 0.5f * 32768.0f;
    float p = 0.0f;
    // Feeds the block to the model in model-sized frames and keeps the highest probability. The
    // loop does not run while model_ is null.
    for (size_t frame = 0; frame < kBlockFrames / rnnoise::kFrameSize && model_; ++frame) {
        std::span<const float, rnnoise::kFrameSize> samples(mono.data() + frame * rnnoise::kFrameSize,
                                                            rnnoise::kFrameSize);
        auto q = model_->process_frame(samples);
        if (!q) {
            // A trapped instance is unusable; the next block starts over with a fresh one.
            ZARN_WARN(kTarget, "voice activity model failed; {}", q.error().display());
            model_ = rnnoise::VoiceProbability::create();
            // The block's result is the maximum over the frames processed before the failure.
            break;
        }
        p = std::fmax(p, *q);
    }
    return p;
}

void VadEffect::decide(AudioBlock block) {
    bool voice_quiet = false;
    if (config_.voice_activity) {
        float p = speech_probability(block);
        // Hysteresis: with the defaults, 0.9 is needed to start speech and 0.8 to keep it.
        float threshold = active_ ? config_.voice_activity->release_threshold : config_.voice_activity->attack_threshold;
        // Written as a negated comparison so that a NaN probability counts as quiet.
        voice_quiet = !(threshold <= p);
    }
    stamp_block(block);
    bool volume_quiet = false;
    if (config_.volume_gate) {
        float level = block_level_dbfs(block);
        float threshold = active_ ? config_.volume_gate->release_threshold : config_.volume_gate->attack_threshold;
        volume_quiet = std::isnan(level) || level < threshold;
    }
    stamp_block(block);
    queue_.push_back(std::move(block));

    // Speech needs every configured criterion to pass; an unconfigured one never vetoes. A loud
    // block refills the hangover, and while active each quiet block uses one, so with 15 the
    // sixteenth consecutive quiet block turns the effect inactive.
    if (!(voice_quiet || volume_quiet)) {
        if (!active_) ZARN_DEBUG(kTarget, "vad processor state changed to {}", "active");
        active_ = true;
        hangover_ = kHangoverBlocks;
    } else if (active_ && hangover_ > 0) {
        --hangover_;
    } else if (active_) {
        active_ = false;
        hangover_ = kHangoverBlocks;
        ZARN_DEBUG(kTarget, "vad processor state changed to {}", "inactive");
    }
}

std::optional<AudioBlock> VadEffect::process(std::optional<AudioBlock> block) {
    if (block) decide(std::move(*block));
    // While inactive with the speech model, two blocks stay queued. Once active the limit drops to
    // 0, but one push and one pop per call keep that two-block backlog; only calls without a block
    // drain it. Without voice activity, each block passes straight through.
    size_t limit = (!active_ && config_.voice_activity) ? 2 : 0;
    if (queue_.size() <= limit) return std::nullopt;
    AudioBlock out = std::move(queue_.front());
    queue_.pop_front();
    // Stamped at release, not at arrival, so blocks queued before speech onset go out as active.
    out.is_silent = !active_;
    return out;
}

nlohmann::json VadEffect::describe() const {
    return {{"buffer_size", queue_.size()},
            {"type", "vad"},
            {"voice_activity", range_json(config_.voice_activity)},
            {"volume_gate", range_json(config_.volume_gate)}};
}

std::unique_ptr<VadEffect> vad_effect_new(const VadProcessorConfig& config) {
    return std::make_unique<VadEffect>(config);
}

// The pipeline's result, including its error, passes through unchanged.
zarn::core::Result<uint32_t, PipelineError> insert_vad(EffectPipeline& pipeline, size_t index,
                                                       const VadProcessorConfig& config) {
    return pipeline.insert_effect(index, vad_effect_new(config));
}

}  // namespace uvo::audio
