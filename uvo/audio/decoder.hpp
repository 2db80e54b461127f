// The audio decoder: the voice datagrams of one media stream in, PCM at the caller's
// rate and layout out. Each 20 ms of output takes one step of the jitter buffer, an
// Opus decode (or FEC recovery, or concealment), the effect pipeline and the egress
// resampler. The caller's pop pace is the playout clock.
#pragma once

#include "uvo/audio/block.hpp"
#include "uvo/audio/config.hpp"
#include "uvo/audio/jitter.hpp"
#include "uvo/audio/opus.hpp"
#include "uvo/audio/pipeline/mod.hpp"
#include "uvo/audio/resampler.hpp"
#include "zarn/common/core/result.hpp"

#include <span>
#include <string>

namespace uvo::audio {

// Every failure of push and pop: "decoding failed: {}" around the inner text.
class DecoderError {
public:
    explicit DecoderError(std::string inner) : inner_(std::move(inner)) {}
    const std::string& inner() const { return inner_; }
    std::string display() const;

private:
    std::string inner_;
};

// The jitter buffer with the Opus decoder behind it.
struct VoiceDecoder {
    JitterBuffer jitter;
    OpusDecoderHandle opus;
};

// Takes one step of the jitter buffer and decodes what it says into a new block:
// the packet, the next packet's FEC data, a concealment, or a silent zero block.
zarn::core::Result<AudioBlock, OpusError> opus_decode_block(VoiceDecoder& decoder);

struct DecodedAudio {
    bool silence_changed;  // is_silent differs from the last pop's
    bool is_silent;        // every block that contributed was silent
};

class AudioDecoder {
public:
    uint16_t media_id() const { return media_id_; }
    uint32_t sample_rate() const { return egress_.sample_rate(); }
    bool stereo() const { return egress_.stereo(); }
    JitterStats jitter_stats() const { return voice_.jitter.stats(); }
    // Slots in the jitter buffer, empty ones included.
    size_t buffered_packets() const { return voice_.jitter.slot_count(); }
    // Whether a missing packet would be concealed now (a packet inside a talk spurt
    // played last, and no more than ten are missing since).
    bool conceal_allowed() const { return voice_.jitter.conceal_allowed(); }
    const SharedPipeline& pipeline() const { return pipeline_; }
    const JitterBuffer& jitter() const { return voice_.jitter; }

private:
    AudioDecoder(const AudioDecoderConfig& config);
    friend AudioDecoder audio_decoder_new(const AudioDecoderConfig& config);
    friend zarn::core::Result<void, DecoderError> audio_decoder_push(AudioDecoder& decoder,
                                                                     std::span<const uint8_t> datagram);
    friend zarn::core::Result<DecodedAudio, DecoderError> audio_decoder_pop(AudioDecoder& decoder, std::span<float> out);
    zarn::core::Result<AudioBlock, std::string> next_block();

    EgressResampler egress_;
    VoiceDecoder voice_;
    SharedPipeline pipeline_;
    uint16_t media_id_;
    bool last_silent_ = true;
};

// Never fails. Opens a jitter log when VESK_JITTER_LOG names a writable directory.
AudioDecoder audio_decoder_new(const AudioDecoderConfig& config);

// Reads a voice datagram (session prefix included) and files its packet in the jitter
// buffer. The media ids are not compared with the decoder's. A datagram that can't
// be read changes nothing.
zarn::core::Result<void, DecoderError> audio_decoder_push(AudioDecoder& decoder, std::span<const uint8_t> datagram);

// Fills `out` with samples at the output rate and layout. On failure the floats
// written so far stay, and the jitter buffer and leftover keep their state.
zarn::core::Result<DecodedAudio, DecoderError> audio_decoder_pop(AudioDecoder& decoder, std::span<float> out);

}  // namespace uvo::audio
