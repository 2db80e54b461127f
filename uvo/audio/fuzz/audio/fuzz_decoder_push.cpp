// Feeds arbitrary bytes to an audio decoder as a run of datagrams with pops between
// them. Input: one byte choosing the output format, then records of
// [datagram length][pop size][datagram bytes].
//
// Output beyond what the pushed datagrams can produce (a block each, the concealment
// after them, the jitter delay) is only silence, which reaches no new code: the pops of
// one input are bounded to that, so an input costs in proportion to its datagrams.
#include "uvo/audio/decoder.hpp"

#include <dlfcn.h>
#include <opus/opus.h>
#include <samplerate.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

// Each input gets a fresh decoder, but its Opus decoder and sample-rate converter come
// from a pool, put back into their freshly created state, while creating one costs far
// more than the rest of an input (creating or resetting an Opus decoder probes the CPU).
// An Opus decoder is one flat block of memory, so a copy of a fresh one restores it; a
// converter is restored by the library's own reset. Inputs stay independent.
namespace {
template <class T>
T real(const char* name) {
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}
// The pools live as long as the process (never destroyed, so still reachable at exit).
std::vector<OpusDecoder*>& opus_pool() {
    static auto* pool = new std::vector<OpusDecoder*>;
    return *pool;
}
std::map<std::pair<int, int>, std::vector<SRC_STATE*>>& converter_pool() {
    static auto* pool = new std::map<std::pair<int, int>, std::vector<SRC_STATE*>>;
    return *pool;
}
std::map<SRC_STATE*, std::pair<int, int>>& converter_kinds() {
    static auto* kinds = new std::map<SRC_STATE*, std::pair<int, int>>;
    return *kinds;
}
}  // namespace

// The decoder only ever asks for 48 kHz stereo.
extern "C" OpusDecoder* opus_decoder_create(opus_int32 fs, int channels, int* error) {
    static auto create = real<OpusDecoder* (*)(opus_int32, int, int*)>("opus_decoder_create");
    if (fs != 48000 || channels != 2) return create(fs, channels, error);
    static const size_t size = static_cast<size_t>(opus_decoder_get_size(2));
    static auto* fresh = [] {
        int e = 0;
        return create(48000, 2, &e);
    }();
    auto& pool = opus_pool();
    OpusDecoder* d = nullptr;
    if (!pool.empty()) {
        d = pool.back();
        pool.pop_back();
    } else {
        d = create(fs, channels, error);
        if (!d) return nullptr;
    }
    std::memcpy(static_cast<void*>(d), static_cast<const void*>(fresh), size);
    *error = OPUS_OK;
    return d;
}
extern "C" void opus_decoder_destroy(OpusDecoder* d) {
    static auto destroy = real<void (*)(OpusDecoder*)>("opus_decoder_destroy");
    if (d && opus_pool().size() < 4) {
        opus_pool().push_back(d);
        return;
    }
    destroy(d);
}
extern "C" SRC_STATE* src_new(int converter_type, int channels, int* error) {
    auto& pool = converter_pool()[{converter_type, channels}];
    if (!pool.empty()) {
        SRC_STATE* s = pool.back();
        pool.pop_back();
        *error = src_reset(s);
        return s;
    }
    static auto create = real<SRC_STATE* (*)(int, int, int*)>("src_new");
    SRC_STATE* s = create(converter_type, channels, error);
    if (s) converter_kinds()[s] = {converter_type, channels};
    return s;
}
extern "C" SRC_STATE* src_delete(SRC_STATE* s) {
    static auto destroy = real<SRC_STATE* (*)(SRC_STATE*)>("src_delete");
    auto kind = converter_kinds().find(s);
    if (kind != converter_kinds().end()) {
        auto& pool = converter_pool()[kind->second];
        if (pool.size() < 4) {
            pool.push_back(s);
            return nullptr;
        }
        converter_kinds().erase(kind);
    }
    return destroy(s);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace uvo::audio;
    if (size == 0) return 0;
    static const uint32_t rates[] = {48000, 44100, 16000, 8000};
    uint8_t format = data[0];
    AudioDecoderConfig config{1, rates[format & 3], (format & 4) != 0, static_cast<uint64_t>(format >> 3) % 4};
    AudioDecoder decoder = audio_decoder_new(config);
    const size_t block = config.sample_rate / 50 * (config.stereo ? 2 : 1);
    // Until a datagram is filed there is nothing to play. Then: a block per datagram filed,
    // spare blocks for the jitter delay and the concealment after the last packet, up to a
    // cap. At 48 kHz a block is cheap and the spare covers a whole run of concealment; at a
    // converted rate a block costs ~0.3 ms in the converter, and a few cover its paths.
    const bool converted = config.sample_rate != 48000;
    const size_t spare_blocks = converted ? 2 : 14;
    const size_t max_blocks = converted ? 8 : 40;
    size_t budget = 0;
    size_t granted = 0;
    std::vector<float> out;
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t len = std::min<size_t>(data[pos], size - pos - 2);
        size_t pop = static_cast<size_t>(data[pos + 1]) * 15;
        pos += 2;
        auto pushed = audio_decoder_push(decoder, std::span<const uint8_t>(data + pos, len));
        if (!pushed && pushed.error().display().rfind("decoding failed: ", 0) != 0) std::abort();
        if (pushed && granted < max_blocks) {
            const size_t more = granted == 0 ? 1 + spare_blocks : 1;
            budget += more * block;
            granted += more;
        }
        pos += len;
        pop = std::min(pop, budget);
        budget -= pop;
        out.assign(pop, 0.0f);
        auto popped = audio_decoder_pop(decoder, out);
        if (popped) {
            for (float f : out)
                if (!std::isfinite(f)) std::abort();  // garbage may be loud, never NaN or infinite
        }
        if (decoder.buffered_packets() > kMaxJitterSlots) std::abort();
    }
    return 0;
}
