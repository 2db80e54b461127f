/*
 * Tests the Opus-based audio encoder and decoder, both separately and chained together. Small test
 * effects go at the front of a pipeline: one marks blocks silent, one holds blocks back, and one
 * aborts with a fatal error. These let the tests drive silence handling, empty pops and lock
 * poisoning. Encoder tests push float samples, pop datagrams with pop_all and parse them back with
 * read_media_datagram. Decoder tests push those datagram bytes and pop fixed-size output buffers.
 * Blocks are 960 samples at 48000 Hz and the media time point advances by 1800 per block, which
 * the timing checks rely on; some tests set environment variables, changing process state for
 * later tests.
 */
#include "uvo/audio/datagram.hpp"
#include "uvo/audio/decoder.hpp"
#include "uvo/audio/encoder.hpp"
#include "uvo/audio/env.hpp"
#include "uvo/audio/tests/audio/tone.hpp"
#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/core/fatal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <functional>

using namespace uvo::audio;
using namespace uvo::audio::testing;

namespace {

// Marks blocks silent by their position in the stream.
class SilenceMarker : public Effect {
public:
    // Takes a predicate on the zero-based index of each real block; empty inputs do not advance
    // the index.
    explicit SilenceMarker(std::function<bool(size_t)> silent) : silent_(std::move(silent)) {}
    std::optional<AudioBlock> process(std::optional<AudioBlock> block) override {
        // Overwrites whatever silence flag the block already carried, so the predicate alone
        // decides.
        if (block) block->is_silent = silent_(count_++);
        return block;
    }
    nlohmann::json describe() const override { return {{"type", "marker"}}; }

private:
    std::function<bool(size_t)> silent_;
    // Index of the next real block, so the predicate sees 0 for the first one.
    size_t count_ = 0;
};

// Holds back the first `delay` blocks it sees (forever, with `forever`).
class Holder : public Effect {
public:
    // With delay 2 the first two calls return nothing and the third returns the first block; with
    // forever set nothing is ever returned.
    explicit Holder(size_t delay, bool forever = false) : delay_(delay), forever_(forever) {}
    std::optional<AudioBlock> process(std::optional<AudioBlock> block) override {
        // An empty input still lets a queued block drain once the queue is longer than the delay.
        if (block) queue_.push_back(std::move(*block));
        // Output starts only when the queue holds more than delay blocks, and afterwards exactly
        // delay blocks stay buffered.
        if (forever_ || queue_.size() <= delay_) return std::nullopt;
        AudioBlock out = std::move(queue_.front());
        queue_.pop_front();
        return out;
    }
    nlohmann::json describe() const override { return {{"type", "holder"}}; }

private:
    size_t delay_;
    bool forever_;
    std::deque<AudioBlock> queue_;
};

class FatalEffect : public Effect {
public:
    // Calls fatal on every invocation, which shows that a throw inside the pipeline leaves it
    // unusable for later pops.
    std::optional<AudioBlock> process(std::optional<AudioBlock>) override { zarn::core::fatal("boom"); }
    nlohmann::json describe() const override { return {{"type", "fatal"}}; }
};

// Turns a creation error into an exception carrying its display text, so tests can use the encoder
// directly.
AudioEncoder make_encoder(AudioEncoderConfig config) {
    auto e = audio_encoder_new(config);
    if (!e) throw std::runtime_error(e.error().display());
    return std::move(e).value();
}

// Arguments are rate, bit rate, packet loss percentage, stereo and VoIP application. The voice
// profile is mono at 32 kbit/s and the music one stereo at 128 kbit/s.
AudioEncoderConfig voice_mono(uint32_t rate) { return {rate, 32000, 15, false, true}; }
AudioEncoderConfig music_stereo(uint32_t rate) { return {rate, 128000, 15, true, false}; }

// Keeps the raw packet beside its parsed datagram so tests can check both the wire bytes and the
// decoded fields.
struct Popped {
    EncodedPacket packet;
    MediaDatagram datagram;
};

// Pops until the encoder has nothing more, throwing on encoder or parse errors; ids are the media
// ids written into every datagram, one id of 1 by default.
std::vector<Popped> pop_all(AudioEncoder& e, std::vector<uint16_t> ids = {1}) {
    std::vector<Popped> out;
    for (;;) {
        auto r = audio_encoder_pop(e, ids);
        if (!r) throw std::runtime_error(r.error().display());
        // An empty result means no packet came out, either because nothing is queued or because
        // the pipeline produced no block, and it ends the loop.
        if (!*r) return out;
        auto d = read_media_datagram((*r)->datagram);
        if (!d) throw std::runtime_error(d.error().display());
        out.push_back({std::move(**r), std::move(*d)});
    }
}

// Length is rate * seconds truncated; for example, 0.22 s at 48000 Hz mono gives 10560 samples,
// eleven 960-sample blocks.
std::vector<float> seconds_of_tone(double freq, double amplitude, uint32_t rate, bool stereo, double seconds) {
    const double freqs[] = {freq, freq};
    return tone(std::span(freqs, stereo ? 2 : 1), amplitude, rate, static_cast<size_t>(rate * seconds));
}

}  // namespace

// Each config must fail with exactly the given text and kind. The all-zero config reports the bit
// rate, not the sample rate, so the bit rate is checked first.
TEST(AudioEncoder, CreationErrors) {
    struct Case {
        AudioEncoderConfig config;
        const char* error;
    } cases[] = {
        {{48000, 0, 15, false, true}, "encoder creation failed: opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
        {{48000, 32000, 101, false, true},
         "encoder creation failed: opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"},
        {{0, 32000, 15, false, true},
         "encoder creation failed: unsupported sample rate 0 Hz (SRC ratio outside [1/256, 256] range.)"},
        {{100, 32000, 15, true, true},
         "encoder creation failed: unsupported sample rate 100 Hz (SRC ratio outside [1/256, 256] range.)"},
        {{0, 0, 15, false, true}, "encoder creation failed: opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
    };
    for (const auto& c : cases) {
        auto e = audio_encoder_new(c.config);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().display(), c.error);
        EXPECT_EQ(e.error().kind(), EncoderError::Kind::CreationFailed);
    }
    // Rates and bit rates far above Opus' range are clamped, not refused or wrapped.
    EXPECT_TRUE(audio_encoder_new({48000, 0xffffffff, 0, true, false}));
    // A packet loss of 100 is accepted while 101 is refused, so 100 is the upper bound.
    EXPECT_TRUE(audio_encoder_new({8000, 6000, 100, false, true}));
}

// display prefixes the kind's text to the inner message. Opus codes -1 to -7 map to fixed texts
// and -8 to unknown error.
TEST(AudioEncoder, ErrorTexts) {
    struct Case {
        EncoderError error;
        const char* text;
    } cases[] = {
        {{EncoderError::Kind::CreationFailed, OpusError{"opus_encoder_create", -1}.display()},
         "encoder creation failed: opus_encoder_create: invalid argument"},
        {{EncoderError::Kind::EncodingFailed, OpusError{"opus_encode_float", -2}.display()},
         "encoding failed: opus_encode_float: buffer too small"},
        {{EncoderError::Kind::EncodingFailed, OpusError{"opus_encode_float", -3}.display()},
         "encoding failed: opus_encode_float: internal error"},
        {{EncoderError::Kind::EncodingFailed, DatagramError(DatagramError::Kind::WriteFailed).display()},
         "encoding failed: error while writing multi-byte MessagePack value"},
        {{EncoderError::Kind::Pipeline, OpusError{"opus_encode_float", -4}.display()},
         "pipeline error: opus_encode_float: corrupted stream"},
        {{EncoderError::Kind::CreationFailed, OpusError{"x", -5}.display()}, "encoder creation failed: x: request not implemented"},
        {{EncoderError::Kind::CreationFailed, OpusError{"x", -6}.display()}, "encoder creation failed: x: invalid state"},
        {{EncoderError::Kind::CreationFailed, OpusError{"x", -7}.display()}, "encoder creation failed: x: memory allocation failed"},
        {{EncoderError::Kind::CreationFailed, OpusError{"x", -8}.display()}, "encoder creation failed: x: unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(AudioEncoder, FecFallsBackToMode1) {
    // Created before the encoder so that messages logged during creation are counted.
    zarn::core::events::CaptureEvents capture;
    auto e = audio_encoder_new(voice_mono(48000));
    ASSERT_TRUE(e);
    // This libopus refuses mode 2; the encoder says so and uses mode 1.
    EXPECT_EQ(capture.count(zarn::core::events::Level::Debug, "uvo::audio::opus",
                            "failed to enable Opus inband FEC (opus_encoder_ctl(OPUS_SET_INBAND_FEC): invalid argument); "
                            "trying fallback"),
              1u);
    // Creation also sets up an ingress resampler at the configured rate and logs it once.
    EXPECT_EQ(capture.count(zarn::core::events::Level::Debug, "uvo::audio::resampler",
                            "creating ingress resampler with 48000 Hz (stereo: false)"),
              1u);
}

TEST(AudioEncoder, QueuesWholeBlocksOnly) {
    auto e = make_encoder(voice_mono(48000));
    // A fresh encoder has nothing to pop.
    EXPECT_FALSE(*audio_encoder_pop(e, std::vector<uint16_t>{1}));
    // 959 samples is one short of a 960-sample block, so nothing is queued until one more sample
    // arrives.
    std::vector<float> samples(959, 0.1f);
    audio_encoder_push(e, samples);
    EXPECT_EQ(e.queued_blocks(), 0u);
    audio_encoder_push(e, std::vector<float>{0.1f});
    EXPECT_EQ(e.queued_blocks(), 1u);
    // 2885 more samples complete three blocks with 5 left over, giving four in all.
    audio_encoder_push(e, std::vector<float>(960 * 3 + 5, 0.1f));
    EXPECT_EQ(e.queued_blocks(), 4u);
    EXPECT_EQ(e.sample_rate(), 48000u);
    EXPECT_FALSE(e.stereo());
    // Reports silent before any block has been encoded.
    EXPECT_TRUE(e.is_silent());
}

TEST(AudioEncoder, PacketsWithoutEffects) {
    auto e = make_encoder(music_stereo(44100));
    // Starting two below the 32-bit maximum makes the third packet's sequence number wrap to 0.
    e.voice_encoder().sequence_number = 0xfffffffe;
    audio_encoder_push(e, seconds_of_tone(440, 0.3, 44100, true, 0.2));
    auto packets = pop_all(e, {7, 9});
    // Only a lower bound is checked, not an exact packet count for the 0.2 s tone.
    ASSERT_GE(packets.size(), 9u);
    EXPECT_EQ(e.queued_blocks(), 0u);
    // QoS timestamps appear only when the environment switch reads on, so the expectation follows
    // the same setting.
    bool qos_on = qos_log_setting(env_text("VESK_QOS_LOG"));
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        // Only the first packet flags a silence change, from the initial silent state to sound.
        EXPECT_EQ(p.packet.silence_changed, i == 0);
        EXPECT_FALSE(p.packet.is_silent);
        EXPECT_EQ(p.datagram.media_ids, (MediaIds{7, 9}));
        EXPECT_FALSE(p.datagram.is_end_of_spurt);
        EXPECT_FALSE(p.datagram.full_rtt_hint);
        EXPECT_EQ(p.datagram.sequence_number, 0xfffffffe + static_cast<uint32_t>(i));  // wraps to 0
        // The media time advances 1800 per packet even at 44100 Hz, so the step does not depend on
        // the input rate.
        EXPECT_EQ(p.datagram.time_point - packets[0].datagram.time_point, 1800u * i);
        EXPECT_LE(p.datagram.payload.size(), kMaxOpusPacket);
        // Timestamps: creation, before and after encoding.
        EXPECT_EQ(p.datagram.qos.has_value(), qos_on);
        if (qos_on) {
            ASSERT_EQ(p.datagram.qos->size(), 3u);
            EXPECT_LE((*p.datagram.qos)[0], (*p.datagram.qos)[1]);
            EXPECT_LE((*p.datagram.qos)[1], (*p.datagram.qos)[2]);
        }
        // The bytes are what the writer makes of these fields.
        std::vector<uint8_t> again(1500);
        // Rebuilds the datagram from the parsed fields with no end-of-spurt flag and no hint. Byte
        // equality shows the encoder's output matches the writer's for these fields.
        std::optional<std::span<const double>> qos;
        if (p.datagram.qos) qos = std::span<const double>(*p.datagram.qos);
        auto left = write_media_datagram(again, p.datagram.media_ids.span(), p.datagram.sequence_number,
                                         p.datagram.time_point, false, qos, std::nullopt, p.datagram.payload);
        ASSERT_TRUE(left);
        // write_media_datagram returns the unused room, so the written length is 1500 minus that.
        again.resize(1500 - *left);
        EXPECT_EQ(again, p.packet.datagram);
    }
    EXPECT_EQ(packets[2].datagram.sequence_number, 0u);
}

TEST(AudioEncoder, SilenceSendsOneEndOfSpurtPacket) {
    // Inserted at position 0, the marker sees blocks in push order.
    auto e = make_encoder(voice_mono(48000));
    // Blocks: 0 quiet, 1-3 speech, 4-8 quiet, 9-10 speech.
    ASSERT_TRUE(e.pipeline()->insert_effect(0, std::make_unique<SilenceMarker>([](size_t i) {
        return i == 0 || (i >= 4 && i <= 8);
    })));
    // 0.22 s at 48000 Hz is 10560 samples, that is eleven blocks numbered 0 to 10.
    audio_encoder_push(e, seconds_of_tone(300, 0.3, 48000, false, 0.22));
    auto packets = pop_all(e);
    // The leading quiet block sends nothing, and blocks 1-3 send speech. Block 4 sends one silent
    // end-of-spurt packet, blocks 5-8 send nothing, and blocks 9-10 send speech: six packets.
    ASSERT_EQ(packets.size(), 6u);
    struct Want {
        bool changed, silent, eos;
        uint32_t tp_blocks;  // media time after the first packet's, in blocks
        uint32_t seq;        // after the first packet's
    } want[] = {
        {true, false, false, 0, 0}, {false, false, false, 1, 1}, {false, false, false, 2, 2},
        {true, true, true, 3, 3},   {true, false, false, 8, 4},  {false, false, false, 9, 5},
    };
    // Across the gap the sequence number rises by one (3 to 4) while the time point jumps five
    // blocks (3 to 8).
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(packets[i].packet.silence_changed, want[i].changed) << i;
        EXPECT_EQ(packets[i].packet.is_silent, want[i].silent) << i;
        EXPECT_EQ(packets[i].datagram.is_end_of_spurt, want[i].eos) << i;
        EXPECT_EQ(packets[i].datagram.time_point - packets[0].datagram.time_point, 1800 * want[i].tp_blocks) << i;
        EXPECT_EQ(packets[i].datagram.sequence_number - packets[0].datagram.sequence_number, want[i].seq) << i;
    }
    // After the final speech blocks the encoder is no longer silent.
    EXPECT_FALSE(e.is_silent());
}

TEST(AudioEncoder, HeldBlocksAndErrors) {
    auto e = make_encoder(voice_mono(48000));
    // A holder of two delays all output by two blocks.
    ASSERT_TRUE(e.pipeline()->insert_effect(0, std::make_unique<Holder>(2)));
    std::vector<float> block(960, 0.1f);
    audio_encoder_push(e, block);
    audio_encoder_push(e, block);
    EXPECT_EQ(e.queued_blocks(), 2u);
    // Both pushed blocks go into the holder and none come out, so the pop returns nothing yet
    // empties the encoder queue.
    EXPECT_FALSE(*audio_encoder_pop(e, std::vector<uint16_t>{1}));
    EXPECT_EQ(e.queued_blocks(), 0u);
    audio_encoder_push(e, block);
    audio_encoder_push(e, block);
    // More media ids than a datagram carries: the block is consumed, the next one waits.
    auto bad = audio_encoder_pop(e, std::vector<uint16_t>{1, 2, 3, 4, 5});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "encoding failed: too many media ids");
    EXPECT_EQ(bad.error().kind(), EncoderError::Kind::EncodingFailed);
    // The fourth pushed block is still queued.
    EXPECT_EQ(e.queued_blocks(), 1u);
    // Four ids is the most a datagram takes.
    auto good = audio_encoder_pop(e, std::vector<uint16_t>{1, 2, 3, 4});
    ASSERT_TRUE(good && *good);
    EXPECT_EQ(read_media_datagram((*good)->datagram)->media_ids.size(), 4u);

    // Placed ahead of the holder, so it runs first on the next pop.
    ASSERT_TRUE(e.pipeline()->insert_effect(0, std::make_unique<FatalEffect>()));
    audio_encoder_push(e, block);
    // fatal throws through pop instead of being returned as an error.
    EXPECT_THROW((void)audio_encoder_pop(e, std::vector<uint16_t>{1}), zarn::core::Fatal);
    audio_encoder_push(e, block);
    // After the throw, later pops report the poisoned lock as a pipeline error.
    auto poisoned = audio_encoder_pop(e, std::vector<uint16_t>{1});
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().display(), "pipeline error: lock poisoned");
}

// ---------------------------------------------------------------------------------------------
// Decoder

namespace {

// Arguments are reordered from the struct, whose first field is the media id. Here the media id
// defaults to 1 and base to 2.
AudioDecoderConfig dec_config(uint32_t rate, bool stereo, uint64_t base = 2, uint16_t media_id = 1) {
    return {media_id, rate, stereo, base};
}

// Encodes a tone of amplitude 0.5 and keeps only the wire bytes of each datagram, all carrying
// media id 1.
std::vector<std::vector<uint8_t>> encode_tone(AudioEncoderConfig config, double freq, double seconds) {
    auto e = make_encoder(config);
    audio_encoder_push(e, seconds_of_tone(freq, 0.5, config.sample_rate, config.stereo, seconds));
    std::vector<std::vector<uint8_t>> out;
    for (auto& p : pop_all(e)) out.push_back(std::move(p.packet.datagram));
    return out;
}

}  // namespace

TEST(AudioDecoder, FreshDecoderPlaysSilence) {
    auto d = audio_decoder_new(dec_config(48000, false));
    // Prefilled with 5.0 so the loop proves pop overwrote every sample with zero.
    std::vector<float> out(960, 5.0f);
    auto r = audio_decoder_pop(d, out);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_silent);
    // A fresh decoder starts silent, so its first silent pop is not a change.
    EXPECT_FALSE(r->silence_changed);
    for (float s : out) ASSERT_EQ(s, 0.0f);
    std::vector<float> none;
    // An empty output buffer is accepted and still reports silence.
    EXPECT_TRUE(audio_decoder_pop(d, none)->is_silent);
    // Nothing has been decoded yet, so concealment is not allowed.
    EXPECT_FALSE(d.conceal_allowed());
    EXPECT_EQ(d.media_id(), 1u);
    EXPECT_EQ(d.sample_rate(), 48000u);
}

TEST(AudioDecoder, ErrorTexts) {
    auto d = audio_decoder_new(dec_config(48000, true));
    struct Case {
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {{}, "decoding failed: unexpected end of buffer"},
        {{0x00, 0x96, 0x41, 0x90, 0x01, 0x01, 0x00, 0xc4, 0x00}, "decoding failed: unknown kind"},
        {{0x00, 0x96, 0x01, 0x90, 0x01, 0x01, 0x00, 0xc4, 0x00, 0x00}, "decoding failed: trailing bytes"},
    };
    for (const auto& c : cases) {
        auto r = audio_decoder_push(d, c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    // Rejected pushes leave the jitter statistics untouched.
    EXPECT_EQ(d.jitter_stats().packets_total, 0u);

    // A payload Opus refuses fails the pop that plays it; the next pop goes on.
    std::vector<uint8_t> dgram(64);
    std::vector<uint16_t> other_stream{99};
    std::vector<uint8_t> junk{0x03};
    // Writes a well-formed datagram for media id 99 whose one-byte payload Opus cannot decode.
    auto left = write_media_datagram(dgram, other_stream, 1, 1800, false, std::nullopt, std::nullopt, junk);
    dgram.resize(64 - *left);
    ASSERT_TRUE(audio_decoder_push(d, dgram));
    // The decoder does not filter packets by its own media id.
    EXPECT_EQ(d.jitter_stats().packets_total, 1u);  // another stream's id is accepted
    std::vector<float> out(1920);
    // With base 2 the first pop after the push plays nothing from it. The second reaches the junk
    // payload and fails, and the third carries on.
    EXPECT_TRUE(audio_decoder_pop(d, out));
    auto bad = audio_decoder_pop(d, out);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "decoding failed: opus_decode_float: corrupted stream");
    EXPECT_TRUE(audio_decoder_pop(d, out));

    // The rate check of the egress side surfaces on pop.
    auto zero = audio_decoder_new(dec_config(0, false));
    auto z = audio_decoder_pop(zero, out);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().display(), "decoding failed: SRC ratio outside [1/256, 256] range.");
}

TEST(AudioDecoder, PipelineFailures) {
    auto d = audio_decoder_new(dec_config(48000, true));
    // A holder that never releases makes every pipeline run produce nothing.
    ASSERT_TRUE(d.pipeline()->insert_effect(0, std::make_unique<Holder>(0, true)));
    std::vector<float> out(1920);
    auto r = audio_decoder_pop(d, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "decoding failed: pipeline processing failed to finish!");
    // One failing pop moved playout by 100 steps of 1800, so that many attempts were made before
    // the error.
    EXPECT_EQ(d.jitter().playout_time_point(), 100u * 1800);  // every attempt took a jitter step

    auto p = audio_decoder_new(dec_config(48000, true));
    ASSERT_TRUE(p.pipeline()->insert_effect(0, std::make_unique<FatalEffect>()));
    // fatal propagates out of pop, and the next pop then sees the poisoned lock.
    EXPECT_THROW((void)audio_decoder_pop(p, out), zarn::core::Fatal);
    auto poisoned = audio_decoder_pop(p, out);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().display(), "decoding failed: lock poisoned");
}

TEST(AudioDecoder, OneBlockPerTwentyMilliseconds) {
    struct Case {
        bool stereo;
        size_t per_pop;
    } cases[] = {{true, 1920}, {false, 960}};
    // 0.2 s gives exactly ten 20 ms packets.
    auto packets = encode_tone(voice_mono(48000), 440, 0.2);
    ASSERT_EQ(packets.size(), 10u);
    for (const auto& c : cases) {
        // Base 0 with all packets pushed beforehand lets the first pop play at once.
        auto d = audio_decoder_new(dec_config(48000, c.stereo, 0));
        for (const auto& p : packets) ASSERT_TRUE(audio_decoder_push(d, p));
        // Stereo output takes 1920 floats, two per frame, for one 960-frame block; mono takes 960.
        std::vector<float> out(c.per_pop);
        for (uint32_t i = 1; i <= 10; ++i) {
            auto r = audio_decoder_pop(d, out);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->is_silent);
            EXPECT_EQ(r->silence_changed, i == 1);
            // Each pop consumes exactly one packet.
            EXPECT_EQ(d.jitter_stats().packets_processed, i);
        }
        // After real packets have played, concealment is allowed.
        EXPECT_TRUE(d.conceal_allowed());
    }
}

TEST(AudioDecoder, JustInTimePacketsStartOnTheSecondPop) {
    auto packets = encode_tone(voice_mono(48000), 440, 0.2);
    // Base 2, with one push right before each pop.
    auto d = audio_decoder_new(dec_config(48000, false, 2));
    std::vector<float> out(960);
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_TRUE(audio_decoder_push(d, packets[i]));
        auto r = audio_decoder_pop(d, out);
        ASSERT_TRUE(r);
        // The first pop is silent and each later pop plays the packet pushed one call earlier. So
        // no packet counts as lost, late, repeated or invalid, and the last one is still waiting
        // when the loop ends.
        EXPECT_EQ(r->is_silent, i == 0) << i;
    }
    auto s = d.jitter_stats();
    EXPECT_EQ(s.packets_processed, packets.size() - 1);
    EXPECT_EQ(s.packets_lost + s.packets_too_late + s.packets_repeated + s.packets_invalid, 0u);
}

TEST(EncoderToDecoder, ToneKeepsFrequencyAndLevel) {
    struct Case {
        AudioEncoderConfig enc;
        bool out_stereo;
        uint32_t out_rate;
        double freq;
    } cases[] = {
        {voice_mono(48000), false, 48000, 440},  {voice_mono(16000), false, 16000, 300},
        {voice_mono(44100), true, 44100, 1000},  {music_stereo(48000), true, 48000, 440},
        {music_stereo(44100), false, 48000, 2000}, {music_stereo(48000), true, 44100, 660},
    };
    for (const auto& c : cases) {
        // One second must give at least 48 packets; the exact count is not fixed.
        auto packets = encode_tone(c.enc, c.freq, 1.0);
        ASSERT_GE(packets.size(), 48u);
        auto d = audio_decoder_new(dec_config(c.out_rate, c.out_stereo, 2));
        for (const auto& p : packets) ASSERT_TRUE(audio_decoder_push(d, p));
        size_t ch = c.out_stereo ? 2 : 1;
        // A single pop fills a whole second, so pop handles buffers far longer than one block.
        std::vector<float> all(ch * c.out_rate);  // one second
        ASSERT_TRUE(audio_decoder_pop(d, all));
        // Judge the middle, away from the codec's onset and the end of the stream.
        std::span<const float> mid = std::span<const float>(all).subspan(ch * c.out_rate / 5, ch * c.out_rate / 2);
        // Mono in, stereo out: both channels carry x / sqrt(2). Stereo in, mono out: (L + R) / sqrt(2).
        double want = 0.5;
        // For example, mono 0.5 into stereo gives about 0.354 per channel, and stereo 0.5 on both
        // channels into mono gives about 0.707.
        if (!c.enc.stereo && c.out_stereo) want = 0.5 * 0.70710677;
        if (c.enc.stereo && !c.out_stereo) want = 0.5 * 1.41421356;
        for (size_t k = 0; k < ch; ++k) {
            double level = goertzel(mid, ch, k, c.freq, c.out_rate);
            // The speech codec at 32 kbit/s models a pure tone less closely than the music codec.
            double tolerance_db = c.enc.application_voip ? 3.0 : 1.0;
            // The level is compared in decibels, so 3 dB allows roughly a factor of 1.41 either
            // way.
            EXPECT_NEAR(20 * std::log10(level / want), 0.0, tolerance_db) << c.freq << " Hz at " << c.out_rate;
            // Nothing much at a neighbouring frequency: the tone kept its pitch.
            EXPECT_LT(goertzel(mid, ch, k, c.freq * 1.1, c.out_rate), want * 0.05) << c.freq << " Hz";
        }
        // A sine of amplitude A has RMS A/√2; for example, 0.5 gives about 0.354, with 15% slack.
        EXPECT_NEAR(rms(mid), want / std::sqrt(2.0), want * 0.15);
    }
}

namespace {

// A voiced sound: a 140 Hz fundamental with a slow vibrato and nine harmonics,
// amplitude-modulated like syllables.
std::vector<float> voiced(uint32_t rate, double seconds) {
    // The length truncates rate * seconds.
    std::vector<float> out(static_cast<size_t>(rate * seconds));
    double phase = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / rate;
        // The pitch swings between 115 and 165 Hz three times a second.
        double f0 = 140 + 25 * std::sin(2 * std::numbers::pi * 3 * t);
        // Accumulating phase instead of using f0 * t keeps the waveform continuous while the pitch
        // moves.
        phase += 2 * std::numbers::pi * f0 / rate;
        double v = 0;
        // Harmonic h has amplitude 1/h, which is a sawtooth cut to ten terms.
        for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
        // The envelope runs between 0.1 and 1.0 four times a second.
        double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * t);
        // Peaks stay below 0.2 × (1 + 1/2 + … + 1/10) ≈ 0.59, well inside ±1.
        out[i] = static_cast<float>(0.2 * envelope * v);
    }
    return out;
}

// Decodes `packets` with every `nth` one lost. With `ahead`, each packet reaches the
// decoder one pop early, so that a lost packet is recovered from the next one's FEC;
// without it packets arrive just in time and losses are concealed.
std::vector<float> decode_with_loss(const std::vector<std::vector<uint8_t>>& packets, size_t nth, bool ahead) {
    // Base 0, mono 48000 Hz output, one 960-sample block per pop.
    auto d = audio_decoder_new(dec_config(48000, false, 0));
    std::vector<float> all;
    std::vector<float> out(960);
    // For nth 5 this drops packets 2, 7, 12 and so on, 20 of 100; nth 0 drops none.
    auto lost = [&](size_t i) { return nth != 0 && i % nth == nth / 2; };
    for (size_t i = 0; i < packets.size(); ++i) {
        // When ahead, packet 0 goes in before the first pop, so every later push runs one packet
        // early.
        if (i == 0 && ahead && !lost(0)) {
            EXPECT_TRUE(audio_decoder_push(d, packets[0]));
        }
        size_t next = ahead ? i + 1 : i;
        if (next < packets.size() && !lost(next)) {
            EXPECT_TRUE(audio_decoder_push(d, packets[next]));
        }
        // Every pop's output is appended, giving one block per packet.
        EXPECT_TRUE(audio_decoder_pop(d, out));
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

double error_energy(const std::vector<float>& a, const std::vector<float>& b) {
    double e = 0;
    // Sums squared differences in double precision over the shorter of the two lengths.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) e += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return e;
}

}  // namespace

TEST(EncoderToDecoder, FecBeatsConcealmentWhenPacketsAreLost) {
    AudioEncoderConfig config = voice_mono(48000);
    // Tells the encoder to expect 20% loss, which matches the one packet in five dropped below.
    config.packet_loss_perc = 20;
    auto e = make_encoder(config);
    audio_encoder_push(e, voiced(48000, 2.0));
    std::vector<std::vector<uint8_t>> packets;
    for (auto& p : pop_all(e)) packets.push_back(std::move(p.packet.datagram));
    // Two seconds at 20 ms per packet.
    ASSERT_EQ(packets.size(), 100u);

    // The lossless early-arrival run is the baseline that both lossy runs are measured against.
    auto reference = decode_with_loss(packets, 0, true);
    auto with_fec = decode_with_loss(packets, 5, true);
    auto concealed = decode_with_loss(packets, 5, false);
    double fec_error = error_energy(reference, with_fec);
    double plc_error = error_energy(reference, concealed);
    EXPECT_GT(fec_error, 0.0);  // losses did happen
    // FEC must keep the error energy below half that of concealment.
    EXPECT_LT(fec_error, 0.5 * plc_error) << "fec " << fec_error << " plc " << plc_error;
}

TEST(EncoderToDecoder, SpurtEndsInSilence) {
    auto e = make_encoder(voice_mono(48000));
    // Blocks 5 and later are marked silent.
    ASSERT_TRUE(e.pipeline()->insert_effect(0, std::make_unique<SilenceMarker>([](size_t i) { return i >= 5; })));
    audio_encoder_push(e, seconds_of_tone(440, 0.5, 48000, false, 0.4));
    auto packets = pop_all(e);
    // 0.4 s is twenty blocks. Five speech packets plus one end-of-spurt packet are sent, and the
    // other silent blocks send none.
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_TRUE(packets.back().datagram.is_end_of_spurt);
    auto d = audio_decoder_new(dec_config(48000, false, 0));
    for (const auto& p : packets) ASSERT_TRUE(audio_decoder_push(d, p.packet.datagram));
    std::vector<float> out(960);
    std::vector<bool> silent, changed;
    // Nine pops: six to play the packets and three into the gap.
    for (int i = 0; i < 9; ++i) {
        auto r = audio_decoder_pop(d, out);
        ASSERT_TRUE(r);
        silent.push_back(r->is_silent);
        changed.push_back(r->silence_changed);
    }
    // Six packets play (the last one ends the spurt), then the gap is silent.
    EXPECT_EQ(silent, (std::vector<bool>{false, false, false, false, false, false, true, true, true}));
    EXPECT_EQ(changed, (std::vector<bool>{true, false, false, false, false, false, true, false, false}));
    // After an end of spurt the decoder does not conceal the gap.
    EXPECT_FALSE(d.conceal_allowed());
}

TEST(AudioDecoder, JitterLogFollowsTheEnvironment) {
    // A per-process directory keeps parallel runs apart; leftovers from earlier runs are removed
    // first.
    auto dir = std::filesystem::temp_directory_path() / ("vesk_decoder_log_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // 0.06 s gives three packets.
    auto packets = encode_tone(voice_mono(48000), 440, 0.06);
    ASSERT_EQ(packets.size(), 3u);
    std::vector<float> out(960);

    ::unsetenv("VESK_JITTER_LOG");
    {
        auto d = audio_decoder_new(dec_config(48000, false, 2, 4242));
        EXPECT_EQ(d.jitter().log(), nullptr);
    }
    ::setenv("VESK_JITTER_LOG", (dir / "missing").c_str(), 1);
    {
        auto d = audio_decoder_new(dec_config(48000, false, 2, 4242));
        EXPECT_EQ(d.jitter().log(), nullptr);
        ASSERT_TRUE(audio_decoder_push(d, packets[0]));
        EXPECT_TRUE(audio_decoder_pop(d, out));
    }
    ::setenv("VESK_JITTER_LOG", dir.c_str(), 1);
    std::filesystem::path path;
    {
        // An existing directory makes the decoder create a log inside it. The decoder leaves scope
        // before the file is read back.
        auto d = audio_decoder_new(dec_config(48000, false, 2, 4242));
        ASSERT_NE(d.jitter().log(), nullptr);
        path = d.jitter().log()->path();
        for (const auto& p : packets) ASSERT_TRUE(audio_decoder_push(d, p));
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(audio_decoder_pop(d, out));
    }
    ::unsetenv("VESK_JITTER_LOG");
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    // One JSON line per pop: four pops, four lines.
    ASSERT_EQ(lines.size(), 4u);
    // All three pushes happened before the first pop, so they appear on its line and later lines
    // list none.
    ASSERT_EQ(lines[0]["pushes"].size(), 3u);
    auto first = read_media_datagram(packets[0]);
    EXPECT_EQ(lines[0]["pushes"][0]["sequence_number"], first->sequence_number);
    // The decoder raises every hint by 50 ms and drops the timestamps.
    EXPECT_EQ(lines[0]["pushes"][0]["full_rtt_hint"], (nlohmann::json{{"nanos", 50000000}, {"secs", 0}}));
    EXPECT_TRUE(lines[0]["pushes"][0]["qos"].is_null());
    // Consecutive lines advance by one block of media time.
    EXPECT_EQ(lines[1]["time"].get<uint32_t>() - lines[0]["time"].get<uint32_t>(), 1800u);
    EXPECT_TRUE(lines[3]["pushes"].empty());
    std::filesystem::remove_all(dir);
}
