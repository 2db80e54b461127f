/*
 * Turns a WebrtcApmConfig into the C interface's two config records, builds one library instance
 * from them, and runs each 20 ms interleaved stereo block through it as two 10 ms planar frames.
 * apm_records is where the config's fields become record settings. The constructor creates the
 * instance from those records and sizes the two channel buffers that process reuses for every
 * frame. The effect owns the handle and destroys it in its destructor or when a test swaps another
 * one in. A failing frame only produces a warning, carrying the name apm_error_name gives its
 * code.
 */
#include "uvo/audio/apm.hpp"

#include "apm_capi/webrtc_apm.h"
#include "zarn/common/core/events.hpp"

#include <fmt/format.h>

namespace uvo::audio {

namespace {

constexpr const char* kTarget = "uvo::audio::apm";
// This is 480 frames per channel, half of a 960-frame block: 10 ms at 48 kHz, the frame size each
// library call takes.
constexpr size_t kFrameHalf = kBlockFrames / 2;  // 10 ms

// The trailing return covers values outside the enumerators, which a cast can produce.
std::string_view version_name(GainControllerVersion v) {
    switch (v) {
        case GainControllerVersion::None: return "None";
        case GainControllerVersion::V1: return "V1";
        case GainControllerVersion::V2: return "V2";
    }
    return "?";
}

std::string_view level_name(NoiseSuppressionLevel l) {
    switch (l) {
        case NoiseSuppressionLevel::None: return "None";
        case NoiseSuppressionLevel::Low: return "Low";
        case NoiseSuppressionLevel::Moderate: return "Moderate";
        case NoiseSuppressionLevel::High: return "High";
        case NoiseSuppressionLevel::VeryHigh: return "VeryHigh";
    }
    return "?";
}

}  // namespace

std::string describe_config(const WebrtcApmConfig& c) {
    return fmt::format(
        "WebrtcApmConfig {{ echo_canceller: {}, high_pass_filter: {}, pre_amplifier: {}, "
        "capture_level_adjustment: {}, transient_suppressor: {}, gain_controller_version: {}, "
        "noise_suppression_level: {} }}",
        c.echo_canceller, c.high_pass_filter, c.pre_amplifier, c.capture_level_adjustment, c.transient_suppressor,
        version_name(c.gain_controller_version), level_name(c.noise_suppression_level));
}

std::string_view apm_error_name(int32_t code) {
    static constexpr std::string_view kNames[] = {
        "NoError",    "Unspecified",          "CreationFailed", "UnsupportedComponent", "UnsupportedFunction",
        "NullPointer", "BadParameter",        "BadSampleRate",  "BadDataLength",        "BadNumberChannels",
        "File",       "StreamParameterNotSet", "NotEnabled",    "BadStreamParameter"};
    // Codes 0 down to -13 index the table by their negation, so -6 gives kNames[6],
    // "BadParameter". Positive codes and anything below -13 give "Unspecified", so the index stays
    // inside the 14 entries.
    if (code > 0 || code < -13) return "Unspecified";
    return kNames[-code];
}

void apm_records(const WebrtcApmConfig& config, Aec3ConfigRecord& aec3, ApmConfigRecord& r) {
    // Starts from whatever webrtc_apm_init_config puts in both records; only the fields set below
    // are overridden.
    webrtc_apm_init_config(&aec3, &r);
    aec3.delay.default_delay = 5;

    r.pipeline.multi_channel_render = true;
    r.pipeline.multi_channel_capture = true;
    // The pre-amplifier and capture level adjustment stay off with unity gains whatever the config
    // says, so those two config flags only appear in describe_config.
    r.pre_amplifier.enabled = false;
    r.pre_amplifier.fixed_gain_factor = 1.0f;
    r.capture_level_adjustment.enabled = false;
    r.capture_level_adjustment.pre_gain_factor = 1.0f;
    r.capture_level_adjustment.post_gain_factor = 1.0f;
    r.high_pass_filter.enabled = config.high_pass_filter;
    r.high_pass_filter.apply_in_full_band = true;
    r.echo_canceller.enabled = config.echo_canceller;
    r.echo_canceller.mobile_mode = false;
    r.echo_canceller.enforce_high_pass_filtering = false;
    // The enum value is the library level plus one: Low (1) becomes level 0 and VeryHigh (4)
    // becomes level 3. None (0), or any value above 4, disables suppression and leaves the level
    // as initialised.
    auto level = static_cast<int32_t>(config.noise_suppression_level);
    r.noise_suppression.enabled = level >= 1 && level <= 4;
    if (r.noise_suppression.enabled) r.noise_suppression.level = level - 1;
    r.transient_suppression.enabled = config.transient_suppressor;
    switch (config.gain_controller_version) {
        case GainControllerVersion::V1:
            r.gain_controller1.enabled = true;
            r.gain_controller1.mode = 1;
            r.gain_controller1.target_level_dbfs = 16;
            r.gain_controller1.compression_gain_db = 3;
            r.gain_controller1.enable_limiter = true;
            break;
        case GainControllerVersion::V2: {
            r.gain_controller2.enabled = true;
            auto& digital = r.gain_controller2.adaptive_digital;
            digital.enabled = true;
            digital.headroom_db = 5.0f;
            digital.max_gain_db = 50.0f;
            digital.initial_gain_db = 15.0f;
            digital.max_gain_change_db_per_second = 6.0f;
            digital.max_output_noise_level_dbfs = -50.0f;
            break;
        }
        // None, and any value outside the enumerators, turns both gain controllers off explicitly.
        default:
            r.gain_controller1.enabled = false;
            r.gain_controller2.enabled = false;
            break;
    }
}

ApmEffect::ApmEffect(uint32_t playback_sample_rate, bool playback_stereo, const WebrtcApmConfig& config)
    : playback_(ingress_resampler_new(playback_sample_rate, playback_stereo)) {
    ZARN_DEBUG(kTarget, "initializing apm; {}", describe_config(config));
    // The audio-processing library of this build has neither the second gain
    // controller nor the third-generation echo canceller; the C interface runs their
    // nearest relatives instead.
    if (config.gain_controller_version == GainControllerVersion::V2)
        ZARN_WARN(kTarget, "gain controller 2 is not available; using gain controller 1 in adaptive digital mode");
    if (config.echo_canceller)
        ZARN_WARN(kTarget, "echo canceller 3 is not available; using the classic echo canceller");
    Aec3ConfigRecord aec3;
    ApmConfigRecord record;
    apm_records(config, aec3, record);
    // Two channels at 48 kHz, matching the planar left and right buffers that process passes on
    // every call.
    handle_ = webrtc_apm_create(2, static_cast<int32_t>(kInternalRate), &aec3, &record);
    // Both buffers are sized once here, so process never allocates and the two data pointers stay
    // fixed.
    for (auto& c : channels_) c.resize(kFrameHalf);
}

ApmEffect::~ApmEffect() { webrtc_apm_destroy(handle_); }

void ApmEffect::replace_handle_for_test(ApmHandle* handle) {
    webrtc_apm_destroy(handle_);
    handle_ = handle;
}

std::optional<AudioBlock> ApmEffect::process(std::optional<AudioBlock> block) {
    // A missing block passes straight through with no library call.
    if (!block) return block;
    float* samples = block->samples.data();
    std::array<float*, 2> ptrs{channels_[0].data(), channels_[1].data()};
    for (size_t half = 0; half < 2; ++half) {
        // Half 0 starts at float 0 and half 1 at float 960 (480 frames times two channels) of the
        // interleaved block.
        float* frame = samples + half * kFrameHalf * 2;
        for (size_t i = 0; i < kFrameHalf; ++i) {
            channels_[0][i] = frame[2 * i];
            channels_[1][i] = frame[2 * i + 1];
        }
        // The buffers are copied back whether or not the call succeeds, so the block always
        // carries what they hold after the call.
        int32_t code = webrtc_apm_process_stream(handle_, ptrs.data());
        for (size_t i = 0; i < kFrameHalf; ++i) {
            frame[2 * i] = channels_[0][i];
            frame[2 * i + 1] = channels_[1][i];
        }
        if (code != 0) ZARN_WARN(kTarget, "processing capture stream failed; {}", apm_error_name(code));
    }
    return block;
}

nlohmann::json ApmEffect::describe() const {
    // Reports the playback resampler's rate and layout, not the processing settings.
    return {{"sample_rate", playback_.sample_rate()}, {"stereo", playback_.stereo()}, {"type", "apm"}};
}

std::unique_ptr<ApmEffect> apm_effect_new(uint32_t playback_sample_rate, bool playback_stereo,
                                          const WebrtcApmConfig& config) {
    return std::make_unique<ApmEffect>(playback_sample_rate, playback_stereo, config);
}

zarn::core::Result<uint32_t, PipelineError> insert_apm(EffectPipeline& pipeline, size_t index,
                                                       uint32_t playback_sample_rate, bool playback_stereo,
                                                       const WebrtcApmConfig& config) {
    // The pipeline's insert result, error included, is passed through unchanged.
    return pipeline.insert_effect(index, apm_effect_new(playback_sample_rate, playback_stereo, config));
}

}  // namespace uvo::audio
