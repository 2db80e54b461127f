/*
 * Wraps libopus for the audio path: turns its error codes into text, creates and configures the
 * stereo encoder, encodes one block at a time while keeping the media time and sequence number,
 * and decodes or conceals with the decoder. Each thread draws the encoder's starting counters from
 * its own generator. Skipped silent blocks move the media time without using a sequence number, so
 * a receiver's loss count sees no gap for them.
 */
#include "uvo/audio/opus.hpp"

#include "uvo/audio/datagram.hpp"
#include "zarn/common/core/events.hpp"
#include "zarn/common/core/fatal.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <random>

namespace uvo::audio {

using zarn::core::Err;
using zarn::core::Result;

std::string OpusError::display() const {
    const char* message;
    // Unlisted codes, positive ones included, read as unknown error.
    switch (code) {
        case OPUS_BAD_ARG: message = "invalid argument"; break;
        case OPUS_BUFFER_TOO_SMALL: message = "buffer too small"; break;
        case OPUS_INTERNAL_ERROR: message = "internal error"; break;
        case OPUS_INVALID_PACKET: message = "corrupted stream"; break;
        case OPUS_UNIMPLEMENTED: message = "request not implemented"; break;
        case OPUS_INVALID_STATE: message = "invalid state"; break;
        case OPUS_ALLOC_FAIL: message = "memory allocation failed"; break;
        default: message = "unknown error"; break;
    }
    return call + ": " + message;
}

uint32_t thread_random_u32() {
    // Built once per thread, on its first call, from eight operating-system draws through
    // seed_seq; a random_device that throws ends the program.
    thread_local std::mt19937 generator = [] {
        try {
            std::random_device device;
            std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
            return std::mt19937(seed);
        } catch (const std::exception& e) {
            zarn::core::fatal(std::string("unable to source randomness: ") + e.what());
        }
    }();
    return static_cast<uint32_t>(generator());
}

void VoiceEncoder::Deleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

Result<VoiceEncoder, OpusError> opus_encoder_new(const AudioEncoderConfig& config) {
    VoiceEncoder v;
    int error = OPUS_OK;
    int application = config.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO;
    // Both the code and the pointer are checked; on any later failure v is destroyed and its
    // Deleter frees the encoder.
    v.opus.reset(opus_encoder_create(kInternalRate, 2, application, &error));
    if (error != OPUS_OK || !v.opus) return Err{OpusError{"opus_encoder_create", error}};
    OpusEncoder* e = v.opus.get();

    if (int r = opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(2)); r != OPUS_OK) {
        ZARN_DEBUG("uvo::audio::opus", "failed to enable Opus inband FEC ({}); trying fallback",
                   OpusError{"opus_encoder_ctl(OPUS_SET_INBAND_FEC)", r}.display());
        if (int r1 = opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1)); r1 != OPUS_OK)
            return Err{OpusError{"opus_encoder_ctl(OPUS_SET_INBAND_FEC)", r1}};
    }
    if (int r = opus_encoder_ctl(e, OPUS_SET_VBR(0)); r != OPUS_OK)
        return Err{OpusError{"opus_encoder_ctl(OPUS_SET_VBR)", r}};
    if (int r = opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0)); r != OPUS_OK)
        return Err{OpusError{"opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", r}};
    if (int r = opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(config.packet_loss_perc)); r != OPUS_OK)
        return Err{OpusError{"opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", r}};
    // Rates past what opus_int32 holds must not wrap into libopus' negative special values.
    auto bitrate = static_cast<opus_int32>(std::min<uint32_t>(config.bitrate, 0x7fffffff));
    if (int r = opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate)); r != OPUS_OK)
        return Err{OpusError{"opus_encoder_ctl(OPUS_SET_BITRATE)", r}};
    int signal = config.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC;
    if (int r = opus_encoder_ctl(e, OPUS_SET_SIGNAL(signal)); r != OPUS_OK)
        return Err{OpusError{"opus_encoder_ctl(OPUS_SET_SIGNAL)", r}};

    // The random counters are drawn only after every setting succeeded.
    v.time_point = thread_random_u32();
    v.sequence_number = thread_random_u32();
    return v;
}

Result<std::optional<EncodedBlock>, OpusError> opus_encode_block(VoiceEncoder& v, AudioBlock block) {
    // previous_silent starts true, so silence at the start sends nothing; the first silent block
    // after sound is still encoded and marked as ending its spurt, which stops concealment in the
    // jitter buffer.
    if (block.is_silent && v.previous_silent) {
        v.time_point += kTicksPerBlock;
        return std::optional<EncodedBlock>();
    }
    stamp_block(block);
    // The buffer starts at kMaxOpusPacket and shrinks to the n bytes written; kBlockFrames counts
    // frames per channel.
    std::vector<uint8_t> payload(kMaxOpusPacket);
    opus_int32 n = opus_encode_float(v.opus.get(), block.samples.data(), static_cast<int>(kBlockFrames), payload.data(),
                                     static_cast<opus_int32>(payload.size()));
    if (n < 0) return Err{OpusError{"opus_encode_float", n}};
    payload.resize(static_cast<size_t>(n));
    stamp_block(block);

    EncodedBlock out{v.sequence_number, v.time_point, block.is_silent, std::nullopt, std::move(payload)};
    // Timestamps travel only while qos_log_enabled() holds; otherwise qos stays empty.
    if (qos_log_enabled()) out.qos = std::move(block.qos);
    v.sequence_number += 1;
    v.previous_silent = block.is_silent;
    v.time_point += kTicksPerBlock;
    return std::optional<EncodedBlock>(std::move(out));
}

void OpusDecoderHandle::Deleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

OpusDecoderHandle::OpusDecoderHandle() {
    int error = OPUS_OK;
    opus_.reset(opus_decoder_create(kInternalRate, 2, &error));
    if (error != OPUS_OK || !opus_) zarn::core::fatal(OpusError{"opus_decoder_create", error}.display());
}

Result<int, OpusError> OpusDecoderHandle::decode(std::optional<std::span<const uint8_t>> payload, bool fec,
                                                 std::span<float> out) {
    // Without a payload libopus gets a null pointer and zero length and conceals; with fec set it
    // decodes the in-band FEC copy held in the given packet, as in the next packet a Conceal
    // output offers.
    const unsigned char* data = payload ? payload->data() : nullptr;
    auto len = payload ? static_cast<opus_int32>(payload->size()) : 0;
    // out holds interleaved stereo, so its frame count is half its length.
    int n = opus_decode_float(opus_.get(), data, len, out.data(), static_cast<int>(out.size() / 2), fec ? 1 : 0);
    if (n < 0) return Err{OpusError{"opus_decode_float", n}};
    return n;
}

}  // namespace uvo::audio
