/*
 * Implements push and pop for the audio encoder. Push turns caller samples into blocks through the
 * ingress resampler and queues them. Pop drains the queue, sending each block through the pipeline
 * and then Opus, and frames the first packet produced as a datagram. Blocks that are held back or
 * encoded to nothing are consumed and skipped. last_silent_ keeps the silence state of the last
 * returned packet.
 */
#include "uvo/audio/encoder.hpp"

#include "zarn/common/core/text.hpp"

namespace uvo::audio {

using zarn::core::Err;
using zarn::core::Result;

std::string EncoderError::display() const {
    switch (kind_) {
        case Kind::CreationFailed: return zarn::core::fill("encoder creation failed: {}", inner_);
        case Kind::EncodingFailed: return zarn::core::fill("encoding failed: {}", inner_);
        case Kind::Pipeline: return zarn::core::fill("pipeline error: {}", inner_);
    }
    // A Kind value outside the enum falls through to an empty string.
    return {};
}

AudioEncoder::AudioEncoder(VoiceEncoder voice, IngressResampler resampler)
    : resampler_(std::move(resampler)), pipeline_(std::make_shared<EffectPipeline>()), voice_(std::move(voice)) {}

Result<AudioEncoder, EncoderError> audio_encoder_new(const AudioEncoderConfig& config) {
    // The Opus encoder is created first, so when both checks would fail, its error is the one
    // reported.
    auto voice = opus_encoder_new(config);
    if (!voice) return Err{EncoderError(EncoderError::Kind::CreationFailed, voice.error().display())};
    if (auto rate = check_sample_rate(config.sample_rate); !rate)
        return Err{EncoderError(EncoderError::Kind::CreationFailed,
                                zarn::core::fill("unsupported sample rate {} Hz ({})", config.sample_rate,
                                                 rate.error().display()))};
    return AudioEncoder(std::move(voice).value(), ingress_resampler_new(config.sample_rate, config.stereo));
}

void audio_encoder_push(AudioEncoder& encoder, std::span<const float> samples) {
    while (auto block = ingress_resampler_push(encoder.resampler_, samples)) encoder.queue_.push_back(std::move(*block));
}

Result<std::optional<EncodedPacket>, EncoderError> audio_encoder_pop(AudioEncoder& encoder,
                                                                     std::span<const uint16_t> media_ids) {
    while (!encoder.queue_.empty()) {
        // The block leaves the queue before processing, so a block that fails is lost while later
        // blocks stay queued.
        AudioBlock block = std::move(encoder.queue_.front());
        encoder.queue_.pop_front();
        auto processed = encoder.pipeline_->process_pipeline(std::move(block));
        if (!processed) return Err{EncoderError(EncoderError::Kind::Pipeline, processed.error().display())};
        if (!*processed) continue;  // held back by an effect

        auto encoded = opus_encode_block(encoder.voice_, std::move(**processed));
        if (!encoded) return Err{EncoderError(EncoderError::Kind::EncodingFailed, encoded.error().display())};
        if (!*encoded) continue;  // silence goes unsent
        const EncodedBlock& p = **encoded;

        // The buffer is 1500 bytes and the writer returns how many are left, so the resize keeps
        // only the bytes used; 1380 left gives a 120-byte datagram. The encoder never sends an RTT
        // hint.
        std::vector<uint8_t> datagram(kDatagramBuffer);
        std::optional<std::span<const double>> qos;
        if (p.qos) qos = std::span<const double>(*p.qos);
        auto left = write_media_datagram(datagram, media_ids, p.sequence_number, p.time_point, p.is_end_of_spurt, qos,
                                         std::nullopt, p.payload);
        if (!left) return Err{EncoderError(EncoderError::Kind::EncodingFailed, left.error().display())};
        datagram.resize(kDatagramBuffer - *left);

        // previous_silent is read after this block was encoded, so it describes this packet.
        bool silent = encoder.voice_.previous_silent;
        bool changed = silent != encoder.last_silent_;
        encoder.last_silent_ = silent;
        return std::optional<EncodedPacket>(EncodedPacket{std::move(datagram), changed, silent});
    }
    // The queue ran dry before any block gave a packet.
    return std::optional<EncodedPacket>();
}

}  // namespace uvo::audio
