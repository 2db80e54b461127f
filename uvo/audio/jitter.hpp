// The jitter buffer: files received packets into slots by media time and plays them
// out one 20 ms packet per pop, with concealment choices, statistics and an optional
// JSON-lines log. Media time is 90 kHz ticks, unsigned 32-bit and wrapping; every
// comparison of two tick values reads their difference as a signed 32-bit number.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace uvo::audio {

inline constexpr size_t kMaxJitterSlots = 100;
inline constexpr uint64_t kMaxBaseJitterPackets = 100;
// A run of missing packets longer than this (10 packets) ends concealment and lets an
// empty buffer anchor anew.
inline constexpr int32_t kMaxMissingTicks = 18000;

struct JitterPacket {
    uint32_t sequence_number = 0;
    uint32_t time_point = 0;
    bool is_end_of_spurt = false;
    std::optional<std::chrono::nanoseconds> full_rtt_hint;
    std::optional<std::vector<double>> qos;
    std::vector<uint8_t> payload;
};

// What to play for one 20 ms step.
struct JitterOutput {
    enum class Kind {
        Packet,   // decode `payload`
        Nothing,  // play silence
        Conceal,  // conceal a lost packet; `payload`, when present, is the next packet (for FEC)
    };
    Kind kind;
    std::optional<std::vector<uint8_t>> payload;
};

struct JitterStats {
    uint32_t packets_total = 0;      // every packet pushed
    uint64_t packets_buffered = 0;   // slots in the ring now, empty ones included
    uint32_t packets_processed = 0;  // packets played
    uint32_t packets_too_early = 0;  // resets caused by packets too far ahead
    uint32_t packets_too_late = 0;   // packets refused as too late
    uint32_t packets_dropped = 0;    // slots thrown away by resets
    uint32_t packets_invalid = 0;    // packets off the 1800-tick spacing
    uint32_t packets_repeated = 0;   // packets for an already filled slot
    uint32_t packets_lost = 0;       // gaps in the sequence numbers of played packets
    friend bool operator==(const JitterStats&, const JitterStats&) = default;
};

// One JSON object per pop, with the packets pushed since the pop before.
class JitterLog {
public:
    // Opens "jitter_{media_id}_{unix seconds}.json" in `directory`, truncating it;
    // nothing when the file can't be opened or the clock is before 1970.
    static std::unique_ptr<JitterLog> open(const std::filesystem::path& directory, uint16_t media_id);
    // The log VESK_JITTER_LOG asks for: nothing when the variable is unset or not UTF-8.
    static std::unique_ptr<JitterLog> from_environment(uint16_t media_id);
    ~JitterLog();

    const std::filesystem::path& path() const { return path_; }
    void add_push(const JitterPacket& packet) { pending_.push_back(packet); }
    // Writes the line of one pop; write failures are ignored.
    void write_pop(uint32_t playout_time_point);

private:
    JitterLog(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
    std::FILE* file_;
    std::filesystem::path path_;
    std::vector<JitterPacket> pending_;
};

class JitterBuffer {
public:
    // `base_jitter_packets` is the playout delay in packets, at most 100 of which count.
    explicit JitterBuffer(uint64_t base_jitter_packets, std::unique_ptr<JitterLog> log = nullptr);

    JitterStats stats() const;
    size_t slot_count() const { return slots_.size(); }
    bool conceal_allowed() const { return conceal_allowed_; }
    uint32_t playout_time_point() const { return playout_time_point_; }
    const JitterLog* log() const { return log_.get(); }

private:
    friend void jitter_push(JitterBuffer& buffer, JitterPacket packet);
    friend JitterOutput jitter_pop(JitterBuffer& buffer);

    std::deque<std::optional<JitterPacket>> slots_;
    uint32_t playout_time_point_ = 0;
    uint32_t base_delay_ticks_;
    int32_t missing_ticks_ = kMaxMissingTicks;
    bool conceal_allowed_ = false;
    bool has_played_ = false;
    uint32_t last_played_time_point_ = 0;
    std::optional<uint32_t> last_sequence_number_;
    JitterStats counters_;
    std::unique_ptr<JitterLog> log_;
};

// Files a packet into its slot, or counts why it was refused. Never fails.
void jitter_push(JitterBuffer& buffer, JitterPacket packet);

// Advances the playout position by one packet and says what to play.
JitterOutput jitter_pop(JitterBuffer& buffer);

}  // namespace uvo::audio
