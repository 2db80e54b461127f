// The exported C functions over the audio-processing library.
//
// The library of this build offers the classic processing components (echo
// cancellation, noise suppression, the first gain controller, high-pass filter,
// transient suppression) configured through setters. The records describe a newer
// configuration; what has a counterpart here is applied, everything else is kept as
// the caller set it and handed back by webrtc_apm_get_config.
#include "apm_capi/webrtc_apm.h"

#include "apm_capi/vad_wrapper.hpp"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

// Pins the record layout: a header change that moves a member or changes the 176-byte size stops
// the build, which protects callers that rely on these byte offsets.
static_assert(sizeof(ApmConfigRecord) == 176);
static_assert(offsetof(ApmConfigRecord, pipeline.maximum_internal_processing_rate) == 0);
static_assert(offsetof(ApmConfigRecord, pipeline.multi_channel_render) == 4);
static_assert(offsetof(ApmConfigRecord, pipeline.multi_channel_capture) == 5);
static_assert(offsetof(ApmConfigRecord, pipeline.capture_downmix_method) == 8);
static_assert(offsetof(ApmConfigRecord, pre_amplifier.enabled) == 12);
static_assert(offsetof(ApmConfigRecord, pre_amplifier.fixed_gain_factor) == 16);
static_assert(offsetof(ApmConfigRecord, capture_level_adjustment.enabled) == 20);
static_assert(offsetof(ApmConfigRecord, capture_level_adjustment.pre_gain_factor) == 24);
static_assert(offsetof(ApmConfigRecord, capture_level_adjustment.post_gain_factor) == 28);
static_assert(offsetof(ApmConfigRecord, capture_level_adjustment.analog_mic_gain_emulation.enabled) == 32);
static_assert(offsetof(ApmConfigRecord, capture_level_adjustment.analog_mic_gain_emulation.initial_level) == 36);
static_assert(offsetof(ApmConfigRecord, high_pass_filter.enabled) == 40);
static_assert(offsetof(ApmConfigRecord, high_pass_filter.apply_in_full_band) == 41);
static_assert(offsetof(ApmConfigRecord, echo_canceller.enabled) == 42);
static_assert(offsetof(ApmConfigRecord, echo_canceller.mobile_mode) == 43);
static_assert(offsetof(ApmConfigRecord, echo_canceller.export_linear_aec_output) == 44);
static_assert(offsetof(ApmConfigRecord, echo_canceller.enforce_high_pass_filtering) == 45);
static_assert(offsetof(ApmConfigRecord, noise_suppression.enabled) == 48);
static_assert(offsetof(ApmConfigRecord, noise_suppression.level) == 52);
static_assert(offsetof(ApmConfigRecord, noise_suppression.analyze_linear_aec_output_when_available) == 56);
static_assert(offsetof(ApmConfigRecord, transient_suppression.enabled) == 60);
static_assert(offsetof(ApmConfigRecord, gain_controller1.enabled) == 64);
static_assert(offsetof(ApmConfigRecord, gain_controller1.mode) == 68);
static_assert(offsetof(ApmConfigRecord, gain_controller1.target_level_dbfs) == 72);
static_assert(offsetof(ApmConfigRecord, gain_controller1.compression_gain_db) == 76);
static_assert(offsetof(ApmConfigRecord, gain_controller1.enable_limiter) == 80);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.enabled) == 84);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.startup_min_volume) == 88);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.clipped_level_min) == 92);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.enable_digital_adaptive) == 96);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.clipped_level_step) == 100);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.clipped_ratio_threshold) == 104);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.clipped_wait_frames) == 108);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.clipping_predictor.enabled) == 112);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.clipping_predictor.mode) == 116);
static_assert(offsetof(ApmConfigRecord, gain_controller1.analog_gain_controller.clipping_predictor.window_length) == 120);
static_assert(offsetof(ApmConfigRecord,
                       gain_controller1.analog_gain_controller.clipping_predictor.reference_window_length) == 124);
static_assert(offsetof(ApmConfigRecord,
                       gain_controller1.analog_gain_controller.clipping_predictor.reference_window_delay) == 128);
static_assert(offsetof(ApmConfigRecord,
                       gain_controller1.analog_gain_controller.clipping_predictor.clipping_threshold) == 132);
static_assert(offsetof(ApmConfigRecord,
                       gain_controller1.analog_gain_controller.clipping_predictor.crest_factor_margin) == 136);
static_assert(offsetof(ApmConfigRecord,
                       gain_controller1.analog_gain_controller.clipping_predictor.use_predicted_step) == 140);
// The second gain controller's flags are single bytes at 144 and 145, before its float block at
// 148.
static_assert(offsetof(ApmConfigRecord, gain_controller2.enabled) == 144);
static_assert(offsetof(ApmConfigRecord, gain_controller2.input_volume_controller.enabled) == 145);
static_assert(offsetof(ApmConfigRecord, gain_controller2.adaptive_digital.enabled) == 148);
static_assert(offsetof(ApmConfigRecord, gain_controller2.adaptive_digital.headroom_db) == 152);
static_assert(offsetof(ApmConfigRecord, gain_controller2.adaptive_digital.max_gain_db) == 156);
static_assert(offsetof(ApmConfigRecord, gain_controller2.adaptive_digital.initial_gain_db) == 160);
static_assert(offsetof(ApmConfigRecord, gain_controller2.adaptive_digital.max_gain_change_db_per_second) == 164);
static_assert(offsetof(ApmConfigRecord, gain_controller2.adaptive_digital.max_output_noise_level_dbfs) == 168);
static_assert(offsetof(ApmConfigRecord, gain_controller2.fixed_digital.gain_db) == 172);
// Only the size and the default delay's offset of the echo canceller record are pinned.
static_assert(sizeof(Aec3ConfigRecord) == 608);
static_assert(offsetof(Aec3ConfigRecord, delay.default_delay) == 16);

using webrtc::AudioProcessing;

// The opaque handle behind every exported call. It owns the library instance and the voice
// detector; one stream format serves capture and reverse input and output alike.
struct ApmHandle {
    std::unique_ptr<AudioProcessing> apm;
    std::unique_ptr<apm_capi::VadWrapper> vad;
    // Built once at create from the rate and channel count clamped at 0; a rate of 0 gives
    // num_frames() of 0, which the stream checks report.
    webrtc::StreamConfig stream;
    // Both are kept as given, negatives included, for the checks in stream_precondition.
    int32_t sample_rate_hz = 0;
    int32_t num_channels = 0;
    // This library forgets the stream delay after every capture call and, with echo
    // cancellation on, refuses a capture call without one; the last delay given is
    // applied again before each call.
    int32_t stream_delay_ms = 0;
    // Likewise the first gain controller in adaptive analog mode refuses a capture
    // call without the microphone level; the level it recommended last is given back.
    int32_t analog_level = 0;
    // Whether adaptive analog mode was in force after the last apply_config, so analog_level is
    // reset only on entering that mode.
    bool analog_mode = false;
    // What the caller asked for; members without a counterpart come back from here.
    ApmConfigRecord requested{};
    // Copy of the echo canceller record given to create, or its defaults.
    Aec3ConfigRecord aec3{};
    // The first gain controller runs on behalf of the second one.
    bool gain1_stands_in = false;
};

namespace {

// Starts from a value-initialized record, so any member not set here is zero or false.
void default_config(ApmConfigRecord& c) {
    c = ApmConfigRecord{};
    c.pipeline.maximum_internal_processing_rate = 48000;
    c.pipeline.multi_channel_render = false;
    c.pipeline.multi_channel_capture = false;
    c.pipeline.capture_downmix_method = 0;
    c.pre_amplifier.enabled = false;
    c.pre_amplifier.fixed_gain_factor = 1.0f;
    c.capture_level_adjustment.enabled = false;
    c.capture_level_adjustment.pre_gain_factor = 1.0f;
    c.capture_level_adjustment.post_gain_factor = 1.0f;
    c.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
    c.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;
    c.high_pass_filter.enabled = false;
    c.high_pass_filter.apply_in_full_band = true;
    c.echo_canceller.enabled = false;
    c.echo_canceller.mobile_mode = false;
    c.echo_canceller.export_linear_aec_output = false;
    c.echo_canceller.enforce_high_pass_filtering = true;
    c.noise_suppression.enabled = false;
    c.noise_suppression.level = 1;
    c.noise_suppression.analyze_linear_aec_output_when_available = false;
    c.transient_suppression.enabled = false;
    auto& g1 = c.gain_controller1;
    g1.enabled = false;
    g1.mode = 0;
    g1.target_level_dbfs = 3;
    g1.compression_gain_db = 9;
    g1.enable_limiter = true;
    auto& analog = g1.analog_gain_controller;
    analog.enabled = true;
    analog.startup_min_volume = 0;
    analog.clipped_level_min = 70;
    analog.enable_digital_adaptive = true;
    analog.clipped_level_step = 15;
    analog.clipped_ratio_threshold = 0.1f;
    analog.clipped_wait_frames = 300;
    auto& predictor = analog.clipping_predictor;
    predictor.enabled = false;
    predictor.mode = 0;
    predictor.window_length = 5;
    predictor.reference_window_length = 5;
    predictor.reference_window_delay = 5;
    predictor.clipping_threshold = -1.0f;
    predictor.crest_factor_margin = 3.0f;
    predictor.use_predicted_step = true;
    auto& g2 = c.gain_controller2;
    g2.enabled = false;
    g2.input_volume_controller.enabled = false;
    g2.adaptive_digital.enabled = false;
    g2.adaptive_digital.headroom_db = 5.0f;
    g2.adaptive_digital.max_gain_db = 50.0f;
    g2.adaptive_digital.initial_gain_db = 15.0f;
    g2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
    g2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
    g2.fixed_digital.gain_db = 0.0f;
}

// Everything except these three members is left zero.
void default_aec3(Aec3ConfigRecord& c) {
    c = Aec3ConfigRecord{};
    c.buffering.excess_render_detection_interval_blocks = 250;
    c.buffering.max_allowed_excess_render_blocks = 8;
    c.delay.default_delay = 5;
}

// Out-of-range levels clamp: 7 maps to kVeryHigh and −2 to kLow; read_config casts the enum back,
// and the test expects level 2 to return as 2.
webrtc::NoiseSuppression::Level noise_level(int32_t level) {
    switch (std::clamp(level, 0, 3)) {
        case 0: return webrtc::NoiseSuppression::kLow;
        case 1: return webrtc::NoiseSuppression::kModerate;
        case 2: return webrtc::NoiseSuppression::kHigh;
        default: return webrtc::NoiseSuppression::kVeryHigh;
    }
}

// Out-of-range modes clamp: 5 maps to kFixedDigital, −1 to kAdaptiveAnalog.
webrtc::GainControl::Mode gain_mode(int32_t mode) {
    switch (std::clamp(mode, 0, 2)) {
        case 0: return webrtc::GainControl::kAdaptiveAnalog;
        case 1: return webrtc::GainControl::kAdaptiveDigital;
        default: return webrtc::GainControl::kFixedDigital;
    }
}

// The record is stored before the null check, so get_config returns it even without a library
// instance.
void apply_config(ApmHandle& h, const ApmConfigRecord& c) {
    h.requested = c;
    AudioProcessing* apm = h.apm.get();
    if (apm == nullptr) return;

    apm->high_pass_filter()->Enable(c.high_pass_filter.enabled);

    // The two echo cancellers may not run together: switch off before switching on.
    bool classic = c.echo_canceller.enabled && !c.echo_canceller.mobile_mode;
    bool mobile = c.echo_canceller.enabled && c.echo_canceller.mobile_mode;
    if (!classic) apm->echo_cancellation()->Enable(false);
    if (!mobile) apm->echo_control_mobile()->Enable(false);
    if (classic) apm->echo_cancellation()->Enable(true);
    if (mobile) apm->echo_control_mobile()->Enable(true);

    // The level is set before enabling, so the suppressor starts at the requested level.
    apm->noise_suppression()->set_level(noise_level(c.noise_suppression.level));
    apm->noise_suppression()->Enable(c.noise_suppression.enabled);

    // The second gain controller has no counterpart; its nearest relative is the
    // first one in adaptive digital mode with the first one's target and limits.
    const auto& g1 = c.gain_controller1;
    webrtc::GainControl* gain = apm->gain_control();
    h.gain1_stands_in = !g1.enabled && c.gain_controller2.enabled;
    if (g1.enabled || h.gain1_stands_in) {
        // The setters' results are not checked; a refused value, such as a target of 40 in the
        // tests, leaves the earlier one in force, and read_config reports that one.
        gain->set_mode(h.gain1_stands_in ? webrtc::GainControl::kAdaptiveDigital : gain_mode(g1.mode));
        gain->set_target_level_dbfs(g1.target_level_dbfs);
        gain->set_compression_gain_db(g1.compression_gain_db);
        gain->enable_limiter(g1.enable_limiter);
        gain->Enable(true);
    } else {
        gain->Enable(false);
    }
    // Judged from the library's state after the settings, not from the request.
    bool analog = gain->is_enabled() && gain->mode() == webrtc::GainControl::kAdaptiveAnalog;
    // On entering analog mode the level starts at initial_level clamped to the library's range, so
    // the default 255 is capped at the maximum; later applies while still in analog mode keep the
    // running level.
    if (analog && !h.analog_mode)
        h.analog_level = std::clamp(c.capture_level_adjustment.analog_mic_gain_emulation.initial_level,
                                    gain->analog_level_minimum(), gain->analog_level_maximum());
    h.analog_mode = analog;

    // Transient suppression is switched through an extra option on every apply, matching the
    // option given at creation.
    webrtc::Config extra;
    extra.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(c.transient_suppression.enabled));
    apm->SetExtraOptions(extra);
}

// Starts from the kept record and overwrites each member that has a library counterpart with the
// library's current state.
void read_config(const ApmHandle& h, ApmConfigRecord& out) {
    out = h.requested;
    const AudioProcessing* apm = h.apm.get();
    if (apm == nullptr) return;
    out.high_pass_filter.enabled = apm->high_pass_filter()->is_enabled();
    bool classic = apm->echo_cancellation()->is_enabled();
    bool mobile = apm->echo_control_mobile()->is_enabled();
    out.echo_canceller.enabled = classic || mobile;
    // With echo cancellation off, mobile_mode keeps the requested value.
    if (out.echo_canceller.enabled) out.echo_canceller.mobile_mode = mobile;
    out.noise_suppression.enabled = apm->noise_suppression()->is_enabled();
    out.noise_suppression.level = static_cast<int32_t>(apm->noise_suppression()->level());
    if (!h.gain1_stands_in) {
        const webrtc::GainControl* gain = apm->gain_control();
        auto& g1 = out.gain_controller1;
        g1.enabled = gain->is_enabled();
        g1.mode = static_cast<int32_t>(gain->mode());
        g1.target_level_dbfs = gain->target_level_dbfs();
        g1.compression_gain_db = gain->compression_gain_db();
        g1.enable_limiter = gain->is_limiter_enabled();
    }
}

// Checks num_channels pointers; for a count of 0 or below any non-null array passes, leaving
// stream_precondition to report the channel count.
bool valid_channels(const ApmHandle& h, float* const* channels) {
    if (channels == nullptr) return false;
    for (int32_t i = 0; i < h.num_channels; ++i)
        if (channels[i] == nullptr) return false;
    return true;
}

// Checks shared by both stream calls; 0 when the call may go to the library.
int32_t stream_precondition(const ApmHandle* h, float* const* channels) {
    // The order decides the code: null input gives −5 before the channel count (−9) or the rate
    // (−7) is looked at, and bad channels are reported ahead of a bad rate.
    if (h == nullptr || !valid_channels(*h, channels)) return AudioProcessing::kNullPointerError;
    if (h->apm == nullptr) return AudioProcessing::kCreationFailedError;
    if (h->num_channels <= 0) return AudioProcessing::kBadNumberChannelsError;
    if (h->stream.num_frames() == 0) return AudioProcessing::kBadSampleRateError;
    return AudioProcessing::kNoError;
}

}  // namespace

extern "C" {

// Each record is filled only when its pointer is given.
void webrtc_apm_init_config(Aec3ConfigRecord* aec3, ApmConfigRecord* config) {
    if (aec3 != nullptr) default_aec3(*aec3);
    if (config != nullptr) default_config(*config);
}

ApmHandle* webrtc_apm_create(int32_t num_channels, int32_t sample_rate_hz, const Aec3ConfigRecord* aec3,
                             const ApmConfigRecord* config) {
    // Any exception, from allocation or the library, ends in a null return instead of crossing the
    // C boundary.
    try {
        auto h = std::make_unique<ApmHandle>();
        h->sample_rate_hz = sample_rate_hz;
        h->num_channels = num_channels;
        // Negative values clamp to 0, so a bad rate or count still yields a handle whose stream
        // calls return an error code.
        h->stream = webrtc::StreamConfig(std::max(sample_rate_hz, 0), std::max(num_channels, 0));
        if (aec3 != nullptr)
            h->aec3 = *aec3;
        else
            default_aec3(h->aec3);

        ApmConfigRecord start;
        if (config != nullptr)
            start = *config;
        else
            default_config(start);

        // The experimental gain control of this library would take over the first
        // gain controller's settings; it stays off.
        webrtc::Config options;
        // Kept off so the first gain controller's settings take effect as given.
        options.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        // Transient suppression as requested, before apply_config sets it again.
        options.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(start.transient_suppression.enabled));
        h->apm.reset(AudioProcessing::Create(options));
        // Created whatever the library creation returned, so the voice detector calls work on any
        // handle from create.
        h->vad = std::make_unique<apm_capi::VadWrapper>(sample_rate_hz);
        if (h->apm != nullptr) {
            webrtc::ProcessingConfig streams;
            // Every stream of the configuration gets the same format.
            for (auto& s : streams.streams) s = h->stream;
            h->apm->Initialize(streams);
        }
        // Applied after Initialize, so the settings land on the initialized instance.
        apply_config(*h, start);
        return h.release();
    } catch (...) {
        return nullptr;
    }
}

// Deleting null does nothing, so a null handle is accepted.
void webrtc_apm_destroy(ApmHandle* handle) { delete handle; }

void webrtc_apm_set_config(ApmHandle* handle, const ApmConfigRecord* config) {
    if (handle == nullptr || config == nullptr) return;
    // An exception leaves whatever was applied before it.
    try {
        apply_config(*handle, *config);
    } catch (...) {
    }
}

void webrtc_apm_get_config(ApmHandle* handle, ApmConfigRecord* config) {
    if (handle == nullptr || config == nullptr) return;
    read_config(*handle, *config);
}

int32_t webrtc_apm_process_reverse_stream(ApmHandle* handle, float* const* channels) {
    int32_t code = stream_precondition(handle, channels);
    if (code != AudioProcessing::kNoError) return code;
    // Processes in place: the output goes back into the caller's buffers.
    return handle->apm->ProcessReverseStream(channels, handle->stream, handle->stream, channels);
}

int32_t webrtc_apm_process_stream(ApmHandle* handle, float* const* channels) {
    int32_t code = stream_precondition(handle, channels);
    if (code == AudioProcessing::kNoError) {
        AudioProcessing& apm = *handle->apm;
        // Reapplies the stored delay before every capture call.
        apm.set_stream_delay_ms(handle->stream_delay_ms);
        // The level fed in is the one the library recommended after the previous capture call, or
        // the initial level on entering analog mode.
        if (handle->analog_mode) apm.gain_control()->set_stream_analog_level(handle->analog_level);
        code = apm.ProcessStream(channels, handle->stream, handle->stream, channels);
        if (handle->analog_mode) handle->analog_level = apm.gain_control()->stream_analog_level();
    }
    // The detector runs even when the checks failed, unless the handle or array is null or there
    // are no channels; on success it sees the processed audio because processing is in place.
    if (handle != nullptr && handle->vad != nullptr && channels != nullptr && handle->num_channels > 0)
        handle->vad->analyze(channels[0]);
    return code;
}

int32_t webrtc_apm_set_stream_delay(ApmHandle* handle, int32_t delay_ms) {
    if (handle == nullptr) return AudioProcessing::kNullPointerError;
    if (handle->apm == nullptr) return AudioProcessing::kCreationFailedError;
    // Stored before the library call, so later capture calls reapply it whatever the library
    // returned.
    handle->stream_delay_ms = delay_ms;
    return handle->apm->set_stream_delay_ms(delay_ms);
}

int32_t webrtc_apm_get_stream_delay(ApmHandle* handle) {
    if (handle == nullptr) return AudioProcessing::kNullPointerError;
    if (handle->apm == nullptr) return AudioProcessing::kCreationFailedError;
    // Reports the library's value, which matches the last delay set even after capture calls
    // because each call reapplies it.
    return handle->apm->stream_delay_ms();
}

void webrtc_apm_enable_vad(ApmHandle* handle) {
    if (handle != nullptr && handle->vad != nullptr) handle->vad->set_enabled(true);
}

void webrtc_apm_disable_vad(ApmHandle* handle) {
    if (handle != nullptr && handle->vad != nullptr) handle->vad->set_enabled(false);
}

int32_t webrtc_apm_get_vad_status(ApmHandle* handle) {
    // A missing handle or detector gives the library's null-pointer code, −5 as the tests expect.
    if (handle == nullptr || handle->vad == nullptr) return AudioProcessing::kNullPointerError;
    return handle->vad->status();
}

int32_t webrtc_apm_set_vad_mode(ApmHandle* handle, int32_t mode) {
    // Returns −1 here, the same code the detector gives for a refused mode.
    if (handle == nullptr || handle->vad == nullptr) return -1;
    return handle->vad->set_mode(mode);
}

int32_t webrtc_apm_get_vad_mode(ApmHandle* handle) {
    if (handle == nullptr || handle->vad == nullptr) return AudioProcessing::kNullPointerError;
    return handle->vad->mode();
}

}  // extern "C"
