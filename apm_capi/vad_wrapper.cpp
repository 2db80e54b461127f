/*
 * Wraps the classic voice detector. The constructor creates the detector in mode 0 and, for a
 * positive rate, a one-channel libsamplerate converter to 8 kHz. analyze resamples channel 0 of
 * each 10 ms frame, queues the output, and once 80 samples are queued converts them to 16-bit PCM
 * for one decision. The decision is read back through status().
 */
#include "apm_capi/vad_wrapper.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

// The audio-processing library exports its classic detector without installing a
// header for it; these are its entry points.
extern "C" {
WebRtcVadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
}

// Confirms that libsamplerate's SRC_STATE is the tag type forward-declared in the header, so
// resampler_ can hold it.
static_assert(std::is_same_v<SRC_STATE, SRC_STATE_tag>);

namespace apm_capi {

namespace {
constexpr int kDetectorRate = 8000;
}

VadWrapper::VadWrapper(int32_t sample_rate_hz) {
    detector_ = WebRtcVad_Create();
    if (detector_ != nullptr) {
        WebRtcVad_Init(detector_);
        WebRtcVad_set_mode(detector_, 0);
    }
    // For example, 48000 Hz gives 480 frames; a rate of 0 or below leaves 0 and skips all setup,
    // so analyze always yields 0.
    if (sample_rate_hz > 0) frames_per_10ms_ = static_cast<size_t>(sample_rate_hz) * 10 / 1000;
    if (frames_per_10ms_ > 0) {
        // At 48 kHz this is 8000 / 48000 = 1/6, turning 480 input samples into about 80.
        ratio_ = static_cast<double>(kDetectorRate) / static_cast<double>(sample_rate_hz);
        // Outside libsamplerate's accepted ratios resampler_ stays null and analyze returns early.
        if (src_is_valid_ratio(ratio_)) {
            int error = 0;
            resampler_ = src_new(SRC_SINC_FASTEST, 1, &error);
            // Room for one call's output with the filter's slack.
            scratch_.resize(kDetectorFrames * 2 + 64);
            pending_.reserve(kDetectorFrames * 3);
        }
    }
}

VadWrapper::~VadWrapper() {
    if (resampler_ != nullptr) src_delete(resampler_);
    if (detector_ != nullptr) WebRtcVad_Free(detector_);
}

int32_t VadWrapper::set_mode(int32_t mode) {
    if (detector_ == nullptr) return -1;
    int result = WebRtcVad_set_mode(detector_, mode);
    // The mode is stored only when the detector returns 0, so a refused mode leaves the old one
    // reported.
    if (result == 0) mode_ = mode;
    return result;
}

void VadWrapper::analyze(const float* channel0) {
    // Reset first so every early return leaves a decision of 0.
    last_decision_ = 0;
    if (!enabled_ || resampler_ == nullptr || detector_ == nullptr || channel0 == nullptr) return;

    SRC_DATA data{};
    data.data_in = channel0;
    data.input_frames = static_cast<long>(frames_per_10ms_);
    data.data_out = scratch_.data();
    data.output_frames = static_cast<long>(scratch_.size());
    data.src_ratio = ratio_;
    data.end_of_input = 0;
    // A resampler error drops this frame's audio.
    if (src_process(resampler_, &data) != 0) return;
    pending_.insert(pending_.end(), scratch_.begin(), scratch_.begin() + data.output_frames_gen);
    // Never let a backlog build up: keep at most two frames.
    if (pending_.size() > 2 * kDetectorFrames)
        pending_.erase(pending_.begin(), pending_.end() - static_cast<long>(2 * kDetectorFrames));
    if (pending_.size() < kDetectorFrames) return;

    for (size_t i = 0; i < kDetectorFrames; ++i) {
        // Scales [−1, 1] floats to 16-bit range; NaN becomes 0 and clamping keeps the conversion
        // within int16_t.
        float scaled = pending_[i] * 32768.0f;
        if (std::isnan(scaled)) scaled = 0.0f;
        pcm_[i] = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
    pending_.erase(pending_.begin(), pending_.begin() + kDetectorFrames);
    // Any result other than 1, including an error, counts as no voice.
    last_decision_ = WebRtcVad_Process(detector_, kDetectorRate, pcm_.data(), kDetectorFrames) == 1 ? 1 : 0;
}

}  // namespace apm_capi
