/*
 * Adapts the caller's rate and layout to the internal 48 kHz interleaved stereo blocks and back.
 * Converter wraps one libsamplerate state at a fixed ratio, or copies floats when the rate already
 * is 48 kHz. IngressResampler writes converted samples into a block until it is full, carrying a
 * lone left stereo sample between calls. EgressResampler pulls blocks through a callback, keeps
 * the unconverted rest of the last block, and carries the right half of a split frame. Mono is
 * spread to stereo on the way in and mixed back on the way out with gains that cancel.
 */
#include "uvo/audio/resampler.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/text.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cstring>

namespace uvo::audio {

using zarn::core::Err;
using zarn::core::Result;

namespace {
constexpr const char* kTarget = "uvo::audio::resampler";
// A mono sample x goes to both channels as x/sqrt2, so the pair's total power equals x squared.
constexpr float kMonoSpread = 0.70710677f;  // 1 / sqrt(2)
// Egress scales both channels by sqrt2 and averages them. A mono 0.5 spread to 0.3536 per channel
// comes back as (0.3536*1.4142 + 0.3536*1.4142) * 0.5 = 0.5.
constexpr float kMonoMix = 1.4142135f;      // sqrt(2)
}  // namespace

std::string ResampleError::display() const { return src_strerror(code); }

Result<void, ResampleError> check_sample_rate(uint32_t sample_rate) {
    if (sample_rate == kInternalRate) return {};
    double ratio = static_cast<double>(kInternalRate) / sample_rate;
    // Both ratios are checked because ingress converts at 48000/rate and egress at rate/48000. The
    // sample_rate != 0 test rejects the infinite ratio that rate 0 produces.
    if (sample_rate != 0 && src_is_valid_ratio(ratio) && src_is_valid_ratio(1.0 / ratio)) return {};
    // The library keeps its error codes private: let it report the bad ratio itself.
    float in[1] = {0}, out[1];
    // A one-sample probe at the rejected ratio (0.0 for rate 0) makes src_simple return the
    // library's own code for it, which display turns into text.
    SRC_DATA probe{in, out, 1, 1, 0, 0, 0, sample_rate == 0 ? 0.0 : ratio};
    return Err{ResampleError{src_simple(&probe, SRC_SINC_MEDIUM_QUALITY, 1)}};
}

void Converter::Deleter::operator()(SRC_STATE_tag* s) const { src_delete(s); }

Converter::Converter(uint32_t sample_rate, int channels, double ratio) : channels_(channels), ratio_(ratio) {
    // At the internal rate no state is created, so converts() is false and resample copies.
    if (sample_rate == kInternalRate) return;
    int error = 0;
    state_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, channels, &error));
    if (!state_) zarn::core::fatal(zarn::core::fill("creating the sample-rate converter failed: {}", src_strerror(error)));
}

Result<std::pair<size_t, size_t>, ResampleError> Converter::resample(std::span<const float> in, std::span<float> out) {
    if (!state_) {
        // The copy path counts floats, not frames, so it may split a stereo frame; push and pop
        // use whole_frames only when converting.
        size_t n = std::min(in.size(), out.size());
        if (n != 0) std::memcpy(out.data(), in.data(), n * sizeof(float));
        return std::pair{n, n};
    }
    auto ch = static_cast<size_t>(channels_);
    // Keeps data_in non-null when there is no input, so the converter can still be called with
    // zero input frames to hand out what it already holds.
    static const float kNoInput[2] = {0, 0};
    SRC_DATA data{};
    data.data_in = in.empty() ? kNoInput : in.data();
    data.data_out = out.data();
    // Integer division drops a trailing odd float. The results are turned back into floats by
    // multiplying by the channel count: 3 stereo floats give 1 input frame, so at most 2 floats
    // are consumed.
    data.input_frames = static_cast<long>(in.size() / ch);
    data.output_frames = static_cast<long>(out.size() / ch);
    // end_of_input stays 0, so the converter keeps its filter tail for later input instead of
    // flushing it.
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (int e = src_process(state_.get(), &data); e != 0) return Err{ResampleError{e}};
    return std::pair{static_cast<size_t>(data.input_frames_used) * ch, static_cast<size_t>(data.output_frames_gen) * ch};
}

// ---------------------------------------------------------------------------------------------
// Ingress

IngressResampler::IngressResampler(uint32_t sample_rate, bool stereo)
    : converter_(sample_rate, stereo ? 2 : 1, static_cast<double>(kInternalRate) / sample_rate),
      block_(audio_block_new()),
      write_pos_(stereo ? 0 : kBlockFrames),
      sample_rate_(sample_rate),
      stereo_(stereo) {
    ZARN_DEBUG(kTarget, "creating ingress resampler with {} Hz (stereo: {})", sample_rate, stereo);
}

AudioBlock IngressResampler::complete_block() {
    if (!stereo_) {
        // Mono samples fill the back half of the block, from kBlockFrames to kBlockFloats, and are
        // spread in place into interleaved pairs at the front. Going upward, the writes at 2i and
        // 2i+1 never reach an unread back-half sample, since 2i+1 <= kBlockFrames+i.
        for (size_t i = 0; i < kBlockFrames; ++i) {
            float x = block_.samples[kBlockFrames + i] * kMonoSpread;
            block_.samples[2 * i] = x;
            block_.samples[2 * i + 1] = x;
        }
    }
    write_pos_ = stereo_ ? 0 : kBlockFrames;
    // The full block is handed out and a fresh one takes its place, with the write position reset
    // to where that layout starts.
    return std::exchange(block_, audio_block_new());
}

IngressResampler ingress_resampler_new(uint32_t sample_rate, bool stereo) { return IngressResampler(sample_rate, stereo); }

std::optional<AudioBlock> ingress_resampler_push(IngressResampler& r, std::span<const float>& input) {
    return r.push(input);
}

std::optional<AudioBlock> IngressResampler::push(std::span<const float>& input) {
    // Only a converting stereo stream needs whole frames; the copy path copies single floats.
    bool whole_frames = stereo_ && converter_.converts();
    for (;;) {
        std::span<float> room(block_.samples.data() + write_pos_, kBlockFloats - write_pos_);
        std::pair<size_t, size_t> done;
        if (half_frame_ && !input.empty()) {
            // Finish the frame begun by an earlier call before anything else.
            float frame[2] = {*half_frame_, input[0]};
            auto r = converter_.resample(frame, room);
            if (!r) {
                // A converter error drops both the stored half frame and the rest of the input.
                half_frame_.reset();
                input = {};
                return std::nullopt;
            }
            done = *r;
            if (done.first == 2) {
                half_frame_.reset();
                // done.first counted the two floats of the local frame, but only one came from
                // input. If the converter took no frame, the half frame stays for the next round.
                done.first = 1;  // of `input`
            }
        } else {
            if (whole_frames && input.size() == 1) {
                // A single float cannot make a frame. It is kept as the half frame and removed
                // from input, and the next round or call pairs it with the following float.
                half_frame_ = input[0];
                input = input.subspan(1);
            }
            // Rounds down to even. With 7 floats, 6 are usable; the seventh stays in input and is
            // kept as the half frame on the next round.
            size_t usable = whole_frames ? input.size() & ~size_t{1} : input.size();
            // The copy path holds nothing back, so with nothing to copy there is nothing to hand
            // out.
            if (usable == 0 && !converter_.converts()) return std::nullopt;
            // With no input left the converter still hands out what it has taken in
            // beyond the filter's delay, so that every completed block comes out now.
            auto r = converter_.resample(input.first(usable), room);
            if (!r) {
                input = {};
                return std::nullopt;
            }
            done = *r;
        }
        input = input.subspan(done.first);
        write_pos_ += done.second;
        // A full block is returned at once; unconsumed input stays in the span for the next call.
        if (write_pos_ == kBlockFloats) return complete_block();
        // No float consumed and none produced means nothing more can happen until more input
        // arrives.
        if (done.first == 0 && done.second == 0) return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Egress

EgressResampler::EgressResampler(uint32_t sample_rate, bool stereo)
    : converter_(sample_rate, stereo ? 2 : 1, static_cast<double>(sample_rate) / kInternalRate),
      sample_rate_(sample_rate),
      stereo_(stereo) {
    ZARN_DEBUG(kTarget, "creating egress resampler with {} Hz (stereo: {})", sample_rate, stereo);
}

EgressResampler egress_resampler_new(uint32_t sample_rate, bool stereo) { return EgressResampler(sample_rate, stereo); }

Result<size_t, std::string> EgressResampler::convert_leftover(std::span<float> out) {
    // Converts only the unread part [read_pos_, end_) of the kept block.
    auto r = converter_.resample(std::span<const float>(leftover_.samples).subspan(read_pos_, end_ - read_pos_), out);
    if (!r) return Err{r.error().display()};
    read_pos_ += r->first;
    // Once the kept block is used up, end_ = 0 makes fill fetch the next one.
    if (read_pos_ >= end_) end_ = read_pos_ = 0;
    return r->second;
}

Result<void, std::string> EgressResampler::fill(std::span<float> out, bool& silent, const NextBlock& next_block) {
    size_t w = 0;
    if (end_ != 0) {
        ZARN_TRY_ASSIGN(size_t produced, convert_leftover(out));
        w += produced;
        silent = silent && leftover_silent_;
    }
    while (w < out.size()) {
        if (end_ == 0) {
            // A failed fetch returns its text; floats already written to out stay.
            ZARN_TRY_ASSIGN(leftover_, next_block());
            leftover_silent_ = leftover_.is_silent;
            if (!stereo_) {
                // Mixes down in place into the first kBlockFrames floats. Reading 2i and 2i+1
                // while writing i, going upward, never overwrites an unread pair.
                for (size_t i = 0; i < kBlockFrames; ++i)
                    leftover_.samples[i] = (leftover_.samples[2 * i] * kMonoMix + leftover_.samples[2 * i + 1] * kMonoMix) * 0.5f;
            }
            read_pos_ = 0;
            // A mono leftover spans kBlockFrames floats after the mixdown; a stereo one spans the
            // whole block.
            end_ = stereo_ ? kBlockFloats : kBlockFrames;
            silent = silent && leftover_silent_;
        }
        ZARN_TRY_ASSIGN(size_t produced, convert_leftover(out.subspan(w)));
        w += produced;
    }
    return {};
}

Result<bool, std::string> EgressResampler::pop(std::span<float> out, const NextBlock& next_block) {
    bool silent = true;
    size_t w = 0;
    if (half_frame_ && !out.empty()) {
        out[w++] = half_frame_->first;
        // The right half kept by the last call comes first, and its block's silence starts the
        // result.
        silent = half_frame_->second;
        half_frame_.reset();
    }
    bool whole_frames = stereo_ && converter_.converts();
    // Example: stereo at 44100 Hz, 5 floats asked, nothing kept. fill writes 4, then a 2-float
    // frame is made: its left half becomes the fifth float and its right half is kept. The next
    // call for 5 writes that right half and then 4 more, keeping nothing.
    size_t even = whole_frames ? (out.size() - w) & ~size_t{1} : out.size() - w;
    ZARN_TRY(fill(out.subspan(w, even), silent, next_block));
    w += even;
    if (w < out.size()) {
        // One float short of a whole frame: make the frame and keep its right half.
        float frame[2];
        ZARN_TRY(fill(frame, silent, next_block));
        out[w] = frame[0];
        // leftover_silent_ now belongs to the block the frame's last samples came from.
        half_frame_ = std::pair{frame[1], leftover_silent_};
    }
    return silent;
}

}  // namespace uvo::audio
