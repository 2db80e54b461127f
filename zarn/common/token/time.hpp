// UTC timestamps and signed durations with nanosecond resolution.
//
// Timestamps are confined to the calendar years -9999 to 9999, far inside the range of
// their 64-bit seconds, so that adding or subtracting any Duration cannot overflow: sums
// beyond the calendar range saturate at Timestamp::min() or Timestamp::max().
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace zarn::token {

// A signed span of time: whole seconds (rounded down) and a nanosecond part in [0, 1e9).
// So -1.5 s is {-2, 500000000}.
class Duration {
public:
    constexpr Duration() = default;
    // Normalises any nanosecond value into the [0, 1e9) part.
    static Duration from_parts(std::int64_t seconds, std::int64_t nanos);
    static constexpr Duration seconds(std::int64_t s) { return Duration(s, 0); }
    static Duration from_chrono(std::chrono::nanoseconds d);

    constexpr std::int64_t whole_seconds() const { return seconds_; }
    constexpr std::uint32_t subsec_nanos() const { return nanos_; }
    bool is_negative() const { return seconds_ < 0; }

    // ISO 8601 in seconds only: "PT90S", "PT1.5S", "P0D", "-PT1S".
    std::string display() const;

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

private:
    constexpr Duration(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
    friend class Timestamp;
};

class Timestamp {
public:
    // Seconds of -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
    static constexpr std::int64_t kMinSeconds = -377705116800;
    static constexpr std::int64_t kMaxSeconds = 253402300799;

    static constexpr Timestamp min() { return Timestamp(kMinSeconds, 0); }
    static constexpr Timestamp max() { return Timestamp(kMaxSeconds, 999'999'999); }
    // Absent outside the calendar range or with nanos >= 1e9.
    static std::optional<Timestamp> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
    // The current UTC time.
    static Timestamp now();

    constexpr std::int64_t unix_seconds() const { return seconds_; }
    constexpr std::uint32_t subsec_nanos() const { return nanos_; }

    // Saturating at min() and max().
    Timestamp operator+(Duration d) const;
    Timestamp operator-(Duration d) const;
    // this - other; never overflows for timestamps in range.
    Duration operator-(Timestamp other) const;

    // "1969-12-31T23:59:59Z", with ".nnnnnnnnn" when the nanosecond part is not zero.
    std::string display() const;

    friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

private:
    constexpr Timestamp(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

}  // namespace zarn::token
