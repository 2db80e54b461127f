/*
 * Keeps received packets in a deque of slots, one per packet of media time, where slot i holds the
 * packet for the playout position plus i + 1 packets. jitter_push anchors the position on the
 * first packet after a long gap, then files each packet by its distance from it, growing, shifting
 * or trimming the ring. jitter_pop moves the position one packet on and takes the front slot. Both
 * share the missing-tick count, the concealment flag and the last played time and sequence number,
 * and feed the optional log.
 */
#include "uvo/audio/jitter.hpp"

#include "uvo/audio/block.hpp"
#include "uvo/audio/env.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace uvo::audio {

namespace {

constexpr int64_t kTicks = kTicksPerBlock;

int32_t signed_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Extra anchoring delay in ticks for a round-trip hint: 180 ticks per second of hint,
// rounded up, so realistic hints add nothing and the anchor stays whole packets away.
int64_t round_trip_ticks(const std::optional<std::chrono::nanoseconds>& hint) {
    if (!hint) return 0;
    double seconds = std::chrono::duration<double>(*hint).count();
    // Example: a 250 ms hint gives 45 ticks; with a base delay of 3 packets (5400 ticks) the total
    // of 5445 is rounded down by jitter_push to 5400, so the hint adds nothing.
    double ticks = std::ceil(std::max(0.0, seconds * 1800.0 * 0.1));
    if (std::isnan(ticks)) return 0;
    return static_cast<int64_t>(std::min(ticks, double(std::numeric_limits<int32_t>::max())));
}

// seq - last - 1 in signed 32-bit arithmetic; a step that overflows counts as 0.
int64_t sequence_gap(uint32_t seq, uint32_t last) {
    // Example: 1005 after 1000 gives 4 lost; a repeat or a step back gives 0 or less, which the
    // caller ignores.
    int64_t d = int64_t{static_cast<int32_t>(seq)} - static_cast<int32_t>(last);
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) return 0;
    d -= 1;
    if (d < std::numeric_limits<int32_t>::min()) return 0;
    return d;
}

std::string base64(const std::vector<uint8_t>& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    // Each group of three bytes makes four characters, with '=' for bytes past the end, so two
    // bytes give three characters and one '='.
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t n = uint32_t{data[i]} << 16;
        if (i + 1 < data.size()) n |= uint32_t{data[i + 1]} << 8;
        if (i + 2 < data.size()) n |= data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log

std::unique_ptr<JitterLog> JitterLog::open(const std::filesystem::path& directory, uint16_t media_id) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return nullptr;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // The name carries whole seconds, so two logs for one media id opened within the same second
    // name the same file.
    auto path = directory / ("jitter_" + std::to_string(media_id) + "_" + std::to_string(seconds) + ".json");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return nullptr;
    // The constructor is private, so std::make_unique can't build the log.
    return std::unique_ptr<JitterLog>(new JitterLog(f, std::move(path)));
}

std::unique_ptr<JitterLog> JitterLog::from_environment(uint16_t media_id) {
    auto dir = env_text("VESK_JITTER_LOG");
    if (!dir) return nullptr;
    return open(*dir, media_id);
}

// file_ is never null here, because open returns no log when fopen fails.
JitterLog::~JitterLog() { std::fclose(file_); }

void JitterLog::write_pop(uint32_t playout_time_point) {
    using Json = nlohmann::ordered_json;
    Json pushes = Json::array();
    for (const auto& p : pending_) {
        Json hint = nullptr;
        if (p.full_rtt_hint) {
            // A negative hint is written as zero; the rest splits into whole seconds and the
            // nanoseconds left over.
            auto ns = std::max<int64_t>(p.full_rtt_hint->count(), 0);
            hint = Json{{"secs", static_cast<uint64_t>(ns / 1'000'000'000)}, {"nanos", static_cast<uint32_t>(ns % 1'000'000'000)}};
        }
        pushes.push_back(Json{
            {"sequence_number", p.sequence_number},
            {"time_point", p.time_point},
            {"payload", base64(p.payload)},
            {"is_end_of_spurt", p.is_end_of_spurt},
            {"full_rtt_hint", std::move(hint)},
            {"qos", p.qos ? Json(*p.qos) : Json(nullptr)},
        });
    }
    // The queue empties on every pop, so each line holds only the pushes since the previous pop,
    // refused ones included.
    pending_.clear();
    Json line{{"time", playout_time_point}, {"timestamp", unix_time_now()}, {"pushes", std::move(pushes)}};
    std::string text = line.dump() + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), file_);
    (void)std::fflush(file_);
}

// ---------------------------------------------------------------------------------------------
// Buffer

JitterBuffer::JitterBuffer(uint64_t base_jitter_packets, std::unique_ptr<JitterLog> log)
    : base_delay_ticks_(static_cast<uint32_t>(std::min(base_jitter_packets, kMaxBaseJitterPackets) * kTicksPerBlock)),
      log_(std::move(log)) {}

JitterStats JitterBuffer::stats() const {
    JitterStats s = counters_;
    // packets_buffered is never kept in counters_; it is read from the ring on each call.
    s.packets_buffered = slots_.size();
    return s;
}

void jitter_push(JitterBuffer& b, JitterPacket packet) {
    // Every push is counted and logged before any check, so refused packets show up in both.
    b.counters_.packets_total += 1;
    if (b.log_) b.log_->add_push(packet);

    // missing_ticks_ starts at kMaxMissingTicks, so the first push always anchors. The delay is
    // cut to whole packets to keep the position on the packet grid: with 3 base packets the packet
    // lands at g = 3 and plays on the third pop. has_played_ is cleared so earlier played times
    // refuse nothing.
    if (b.slots_.empty() && b.missing_ticks_ >= kMaxMissingTicks) {
        int64_t delay = (round_trip_ticks(packet.full_rtt_hint) + b.base_delay_ticks_) / kTicks * kTicks;
        b.playout_time_point_ = packet.time_point - static_cast<uint32_t>(delay);
        b.has_played_ = false;
    }

    int32_t diff = signed_diff(packet.time_point, b.playout_time_point_);
    // The remainder keeps the sign of diff, so any nonzero value, negative too, means the packet
    // is off the grid.
    if (diff % static_cast<int32_t>(kTicksPerBlock) != 0) {
        b.counters_.packets_invalid += 1;
        return;
    }
    int64_t g = diff / static_cast<int32_t>(kTicksPerBlock);
    size_t index;
    // A packet at or behind the position gets 1 - g empty slots prepended and the position moved
    // back by as many packets, so it plays on the next pop; g = -2 adds three slots.
    if (g <= 0) {
        bool too_far_back = static_cast<int64_t>(b.slots_.size()) - g + 1 > static_cast<int64_t>(kMaxJitterSlots);
        bool already_played = b.has_played_ && signed_diff(b.last_played_time_point_, packet.time_point) >= 0;
        if (too_far_back || already_played) {
            b.counters_.packets_too_late += 1;
            return;
        }
        auto missing = static_cast<size_t>(1 - g);
        b.slots_.insert(b.slots_.begin(), missing, std::nullopt);
        b.playout_time_point_ -= static_cast<uint32_t>(missing * kTicksPerBlock);
        index = 0;
    } else if (g > static_cast<int64_t>(kMaxJitterSlots)) {
        // Too far ahead: drop the oldest slots so that the packet lands in the last one.
        auto k = static_cast<size_t>(g - static_cast<int64_t>(kMaxJitterSlots));
        // Oldest slots go first, empty ones counted too; empty slots then at the front are skipped
        // so the next pop meets a packet if any remain. Example: 100 slots, g = 103, two holes
        // after the cut: 5 slots go, the position moves 5 packets and the packet lands at index
        // 97. The packet is still kept.
        size_t drop = std::min(b.slots_.size(), k);
        b.counters_.packets_dropped += static_cast<uint32_t>(drop);
        b.slots_.erase(b.slots_.begin(), b.slots_.begin() + static_cast<ptrdiff_t>(drop));
        size_t d = 0;
        while (!b.slots_.empty() && !b.slots_.front()) {
            b.slots_.pop_front();
            ++d;
        }
        b.playout_time_point_ += static_cast<uint32_t>((k + d) * kTicksPerBlock);
        b.counters_.packets_too_early += 1;
        index = kMaxJitterSlots - 1 - d;
    } else {
        index = static_cast<size_t>(g - 1);
        // A filled slot at the same grid position holds the same media time, so the newcomer is
        // refused.
        if (index < b.slots_.size() && b.slots_[index]) {
            b.counters_.packets_repeated += 1;
            return;
        }
    }
    if (index >= b.slots_.size()) b.slots_.resize(index + 1);
    b.slots_[index] = std::move(packet);
}

JitterOutput jitter_pop(JitterBuffer& b) {
    // The position moves before the front slot is taken, so a played packet's time equals
    // playout_time_point() after the pop.
    b.playout_time_point_ += kTicksPerBlock;
    if (b.log_) b.log_->write_pop(b.playout_time_point_);

    if (!b.slots_.empty()) {
        std::optional<JitterPacket> front = std::move(b.slots_.front());
        b.slots_.pop_front();
        // A played packet allows concealment unless it ended its talk spurt; the first packet ever
        // played has no previous number and counts no loss.
        if (front) {
            b.has_played_ = true;
            b.last_played_time_point_ = front->time_point;
            b.missing_ticks_ = 0;
            b.conceal_allowed_ = !front->is_end_of_spurt;
            b.counters_.packets_processed += 1;
            if (b.last_sequence_number_) {
                int64_t gap = sequence_gap(front->sequence_number, *b.last_sequence_number_);
                if (gap > 0) b.counters_.packets_lost += static_cast<uint32_t>(gap);
            }
            b.last_sequence_number_ = front->sequence_number;
            return {JitterOutput::Kind::Packet, std::move(front->payload)};
        }
    }
    // Saturates: hours without a packet must still read as a long gap.
    b.missing_ticks_ = static_cast<int32_t>(
        std::min<int64_t>(int64_t{b.missing_ticks_} + kTicks, std::numeric_limits<int32_t>::max()));
    // kMaxMissingTicks is ten packets, so the tenth empty pop reaches it and may still conceal
    // while the eleventh passes it and stops concealment until a packet plays. Reaching it also
    // lets the next push into an empty ring anchor anew.
    if (b.missing_ticks_ > kMaxMissingTicks) {
        b.conceal_allowed_ = false;
        return {JitterOutput::Kind::Nothing, std::nullopt};
    }
    if (!b.conceal_allowed_) return {JitterOutput::Kind::Nothing, std::nullopt};
    std::optional<std::vector<uint8_t>> next;
    // A copy of the packet the next pop plays is offered while it stays in its slot; a gap there
    // offers nothing.
    if (!b.slots_.empty() && b.slots_.front()) next = b.slots_.front()->payload;
    return {JitterOutput::Kind::Conceal, std::move(next)};
}

}  // namespace uvo::audio
