// Feeds arbitrary bytes to an audio decoder as a run of datagrams with pops between
// them. Input: one byte choosing the output format, then records of
// [datagram length][pop size][datagram bytes].
#include "uvo/audio/decoder.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace uvo::audio;
    if (size == 0) return 0;
    static const uint32_t rates[] = {48000, 44100, 16000, 8000};
    uint8_t format = data[0];
    AudioDecoderConfig config{1, rates[format & 3], (format & 4) != 0, static_cast<uint64_t>(format >> 3) % 4};
    AudioDecoder decoder = audio_decoder_new(config);
    std::vector<float> out;
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t len = std::min<size_t>(data[pos], size - pos - 2);
        size_t pop = static_cast<size_t>(data[pos + 1]) * 15;
        pos += 2;
        auto pushed = audio_decoder_push(decoder, std::span<const uint8_t>(data + pos, len));
        if (!pushed && pushed.error().display().rfind("decoding failed: ", 0) != 0) std::abort();
        pos += len;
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
