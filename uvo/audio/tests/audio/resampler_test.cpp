/*
 * Tests sample-rate checks and both resamplers. The ingress side turns interleaved mono or stereo
 * input at a device rate into 48 kHz stereo blocks. The egress side fills caller buffers at a
 * device rate from blocks fetched on demand through a callback. The tests count blocks over two
 * seconds of tone, measure frequency and level per channel with a Goertzel filter, and check exact
 * copying at 48 kHz. They also cover half frames kept between calls, silence flags and errors.
 */
#include "uvo/audio/resampler.hpp"
#include "uvo/audio/tests/audio/tone.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace uvo::audio;
using namespace uvo::audio::testing;

namespace {

// Pushes `input` in chunks of `chunk` floats and returns every completed block.
std::vector<AudioBlock> push_all(IngressResampler& r, std::span<const float> input, size_t chunk) {
    // ingress_resampler_push consumes from the span it is given and returns at most one block per
    // call. The inner loop therefore repeats until no block is ready, so one large chunk yields
    // all its blocks at once.
    std::vector<AudioBlock> blocks;
    for (size_t i = 0; i < input.size(); i += chunk) {
        std::span<const float> part = input.subspan(i, std::min(chunk, input.size() - i));
        while (auto b = ingress_resampler_push(r, part)) blocks.push_back(std::move(*b));
        // The whole chunk must be taken: whatever does not complete a block stays inside the
        // resampler.
        EXPECT_TRUE(part.empty());
    }
    return blocks;
}

// skip drops the leading blocks; skipping 5 leaves out the converter's start-up.
std::vector<float> joined(const std::vector<AudioBlock>& blocks, size_t skip = 0) {
    std::vector<float> out;
    for (size_t i = skip; i < blocks.size(); ++i) out.insert(out.end(), blocks[i].samples.begin(), blocks[i].samples.end());
    return out;
}

// Serves blocks of a stereo tone (left 440 Hz, right 1000 Hz at 0.5) and counts them.
struct ToneBlocks {
    // served counts callback calls. Each block continues the tone at frame served * kBlockFrames,
    // so consecutive blocks join without a phase jump.
    size_t served = 0;
    bool silent = false;
    // The callback captures this, so the ToneBlocks must outlive every pop that uses it.
    EgressResampler::NextBlock fn() {
        return [this]() -> zarn::core::Result<AudioBlock, std::string> {
            AudioBlock b = audio_block_new();
            static const double freqs[] = {440, 1000};
            b.samples = tone(freqs, 0.5, 48000, kBlockFrames, served * kBlockFrames);
            b.is_silent = silent;
            ++served;
            return b;
        };
    }
};

}  // namespace

TEST(SampleRates, ConvertibleRatesOnly) {
    struct Case {
        uint32_t rate;
        bool ok;
    } cases[] = {{48000, true}, {8000, true}, {16000, true}, {44100, true}, {96000, true},
                 {188, true},   {187, false}, {0, false},    {12288000, true}, {12288001, false}};
    // The range from the message fixes the bounds: 48000 / 256 = 187.5, so 188 passes and 187
    // fails; 48000 * 256 = 12288000 is the top.
    for (const auto& c : cases) {
        auto r = check_sample_rate(c.rate);
        EXPECT_EQ(bool(r), c.ok) << c.rate;
        if (!r) {
            EXPECT_EQ(r.error().display(), "SRC ratio outside [1/256, 256] range.");
        }
    }
}

TEST(IngressResampler, BlockCountsPerRateAndLayout) {
    struct Case {
        uint32_t rate;
        bool stereo;
        size_t chunk;  // floats per push
    } cases[] = {
        {48000, false, 960}, {48000, true, 1920}, {48000, false, 100}, {48000, true, 333},
        {16000, false, 320}, {16000, true, 640},  {16000, true, 641},  {44100, false, 441},
        {44100, true, 882},  {44100, true, 881},  {8000, false, 1},
        // All at once: the blocks come out in the same call, not with a later push.
        {44100, true, 2 * 88200}, {16000, false, 2 * 16000}, {96000, true, 2 * 192000},
    };
    // Mono and stereo at several rates, with chunks that split frames, cut across block edges, or
    // hold the whole input at once.
    for (const auto& c : cases) {
        auto r = ingress_resampler_new(c.rate, c.stereo);
        size_t channels = c.stereo ? 2 : 1;
        const double freqs[] = {440, 1000};
        // Two seconds: 2 * rate frames per channel.
        auto input = tone(std::span(freqs, channels), 0.5, c.rate, 2 * c.rate);  // two seconds
        auto blocks = push_all(r, input, c.chunk);
        // At 48 kHz, 96000 frames make exactly 100 blocks of 960 frames.
        if (c.rate == 48000) {
            EXPECT_EQ(blocks.size(), 100u) << c.rate << " " << c.stereo << " " << c.chunk;
        } else {
            // The converter's delay holds back a little of the first block.
            EXPECT_GE(blocks.size(), 98u) << c.rate << " " << c.stereo << " " << c.chunk;
            // At other rates the count must land between 98 and 100.
            EXPECT_LE(blocks.size(), 100u) << c.rate << " " << c.stereo << " " << c.chunk;
        }
        // The tone keeps its frequency and level, on the right channel.
        auto out = joined(blocks, 5);
        // A mono input appears on both output channels, scaled by 0.70710677.
        double mono_level = 0.5 * 0.70710677;
        EXPECT_NEAR(goertzel(out, 2, 0, 440, 48000), c.stereo ? 0.5 : mono_level, 0.02) << c.rate << " " << c.chunk;
        EXPECT_NEAR(goertzel(out, 2, 1, 440, 48000), c.stereo ? 0.0 : mono_level, 0.02) << c.rate << " " << c.chunk;
        if (c.stereo) {
            EXPECT_NEAR(goertzel(out, 2, 1, 1000, 48000), 0.5, 0.02) << c.rate << " " << c.chunk;
        }
        for (const auto& b : blocks) ASSERT_EQ(b.qos.size(), 1u);
    }
}

TEST(IngressResampler, CopiesAt48kHz) {
    auto mono = ingress_resampler_new(48000, false);
    std::vector<float> in(960);
    std::iota(in.begin(), in.end(), 0.0f);
    for (auto& x : in) x /= 1000;
    // 959 floats are one short of a 960-frame mono block.
    std::span<const float> part(in.data(), 959);
    EXPECT_FALSE(ingress_resampler_push(mono, part));
    part = std::span<const float>(in).subspan(959);
    auto block = ingress_resampler_push(mono, part);
    ASSERT_TRUE(block);
    for (size_t i = 0; i < 960; ++i) {
        // Each mono sample goes to both channels with the same scale, bit for bit.
        ASSERT_EQ(block->samples[2 * i], in[i] * 0.70710677f) << i;
        ASSERT_EQ(block->samples[2 * i + 1], in[i] * 0.70710677f) << i;
    }

    auto stereo = ingress_resampler_new(48000, true);
    std::vector<float> big(3000);
    std::iota(big.begin(), big.end(), 0.0f);
    std::span<const float> cursor(big);
    // From 3000 floats only one 1920-float stereo block is taken, leaving 1080 in the cursor.
    auto first = ingress_resampler_push(stereo, cursor);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->samples, std::vector<float>(big.begin(), big.begin() + 1920));
    EXPECT_EQ(cursor.size(), 1080u);
    // The next push stores the remaining 1080 floats and empties the cursor, but they do not fill
    // a block.
    EXPECT_FALSE(ingress_resampler_push(stereo, cursor));
    EXPECT_TRUE(cursor.empty());
    std::vector<float> rest(840, -1.0f);
    cursor = rest;
    // 1080 kept plus 840 new makes 1920, which completes the second block.
    auto second = ingress_resampler_push(stereo, cursor);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::vector<float>(second->samples.begin(), second->samples.begin() + 1080),
              std::vector<float>(big.begin() + 1920, big.end()));
    EXPECT_EQ(second->samples[1080], -1.0f);
}

TEST(IngressResampler, HalfFramesAtConvertedRatesAreKept) {
    // The same stereo input pushed in odd and in even chunks gives the same blocks.
    const double freqs[] = {440, 1000};
    auto input = tone(freqs, 0.5, 44100, 44100);
    auto odd = ingress_resampler_new(44100, true), even = ingress_resampler_new(44100, true);
    // One float per push splits every stereo frame in half. The result must match pushes of whole
    // 882-float chunks.
    auto a = push_all(odd, input, 1);
    auto b = push_all(even, input, 882);
    ASSERT_EQ(a.size(), b.size());
    auto ja = joined(a), jb = joined(b);
    for (size_t i = 0; i < ja.size(); ++i) ASSERT_NEAR(ja[i], jb[i], 1e-6) << i;
    // Seven floats are 3.5 stereo frames, which complete no block.
    auto c = push_all(odd, std::vector<float>(7, 0.0f), 7);  // ends on a half frame
    EXPECT_TRUE(c.empty());
}

TEST(IngressResampler, BadRateProducesNothing) {
    auto r = ingress_resampler_new(0, false);
    std::vector<float> in(48000, 0.1f);
    std::span<const float> cursor(in);
    // Rate 0 is refused: the input is consumed and nothing comes out.
    EXPECT_FALSE(ingress_resampler_push(r, cursor));
    EXPECT_TRUE(cursor.empty());
}

TEST(EgressResampler, MonoAt48kHzKeepsTheRestOfABlock) {
    auto r = egress_resampler_new(48000, false);
    ToneBlocks src;
    std::vector<float> out(480);
    // 480 mono frames take half of one block; the rest is kept for the next pop.
    ASSERT_TRUE(r.pop(out, src.fn()));
    EXPECT_EQ(src.served, 1u);
    const double freqs[] = {440, 1000};
    // Each mono sample is (left * 1.4142135 + right * 1.4142135) * 0.5.
    auto block = tone(freqs, 0.5, 48000, 960);
    for (size_t i = 0; i < 480; ++i)
        ASSERT_EQ(out[i], (block[2 * i] * 1.4142135f + block[2 * i + 1] * 1.4142135f) * 0.5f) << i;
    ASSERT_TRUE(r.pop(out, src.fn()));
    // The second pop is served entirely from the kept half, so no new block is fetched.
    EXPECT_EQ(src.served, 1u);
    EXPECT_EQ(out[479], (block[1918] * 1.4142135f + block[1919] * 1.4142135f) * 0.5f);
}

TEST(EgressResampler, BlockCountsPerRateAndLayout) {
    struct Case {
        uint32_t rate;
        bool stereo;
        size_t per_pop;
    } cases[] = {
        {48000, true, 1920}, {48000, false, 960}, {48000, true, 1001}, {16000, false, 320},
        {16000, true, 640},  {44100, false, 441}, {44100, true, 882},  {44100, true, 881},
        {22050, true, 3},    {96000, false, 1920},
    };
    // The request sizes include one that breaks stereo frames (881), tiny ones (3) and one bigger
    // than a block (1920).
    for (const auto& c : cases) {
        auto r = egress_resampler_new(c.rate, c.stereo);
        ToneBlocks src;
        // The number of floats in two seconds at the device rate and channel count.
        size_t total = 2 * c.rate * (c.stereo ? 2 : 1);  // two seconds
        std::vector<float> all;
        std::vector<float> out(c.per_pop);
        while (all.size() < total) {
            auto s = r.pop(out, src.fn());
            ASSERT_TRUE(s);
            // The inner value false means not every contributing block was silent.
            EXPECT_FALSE(*s);
            all.insert(all.end(), out.begin(), out.end());
        }
        // Two seconds need 100 blocks, plus at most two more fetched ahead.
        EXPECT_GE(src.served, 100u) << c.rate << " " << c.per_pop;
        EXPECT_LE(src.served, 102u) << c.rate << " " << c.per_pop;
        size_t ch = c.stereo ? 2 : 1;
        // Skipping the first tenth of a second avoids the converter's start-up.
        std::span<const float> steady = std::span<const float>(all).subspan(ch * c.rate / 10);
        // Trimmed to whole frames so the channel stride stays aligned.
        steady = steady.first(steady.size() / ch * ch);
        if (c.stereo) {
            EXPECT_NEAR(goertzel(steady, 2, 0, 440, c.rate), 0.5, 0.02) << c.rate << " " << c.per_pop;
            EXPECT_NEAR(goertzel(steady, 2, 0, 1000, c.rate), 0.0, 0.02) << c.rate << " " << c.per_pop;
            EXPECT_NEAR(goertzel(steady, 2, 1, 1000, c.rate), 0.5, 0.02) << c.rate << " " << c.per_pop;
        } else {
            EXPECT_NEAR(goertzel(steady, 1, 0, 440, c.rate), 0.5 * 0.70710677, 0.02) << c.rate << " " << c.per_pop;
        }
    }
}

TEST(EgressResampler, OddStereoRequestsMatchEvenOnes) {
    // 881 floats cut every other stereo frame, so the odd resampler keeps half frames between
    // calls.
    auto odd = egress_resampler_new(44100, true), even = egress_resampler_new(44100, true);
    ToneBlocks a, b;
    std::vector<float> got_odd, got_even;
    for (int i = 0; i < 100; ++i) {
        std::vector<float> o(881), e(882);
        ASSERT_TRUE(odd.pop(o, a.fn()));
        ASSERT_TRUE(even.pop(e, b.fn()));
        got_odd.insert(got_odd.end(), o.begin(), o.end());
        got_even.insert(got_even.end(), e.begin(), e.end());
    }
    // 100 pops give 88100 floats on the odd side and 88200 on the even side. The shorter run must
    // match the longer one's start.
    for (size_t i = 0; i < got_odd.size(); ++i) ASSERT_NEAR(got_odd[i], got_even[i], 1e-6) << i;
    std::vector<float> one(1);
    ASSERT_TRUE(odd.pop(one, a.fn()));
    ASSERT_TRUE(odd.pop(one, a.fn()));  // the kept right half
    // The two single-float pops return even floats 88100 and 88101, the second of them being the
    // kept right half.
    EXPECT_NEAR(one[0], got_even[got_odd.size() + 1], 1e-6);
}

TEST(EgressResampler, SilenceOfEveryContributingBlock) {
    auto r = egress_resampler_new(48000, true);
    ToneBlocks src;
    std::vector<float> none;
    // The inner bool is true only when every block contributing to the request was silent, so an
    // empty request gives true.
    EXPECT_TRUE(*r.pop(none, src.fn()));  // nothing asked, nothing left over
    src.silent = true;
    std::vector<float> out(960);
    // 960 floats are half of a silent 1920-float block. The other half is kept.
    EXPECT_TRUE(*r.pop(out, src.fn()));   // half of a silent block, the rest kept
    src.silent = false;
    std::vector<float> more(1920);
    // 1920 floats take the 960 silent leftovers and 960 from a new sounding block, so the result
    // is false.
    EXPECT_FALSE(*r.pop(more, src.fn()));  // silent leftover plus a sounding block
    EXPECT_FALSE(*r.pop(none, src.fn()));  // only the sounding leftover remains
    // Only two blocks were ever fetched.
    EXPECT_EQ(src.served, 2u);
}

TEST(EgressResampler, ErrorsKeepWhatWasWritten) {
    auto bad = egress_resampler_new(0, false);
    ToneBlocks src;
    std::vector<float> out(10, 7.0f);
    // A bad rate fails with the converter's message.
    auto r = bad.pop(out, src.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SRC ratio outside [1/256, 256] range.");

    auto ok = egress_resampler_new(48000, true);
    int calls = 0;
    // Fails on its second call, after one full block has been served.
    EgressResampler::NextBlock failing = [&]() -> zarn::core::Result<AudioBlock, std::string> {
        if (++calls == 2) return zarn::core::Err{std::string("no block")};
        AudioBlock b = audio_block_new();
        std::fill(b.samples.begin(), b.samples.end(), 0.25f);
        return b;
    };
    // Room for two blocks: the first block is written, the second fetch fails, and the floats
    // after index 1919 keep their 9.0.
    std::vector<float> two(3840, 9.0f);
    auto f = ok.pop(two, failing);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "no block");
    EXPECT_EQ(two[1919], 0.25f);
    EXPECT_EQ(two[1920], 9.0f);
}
