// The jitter buffer alone, driven by the arrival pattern of a stream: each pushed packet's
// media time moves from the previous one by a number of packets (forward, back, far ahead),
// sometimes off the 20 ms grid, with a sequence number that moves as the input says;
// pops come in runs. Every packet carries its own number as payload, so each output can be
// traced to the packet it plays.
//
// What must always hold: a push counts once and is refused for at most one reason; the ring
// holds at most kMaxJitterSlots slots and reports them as buffered; a played packet is
// played once, at the media time it was sent for (the playout position after the pop), later
// on the unwrapped media clock than every packet played since the buffer last anchored; packets lost grow by the gap between the sequence
// numbers of two packets played one after the other; a pop without a packet conceals exactly
// while the last packet played did not end its talk spurt and for at most ten pops, and
// offers for correction the packet that the next pop plays; counters never go back.
//
// Input: one byte, the base delay in packets; then operations: [op] with bit 0 set is a run
// of 1 + (op >> 1) % 16 pops; otherwise a push [op][sequence step, signed][media time step in
// packets, signed 16-bit little-endian][extra], where extra bit 0 ends the talk spurt, bit 1
// gives a round-trip hint, and extra >> 2 (when not 0) puts the packet that many times 37
// ticks off the grid.
#include "uvo/audio/jitter.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace {

using namespace uvo::audio;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::uint32_t kTick = 1800;  // one packet of media time

struct Sent {
    std::uint32_t sequence_number;
    std::uint32_t time_point;
    bool end_of_spurt;
};

std::uint32_t id_of(const std::vector<std::uint8_t>& payload) {
    check(payload.size() == 4);
    std::uint32_t id;
    std::memcpy(&id, payload.data(), 4);
    return id;
}

bool counters_grew(const JitterStats& before, const JitterStats& after) {
    return after.packets_total >= before.packets_total && after.packets_processed >= before.packets_processed &&
           after.packets_too_early >= before.packets_too_early && after.packets_too_late >= before.packets_too_late &&
           after.packets_dropped >= before.packets_dropped && after.packets_invalid >= before.packets_invalid &&
           after.packets_repeated >= before.packets_repeated && after.packets_lost >= before.packets_lost;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    JitterBuffer buffer(data[0]);
    std::vector<Sent> sent;
    std::vector<bool> played;
    std::uint32_t sequence = 1000, time = 0x7fff0000;  // near a wrap of the signed difference
    // The playout position unwrapped: each operation moves it by less than 2^31 ticks, so the
    // sum of the signed moves orders packets that lie further apart than half the clock.
    std::int64_t timeline = 0;
    std::optional<std::int64_t> last_played_time;
    std::optional<std::uint32_t> last_played_sequence;
    std::optional<std::uint32_t> offered;  // the packet a concealment offered for correction
    bool spurt_open = false;               // the last packet played did not end its spurt
    int empty_pops = 0;                    // pops since the last packet played

    std::size_t pos = 1;
    while (pos < size) {
        const std::uint8_t op = data[pos++];
        const JitterStats before = buffer.stats();
        std::uint32_t playout = buffer.playout_time_point();
        auto follow = [&] {
            timeline += static_cast<std::int32_t>(buffer.playout_time_point() - playout);
            playout = buffer.playout_time_point();
        };
        if ((op & 1) == 0) {
            if (pos + 4 > size) break;
            sequence += static_cast<std::uint32_t>(static_cast<std::int8_t>(data[pos]));
            const auto step = static_cast<std::int16_t>(data[pos + 1] | (data[pos + 2] << 8));
            const std::uint8_t extra = data[pos + 3];
            pos += 4;
            time += static_cast<std::uint32_t>(std::int32_t{step} * static_cast<std::int32_t>(kTick));
            const std::uint32_t off = (extra >> 2) * 37u;
            JitterPacket p;
            p.sequence_number = sequence;
            p.time_point = time + off;
            p.is_end_of_spurt = (extra & 1) != 0;
            if (extra & 2) p.full_rtt_hint = std::chrono::milliseconds(extra * 97);
            const auto id = static_cast<std::uint32_t>(sent.size());
            p.payload.resize(4);
            std::memcpy(p.payload.data(), &id, 4);
            sent.push_back(Sent{p.sequence_number, p.time_point, p.is_end_of_spurt});
            played.push_back(false);
            // An empty buffer after ten pops without a packet anchors anew: the stream may
            // then start over at any media time.
            if (buffer.slot_count() == 0 && (!last_played_time || empty_pops >= 10)) last_played_time.reset();
            jitter_push(buffer, std::move(p));
            follow();
            const JitterStats after = buffer.stats();
            check(after.packets_total == before.packets_total + 1);
            const std::uint32_t refusals = (after.packets_invalid - before.packets_invalid) +
                                           (after.packets_too_late - before.packets_too_late) +
                                           (after.packets_repeated - before.packets_repeated);
            check(refusals <= 1);
            check(buffer.slot_count() <= kMaxJitterSlots && after.packets_buffered == buffer.slot_count());
            check(counters_grew(before, after));
            offered.reset();  // a push may move the slots under the offer
            continue;
        }
        for (int n = 1 + (op >> 1) % 16; n > 0; --n) {
            const JitterStats prior = buffer.stats();
            JitterOutput out = jitter_pop(buffer);
            follow();
            const JitterStats after = buffer.stats();
            check(counters_grew(prior, after) && after.packets_buffered == buffer.slot_count());
            if (out.kind == JitterOutput::Kind::Packet) {
                check(out.payload.has_value());
                const std::uint32_t id = id_of(*out.payload);
                check(id < sent.size() && !played[id]);
                played[id] = true;
                const Sent& s = sent[id];
                check(s.time_point == buffer.playout_time_point());
                if (last_played_time) check(timeline > *last_played_time);
                if (offered) check(*offered == id);
                std::uint32_t gap = 0;
                if (last_played_sequence) {
                    const auto d = static_cast<std::int64_t>(static_cast<std::int32_t>(s.sequence_number -
                                                                                       *last_played_sequence)) - 1;
                    if (d > 0) gap = static_cast<std::uint32_t>(d);
                }
                check(after.packets_lost - prior.packets_lost == gap);
                check(after.packets_processed == prior.packets_processed + 1);
                last_played_time = timeline;
                last_played_sequence = s.sequence_number;
                spurt_open = !s.end_of_spurt;
                empty_pops = 0;
                offered.reset();
            } else {
                check(after.packets_processed == prior.packets_processed && after.packets_lost == prior.packets_lost);
                ++empty_pops;
                offered.reset();
                check((out.kind == JitterOutput::Kind::Conceal) == (spurt_open && empty_pops <= 10));
                if (out.kind == JitterOutput::Kind::Conceal && out.payload) offered = id_of(*out.payload);
                if (out.kind == JitterOutput::Kind::Nothing) check(!out.payload);
            }
        }
    }
    return 0;
}
