// The Opus side of the audio path: errors, the voice encoder with its media counters,
// and the decoder handle. Opus always runs at 48 kHz stereo on 20 ms blocks.
#pragma once

#include "uvo/audio/block.hpp"
#include "uvo/audio/config.hpp"
#include "zarn/common/core/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace uvo::audio {

// Largest Opus packet the encoder writes.
inline constexpr size_t kMaxOpusPacket = 1270;

// A libopus call that failed: "{call}: {message}".
struct OpusError {
    std::string call;
    int code;
    std::string display() const;
    friend bool operator==(const OpusError&, const OpusError&) = default;
};

// Uniform 32-bit values from this thread's generator (seeded from the operating system).
uint32_t thread_random_u32();

// The Opus encoder with the media counters of the packets it makes.
struct VoiceEncoder {
    struct Deleter {
        void operator()(OpusEncoder* e) const;
    };
    std::unique_ptr<OpusEncoder, Deleter> opus;
    uint32_t time_point = 0;       // media time of the next block, 90 kHz ticks
    uint32_t sequence_number = 0;  // number of the next packet
    bool previous_silent = true;   // whether the last block that reached encoding was silent
};

// Creates and configures the Opus encoder, then draws the initial media time and
// sequence number. In-band FEC mode 2 is asked for first; mode 1 when it is refused.
zarn::core::Result<VoiceEncoder, OpusError> opus_encoder_new(const AudioEncoderConfig& config);

// One encoded block, ready for a datagram.
struct EncodedBlock {
    uint32_t sequence_number;
    uint32_t time_point;
    bool is_end_of_spurt;
    std::optional<std::vector<double>> qos;  // the block's timestamps when the QoS switch is on
    std::vector<uint8_t> payload;
};

// Encodes a block that left the pipeline. A silent block after a silent block makes
// no packet (only the media time moves on). A failure drops the block and leaves the
// counters as they were.
zarn::core::Result<std::optional<EncodedBlock>, OpusError> opus_encode_block(VoiceEncoder& encoder, AudioBlock block);

// An Opus decoder at 48 kHz stereo.
class OpusDecoderHandle {
public:
    // Creation failing (out of memory) is fatal.
    OpusDecoderHandle();

    // Decodes `payload` (or, without one, conceals a lost packet) into `out`, a whole
    // block of interleaved stereo; returns the number of frames written.
    zarn::core::Result<int, OpusError> decode(std::optional<std::span<const uint8_t>> payload, bool fec,
                                              std::span<float> out);

private:
    struct Deleter {
        void operator()(OpusDecoder* d) const;
    };
    std::unique_ptr<OpusDecoder, Deleter> opus_;
};

}  // namespace uvo::audio
