// CPU per 20 ms block: each effect beside the raw library calls it makes, and an
// encoder with one voice-activity and one audio-processing effect beside a plain one.
#include "apm_capi/webrtc_apm.h"
#include "uvo/audio/apm.hpp"
#include "uvo/audio/encoder.hpp"
#include "uvo/audio/rnnoise/voice_probability.hpp"
#include "uvo/audio/vad.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

using namespace uvo::audio;

namespace {

// One second of a voiced tone under noise, interleaved stereo at 48 kHz.
const std::vector<float>& signal() {
    // Built once, on first use. Seed 1 gives identical noise on every run. The 180 Hz tone's
    // envelope swings between 0 and 0.2 three times a second, so blocks range from loud to almost
    // only noise.
    static const std::vector<float> s = [] {
        std::vector<float> v(48000 * 2);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        for (size_t i = 0; i < 48000; ++i) {
            float x = 0.2f * std::sin(2.0f * float(M_PI) * 180.0f * float(i) / 48000.0f) *
                          (0.5f + 0.5f * std::sin(2.0f * float(M_PI) * 3.0f * float(i) / 48000.0f)) +
                      noise(rng);
            // Both channels carry the same sample, so a downmix loses nothing.
            v[2 * i] = v[2 * i + 1] = x;
        }
        return v;
    }();
    return s;
}

AudioBlock block_at(size_t n) {
    AudioBlock b = audio_block_new();
    const auto& s = signal();
    // 96000 floats at 1920 per block make 50 blocks, so n wraps and block 50 repeats block 0. Each
    // call builds a new block, so its allocation is part of every measured iteration.
    size_t blocks = s.size() / kBlockFloats;
    std::copy_n(s.begin() + static_cast<ptrdiff_t>((n % blocks) * kBlockFloats), kBlockFloats, b.samples.begin());
    return b;
}

void BM_RawRnnoiseTwoFrames(benchmark::State& state) {
    auto model = rnnoise::VoiceProbability::create();
    std::vector<float> mono(kBlockFrames);
    size_t n = 0;
    for (auto _ : state) {
        AudioBlock b = block_at(n++);
        // Downmixes to mono and scales to the 16-bit range that the model is fed here. The mono
        // buffer holds one 960-frame block.
        for (size_t i = 0; i < kBlockFrames; ++i) mono[i] = (b.samples[2 * i] + b.samples[2 * i + 1]) * 0.5f * 32768.0f;
        // Two consecutive model frames of rnnoise::kFrameSize samples each, taken from the start
        // of the mono buffer.
        for (size_t f = 0; f < 2; ++f)
            benchmark::DoNotOptimize(model->process_frame(
                std::span<const float, rnnoise::kFrameSize>(mono.data() + f * rnnoise::kFrameSize, rnnoise::kFrameSize)));
    }
}
BENCHMARK(BM_RawRnnoiseTwoFrames);

void BM_VadEffect(benchmark::State& state) {
    VadProcessorConfig config{SensitivityRange{}, std::nullopt};
    // Argument 1 adds a volume gate beside the default range; argument 0 leaves the gate unset.
    if (state.range(0)) config.volume_gate = SensitivityRange{-40.0f, -50.0f};
    VadEffect vad(config);
    size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vad.process(block_at(n++)));
}
BENCHMARK(BM_VadEffect)->ArgName("with_gate")->Arg(0)->Arg(1);

void BM_VadEffectGateOnly(benchmark::State& state) {
    // Only the gate range is set; the first field is empty.
    VadEffect vad({std::nullopt, SensitivityRange{-40.0f, -50.0f}});
    size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vad.process(block_at(n++)));
}
BENCHMARK(BM_VadEffectGateOnly);

WebrtcApmConfig apm_config(int64_t which) {
    WebrtcApmConfig c;
    // The levels are cumulative. 0 turns everything off. 1 adds the high-pass filter and noise
    // suppression High. 2 also adds the echo canceller, the transient suppressor and gain
    // controller 1.
    if (which >= 1) {
        c.high_pass_filter = true;
        c.noise_suppression_level = NoiseSuppressionLevel::High;
    }
    if (which >= 2) {
        c.echo_canceller = true;
        c.transient_suppressor = true;
        c.gain_controller_version = GainControllerVersion::V1;
    }
    return c;
}

// Two 10 ms capture calls straight on the C interface.
void BM_RawApmTwoFrames(benchmark::State& state) {
    Aec3ConfigRecord aec3;
    ApmConfigRecord record;
    // Uses the same records, channel count and rate that ApmEffect uses for this config. The gap
    // to BM_ApmEffect is then the effect's own copying and checks.
    apm_records(apm_config(state.range(0)), aec3, record);
    ApmHandle* h = webrtc_apm_create(2, 48000, &aec3, &record);
    // 480 frames per channel is 10 ms at 48 kHz, so two calls cover one block.
    std::vector<float> left(480), right(480);
    float* ptrs[2] = {left.data(), right.data()};
    size_t n = 0;
    for (auto _ : state) {
        AudioBlock b = block_at(n++);
        for (size_t half = 0; half < 2; ++half) {
            for (size_t i = 0; i < 480; ++i) {
                left[i] = b.samples[(half * 480 + i) * 2];
                right[i] = b.samples[(half * 480 + i) * 2 + 1];
            }
            benchmark::DoNotOptimize(webrtc_apm_process_stream(h, ptrs));
        }
    }
    webrtc_apm_destroy(h);
}
BENCHMARK(BM_RawApmTwoFrames)->ArgName("config")->Arg(0)->Arg(1)->Arg(2);

void BM_ApmEffect(benchmark::State& state) {
    ApmEffect apm(48000, true, apm_config(state.range(0)));
    size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(apm.process(block_at(n++)));
}
BENCHMARK(BM_ApmEffect)->ArgName("config")->Arg(0)->Arg(1)->Arg(2);

// One block pushed and popped per iteration; with_effects adds a voice-activity
// effect (default thresholds) and an audio-processing effect (noise suppression High,
// high-pass filter) in front of Opus.
void BM_Encoder(benchmark::State& state) {
    AudioEncoderConfig config;
    config.stereo = true;
    auto encoder = audio_encoder_new(config);
    if (!encoder) {
        state.SkipWithError("encoder creation failed");
        return;
    }
    // The audio-processing effect goes in at index 0 and the voice-activity effect at index 1.
    // Insertion errors are ignored.
    if (state.range(0)) {
        (void)insert_apm(*encoder->pipeline(), 0, 48000, true, apm_config(1));
        (void)insert_vad(*encoder->pipeline(), 1, {SensitivityRange{}, std::nullopt});
    }
    const uint16_t media[] = {1};
    const auto& s = signal();
    size_t blocks = s.size() / kBlockFloats;
    size_t n = 0;
    for (auto _ : state) {
        size_t at = (n++ % blocks) * kBlockFloats;
        audio_encoder_push(*encoder, std::span<const float>(s.data() + at, kBlockFloats));
        for (;;) {
            auto packet = audio_encoder_pop(*encoder, media);
            // Stops on a pop error as well as when no complete packet is left.
            if (!packet || !packet->has_value()) break;
            benchmark::DoNotOptimize(packet);
        }
    }
}
BENCHMARK(BM_Encoder)->ArgName("with_effects")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
