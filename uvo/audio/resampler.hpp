// Sample-rate conversion at the edges of the audio path: the ingress side cuts the
// caller's samples into 48 kHz stereo blocks, the egress side turns processed blocks
// into exactly as many samples as the caller asks for. Both use a medium-quality sinc
// converter at a fixed ratio and copy straight through at 48 kHz.
#pragma once

#include "uvo/audio/block.hpp"
#include "zarn/common/core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

struct SRC_STATE_tag;

namespace uvo::audio {

// A converter failure, shown with the converter library's own message.
struct ResampleError {
    int code;
    std::string display() const;
    friend bool operator==(const ResampleError&, const ResampleError&) = default;
};

// Whether `sample_rate` can be converted to and from 48 kHz; the error tells why not.
zarn::core::Result<void, ResampleError> check_sample_rate(uint32_t sample_rate);

// A fixed-ratio converter, or a plain copy when the caller's rate is 48 kHz.
class Converter {
public:
    // `ratio` is output rate / input rate. Creation failing (out of memory) is fatal.
    Converter(uint32_t sample_rate, int channels, double ratio);

    // Converts whole frames from `in` into `out`; returns (floats consumed, floats produced).
    // Without conversion it copies as many floats as fit.
    zarn::core::Result<std::pair<size_t, size_t>, ResampleError> resample(std::span<const float> in, std::span<float> out);

    bool converts() const { return state_ != nullptr; }
    int channels() const { return channels_; }

private:
    struct Deleter {
        void operator()(SRC_STATE_tag* s) const;
    };
    std::unique_ptr<SRC_STATE_tag, Deleter> state_;
    int channels_;
    double ratio_;
};

// Caller's samples (mono or interleaved stereo, any rate) to complete AudioBlocks.
class IngressResampler {
public:
    uint32_t sample_rate() const { return sample_rate_; }
    bool stereo() const { return stereo_; }

private:
    IngressResampler(uint32_t sample_rate, bool stereo);
    friend IngressResampler ingress_resampler_new(uint32_t sample_rate, bool stereo);
    friend std::optional<AudioBlock> ingress_resampler_push(IngressResampler& resampler, std::span<const float>& input);
    std::optional<AudioBlock> push(std::span<const float>& input);
    AudioBlock complete_block();

    Converter converter_;
    AudioBlock block_;
    size_t write_pos_;
    std::optional<float> half_frame_;  // left sample of a stereo frame whose right sample is still to come
    uint32_t sample_rate_;
    bool stereo_;
};

IngressResampler ingress_resampler_new(uint32_t sample_rate, bool stereo);

// Consumes samples from the front of `input` (the span is advanced) and returns a
// block when one is complete; call again until it returns nothing, by which time every
// block the input completes has come out. Samples that don't complete a block wait in
// the resampler for the next call, a lone half stereo frame included. A converter
// error drops the rest of the input.
std::optional<AudioBlock> ingress_resampler_push(IngressResampler& resampler, std::span<const float>& input);

// Processed AudioBlocks to the caller's rate and layout.
class EgressResampler {
public:
    // Supplies the next processed block, or the text of why there is none.
    using NextBlock = std::function<zarn::core::Result<AudioBlock, std::string>()>;

    // Fills all of `out`, first from what the last call left over, then from blocks of
    // `next_block`. Returns whether every block that contributed was silent (true when
    // none did), or the error text of a failed fetch or conversion; floats written
    // before a failure stay written. An odd count of stereo floats at a converted rate
    // keeps the right half of the last frame for the next call.
    zarn::core::Result<bool, std::string> pop(std::span<float> out, const NextBlock& next_block);

    uint32_t sample_rate() const { return sample_rate_; }
    bool stereo() const { return stereo_; }

private:
    EgressResampler(uint32_t sample_rate, bool stereo);
    friend EgressResampler egress_resampler_new(uint32_t sample_rate, bool stereo);

    // Fills `out` (whole frames of the output layout) from the leftover and new blocks.
    zarn::core::Result<void, std::string> fill(std::span<float> out, bool& silent, const NextBlock& next_block);
    zarn::core::Result<size_t, std::string> convert_leftover(std::span<float> out);

    Converter converter_;
    AudioBlock leftover_;   // samples of the last block, valid in [read_pos_, end_)
    size_t read_pos_ = 0;
    size_t end_ = 0;        // 0: no leftover
    bool leftover_silent_ = true;
    std::optional<std::pair<float, bool>> half_frame_;  // (right sample, its block's silence)
    uint32_t sample_rate_;
    bool stereo_;
};

EgressResampler egress_resampler_new(uint32_t sample_rate, bool stereo);

}  // namespace uvo::audio
