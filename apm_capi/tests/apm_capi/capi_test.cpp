/*
 * Exercises the C interface end to end through small helpers. Frame holds two 10 ms channels and
 * the pointer array the stream calls take. Handle owns one instance from create to destroy. The
 * tests check that the shared library exports exactly the fourteen functions, that defaults land
 * at fixed byte offsets, and that get_config merges the library's effective settings with the kept
 * record. They also check that gain settings change levels, that capture and reverse calls succeed
 * per component, that the stream delay persists, how the voice detector behaves, and the error
 * codes for null or bad input. Each test builds its own instances, so no state is shared between
 * tests.
 */
#include "apm_capi/webrtc_apm.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// At 48 kHz, 480 frames per channel is 10 ms, the frame length every stream call uses here.
constexpr int kRate = 48000;
constexpr size_t kFrames = 480;

// Two channels of 10 ms and the pointer array the interface takes.
struct Frame {
    // Both vectors are sized once and never resized, so the pointers in ptrs stay valid for the
    // Frame's life; a fresh Frame is silence.
    std::array<std::vector<float>, 2> data{std::vector<float>(kFrames), std::vector<float>(kFrames)};
    // ptrs.data() is the float* const* the stream calls take; processing writes back in place, so
    // data holds the output after each call.
    std::array<float*, 2> ptrs{data[0].data(), data[1].data()};

    void fill(float value) {
        for (auto& c : data) std::fill(c.begin(), c.end(), value);
    }
    // Taken over both channels together (960 samples); a sine of amplitude 0.01 gives about
    // 0.00707.
    double rms() const {
        double sum = 0;
        for (const auto& c : data)
            for (float x : c) sum += double(x) * x;
        return std::sqrt(sum / (2 * kFrames));
    }
};

// Defaults to 2 channels at 48 kHz with the library's default config; copying is deleted so
// destroy runs once per create, and h is usable even for bad arguments because create does not
// reject them.
struct Handle {
    ApmHandle* h;
    explicit Handle(const ApmConfigRecord* config = nullptr, int32_t channels = 2, int32_t rate = kRate)
        : h(webrtc_apm_create(channels, rate, nullptr, config)) {}
    ~Handle() { webrtc_apm_destroy(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Fills only the main record; the echo canceller record is passed as null.
ApmConfigRecord defaults() {
    ApmConfigRecord c;
    webrtc_apm_init_config(nullptr, &c);
    return c;
}

// Reads a value at a byte offset through memcpy, so odd offsets and the record's real member types
// need no pointer casts.
template <class T>
T at(const void* record, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
    return v;
}

// Returns the command's standard output, read in 4 KiB chunks until fread yields 0, or an empty
// string if popen fails.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(ApmCapi, ExportsExactlyTheFourteenFunctions) {
    // Lists only the dynamic symbols the library at APM_CAPI_LIBRARY_PATH defines, so any extra
    // export makes the sets differ.
    std::string out = run(std::string("nm -D --defined-only ") + APM_CAPI_LIBRARY_PATH);
    std::set<std::string> names;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // The name is the last field; on a line without a space rfind gives npos, and npos + 1
        // wraps to 0, taking the whole line.
        size_t space = line.rfind(' ');
        if (!line.empty()) names.insert(line.substr(space + 1));
    }
    std::set<std::string> expected{
        "webrtc_apm_init_config",   "webrtc_apm_create",          "webrtc_apm_destroy",
        "webrtc_apm_set_config",    "webrtc_apm_get_config",      "webrtc_apm_process_stream",
        "webrtc_apm_process_reverse_stream", "webrtc_apm_set_stream_delay", "webrtc_apm_get_stream_delay",
        "webrtc_apm_enable_vad",    "webrtc_apm_disable_vad",     "webrtc_apm_get_vad_status",
        "webrtc_apm_set_vad_mode",  "webrtc_apm_get_vad_mode"};
    // The raw nm output is printed when the sets differ.
    EXPECT_EQ(names, expected) << out;
}

TEST(ApmCapi, DefaultsLandAtTheRecordOffsets) {
    // Both buffers start as 0xAB, so an expected value shows up only if init_config wrote it; the
    // offsets match the static asserts in webrtc_apm.cpp.
    std::array<unsigned char, sizeof(ApmConfigRecord)> config;
    std::array<unsigned char, sizeof(Aec3ConfigRecord)> aec3;
    config.fill(0xAB);
    aec3.fill(0xAB);
    webrtc_apm_init_config(reinterpret_cast<Aec3ConfigRecord*>(aec3.data()),
                           reinterpret_cast<ApmConfigRecord*>(config.data()));
    // Offset 0 is the maximum internal processing rate, 16 the pre-amplifier gain, 28 the post
    // gain, 36 the initial analog level.
    EXPECT_EQ(at<int32_t>(config.data(), 0), 48000);
    EXPECT_EQ(at<float>(config.data(), 16), 1.0f);
    EXPECT_EQ(at<float>(config.data(), 28), 1.0f);
    EXPECT_EQ(at<int32_t>(config.data(), 36), 255);
    EXPECT_EQ(config[41], 1);  // high-pass filter in full band
    EXPECT_EQ(config[45], 1);  // enforced high-pass filtering
    // 52 is the noise suppression level, 72 and 76 the first gain controller's target level and
    // compression gain, 80 its limiter, 92 the minimum clipped level.
    EXPECT_EQ(at<int32_t>(config.data(), 52), 1);
    EXPECT_EQ(at<int32_t>(config.data(), 72), 3);
    EXPECT_EQ(at<int32_t>(config.data(), 76), 9);
    EXPECT_EQ(config[80], 1);
    EXPECT_EQ(at<int32_t>(config.data(), 92), 70);
    // 104 is the clipped ratio threshold and 132 the clipping threshold; exact float comparison
    // holds because the same literal is stored.
    EXPECT_EQ(at<float>(config.data(), 104), 0.1f);
    EXPECT_EQ(at<float>(config.data(), 132), -1.0f);
    // 144 is the second gain controller's enabled flag, a single byte left false.
    EXPECT_EQ(config[144], 0);
    EXPECT_EQ(at<float>(config.data(), 152), 5.0f);
    EXPECT_EQ(at<float>(config.data(), 168), -50.0f);
    EXPECT_EQ(at<float>(config.data(), 172), 0.0f);
    // In the echo canceller record, offset 16 is delay.default_delay.
    EXPECT_EQ(at<uint64_t>(aec3.data(), 16), 5u);
}

TEST(ApmCapi, InitConfigFillsOnlyTheRecordsGiven) {
    // With both pointers null the call returns without writing; the test only requires that it
    // does not crash.
    webrtc_apm_init_config(nullptr, nullptr);

    Aec3ConfigRecord aec3;
    std::memset(&aec3, 0xCD, sizeof aec3);
    ApmConfigRecord config = defaults();
    EXPECT_EQ(config.gain_controller1.target_level_dbfs, 3);
    // The record is overwritten with 0xCD, so byte 72 (target_level_dbfs) still reading 0xCD
    // proves a null config pointer is left alone.
    std::memset(&config, 0xCD, sizeof config);
    webrtc_apm_init_config(&aec3, nullptr);
    EXPECT_EQ(aec3.delay.default_delay, 5u);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&config)[72], 0xCD);
}

TEST(ApmCapi, GetConfigReturnsTheRecordAsKept) {
    ApmConfigRecord c = defaults();
    c.pipeline.multi_channel_render = true;
    c.pre_amplifier.fixed_gain_factor = 2.5f;
    c.high_pass_filter.enabled = true;
    c.noise_suppression.enabled = true;
    c.noise_suppression.level = 2;
    c.transient_suppression.enabled = true;
    c.gain_controller1.enabled = true;
    c.gain_controller1.mode = 1;
    c.gain_controller1.target_level_dbfs = 16;
    c.gain_controller1.compression_gain_db = 3;
    c.gain_controller2.adaptive_digital.max_gain_db = 42.0f;
    // create hands this record to apply_config, so these settings are in force from the start.
    Handle h(&c);

    ApmConfigRecord got;
    // Zeroed so every expectation below comes from get_config.
    std::memset(&got, 0, sizeof got);
    webrtc_apm_get_config(h.h, &got);
    EXPECT_TRUE(got.pipeline.multi_channel_render);
    EXPECT_EQ(got.pre_amplifier.fixed_gain_factor, 2.5f);
    EXPECT_TRUE(got.high_pass_filter.enabled);
    // Members with a library counterpart are read back from the library, so this reflects what is
    // actually running.
    EXPECT_FALSE(got.echo_canceller.enabled);
    EXPECT_TRUE(got.noise_suppression.enabled);
    EXPECT_EQ(got.noise_suppression.level, 2);
    EXPECT_TRUE(got.transient_suppression.enabled);
    EXPECT_TRUE(got.gain_controller1.enabled);
    EXPECT_EQ(got.gain_controller1.mode, 1);
    EXPECT_EQ(got.gain_controller1.target_level_dbfs, 16);
    EXPECT_EQ(got.gain_controller1.compression_gain_db, 3);
    // The second gain controller has no counterpart, so its flags and max_gain_db come back from
    // the kept record.
    EXPECT_FALSE(got.gain_controller2.enabled);
    EXPECT_EQ(got.gain_controller2.adaptive_digital.max_gain_db, 42.0f);

    // A target the library refuses leaves the one in force, and that is reported.
    c.gain_controller1.target_level_dbfs = 40;
    // The new record is stored, but the target level is read back from the library, which kept 16.
    webrtc_apm_set_config(h.h, &c);
    webrtc_apm_get_config(h.h, &got);
    EXPECT_EQ(got.gain_controller1.target_level_dbfs, 16);

    // NULL records change nothing.
    webrtc_apm_set_config(h.h, nullptr);
    // A null output record is ignored, so the next read still sees the settings from before.
    webrtc_apm_get_config(h.h, nullptr);
    webrtc_apm_get_config(h.h, &got);
    EXPECT_TRUE(got.noise_suppression.enabled);
}

TEST(ApmCapi, SecondGainControllerIsKeptAndNeverEnablesTheFirst) {
    ApmConfigRecord c = defaults();
    c.gain_controller2.enabled = true;
    c.gain_controller2.adaptive_digital.enabled = true;
    Handle h(&c);
    ApmConfigRecord got;
    // While the first controller stands in, get_config does not read it from the library, so it
    // reports the requested false.
    webrtc_apm_get_config(h.h, &got);
    EXPECT_TRUE(got.gain_controller2.enabled);
    EXPECT_TRUE(got.gain_controller2.adaptive_digital.enabled);
    EXPECT_FALSE(got.gain_controller1.enabled);

    // It runs as the first controller in adaptive digital mode with the first
    // controller's settings: the same input gives the same output.
    ApmConfigRecord first = defaults();
    first.gain_controller1.enabled = true;
    first.gain_controller1.mode = 1;
    Handle reference(&first);
    // No component is enabled here, so its output shows whether the gain changed anything.
    Handle plain;
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    bool changed = false;
    for (int i = 0; i < 100; ++i) {
        Frame a, b, c0;
        for (size_t n = 0; n < kFrames; ++n) {
            // A 300 Hz sine at 0.05 plus Gaussian noise with deviation 0.02; the phase runs on
            // across frames through i * kFrames + n, and the fixed seed makes runs repeatable.
            float x = noise(rng) + 0.05f * std::sin(2 * M_PI * 300.0 * double(i * kFrames + n) / kRate);
            a.data[0][n] = a.data[1][n] = b.data[0][n] = b.data[1][n] = c0.data[0][n] = c0.data[1][n] = x;
        }
        ASSERT_EQ(webrtc_apm_process_stream(h.h, a.ptrs.data()), 0);
        ASSERT_EQ(webrtc_apm_process_stream(reference.h, b.ptrs.data()), 0);
        ASSERT_EQ(webrtc_apm_process_stream(plain.h, c0.ptrs.data()), 0);
        // Every sample of both channels must match, frame by frame.
        ASSERT_EQ(a.data, b.data) << i;
        // At least one frame must differ from the unprocessed path.
        changed = changed || a.data != c0.data;
    }
    EXPECT_TRUE(changed);
}

// The library's experimental gain control would take over these settings if the
// instance were created without switching it off.
TEST(ApmCapi, FirstGainControllerSettingsTakeEffect) {
    struct Case {
        int32_t mode;
        int32_t compression_gain_db;
        double min_ratio;
        double max_ratio;
    };
    // Fixed digital with 0 dB compression should leave the level near 1. Fixed digital with 12 dB
    // gives 10^(12/20) ≈ 3.98, inside 3.0 to 4.5. Adaptive digital with target 16 and compression
    // 3 is expected to lower the level into 0.5 to 0.9.
    const Case cases[] = {{2, 0, 0.9, 1.1}, {2, 12, 3.0, 4.5}, {1, 3, 0.5, 0.9}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << tc.mode << ", compression " << tc.compression_gain_db);
        ApmConfigRecord c = defaults();
        c.gain_controller1.enabled = true;
        c.gain_controller1.mode = tc.mode;
        c.gain_controller1.compression_gain_db = tc.compression_gain_db;
        // The other cases keep the default target of 3.
        if (tc.mode == 1) c.gain_controller1.target_level_dbfs = 16;
        Handle h(&c);
        Frame f;
        double ratio = 0;
        for (int i = 0; i < 100; ++i) {
            for (size_t n = 0; n < kFrames; ++n)
                f.data[0][n] = f.data[1][n] = 0.01f * std::sin(2 * M_PI * 440.0 * double(i * kFrames + n) / kRate);
            double in = f.rms();
            ASSERT_EQ(webrtc_apm_process_stream(h.h, f.ptrs.data()), 0);
            // Only the last frame's ratio is checked, after one second of processing.
            ratio = f.rms() / in;
        }
        EXPECT_GT(ratio, tc.min_ratio);
        EXPECT_LT(ratio, tc.max_ratio);
    }
}

TEST(ApmCapi, CaptureCallsSucceedForEveryComponent) {
    struct Case {
        const char* name;
        void (*set)(ApmConfigRecord&);
    };
    // Each case enables one group of components on top of the defaults, with a fresh handle per
    // case.
    const Case cases[] = {
        {"nothing", [](ApmConfigRecord&) {}},
        {"echo canceller", [](ApmConfigRecord& c) { c.echo_canceller.enabled = true; }},
        {"echo canceller with high-pass filter and noise suppression",
         [](ApmConfigRecord& c) {
             c.echo_canceller.enabled = true;
             c.high_pass_filter.enabled = true;
             c.noise_suppression.enabled = true;
         }},
        {"transient suppression", [](ApmConfigRecord& c) { c.transient_suppression.enabled = true; }},
        {"gain controller 1 adaptive digital",
         [](ApmConfigRecord& c) {
             c.gain_controller1.enabled = true;
             c.gain_controller1.mode = 1;
         }},
        {"gain controller 1 adaptive analog",
         [](ApmConfigRecord& c) {
             c.gain_controller1.enabled = true;
             // Adaptive analog mode needs a microphone level on every capture call; the handle
             // supplies it, so this case covers that path.
             c.gain_controller1.mode = 0;
         }},
        {"gain controller 1 fixed digital",
         [](ApmConfigRecord& c) {
             c.gain_controller1.enabled = true;
             c.gain_controller1.mode = 2;
         }},
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ApmConfigRecord c = defaults();
        tc.set(c);
        Handle h(&c);
        Frame f;
        for (int i = 0; i < 50; ++i) {
            for (auto& ch : f.data)
                for (float& x : ch) x = noise(rng);
            // The same buffer goes through the reverse call and then the capture call, both in
            // place; the generator keeps running across cases.
            ASSERT_EQ(webrtc_apm_process_reverse_stream(h.h, f.ptrs.data()), 0) << i;
            ASSERT_EQ(webrtc_apm_process_stream(h.h, f.ptrs.data()), 0) << i;
        }
    }
}

TEST(ApmCapi, StreamDelayIsKeptAcrossCaptureCalls) {
    ApmConfigRecord c = defaults();
    c.echo_canceller.enabled = true;
    Handle h(&c);
    EXPECT_EQ(webrtc_apm_get_stream_delay(h.h), 0);
    EXPECT_EQ(webrtc_apm_set_stream_delay(h.h, 40), 0);
    Frame f;
    for (int i = 0; i < 5; ++i) {
        // The frames are silent. Echo cancellation needs a delay on every capture call, and the
        // handle reapplies 40 before each one, so every call succeeds and the delay still reads
        // 40.
        EXPECT_EQ(webrtc_apm_process_stream(h.h, f.ptrs.data()), 0);
        EXPECT_EQ(webrtc_apm_get_stream_delay(h.h), 40);
    }
}

TEST(ApmCapi, VoiceDetectorStatusAndModes) {
    Handle h;
    // A disabled detector reports 1; the mode starts at 0 as the wrapper's constructor sets it.
    EXPECT_EQ(webrtc_apm_get_vad_status(h.h), 1);
    EXPECT_EQ(webrtc_apm_get_vad_mode(h.h), 0);

    struct Case {
        int32_t mode;
        int32_t result;
        int32_t mode_after;
    };
    // The cases run in order on one handle: 3 is accepted, 4 and −1 are refused with −1 and leave
    // 3 in force, then 1, 0 and 2 are accepted.
    const Case cases[] = {{3, 0, 3}, {4, -1, 3}, {-1, -1, 3}, {1, 0, 1}, {0, 0, 0}, {2, 0, 2}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.mode);
        EXPECT_EQ(webrtc_apm_set_vad_mode(h.h, tc.mode), tc.result);
        EXPECT_EQ(webrtc_apm_get_vad_mode(h.h), tc.mode_after);
    }

    Frame f;
    webrtc_apm_enable_vad(h.h);
    ASSERT_EQ(webrtc_apm_process_stream(h.h, f.ptrs.data()), 0);
    // One silent frame after enabling gives 0.
    EXPECT_EQ(webrtc_apm_get_vad_status(h.h), 0);

    // Loud noise through the detector is judged as voice once the resampler runs.
    std::mt19937 rng(3);
    // Uniform noise within ±0.5. The first frames may give no decision while resampled samples
    // accumulate, so 15 of 20 is required rather than all.
    std::uniform_real_distribution<float> loud(-0.5f, 0.5f);
    int voiced = 0;
    for (int i = 0; i < 20; ++i) {
        for (auto& ch : f.data)
            for (float& x : ch) x = loud(rng);
        ASSERT_EQ(webrtc_apm_process_stream(h.h, f.ptrs.data()), 0);
        voiced += webrtc_apm_get_vad_status(h.h);
    }
    EXPECT_GE(voiced, 15);

    webrtc_apm_disable_vad(h.h);
    f.fill(0.0f);
    ASSERT_EQ(webrtc_apm_process_stream(h.h, f.ptrs.data()), 0);
    // Once disabled, the status is 1 whatever the audio.
    EXPECT_EQ(webrtc_apm_get_vad_status(h.h), 1);
}

TEST(ApmCapi, NullHandleAndBadStreamsDoNotCrash) {
    Frame f;
    // −5 is the library's null-pointer error, returned for a null handle.
    EXPECT_EQ(webrtc_apm_process_stream(nullptr, f.ptrs.data()), -5);
    EXPECT_EQ(webrtc_apm_process_reverse_stream(nullptr, f.ptrs.data()), -5);
    EXPECT_EQ(webrtc_apm_set_stream_delay(nullptr, 10), -5);
    EXPECT_EQ(webrtc_apm_get_stream_delay(nullptr), -5);
    EXPECT_EQ(webrtc_apm_get_vad_status(nullptr), -5);
    // The voice detector's mode setter returns −1 instead, the detector's own failure code.
    EXPECT_EQ(webrtc_apm_set_vad_mode(nullptr, 1), -1);
    EXPECT_EQ(webrtc_apm_get_vad_mode(nullptr), -5);
    // The void calls return quietly on null, and destroy deletes a null pointer, which does
    // nothing.
    webrtc_apm_enable_vad(nullptr);
    webrtc_apm_disable_vad(nullptr);
    webrtc_apm_set_config(nullptr, nullptr);
    webrtc_apm_get_config(nullptr, nullptr);
    webrtc_apm_destroy(nullptr);

    Handle h;
    EXPECT_EQ(webrtc_apm_process_stream(h.h, nullptr), -5);
    // The second channel pointer is null, so the channel check rejects the call with −5.
    std::array<float*, 2> missing{f.data[0].data(), nullptr};
    EXPECT_EQ(webrtc_apm_process_stream(h.h, missing.data()), -5);

    struct Case {
        int32_t channels;
        int32_t rate;
        int32_t code;
    };
    // A sample rate of 0 or below yields −7, a channel count of 0 or below yields −9.
    const Case cases[] = {{2, 0, -7}, {2, -8000, -7}, {0, kRate, -9}, {-1, kRate, -9}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.channels << " channels at " << tc.rate);
        Handle bad(nullptr, tc.channels, tc.rate);
        // create does not validate its arguments, so a handle exists and the calls report the
        // errors.
        ASSERT_NE(bad.h, nullptr);
        webrtc_apm_enable_vad(bad.h);
        EXPECT_EQ(webrtc_apm_process_stream(bad.h, f.ptrs.data()), tc.code);
        EXPECT_EQ(webrtc_apm_process_reverse_stream(bad.h, f.ptrs.data()), tc.code);
        // With a bad rate no resampler exists, so each analysis gives 0; with bad channels
        // analysis never runs, and the initial 0 stays.
        EXPECT_EQ(webrtc_apm_get_vad_status(bad.h), 0);
    }
}
