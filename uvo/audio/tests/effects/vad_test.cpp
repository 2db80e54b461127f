/*
 * Tests the voice-activity effect. It can delay blocks in a look-back queue and marks each
 * outgoing block silent or not, using a volume gate with dBFS attack and release thresholds plus
 * hangover, a speech-probability model, or both. The step tests feed at most one block per call,
 * tag each block's index in qos[0], and check which block leaves and how it is marked. Other tests
 * cover exact level comparisons, logging, the JSON dump, real speech and noise, recovery from a
 * failed model, and the separate model instances.
 */
#include "uvo/audio/vad.hpp"

#include "uvo/audio/rnnoise/voice_probability.hpp"
#include "uvo/audio/tests/effects/signals.hpp"
#include "zarn/common/core/capture_events.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <limits>

using namespace uvo::audio;
using zarn::core::events::CaptureEvents;
using zarn::core::events::Level;

namespace {

constexpr const char* kTarget = "uvo::audio::vad";
// Infinity serves as a marker for an empty step. It compares equal to itself, so the != test in
// the step loop finds it.
constexpr float kNone = std::numeric_limits<float>::infinity();  // no block this step

// A block at `level` dBFS (every sample at that amplitude) labelled `index` in qos[0].
AudioBlock level_block(float level, size_t index) {
    // The amplitude is 10^(level/20), so -20 dBFS gives 0.1 and -50 gives about 0.00316.
    AudioBlock b = test::constant_block(std::pow(10.0f, level / 20.0f));
    b.qos = {double(index)};
    return b;
}

// Runs blocks through the effect one per step; returns what came out.
std::vector<AudioBlock> run(VadEffect& vad, std::vector<AudioBlock> blocks) {
    std::vector<AudioBlock> out;
    for (auto& b : blocks)
        if (auto o = vad.process(std::move(b))) out.push_back(std::move(*o));
    return out;
}

double silent_share(const std::vector<AudioBlock>& blocks) {
    size_t silent = 0;
    for (const auto& b : blocks) silent += b.is_silent;
    // The share of blocks marked silent, or 0 when there are none.
    return blocks.empty() ? 0.0 : double(silent) / double(blocks.size());
}

// A block must be louder than -30 dBFS to activate the gate. Once active, the gate stays open
// through blocks down to -40 dBFS.
const SensitivityRange kGate{-30.0f, -40.0f};
// A speech detector that never reports quiet: it only adds the look-back delay.
const SensitivityRange kVoicePasses{0.0f, 0.0f};

}  // namespace

TEST(VadEffect, StepsThroughGateHangoverAndLookBack) {
    struct Out {
        int index;  // -1: nothing comes out
        bool silent;
    };
    struct Case {
        const char* name;
        VadProcessorConfig config;
        std::vector<float> levels;  // kNone: no block this step
        std::vector<Out> out;
    };
    // A block at -35 stays silent while the gate is closed and passes once it has opened. Sixteen
    // blocks at -45 then follow: fifteen still pass as hangover, and the sixteenth is silent.
    std::vector<float> hangover{-35, -25, -35};
    std::vector<Out> hangover_out{{0, true}, {1, false}, {2, false}};
    for (int i = 0; i < 16; ++i) {
        hangover.push_back(-45);
        hangover_out.push_back({3 + i, i == 15});
    }
    hangover.push_back(-35);
    hangover_out.push_back({19, true});  // below the attack threshold again

    // The three cases with the speech detector show its two-block look-back: output lags input by
    // two steps.
    const Case cases[] = {
        {"no detector: every block at once, never silent",
         {},
         {-90, -10, -90},
         {{0, false}, {1, false}, {2, false}}},
        {"gate only: attack, release, 15 blocks of hangover, silent on the 16th", {std::nullopt, kGate}, hangover,
         hangover_out},
        {"with the speech detector the two blocks before an onset leave as speech",
         {kVoicePasses, kGate},
         {-50, -50, -50, -50, -20, -50},
         {{-1, false}, {-1, false}, {0, true}, {1, true}, {2, false}, {3, false}}},
        {"an active effect releases one held block per step without input",
         {kVoicePasses, kGate},
         {-50, -50, -20, kNone, kNone, kNone},
         {{-1, false}, {-1, false}, {0, false}, {1, false}, {2, false}, {-1, false}}},
        {"an inactive effect holds two blocks when no block comes in",
         {kVoicePasses, kGate},
         {-50, -50, -50, kNone, kNone},
         {{-1, false}, {-1, false}, {0, true}, {-1, false}, {-1, false}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        VadEffect vad(tc.config);
        // Each input level needs a matching expected output.
        ASSERT_EQ(tc.levels.size(), tc.out.size());
        for (size_t step = 0; step < tc.levels.size(); ++step) {
            SCOPED_TRACE(step);
            std::optional<AudioBlock> in;
            // A kNone step passes no block at all.
            if (tc.levels[step] != kNone) in = level_block(tc.levels[step], step);
            auto out = vad.process(std::move(in));
            if (tc.out[step].index < 0) {
                EXPECT_FALSE(out.has_value());
                continue;
            }
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(out->qos.at(0), double(tc.out[step].index));
            EXPECT_EQ(out->is_silent, tc.out[step].silent);
            EXPECT_EQ(out->qos.size(), 3u);  // two stamps per effect
        }
    }
}

TEST(VadEffect, GateComparesExactLevels) {
    // The smallest normal float, 1.1754944e-38, comes to about -758.6 dBFS. A silent block
    // measures exactly that, so a zero sample is silent against -700 but not against -800.
    const float zero_level = 20.0f * std::log10(1.1754944e-38f);
    const float half_level = 20.0f * std::log10(0.5f);
    struct Case {
        float sample;
        float threshold;
        bool silent;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A block is silent only when its level is strictly below the threshold: 0.5 at exactly
    // half_level passes. A NaN sample acts like zero, an infinite sample passes even 1e30, and a
    // NaN threshold never makes a block silent.
    const Case cases[] = {
        {1.0f, 0.0f, false},          {1.0f, 1e-6f, true},
        {0.5f, half_level, false},    {0.5f, std::nextafter(half_level, 0.0f), true},
        {0.0f, -700.0f, true},        {0.0f, -800.0f, false},
        {nan, -700.0f, true},         {nan, -800.0f, false},
        {kNone, 1e30f, false},        {1.0f, nan, false},
    };
    EXPECT_EQ(block_level_dbfs(test::constant_block(1.0f)), 0.0f);
    EXPECT_NEAR(zero_level, -758.6, 0.1);
    EXPECT_EQ(block_level_dbfs(test::constant_block(0.0f)), zero_level);
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.sample << " against " << tc.threshold);
        // With equal attack and release thresholds and no look-back, the single block's own level
        // decides its output.
        VadEffect vad({std::nullopt, SensitivityRange{tc.threshold, tc.threshold}});
        auto out = vad.process(test::constant_block(tc.sample));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->is_silent, tc.silent);
    }
}

TEST(VadEffect, LogsConfigurationAndStateChanges) {
    CaptureEvents events;
    VadEffect vad({std::nullopt, kGate});
    EXPECT_EQ(events.count(Level::Debug, kTarget,
                           "initializing vad; VadProcessorConfig { voice_activity: None, volume_gate: "
                           "SensitivityRange { attack_threshold: -30, release_threshold: -40 } }"),
              1u);
    (void)vad.process(level_block(-20, 0));
    // After activation at -20, sixteen blocks at -50 use up the hangover and close the gate. The
    // next -20 block opens it again, which gives two changes to active and one to inactive.
    for (int i = 0; i < 16; ++i) (void)vad.process(level_block(-50, 1));
    (void)vad.process(level_block(-20, 2));
    EXPECT_EQ(events.count(Level::Debug, kTarget, "vad processor state changed to active"), 2u);
    EXPECT_EQ(events.count(Level::Debug, kTarget, "vad processor state changed to inactive"), 1u);
}

TEST(VadEffect, DumpShowsThresholdsAndHeldBlocks) {
    EffectPipeline pipeline;
    ASSERT_TRUE(insert_vad(pipeline, 0, {SensitivityRange{}, std::nullopt}));
    // Even after five blocks, the dump reports buffer_size 2, the largest number of blocks held
    // for look-back.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pipeline.process_pipeline(test::constant_block(0.0f)));
    EXPECT_EQ(pipeline.dump(),
              R"([{"buffer_size":2,"type":"vad","voice_activity":{"attack_threshold":0.8999999761581421,)"
              R"("release_threshold":0.800000011920929},"volume_gate":null}])");

    EffectPipeline odd;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Without a speech detector nothing is held (buffer_size 0). The NaN and -infinity thresholds
    // both dump as null.
    ASSERT_TRUE(insert_vad(odd, 0, {std::nullopt, SensitivityRange{nan, -INFINITY}}));
    EXPECT_EQ(odd.dump(),
              R"([{"buffer_size":0,"type":"vad","voice_activity":null,)"
              R"("volume_gate":{"attack_threshold":null,"release_threshold":null}}])");
}

TEST(VadEffect, MarksSpeechActiveAndSilenceOrNoiseSilent) {
    const VadProcessorConfig config{SensitivityRange{}, std::nullopt};
    auto speech = test::speech("The quick brown fox jumps over the lazy dog. We keep on talking for a while, so "
                               "that this recording holds plenty of speech.",
                               0.5f);
    auto blocks = test::to_blocks(speech);
    ASSERT_GT(blocks.size(), 100u);
    std::vector<bool> voiced;
    // A level above -40 dBFS serves as ground truth for which input blocks hold speech.
    for (const auto& b : blocks) voiced.push_back(block_level_dbfs(b) > -40.0f);
    // Two trailing blocks push the last speech blocks out of the look-back queue.
    blocks.push_back(test::constant_block(0.0f));
    blocks.push_back(test::constant_block(0.0f));
    VadEffect vad(config);
    auto out = run(vad, std::move(blocks));
    // The two trailing blocks stay in the queue, so the output count equals the number of speech
    // blocks.
    ASSERT_EQ(out.size(), voiced.size());
    std::vector<AudioBlock> speech_out;
    for (size_t i = 0; i < out.size(); ++i)
        if (voiced[i]) speech_out.push_back(std::move(out[i]));
    EXPECT_LT(silent_share(speech_out), 0.2) << speech_out.size() << " speech blocks";

    VadEffect quiet(config);
    // Three seconds of silence must be over 95% silent, and five seconds of -30 dBFS noise over
    // 70%.
    auto silence_out = run(quiet, test::to_blocks(std::vector<float>(48000 * 2 * 3, 0.0f)));
    EXPECT_GT(silent_share(silence_out), 0.95);

    VadEffect noisy(config);
    auto noise_out = run(noisy, test::to_blocks(test::white_noise(5, -30)));
    EXPECT_GT(silent_share(noise_out), 0.7);
}

TEST(VadEffect, ModelTrapIsLoggedAndProcessingGoesOn) {
    CaptureEvents events;
    VadEffect vad({SensitivityRange{}, std::nullopt});
    ASSERT_NE(vad.model_for_test(), nullptr);
    // The broken model makes the effect log one warning and carry on with a new model. Blocks
    // still come out, and after the speech the effect is active.
    vad.model_for_test()->break_for_test();
    auto blocks = test::to_blocks(test::speech("hello there, how are you today", 0.5f));
    size_t out = run(vad, std::move(blocks)).size();
    EXPECT_GT(out, 0u);
    EXPECT_EQ(events.count(Level::Warn, kTarget, "voice activity model failed; "), 1u);
    // A fresh instance took over: speech is detected again.
    ASSERT_NE(vad.model_for_test(), nullptr);
    EXPECT_TRUE(vad.active());
}

TEST(VoiceProbability, InstancesAreIndependent) {
    auto a = rnnoise::VoiceProbability::create();
    auto b = rnnoise::VoiceProbability::create();
    ASSERT_TRUE(a && b);
    // For all-zero frames the probability must stay in [0, 0.1). Breaking instance a must not keep
    // instance b from processing.
    std::vector<float> frame(rnnoise::kFrameSize, 0.0f);
    for (int i = 0; i < 5; ++i) {
        auto pa = a->process_frame(std::span<const float, rnnoise::kFrameSize>(frame.data(), rnnoise::kFrameSize));
        ASSERT_TRUE(pa);
        EXPECT_GE(*pa, 0.0f);
        EXPECT_LT(*pa, 0.1f);
    }
    a->break_for_test();
    auto trapped = a->process_frame(std::span<const float, rnnoise::kFrameSize>(frame.data(), rnnoise::kFrameSize));
    ASSERT_FALSE(trapped);
    EXPECT_FALSE(trapped.error().display().empty());
    // The other instance is untouched.
    auto pb = b->process_frame(std::span<const float, rnnoise::kFrameSize>(frame.data(), rnnoise::kFrameSize));
    EXPECT_TRUE(pb);
}

#ifndef _WIN32
namespace {
void own_handler(int) {}
}  // namespace

TEST(VoiceProbability, LeavesTheProcessSignalHandlersAlone) {
    // Installs this test's own SIGSEGV handler and runs a model through a good frame and a broken
    // one. The handler in place afterwards must still be this one. The second sigaction call puts
    // back the handler that was there before the test.
    struct sigaction mine {};
    mine.sa_handler = own_handler;
    sigemptyset(&mine.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGSEGV, &mine, &previous), 0);
    {
        auto model = rnnoise::VoiceProbability::create();
        ASSERT_TRUE(model);
        std::vector<float> frame(rnnoise::kFrameSize, 100.0f);
        EXPECT_TRUE(model->process_frame(std::span<const float, rnnoise::kFrameSize>(frame.data(), frame.size())));
        model->break_for_test();
        EXPECT_FALSE(model->process_frame(std::span<const float, rnnoise::kFrameSize>(frame.data(), frame.size())));
    }
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGSEGV, &previous, &now), 0);
    EXPECT_EQ(now.sa_handler, &own_handler);
}
#endif
