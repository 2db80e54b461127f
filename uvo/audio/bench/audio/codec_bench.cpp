// CPU per 20 ms block of the encoder and the decoder (no effects), each beside raw
// libopus coding of the same 48 kHz stereo blocks in the same run. After the run the
// ratios are printed.
#include "uvo/audio/decoder.hpp"
#include "uvo/audio/encoder.hpp"

#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>

using namespace uvo::audio;

namespace {

// Two hundred blocks of 20 ms. material() builds this much per format, and the benchmarks cycle
// through it.
constexpr size_t kBlocks = 200;  // four seconds of material, cycled

struct Format {
    uint32_t rate;
    bool stereo;
};
// Each entry gets the four coding benchmarks. The two 44.1 kHz entries also get raw_resample.
const Format kFormats[] = {{48000, false}, {48000, true}, {44100, false}, {44100, true}};

AudioEncoderConfig config_for(const Format& f) {
    // Stereo formats get 128 kbps tuned for general audio. Mono gets 32 kbps tuned for speech.
    // Both assume 15 % loss.
    return f.stereo ? AudioEncoderConfig{f.rate, 128000, 15, true, false} : AudioEncoderConfig{f.rate, 32000, 15, false, true};
}

std::vector<float> material(const Format& f) {
    size_t ch = f.stereo ? 2 : 1;
    // rate / 50 frames is one 20 ms block. At 44100 Hz, 200 blocks make 176400 frames, an exact
    // multiple of the 882-frame block, which keeps the encoder benchmark's subspans inside the
    // buffer.
    size_t frames = kBlocks * f.rate / 50;
    std::vector<float> out(frames * ch);
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < ch; ++c) {
            double t = static_cast<double>(i) / f.rate;
            // Left is 220 Hz and right is 330 Hz (c adds 110 Hz), each with a quieter 1800 Hz
            // tone, so the peaks stay at 0.4.
            out[i * ch + c] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220 + 110 * c) * t) +
                                                 0.1 * std::sin(2 * std::numbers::pi * 1800 * t));
        }
    return out;
}

// The 48 kHz stereo blocks that the encoder would hand to Opus for this material.
std::vector<AudioBlock> blocks_of(const Format& f) {
    auto r = ingress_resampler_new(f.rate, f.stereo);
    auto input = material(f);
    std::span<const float> cursor(input);
    std::vector<AudioBlock> blocks;
    while (auto b = ingress_resampler_push(r, cursor)) blocks.push_back(std::move(*b));
    return blocks;
}

OpusEncoder* raw_encoder(const AudioEncoderConfig& c) {
    int error = 0;
    // Raw coding always runs at 48 kHz stereo, the internal block format, whatever the format's
    // own rate and layout.
    OpusEncoder* e = opus_encoder_create(48000, 2, c.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
    // With VBR off the bitrate is constant. The settings come from the same config_for(f) that the
    // encoder benchmark uses.
    opus_encoder_ctl(e, OPUS_SET_VBR(0));
    opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0));
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(c.packet_loss_perc));
    opus_encoder_ctl(e, OPUS_SET_BITRATE(static_cast<opus_int32>(c.bitrate)));
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(c.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
    return e;
}

std::string name_of(const char* what, const Format& f) {
    // Gives names like "encoder/44100/stereo". RatioReporter pairs results by rebuilding these
    // names.
    return std::string(what) + "/" + std::to_string(f.rate) + (f.stereo ? "/stereo" : "/mono");
}

void encoder(benchmark::State& state, Format f) {
    auto e = std::move(audio_encoder_new(config_for(f))).value();
    auto input = material(f);
    size_t per_block = f.rate / 50 * (f.stereo ? 2 : 1);
    size_t pos = 0;
    std::vector<uint16_t> ids{1};
    for (auto _ : state) {
        // 20 ms in, whatever is complete out (44.1 kHz completes a block on most calls).
        audio_encoder_push(e, std::span<const float>(input).subspan(pos, per_block));
        // Because input holds exactly kBlocks blocks, pos is always a multiple of per_block. It
        // wraps to 0 after the last block, so subspan never runs past the end.
        pos = (pos + per_block) % input.size();
        while (auto p = std::move(audio_encoder_pop(e, ids)).value()) benchmark::DoNotOptimize(p->datagram.data());
    }
}

void raw_encode(benchmark::State& state, Format f) {
    OpusEncoder* e = raw_encoder(config_for(f));
    auto blocks = blocks_of(f);
    std::vector<uint8_t> out(kMaxOpusPacket);
    size_t i = 0;
    for (auto _ : state) {
        // Each call takes 960 frames, one 20 ms block at 48 kHz.
        auto n = opus_encode_float(e, blocks[i].samples.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
        benchmark::DoNotOptimize(n);
        i = (i + 1) % blocks.size();
    }
    opus_encoder_destroy(e);
}

std::vector<std::vector<uint8_t>> datagrams_of(const Format& f) {
    auto e = std::move(audio_encoder_new(config_for(f))).value();
    // The whole material is pushed at once, and every complete datagram is then popped.
    audio_encoder_push(e, material(f));
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint16_t> ids{1};
    while (auto p = std::move(audio_encoder_pop(e, ids)).value()) out.push_back(std::move(p->datagram));
    return out;
}

void decoder(benchmark::State& state, Format f) {
    auto packets = datagrams_of(f);
    auto d = audio_decoder_new({1, f.rate, f.stereo, 0});
    // Continue the media time across cycles so that every pop plays a packet.
    std::vector<MediaDatagram> parsed;
    // Parsed once, so the loop only re-serializes each stored payload with a fresh sequence number
    // and time point.
    for (const auto& p : packets) parsed.push_back(std::move(read_media_datagram(p)).value());
    std::vector<float> out(f.rate / 50 * (f.stereo ? 2 : 1));
    std::vector<uint8_t> wire(kDatagramBuffer);
    uint32_t seq = 0, tp = 0;
    size_t i = 0;
    for (auto _ : state) {
        const MediaDatagram& m = parsed[i];
        auto left = write_media_datagram(wire, m.media_ids.span(), seq++, tp, false, std::nullopt, std::nullopt, m.payload);
        // Each block advances the time point by 1800 ticks (20 ms at 90 kHz). After the last
        // stored packet, the next cycle's first packet therefore continues the timeline instead of
        // jumping back.
        tp += kTicksPerBlock;
        (void)audio_decoder_push(d, std::span<const uint8_t>(wire.data(), wire.size() - *left));
        auto r = audio_decoder_pop(d, out);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % parsed.size();
    }
    // Shows how many packets the jitter stage actually processed, so the pops can be checked to
    // have played real packets.
    state.counters["played"] = benchmark::Counter(d.jitter_stats().packets_processed);
}

void raw_decode(benchmark::State& state, Format f) {
    auto packets = datagrams_of(f);
    std::vector<std::vector<uint8_t>> payloads;
    // Only the payloads are kept, so this measures libopus decoding without datagram parsing or
    // jitter handling.
    for (const auto& p : packets) payloads.push_back(std::move(read_media_datagram(p)).value().payload);
    int error = 0;
    OpusDecoder* d = opus_decoder_create(48000, 2, &error);
    std::vector<float> out(kBlockFloats);
    size_t i = 0;
    for (auto _ : state) {
        // Decodes into 960 stereo frames, one block. The final 0 asks for no
        // forward-error-correction decoding.
        auto n = opus_decode_float(d, payloads[i].data(), static_cast<opus_int32>(payloads[i].size()), out.data(), 960, 0);
        benchmark::DoNotOptimize(n);
        i = (i + 1) % payloads.size();
    }
    opus_decoder_destroy(d);
}

// libsamplerate alone: one 20 ms block converted from 48 kHz to the output format (the
// decoder's egress step; the encoder's ingress step costs about the same).
void raw_resample(benchmark::State& state, Format f) {
    int channels = f.stereo ? 2 : 1;
    int error = 0;
    SRC_STATE* s = src_new(SRC_SINC_MEDIUM_QUALITY, channels, &error);
    std::vector<float> in(kBlockFrames * static_cast<size_t>(channels), 0.25f);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        SRC_DATA d{in.data(), out.data(), static_cast<long>(kBlockFrames), static_cast<long>(kBlockFrames), 0, 0, 0,
                   static_cast<double>(f.rate) / 48000};
        benchmark::DoNotOptimize(src_process(s, &d));
    }
    src_delete(s);
}

// Remembers the least CPU time per iteration of every benchmark (over repetitions)
// for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            // Keyed by the registered name. When repetitions report the same name again, only the
            // smaller CPU time is kept.
            auto [it, fresh] = cpu_.emplace(r.run_name.function_name, r.GetAdjustedCPUTime());
            if (!fresh) it->second = std::min(it->second, r.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        std::printf("\nratio to raw libopus (CPU per 20 ms block):\n");
        for (const auto& f : kFormats)
            for (auto [ours, raw] : {std::pair{"encoder", "raw_encode"}, std::pair{"decoder", "raw_decode"}}) {
                auto a = cpu_.find(name_of(ours, f)), b = cpu_.find(name_of(raw, f));
                // A pair is printed only when both sides ran, for example when a filter excluded
                // neither. Above 1 means ours costs more; 12 µs against 10 µs prints 1.200x.
                if (a != cpu_.end() && b != cpu_.end())
                    std::printf("  %-22s %.3fx\n", name_of(ours, f).c_str(), a->second / b->second);
            }
    }

private:
    std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& f : kFormats) {
        benchmark::RegisterBenchmark(name_of("encoder", f).c_str(), encoder, f);
        benchmark::RegisterBenchmark(name_of("raw_encode", f).c_str(), raw_encode, f);
        benchmark::RegisterBenchmark(name_of("decoder", f).c_str(), decoder, f);
        benchmark::RegisterBenchmark(name_of("raw_decode", f).c_str(), raw_decode, f);
        // Resampling is only measured where the format needs it, since 48 kHz input is already at
        // the internal rate.
        if (f.rate != 48000) benchmark::RegisterBenchmark(name_of("raw_resample", f).c_str(), raw_resample, f);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The custom reporter records every CPU time during the run, so print_ratios afterwards has
    // them all.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
