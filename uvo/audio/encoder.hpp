// The audio encoder: caller's PCM in, voice datagrams out. Samples are cut into
// 48 kHz stereo blocks, queued, run through the effect pipeline, Opus-encoded and
// framed; silent stretches shrink to one end-of-spurt packet.
#pragma once

#include "uvo/audio/block.hpp"
#include "uvo/audio/config.hpp"
#include "uvo/audio/datagram.hpp"
#include "uvo/audio/opus.hpp"
#include "uvo/audio/pipeline/mod.hpp"
#include "uvo/audio/resampler.hpp"
#include "zarn/common/core/result.hpp"

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace uvo::audio {

inline constexpr size_t kDatagramBuffer = 1500;

class EncoderError {
public:
    enum class Kind {
        CreationFailed,  // "encoder creation failed: {}"
        EncodingFailed,  // "encoding failed: {}" (Opus encoding or datagram writing)
        Pipeline,        // "pipeline error: {}"
    };
    EncoderError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
    Kind kind() const { return kind_; }
    // The inner error's own text.
    const std::string& inner() const { return inner_; }
    std::string display() const;

private:
    Kind kind_;
    std::string inner_;
};

// What one pop returns: a complete voice datagram and the silence state.
struct EncodedPacket {
    std::vector<uint8_t> datagram;
    bool silence_changed;  // is_silent differs from the last packet's
    bool is_silent;
};

class AudioEncoder {
public:
    uint32_t sample_rate() const { return resampler_.sample_rate(); }
    bool stereo() const { return resampler_.stereo(); }
    size_t queued_blocks() const { return queue_.size(); }
    // Whether the last block that reached Opus encoding was silent (true before any).
    bool is_silent() const { return voice_.previous_silent; }
    const SharedPipeline& pipeline() const { return pipeline_; }
    // The Opus encoder and its media counters.
    VoiceEncoder& voice_encoder() { return voice_; }

private:
    AudioEncoder(VoiceEncoder voice, IngressResampler resampler);
    friend zarn::core::Result<AudioEncoder, EncoderError> audio_encoder_new(const AudioEncoderConfig& config);
    friend void audio_encoder_push(AudioEncoder& encoder, std::span<const float> samples);
    friend zarn::core::Result<std::optional<EncodedPacket>, EncoderError> audio_encoder_pop(
        AudioEncoder& encoder, std::span<const uint16_t> media_ids);

    IngressResampler resampler_;
    std::deque<AudioBlock> queue_;
    SharedPipeline pipeline_;
    VoiceEncoder voice_;
    bool last_silent_ = true;  // the is_silent last returned by pop
};

// Fails with CreationFailed when libopus refuses a setting or the sample rate can't be
// converted to 48 kHz.
zarn::core::Result<AudioEncoder, EncoderError> audio_encoder_new(const AudioEncoderConfig& config);

// Queues every block the samples complete (mono or interleaved stereo at the
// configured rate); the rest waits for the next push.
void audio_encoder_push(AudioEncoder& encoder, std::span<const float> samples);

// Processes and encodes queued blocks until one gives a packet; nothing when the queue
// runs dry first. A block that fails is consumed; later blocks stay queued.
zarn::core::Result<std::optional<EncodedPacket>, EncoderError> audio_encoder_pop(AudioEncoder& encoder,
                                                                                 std::span<const uint16_t> media_ids);

}  // namespace uvo::audio
