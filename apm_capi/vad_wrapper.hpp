// The classic voice-activity detector that runs on channel 0 of every processed
// capture frame: 10 ms of audio brought to 80 samples at 8 kHz, then judged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct WebRtcVadInst;
struct SRC_STATE_tag;

namespace apm_capi {

class VadWrapper {
public:
    static constexpr size_t kDetectorFrames = 80;  // 10 ms at 8000 Hz

    explicit VadWrapper(int32_t sample_rate_hz);
    ~VadWrapper();
    VadWrapper(const VadWrapper&) = delete;
    VadWrapper& operator=(const VadWrapper&) = delete;

    void set_enabled(bool enabled) { enabled_ = enabled; }
    // 1 while disabled, else the last decision.
    int32_t status() const { return enabled_ ? last_decision_ : 1; }
    // The detector's own result; the mode is kept only when it accepts it.
    int32_t set_mode(int32_t mode);
    int32_t mode() const { return mode_; }
    // Judges one frame of `frames_per_10ms` floats.
    void analyze(const float* channel0);

private:
    WebRtcVadInst* detector_ = nullptr;
    SRC_STATE_tag* resampler_ = nullptr;
    size_t frames_per_10ms_ = 0;
    double ratio_ = 0.0;
    int32_t mode_ = 0;
    int32_t last_decision_ = 0;
    bool enabled_ = false;
    // The resampler pushes out what its filter delay allows; whole 80-sample
    // frames are taken from here.
    std::vector<float> pending_;
    std::vector<float> scratch_;
    std::array<int16_t, kDetectorFrames> pcm_{};
};

}  // namespace apm_capi
