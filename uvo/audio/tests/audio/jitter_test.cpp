/*
 * Tests the jitter buffer four ways: scripted push/pop cases, an hours-long run with no packets,
 * randomised channels that lose, duplicate and reorder packets, and the JSON log it writes. Each
 * scripted case is replayed at several media-time bases on either side of the 31- and 32-bit
 * wraps. Every pop's kind and payload is compared, then the final statistics and the concealment
 * flag. Each packet carries its sequence number in its first two payload bytes, so any popped
 * payload can be traced back to the push that made it.
 */
#include "uvo/audio/block.hpp"
#include "uvo/audio/jitter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <random>
#include <set>

using namespace uvo::audio;
using namespace std::chrono_literals;
using Kind = JitterOutput::Kind;

namespace uvo::audio {
// gtest finds this overload by argument-dependent lookup, so a failing EXPECT_EQ on JitterStats
// prints every counter by name instead of raw bytes.
void PrintTo(const JitterStats& s, std::ostream* os) {
    *os << "{total " << s.packets_total << ", buffered " << s.packets_buffered << ", processed " << s.packets_processed
        << ", too_early " << s.packets_too_early << ", too_late " << s.packets_too_late << ", dropped "
        << s.packets_dropped << ", invalid " << s.packets_invalid << ", repeated " << s.packets_repeated << ", lost "
        << s.packets_lost << "}";
}
}  // namespace uvo::audio

namespace {

// One block in media-time ticks. Case offsets are multiples of it, so 2 * P means two blocks after
// the case's base time.
constexpr int64_t P = kTicksPerBlock;

// The payload holds the low byte then the high byte of seq, so seq 300 gives {44, 1}. QoS is left
// empty and the round-trip hint defaults to 50 ms.
JitterPacket packet(uint32_t seq, uint32_t tp, bool eos = false, std::chrono::nanoseconds hint = 50ms) {
    return JitterPacket{seq, tp, eos, hint, std::nullopt, {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)}};
}

// Reverses the encoding in packet: {44, 1} gives 44 + (1 << 8) = 300. No payload gives -1, which
// matches Step's "none". It reads two bytes, so it needs a payload of at least two.
int payload_seq(const std::optional<std::vector<uint8_t>>& p) { return p ? (*p)[0] | ((*p)[1] << 8) : -1; }

// One step of a scripted case: a push (offset from the case's base time) or a pop
// with the expected output (payload named by its sequence number, -1 for none).
struct Step {
    char op;  // 'u' push, 'o' pop
    uint32_t seq = 0;
    int64_t offset = 0;  // ticks from the base time
    bool eos = false;
    // Expected output kind. run_case checks it only for pops.
    Kind kind = Kind::Nothing;
    // Expected sequence number decoded from the popped payload, or -1 when the pop must carry no
    // payload.
    int payload = -1;
    std::chrono::nanoseconds hint = 50ms;
};
// The kind and payload fields stay at their defaults because run_case never reads them for a push.
Step push(uint32_t seq, int64_t offset, bool eos = false) { return {'u', seq, offset, eos}; }
// Only this helper sets the round-trip hint. The 10 s case uses it to show the anchor moving one
// packet earlier.
Step push_hint(uint32_t seq, int64_t offset, std::chrono::nanoseconds hint) { return {'u', seq, offset, false, Kind::Nothing, -1, hint}; }
Step pop(Kind kind, int payload = -1) { return {'o', 0, 0, false, kind, payload}; }
// Repeats one expected pop n times, as in the ten-concealments case.
std::vector<Step> pops(int n, Kind kind, int payload = -1) { return std::vector<Step>(n, pop(kind, payload)); }

// base goes to the JitterBuffer constructor; the "base beyond 100" case caps it at 100. stats and
// conceal_allowed are compared only after all steps have run.
struct Case {
    const char* name;
    uint64_t base;
    std::vector<Step> steps;
    JitterStats stats;
    bool conceal_allowed;
};

// Joins step lists in order, so long cases can mix single steps with pops() runs.
std::vector<Step> cat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Arguments follow the order PrintTo prints: total, buffered, processed, too_early, too_late,
// dropped, invalid, repeated, lost.
JitterStats st(uint32_t total, uint64_t buffered, uint32_t processed, uint32_t early, uint32_t late, uint32_t dropped,
               uint32_t invalid, uint32_t repeated, uint32_t lost) {
    return {total, buffered, processed, early, late, dropped, invalid, repeated, lost};
}

// The base delay comes from the case and the media time from base_time. The two are varied apart,
// so one script covers every wrap position.
void run_case(const Case& c, uint32_t base_time) {
    JitterBuffer b(c.base);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        if (s.op == 'u') {
            // The time point is the sum computed in 64 bits and then truncated, so an offset of -P
            // at base 0 wraps to just below 2^32.
            jitter_push(b, packet(s.seq, static_cast<uint32_t>(base_time + s.offset), s.eos, s.hint));
            EXPECT_LE(b.slot_count(), kMaxJitterSlots) << c.name << " step " << i;
        } else {
            JitterOutput out = jitter_pop(b);
            EXPECT_EQ(out.kind, s.kind) << c.name << " step " << i << " at " << base_time;
            EXPECT_EQ(payload_seq(out.payload), s.payload) << c.name << " step " << i << " at " << base_time;
        }
    }
    EXPECT_EQ(b.stats(), c.stats) << c.name << " at " << base_time;
    EXPECT_EQ(b.conceal_allowed(), c.conceal_allowed) << c.name << " at " << base_time;
}

}  // namespace

TEST(JitterBuffer, Cases) {
    // Example, "late packet that would need more than 100 slots": after packet 5, packet 3 at -98
    // blocks is still taken (99 buffered), but packet 1 at -100 blocks is counted too late.
    const Case cases[] = {
        {"anchors base packets before the first packet", 2,
         {push(1, 0), pop(Kind::Nothing), pop(Kind::Packet, 1)}, st(1, 0, 1, 0, 0, 0, 0, 0, 0), true},
        {"buffered counts the empty slot", 2, {push(1, 0)}, st(1, 2, 0, 0, 0, 0, 0, 0, 0), false},
        {"off the packet grid", 2, {push(1, 0), push(2, 900), push(3, -1)}, st(3, 2, 0, 0, 0, 0, 2, 0, 0), false},
        {"same slot twice", 2, {push(1, 0), push(1, 0), push(9, 0)}, st(3, 2, 0, 0, 0, 0, 0, 2, 0), false},
        {"already played", 2,
         {push(1, 0), pop(Kind::Nothing), pop(Kind::Packet, 1), push(1, 0), push(0, -P)},
         st(3, 0, 1, 0, 2, 0, 0, 0, 0), true},
        {"late packet before anything played goes in front", 2,
         {push(5, 0), push(3, -2 * P), pop(Kind::Packet, 3), pop(Kind::Conceal, 5), pop(Kind::Packet, 5)},
         st(2, 0, 2, 0, 0, 0, 0, 0, 1), true},
        {"late packet that would need more than 100 slots", 2,
         {push(5, 0), push(3, -98 * P), push(1, -100 * P)}, st(3, 99, 0, 0, 1, 0, 0, 0, 0), false},
        {"too far ahead resets", 2,
         {push(1, 0), push(2, P), push(3, 150 * P)}, st(3, 100, 0, 1, 0, 3, 0, 0, 0), false},
        {"a reset skips empty slots left at the front", 2,
         {push(1, 0), push(2, 5 * P), push(3, 102 * P), pop(Kind::Packet, 2)}, st(3, 97, 1, 1, 0, 4, 0, 0, 0), true},
        {"lost counts sequence gaps", 1,
         {push(10, 0), push(13, P), pop(Kind::Packet, 10), pop(Kind::Packet, 13)},
         st(2, 0, 2, 0, 0, 0, 0, 0, 2), true},
        {"reordered numbers add nothing", 1,
         {push(13, 0), push(12, P), pop(Kind::Packet, 13), pop(Kind::Packet, 12)},
         st(2, 0, 2, 0, 0, 0, 0, 0, 0), true},
        {"conceal with the next packet", 2,
         {push(1, 0), push(3, 2 * P), pop(Kind::Nothing), pop(Kind::Packet, 1), pop(Kind::Conceal, 3),
          pop(Kind::Packet, 3)},
         st(2, 0, 2, 0, 0, 0, 0, 0, 1), true},
        {"ten concealments, then silence", 2,
         cat({{push(1, 0), pop(Kind::Nothing), pop(Kind::Packet, 1)}, pops(10, Kind::Conceal), pops(3, Kind::Nothing)}),
         st(1, 0, 1, 0, 0, 0, 0, 0, 0), false},
        {"end of spurt: gaps are silent", 2,
         {push(1, 0, true), push(3, 2 * P), pop(Kind::Nothing), pop(Kind::Packet, 1), pop(Kind::Nothing),
          pop(Kind::Packet, 3)},
         st(2, 0, 2, 0, 0, 0, 0, 0, 1), true},
        {"base beyond 100 counts as 100", 1000, {push(1, 0)}, st(1, 100, 0, 0, 0, 0, 0, 0, 0), false},
        {"base 0 plays at once", 0, {push(1, 0), pop(Kind::Packet, 1)}, st(1, 0, 1, 0, 0, 0, 0, 0, 0), true},
        {"a 10 s round trip anchors one packet earlier", 2, {push_hint(1, 0, 10s)}, st(1, 3, 0, 0, 0, 0, 0, 0, 0), false},
        {"a realistic round trip changes nothing", 2, {push_hint(1, 0, 250ms)}, st(1, 2, 0, 0, 0, 0, 0, 0, 0), false},
        {"ten empty pops re-anchor", 2,
         cat({{push(1, 0), pop(Kind::Nothing), pop(Kind::Packet, 1)}, pops(10, Kind::Conceal),
              {push(2, 100000 * P), pop(Kind::Nothing), pop(Kind::Packet, 2)}}),
         st(2, 0, 2, 0, 0, 0, 0, 0, 0), true},
        {"nine empty pops do not", 2,
         cat({{push(1, 0), pop(Kind::Nothing), pop(Kind::Packet, 1)}, pops(9, Kind::Conceal), {push(2, 200 * P)}}),
         st(2, 100, 1, 1, 0, 0, 0, 0, 0), true},
    };
    // Every case behaves the same wherever the media time stands, across both wraps.
    const uint32_t bases[] = {1000000u, 0x80000000u - 3 * kTicksPerBlock, 0x80000000u, 0u - 2 * kTicksPerBlock, 0u, 5u};
    // Bases sit at, and a few blocks before, 2^31 and 2^32 (written 0), so offsets such as -2 * P
    // cross a wrap.
    for (const auto& c : cases)
        for (uint32_t t : bases) run_case(c, t);
}

TEST(JitterBuffer, MissingTicksSaturateAfterHoursWithoutPackets) {
    JitterBuffer b(2);
    jitter_push(b, packet(1, 77 * P));
    ASSERT_EQ(jitter_pop(b).kind, Kind::Nothing);
    // With base 2 the first pop yields nothing and the second plays the packet, as in the first
    // scripted case.
    ASSERT_EQ(jitter_pop(b).kind, Kind::Packet);
    // Seven hours of 20 ms pops without a packet: far past where a 32-bit count wraps.
    for (int i = 0; i < 7 * 3600 * 50; ++i) ASSERT_NE(jitter_pop(b).kind, Kind::Packet);
    // Concealment stops after ten empty pops (see the ten-concealments case), so the long idle run
    // ends with Nothing and concealment not allowed.
    EXPECT_EQ(jitter_pop(b).kind, Kind::Nothing);
    EXPECT_FALSE(b.conceal_allowed());
    // The next packet, off the old grid, anchors anew and plays after the base delay.
    jitter_push(b, packet(2, b.playout_time_point() + 900));
    // Offset 900 is off the packet grid; the "off the packet grid" case counts such a push as
    // invalid. A count of zero here shows the buffer re-anchored instead of judging the packet
    // against the old grid.
    EXPECT_EQ(b.stats().packets_invalid, 0u);
    EXPECT_EQ(jitter_pop(b).kind, Kind::Nothing);
    // The new anchor again waits one pop, then plays packet 2.
    EXPECT_EQ(payload_seq(jitter_pop(b).payload), 2);
}

namespace {

// Both fields come from the packet index, not from the buffer. tp is the media time the packet was
// sent with.
struct Played {
    uint32_t seq;
    uint32_t tp;
};

// Sends `count` packets (one per 20 ms, starting at `start`) through a channel with
// loss, duplicates and reordering, popping once per 20 ms, and checks the invariants
// that hold for any arrival order. Between two anchorings (an empty buffer after at
// least ten pops without a packet) packets play in media-time order, each at most once.
// Returns what was played.
std::vector<Played> simulate(uint32_t seed, uint32_t start, int count, double loss, double duplicate, int max_delay,
                             bool expect_no_reset, JitterStats* stats_out) {
    // A fixed seed gives the same arrival schedule at every start time. That is what lets the wrap
    // runs be compared exactly in the randomised test.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::multimap<int, uint32_t> arrivals;  // arrival step -> packet index
    for (int i = 0; i < count; ++i) {
        // A lost packet draws no copy count. Each copy draws its own delay in [0, max_delay], so
        // duplicates can arrive at different steps.
        if (u(rng) < loss) continue;
        int copies = u(rng) < duplicate ? 2 : 1;
        for (int k = 0; k < copies; ++k)
            arrivals.emplace(i + static_cast<int>(rng() % static_cast<uint32_t>(max_delay + 1)), static_cast<uint32_t>(i));
    }
    // Base delay 3 for every simulation.
    JitterBuffer b(3);
    std::vector<Played> played;
    std::set<uint32_t> seen;
    std::optional<uint32_t> epoch_last_tp;
    // Starting at 10 makes the first push open an epoch, the same as a re-anchor.
    int pops_without_packet = 10;
    // The 200 extra steps let the latest arrival play or be refused before the stats are read;
    // packets_buffered must then be 0.
    int last_step = count + max_delay + 200;
    for (int step = 0; step < last_step; ++step) {
        auto [lo, hi] = arrivals.equal_range(step);
        for (auto it = lo; it != hi; ++it) {
            uint32_t i = it->second;
            // Matches the buffer's re-anchor rule: an empty buffer after at least ten pops without
            // a packet. The order and once-only checks restart from here.
            if (b.slot_count() == 0 && pops_without_packet >= 10) {
                seen.clear();
                epoch_last_tp.reset();
            }
            // Time point arithmetic is unsigned 32-bit, so it wraps when start lies just below
            // 2^31 or 2^32.
            jitter_push(b, packet(1000 + i, start + i * static_cast<uint32_t>(P), false));
            EXPECT_LE(b.slot_count(), kMaxJitterSlots);
        }
        JitterOutput out = jitter_pop(b);
        if (out.kind == Kind::Packet) {
            // Sequence numbers run from 1000 up to 1000 + count (at most 3000), so two bytes
            // always hold them.
            auto seq = static_cast<uint32_t>(payload_seq(out.payload));  // below 2^16 here
            uint32_t i = seq - 1000;
            Played p{seq, start + i * static_cast<uint32_t>(P)};
            if (epoch_last_tp) {
                // The signed 32-bit difference keeps ordering correct across the wrap. A tp just
                // past 0 minus one just below 2^32 gives a small positive number.
                EXPECT_GT(static_cast<int32_t>(p.tp - *epoch_last_tp), 0) << "played out of order";
            }
            EXPECT_TRUE(seen.insert(i).second) << "played twice: " << i;
            epoch_last_tp = p.tp;
            played.push_back(p);
            pops_without_packet = 0;
        } else {
            ++pops_without_packet;
            // A concealment may carry the next packet's payload, as in the "conceal with the next
            // packet" case.
            if (out.kind == Kind::Conceal && out.payload) {
                EXPECT_GE(payload_seq(out.payload), 0);
            }
        }
    }
    JitterStats s = b.stats();
    EXPECT_EQ(s.packets_buffered, 0u);
    EXPECT_EQ(s.packets_processed, played.size());
    // Packets refused on arrival, each counted once.
    uint32_t refused = s.packets_invalid + s.packets_too_late + s.packets_repeated;
    EXPECT_EQ(s.packets_invalid, 0u);
    // Without resets every push, duplicates included, is either refused or played, so the sum is
    // exact. A reset drops buffered packets, so only an upper bound holds in that case.
    if (expect_no_reset) {
        EXPECT_EQ(s.packets_too_early, 0u);
        EXPECT_EQ(s.packets_total, refused + s.packets_processed);
    } else {
        EXPECT_LE(s.packets_total, refused + s.packets_processed + s.packets_dropped);
    }
    uint64_t gaps = 0;
    for (size_t k = 1; k < played.size(); ++k) {
        // The signed difference minus one counts skipped numbers: seq 10 then 13 gives 2. A
        // reordered pair such as 13 then 12 gives -2 and adds nothing.
        int64_t gap = static_cast<int32_t>(played[k].seq - played[k - 1].seq) - 1;
        if (gap > 0) gaps += static_cast<uint64_t>(gap);
    }
    EXPECT_EQ(s.packets_lost, gaps);
    if (stats_out) *stats_out = s;
    return played;
}

}  // namespace

// The cases run from lossless in-order delivery to 30% loss with duplicates, and up to 40 steps of
// delay.
TEST(JitterBuffer, RandomisedArrivalKeepsInvariants) {
    struct Case {
        double loss, duplicate;
        int max_delay;
    } cases[] = {{0.0, 0.0, 0}, {0.1, 0.0, 2}, {0.05, 0.2, 5}, {0.3, 0.3, 10}, {0.0, 0.5, 40}};
    for (const auto& c : cases) {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            JitterStats at_zero, at_wrap31, at_wrap32;
            // The same seed at three starts: 1000, and 1500 blocks before 2^31 and before 2^32.
            // The 3000 packets therefore cross each wrap halfway through.
            auto a = simulate(seed, 1000, 3000, c.loss, c.duplicate, c.max_delay, true, &at_zero);
            auto b = simulate(seed, 0x80000000u - 1500 * kTicksPerBlock, 3000, c.loss, c.duplicate, c.max_delay, true, &at_wrap31);
            auto d = simulate(seed, 0u - 1500 * kTicksPerBlock, 3000, c.loss, c.duplicate, c.max_delay, true, &at_wrap32);
            // The wraps change nothing but the time points.
            EXPECT_EQ(at_zero, at_wrap31);
            // Stats must match exactly, so the wrap may not change any decision.
            EXPECT_EQ(at_zero, at_wrap32);
            ASSERT_EQ(a.size(), b.size());
            ASSERT_EQ(a.size(), d.size());
            // Sequences are compared only between the zero start and the 32-bit wrap; the 31-bit
            // run is checked by size.
            for (size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k].seq, d[k].seq);
            // With no loss and at most two steps of delay, every one of the 3000 packets must
            // play.
            if (c.loss == 0 && c.max_delay <= 2) {
                EXPECT_EQ(a.size(), 3000u);
            }
        }
    }
    // Delays far beyond the buffer force resets and late packets; the invariants hold.
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        // Delays of up to 300 steps, with expect_no_reset false, so only the upper bound on totals
        // is checked. Each seed must still produce some too-late or too-early packets.
        JitterStats s;
        simulate(seed, 0u - 500 * kTicksPerBlock, 2000, 0.1, 0.2, 300, false, &s);
        EXPECT_GT(s.packets_too_late + s.packets_too_early, 0u);
    }
}

TEST(JitterLog, OneLinePerPopWithKeysInOrder) {
    // Each process gets its own directory, named by its process id.
    auto dir = std::filesystem::temp_directory_path() / ("vesk_jitter_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto log = JitterLog::open(dir, 77);
    ASSERT_TRUE(log);
    auto path = log->path();
    EXPECT_EQ(path.parent_path(), dir);
    // The log file name starts with the id passed to open and ends in .json.
    EXPECT_TRUE(path.filename().string().starts_with("jitter_77_"));
    EXPECT_EQ(path.extension(), ".json");
    {
        JitterBuffer b(2, std::move(log));
        // This packet fills every logged field: end of spurt, a 1.25 s hint and one QoS value. The
        // next push leaves the hint and QoS unset and the payload empty, which log as null, null
        // and "".
        JitterPacket p{5, 1800, true, 1s + 250ms, std::vector<double>{1.5}, {0xfb, 0xff, 0x01, 0x02}};
        jitter_push(b, p);
        jitter_push(b, JitterPacket{6, 3600, false, std::nullopt, std::nullopt, {}});
        // Two pops give exactly two lines. The pushes made before the first pop are reported on
        // the first line.
        jitter_pop(b);
        jitter_pop(b);
    }
    std::ifstream in(path);
    std::string line1, line2, line3;
    ASSERT_TRUE(std::getline(in, line1));
    ASSERT_TRUE(std::getline(in, line2));
    EXPECT_FALSE(std::getline(in, line3));
    auto first = nlohmann::json::parse(line1);
    EXPECT_EQ(first["time"], 0u);  // anchored at 1800 - 3600, advanced by one packet
    // Wall-clock seconds since 1970, the same bound the AudioBlock test uses.
    EXPECT_GT(first["timestamp"].get<double>(), 1.7e9);
    std::string prefix = R"({"time":0,"timestamp":)";
    EXPECT_EQ(line1.substr(0, prefix.size()), prefix);
    auto pushes_at = line1.find(R"(,"pushes":[)");
    ASSERT_NE(pushes_at, std::string::npos);
    // Everything after the timestamp is compared as exact text. This fixes key order, the base64
    // payload and the hint split into secs and nanos.
    EXPECT_EQ(line1.substr(pushes_at),
              R"(,"pushes":[{"sequence_number":5,"time_point":1800,"payload":"+/8BAg==","is_end_of_spurt":true,)"
              R"("full_rtt_hint":{"secs":1,"nanos":250000000},"qos":[1.5]},)"
              R"({"sequence_number":6,"time_point":3600,"payload":"","is_end_of_spurt":false,"full_rtt_hint":null,"qos":null}]})");
    auto second = nlohmann::json::parse(line2);
    // The second line's time has moved on by 1800, and no pushes happened since the first pop.
    EXPECT_EQ(second["time"], 1800u);
    EXPECT_TRUE(second["pushes"].empty());
    std::filesystem::remove_all(dir);

    // The directory was just removed, so open fails when the target directory is missing rather
    // than creating it.
    EXPECT_FALSE(JitterLog::open(dir / "missing" / "deeper", 1));
}
