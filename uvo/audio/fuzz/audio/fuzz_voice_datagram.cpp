// Reads arbitrary bytes as a voice datagram; whatever reads must write back to the
// same fields and read again unchanged.
#include "uvo/audio/datagram.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace uvo::audio;
    auto got = read_media_datagram(std::span<const uint8_t>(data, size));
    if (!got) {
        if (got.error().display().empty()) std::abort();
        return 0;
    }
    MediaDatagram d = *got;
    if (d.media_ids.size() > kMaxMediaIds || (d.qos && d.qos->size() > kMaxQosEntries)) std::abort();
    std::vector<uint8_t> buf(size + 64);
    std::optional<std::span<const double>> qos;
    if (d.qos) qos = std::span<const double>(*d.qos);
    auto left = write_media_datagram(buf, d.media_ids.span(), d.sequence_number, d.time_point, d.is_end_of_spurt, qos,
                                     d.full_rtt_hint, d.payload);
    if (!left) std::abort();
    buf.resize(buf.size() - *left);
    if (buf.size() > size) std::abort();  // our encoding is the most compact one
    auto again = read_media_datagram(buf);
    if (!again) std::abort();
    // NaN timestamps compare unequal; compare their bits instead.
    if (again->qos && d.qos) {
        for (size_t i = 0; i < d.qos->size(); ++i)
            if (std::memcmp(&(*again->qos)[i], &(*d.qos)[i], sizeof(double)) != 0) std::abort();
        again->qos = d.qos = std::nullopt;
    }
    if (!(*again == d)) std::abort();
    return 0;
}
