/*
 * Implements push and pop for the audio decoder. Push parses a datagram and files its packet in
 * the jitter buffer. Pop asks the egress resampler for samples and passes next_block as the
 * callback it uses to get blocks. next_block steps the jitter buffer, decodes with Opus and runs
 * the effect pipeline. The silence state of the last successful pop lives in last_silent_.
 */
#include "uvo/audio/decoder.hpp"

#include "uvo/audio/datagram.hpp"
#include "zarn/common/core/text.hpp"

namespace uvo::audio {

using zarn::core::Err;
using zarn::core::Result;
using namespace std::chrono_literals;

namespace {
// Effects may hold blocks back; a pop gives up after this many blocks without output.
constexpr int kMaxPipelineAttempts = 100;
}  // namespace

std::string DecoderError::display() const { return zarn::core::fill("decoding failed: {}", inner_); }

// Each call takes exactly one jitter step and returns one block. Conceal with a payload decodes
// that payload with the FEC flag set; without one, Opus conceals from its own state. Nothing skips
// Opus and only marks the fresh block silent.
Result<AudioBlock, OpusError> opus_decode_block(VoiceDecoder& d) {
    AudioBlock block = audio_block_new();
    JitterOutput out = jitter_pop(d.jitter);
    switch (out.kind) {
        case JitterOutput::Kind::Packet:
            ZARN_TRY(d.opus.decode(std::span<const uint8_t>(*out.payload), false, block.samples));
            break;
        case JitterOutput::Kind::Conceal:
            if (out.payload) {
                ZARN_TRY(d.opus.decode(std::span<const uint8_t>(*out.payload), true, block.samples));
            } else {
                ZARN_TRY(d.opus.decode(std::nullopt, true, block.samples));
            }
            break;
        case JitterOutput::Kind::Nothing: block.is_silent = true; break;
    }
    return block;
}

AudioDecoder::AudioDecoder(const AudioDecoderConfig& config)
    : egress_(egress_resampler_new(config.sample_rate, config.stereo)),
      voice_{JitterBuffer(config.base_jitter_packets, JitterLog::from_environment(config.media_id)), OpusDecoderHandle()},
      pipeline_(std::make_shared<EffectPipeline>()),
      media_id_(config.media_id) {}

AudioDecoder audio_decoder_new(const AudioDecoderConfig& config) { return AudioDecoder(config); }

Result<void, DecoderError> audio_decoder_push(AudioDecoder& decoder, std::span<const uint8_t> datagram) {
    auto read = read_media_datagram(datagram);
    if (!read) return Err{DecoderError(read.error().display())};
    MediaDatagram& d = *read;
    // The sender's RTT hint counts as zero when absent, and 50 ms is added; for example, a 40 ms
    // hint files the packet with 90 ms.
    auto hint = d.full_rtt_hint.value_or(0ns) + 50ms;
    jitter_push(decoder.voice_.jitter,
                JitterPacket{d.sequence_number, d.time_point, d.is_end_of_spurt, hint, std::nullopt, std::move(d.payload)});
    return {};
}

// A block that an effect holds back comes out as an empty optional, so the loop decodes another.
// After 100 held blocks in a row it fails. Opus and pipeline errors come back as their display
// text.
Result<AudioBlock, std::string> AudioDecoder::next_block() {
    for (int attempt = 0; attempt < kMaxPipelineAttempts; ++attempt) {
        auto decoded = opus_decode_block(voice_);
        if (!decoded) return Err{decoded.error().display()};
        auto processed = pipeline_->process_pipeline(std::move(*decoded));
        if (!processed) return Err{processed.error().display()};
        if (*processed) return std::move(**processed);
    }
    return Err{std::string("pipeline processing failed to finish!")};
}

Result<DecodedAudio, DecoderError> audio_decoder_pop(AudioDecoder& decoder, std::span<float> out) {
    auto silent = decoder.egress_.pop(out, [&decoder] { return decoder.next_block(); });
    if (!silent) return Err{DecoderError(std::move(silent).error())};
    // last_silent_ starts true, so a first pop that is silent reports no change. A failed pop
    // returns earlier and leaves last_silent_ as it was.
    bool changed = *silent != decoder.last_silent_;
    decoder.last_silent_ = *silent;
    return DecodedAudio{changed, *silent};
}

}  // namespace uvo::audio
