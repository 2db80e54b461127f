/*
 * Tests the audio-processing effect, which hands each block to an instance behind the webrtc_apm C
 * API. The first test checks how one config is translated, both by `apm_records` and by reading
 * the config back from a live instance. The audio tests push generated noise, DC and speech
 * through a fresh effect and compare the RMS of the output's second half with the input's. The
 * remaining tests count log events under `kTarget`, map error codes to names, and dump a pipeline
 * that also holds a voice-activity effect.
 */
#include "uvo/audio/apm.hpp"

#include "apm_capi/webrtc_apm.h"
#include "uvo/audio/tests/effects/signals.hpp"
#include "uvo/audio/vad.hpp"
#include "zarn/common/core/capture_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace uvo::audio;
using zarn::core::events::CaptureEvents;
using zarn::core::events::Level;

namespace {

// Every event count in this file filters on this target, so a message logged under any other
// target is not counted.
constexpr const char* kTarget = "uvo::audio::apm";

// A captureless lambda converts to this function pointer, so a case table can build a config
// inline: start from the defaults and apply one setter.
WebrtcApmConfig with(void (*set)(WebrtcApmConfig&)) {
    WebrtcApmConfig c;
    set(c);
    return c;
}

// Runs the signal through a fresh effect; returns the output samples.
std::vector<float> process(const WebrtcApmConfig& config, const std::vector<float>& signal) {
    // A new effect for each call, so adaptive state from one signal never carries into the next;
    // 48000 and true appear in the dump as sample_rate and stereo.
    ApmEffect apm(48000, true, config);
    std::vector<float> out;
    // to_blocks drops a trailing partial block, so the output can be shorter than the signal.
    for (auto& b : test::to_blocks(signal)) {
        auto o = apm.process(std::move(b));
        // Each block in must produce a block out.
        EXPECT_TRUE(o.has_value());
        out.insert(out.end(), o->samples.begin(), o->samples.end());
    }
    return out;
}

// RMS of the second half (after the adaptive parts have settled).
double settled_rms(const std::vector<float>& samples) {
    // With an odd count, the second half gets the extra sample: for 5 samples, half is 2 and the
    // RMS covers 3 samples.
    size_t half = samples.size() / 2;
    return test::rms(samples.data() + half, samples.size() - half);
}

}  // namespace

// Each check runs twice: once on the record built by apm_records and once on the config read back
// from a live instance. The two translations must agree on every field that the instance keeps.
TEST(ApmEffect, ConfigurationBecomesRecords) {
    struct Case {
        const char* name;
        WebrtcApmConfig config;
        void (*check)(const ApmConfigRecord&);
    };
    // The first case uses the default config. Its last four expectations show settings that stay
    // fixed while every component is off.
    const Case cases[] = {
        {"everything off", {},
         [](const ApmConfigRecord& r) {
             EXPECT_FALSE(r.echo_canceller.enabled);
             EXPECT_FALSE(r.high_pass_filter.enabled);
             EXPECT_FALSE(r.noise_suppression.enabled);
             EXPECT_FALSE(r.transient_suppression.enabled);
             EXPECT_FALSE(r.gain_controller1.enabled);
             EXPECT_FALSE(r.gain_controller2.enabled);
             EXPECT_TRUE(r.pipeline.multi_channel_render);
             EXPECT_TRUE(r.pipeline.multi_channel_capture);
             EXPECT_TRUE(r.high_pass_filter.apply_in_full_band);
             EXPECT_FALSE(r.echo_canceller.enforce_high_pass_filtering);
         }},
        {"pre-amplifier and level adjustment are ignored",
         with([](WebrtcApmConfig& c) { c.pre_amplifier = c.capture_level_adjustment = true; }),
         [](const ApmConfigRecord& r) {
             // A request for pre-amplification is not passed on: the record keeps it disabled at
             // unit gain, and level adjustment likewise.
             EXPECT_FALSE(r.pre_amplifier.enabled);
             EXPECT_EQ(r.pre_amplifier.fixed_gain_factor, 1.0f);
             EXPECT_FALSE(r.capture_level_adjustment.enabled);
             EXPECT_EQ(r.capture_level_adjustment.post_gain_factor, 1.0f);
         }},
        {"switches",
         with([](WebrtcApmConfig& c) { c.echo_canceller = c.high_pass_filter = c.transient_suppressor = true; }),
         [](const ApmConfigRecord& r) {
             EXPECT_TRUE(r.echo_canceller.enabled);
             EXPECT_FALSE(r.echo_canceller.mobile_mode);
             EXPECT_TRUE(r.high_pass_filter.enabled);
             EXPECT_TRUE(r.transient_suppression.enabled);
         }},
        {"noise suppression Low", with([](WebrtcApmConfig& c) { c.noise_suppression_level = NoiseSuppressionLevel::Low; }),
         [](const ApmConfigRecord& r) {
             EXPECT_TRUE(r.noise_suppression.enabled);
             // The levels are numbered: Low is 0, High is 2 and VeryHigh is 3.
             EXPECT_EQ(r.noise_suppression.level, 0);
         }},
        {"noise suppression High", with([](WebrtcApmConfig& c) { c.noise_suppression_level = NoiseSuppressionLevel::High; }),
         [](const ApmConfigRecord& r) {
             EXPECT_TRUE(r.noise_suppression.enabled);
             EXPECT_EQ(r.noise_suppression.level, 2);
         }},
        {"noise suppression VeryHigh",
         with([](WebrtcApmConfig& c) { c.noise_suppression_level = NoiseSuppressionLevel::VeryHigh; }),
         [](const ApmConfigRecord& r) { EXPECT_EQ(r.noise_suppression.level, 3); }},
        {"gain controller V1", with([](WebrtcApmConfig& c) { c.gain_controller_version = GainControllerVersion::V1; }),
         [](const ApmConfigRecord& r) {
             EXPECT_TRUE(r.gain_controller1.enabled);
             // Choosing V1 brings a fixed set of gain-controller-1 settings and leaves controller
             // 2 off.
             EXPECT_EQ(r.gain_controller1.mode, 1);
             EXPECT_EQ(r.gain_controller1.target_level_dbfs, 16);
             EXPECT_EQ(r.gain_controller1.compression_gain_db, 3);
             EXPECT_TRUE(r.gain_controller1.enable_limiter);
             EXPECT_FALSE(r.gain_controller2.enabled);
         }},
        {"gain controller V2", with([](WebrtcApmConfig& c) { c.gain_controller_version = GainControllerVersion::V2; }),
         [](const ApmConfigRecord& r) {
             EXPECT_FALSE(r.gain_controller1.enabled);
             EXPECT_TRUE(r.gain_controller2.enabled);
             const auto& d = r.gain_controller2.adaptive_digital;
             EXPECT_TRUE(d.enabled);
             EXPECT_EQ(d.headroom_db, 5.0f);
             EXPECT_EQ(d.max_gain_db, 50.0f);
             EXPECT_EQ(d.initial_gain_db, 15.0f);
             EXPECT_EQ(d.max_gain_change_db_per_second, 6.0f);
             EXPECT_EQ(d.max_output_noise_level_dbfs, -50.0f);
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The AEC3 record is filled as well, but only its default delay is checked, and it is 5 in
        // every case.
        Aec3ConfigRecord aec3;
        ApmConfigRecord record;
        apm_records(tc.config, aec3, record);
        EXPECT_EQ(aec3.delay.default_delay, 5u);
        tc.check(record);
        // The instance reports the same, as far as it keeps it.
        ApmEffect apm(48000, true, tc.config);
        ApmConfigRecord kept;
        webrtc_apm_get_config(apm.handle(), &kept);
        tc.check(kept);
    }
}

TEST(ApmEffect, ProcessingChangesTheSignalAsConfigured) {
    // A quiet phrase (peak 0.05) is repeated four times, so the gain controllers have time to
    // adapt before the settled half is measured.
    auto phrase = test::speech("Testing the gain control with a quiet voice that keeps talking for a while.", 0.05f);
    std::vector<float> speech;
    for (int i = 0; i < 4; ++i) speech.insert(speech.end(), phrase.begin(), phrase.end());
    auto noise = test::white_noise(3, -30);
    // Two seconds of constant 0.3: 48000 frames per second times 2 channels times 2 seconds.
    std::vector<float> dc(48000 * 2 * 2, 0.3f);

    auto ns = process(with([](WebrtcApmConfig& c) { c.noise_suppression_level = NoiseSuppressionLevel::High; }), noise);
    // The noise suppressor must at least halve the settled RMS, which is about 6 dB.
    EXPECT_LT(settled_rms(ns), 0.5 * settled_rms(noise));

    auto hpf = process(with([](WebrtcApmConfig& c) { c.high_pass_filter = true; }), dc);
    // The last 9600 floats are 4800 stereo frames, or 0.1 s. A mean near zero shows that the DC
    // offset was removed.
    double mean = std::accumulate(hpf.end() - 9600, hpf.end(), 0.0) / 9600;
    EXPECT_LT(std::fabs(mean), 0.01);
    // Without the filter, DC passes through unchanged, so the removal above is the high-pass
    // filter's work.
    auto plain = process({}, dc);
    EXPECT_NEAR(plain.back(), 0.3f, 0.001f);

    for (auto version : {GainControllerVersion::V1, GainControllerVersion::V2}) {
        WebrtcApmConfig c;
        c.gain_controller_version = version;
        auto louder = process(c, speech);
        // Both gain-controller versions must lift the quiet speech above 1.5 times its RMS. On
        // failure the version is printed as an integer.
        EXPECT_GT(settled_rms(louder), 1.5 * settled_rms(speech)) << int(version);
    }
}

// Each config gets one second of noise and then one second of silence, and neither run may log a
// processing failure.
TEST(ApmEffect, EveryBlockProcessesWithoutWarnings) {
    const WebrtcApmConfig configs[] = {
        {},
        with([](WebrtcApmConfig& c) { c.echo_canceller = true; }),
        with([](WebrtcApmConfig& c) {
            c.echo_canceller = c.high_pass_filter = c.transient_suppressor = true;
            c.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
            c.gain_controller_version = GainControllerVersion::V1;
        }),
        with([](WebrtcApmConfig& c) { c.gain_controller_version = GainControllerVersion::V2; }),
    };
    auto noise = test::white_noise(1, -20);
    for (const auto& config : configs) {
        SCOPED_TRACE(describe_config(config));
        // Created before both runs, so the final count covers the warnings from each of them.
        CaptureEvents events;
        auto out = process(config, noise);
        out = process(config, std::vector<float>(48000 * 2, 0.0f));
        EXPECT_EQ(events.count(Level::Warn, kTarget, "processing capture stream failed"), 0u);
    }
}

TEST(ApmEffect, LogsConfigurationSubstitutesAndFailures) {
    CaptureEvents events;
    WebrtcApmConfig c;
    c.echo_canceller = true;
    c.gain_controller_version = GainControllerVersion::V2;
    c.noise_suppression_level = NoiseSuppressionLevel::Moderate;
    // At 44100 Hz mono, the effect logs its config once at debug level and warns once about each
    // of the two components it reports as unavailable.
    ApmEffect apm(44100, false, c);
    EXPECT_EQ(events.count(Level::Debug, kTarget,
                           "initializing apm; WebrtcApmConfig { echo_canceller: true, high_pass_filter: false, "
                           "pre_amplifier: false, capture_level_adjustment: false, transient_suppressor: false, "
                           "gain_controller_version: V2, noise_suppression_level: Moderate }"),
              1u);
    EXPECT_EQ(events.count(Level::Warn, kTarget, "gain controller 2 is not available"), 1u);
    EXPECT_EQ(events.count(Level::Warn, kTarget, "echo canceller 3 is not available"), 1u);

    // A failing frame is logged with the error's name, and the block still goes on.
    ApmEffect broken(48000, true, {});
    // The replacement handle comes from webrtc_apm_create(2, 0, nullptr, nullptr). The
    // expectations below show that every frame then fails with BadSampleRate.
    broken.replace_handle_for_test(webrtc_apm_create(2, 0, nullptr, nullptr));
    // Clearing drops the messages from creating the effect, so only the processing warnings are
    // counted.
    events.clear();
    std::optional<AudioBlock> out = broken.process(test::constant_block(0.1f));
    ASSERT_TRUE(out.has_value());
    // A block whose processing failed passes through with its samples unchanged.
    EXPECT_EQ(out->samples, test::constant_block(0.1f).samples);
    // One block yields exactly two warnings and no other events.
    EXPECT_EQ(events.count(Level::Warn, kTarget, "processing capture stream failed; BadSampleRate"), 2u);
    EXPECT_EQ(events.events().size(), 2u);
}

TEST(ApmEffect, ErrorNames) {
    // Codes without a name of their own, such as -14 and 1, map to Unspecified, the same as -1.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "NoError"},        {-1, "Unspecified"},           {-2, "CreationFailed"},
        {-5, "NullPointer"},   {-7, "BadSampleRate"},         {-11, "StreamParameterNotSet"},
        {-13, "BadStreamParameter"}, {-14, "Unspecified"},    {1, "Unspecified"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(apm_error_name(code), name) << code;
}

TEST(ApmEffect, DumpBesideAVoiceActivityEffect) {
    EffectPipeline pipeline;
    // The audio-processing effect goes in at index 0 and the voice-activity effect at index 1. The
    // latter uses the default speech range and no volume gate.
    ASSERT_TRUE(insert_apm(pipeline, 0, 48000, true, {}));
    ASSERT_TRUE(insert_vad(pipeline, 1, {SensitivityRange{}, std::nullopt}));
    // For the first two blocks the pipeline call succeeds but gives no block, because the
    // voice-activity effect holds up to two blocks (buffer_size 2).
    for (int i = 0; i < 2; ++i) {
        auto out = pipeline.process_pipeline(test::constant_block(0.0f));
        ASSERT_TRUE(out);
        EXPECT_FALSE(out->has_value());
    }
    // The 0.9 and 0.8 thresholds are floats, so their doubles print as 0.8999999761581421 and
    // 0.800000011920929.
    EXPECT_EQ(pipeline.dump(),
              R"([{"sample_rate":48000,"stereo":true,"type":"apm"},{"buffer_size":2,"type":"vad",)"
              R"("voice_activity":{"attack_threshold":0.8999999761581421,"release_threshold":0.800000011920929},)"
              R"("volume_gate":null}])");
    // No block in: the audio-processing effect passes nothing on.
    auto none = pipeline.process_pipeline(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}
