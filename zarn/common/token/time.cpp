/*
 * Implements second-plus-nanosecond arithmetic for Duration and Timestamp and their text forms.
 * Values built here hold signed whole seconds and a nanosecond part in [0, 1e9), produced by
 * normalise, which floors and saturates rather than overflowing. Timestamp addition and
 * subtraction clamp to min() and max() outside kMinSeconds..kMaxSeconds, while Duration::display
 * writes an ISO 8601 style duration and Timestamp::display a UTC calendar date and time.
 */
#include "zarn/common/token/time.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace zarn::token {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Floor division into whole seconds and a non-negative nanosecond part; whole seconds
// beyond the 64-bit range saturate.
void normalise(std::int64_t& seconds, std::int64_t& nanos) {
    // Division truncates toward zero, so a negative remainder borrows one second: seconds 5, nanos
    // -1 gives carry -1, nanos 999999999 and seconds 4.
    std::int64_t carry = nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        --carry;
    }
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    // The bounds are compared minus the carry so that the test itself cannot overflow.
    if (carry > 0 && seconds > hi - carry) {
        seconds = hi;
        nanos = kNanosPerSecond - 1;
    } else if (carry < 0 && seconds < lo - carry) {
        seconds = lo;
        nanos = 0;
    } else {
        seconds += carry;
    }
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts day 0 to 0000-03-01 so each year ends with the leap day; eras are 400-year blocks of
    // 146097 days, floored for negative counts. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp
    // 10, so month 1, day 1, year 1969 + 1 = 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, so January and February (mp 10 and 11) belong to the next civil
    // year, which the last line adjusts.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

}  // namespace

Duration Duration::from_parts(std::int64_t seconds, std::int64_t nanos) {
    normalise(seconds, nanos);
    return Duration(seconds, static_cast<std::uint32_t>(nanos));
}

// The whole count goes into the nanosecond part and normalise splits it: -1500000000 ns becomes
// {-2, 500000000}.
Duration Duration::from_chrono(std::chrono::nanoseconds d) { return from_parts(0, d.count()); }

std::string Duration::display() const {
    // Magnitude of {s, n}: for s < 0 it is {-s, 0} or {-s - 1, 1e9 - n}; computed in
    // unsigned arithmetic so that the most negative value stays defined.
    const bool negative = seconds_ < 0;
    std::uint64_t s = static_cast<std::uint64_t>(seconds_);
    std::uint32_t n = nanos_;
    if (negative) {
        // Example: {-2, 500000000}, that is -1.5 s, becomes s 1 and n 500000000 and prints
        // "-PT1.5S"; {-3, 0} becomes s 3 and prints "-PT3S".
        s = ~s;  // -s - 1
        if (n == 0)
            s += 1;
        else
            n = static_cast<std::uint32_t>(kNanosPerSecond - n);
    }
    std::string text = negative ? "-P" : "P";
    // Zero prints as "P0D"; otherwise trailing zeros of the fraction are trimmed, so 1.25 s prints
    // "PT1.25S".
    if (s == 0 && n == 0) return text + "0D";
    text += fmt::format("T{}", s);
    if (n != 0) {
        std::string frac = fmt::format("{:09}", n);
        while (frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text + "S";
}

std::optional<Timestamp> Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanos) {
    if (nanos >= kNanosPerSecond || seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
    return Timestamp(seconds, nanos);
}

Timestamp Timestamp::now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Clock times before the epoch give negative seconds with a positive nanosecond part; the
    // result is not checked against kMinSeconds or kMaxSeconds.
    std::int64_t s = 0, n = ns.count();
    normalise(s, n);
    return Timestamp(s, static_cast<std::uint32_t>(n));
}

Timestamp Timestamp::operator+(Duration d) const {
    // Both second counts are bounded well inside int64 once the duration is clamped.
    constexpr std::int64_t span = kMaxSeconds - kMinSeconds + 2;
    // A duration longer than the whole timestamp range saturates at once, before any addition.
    if (d.seconds_ > span) return max();
    if (d.seconds_ < -span) return min();
    std::int64_t s = seconds_ + d.seconds_;
    std::int64_t n = std::int64_t{nanos_} + d.nanos_;
    normalise(s, n);
    if (s > kMaxSeconds) return max();
    if (s < kMinSeconds) return min();
    return Timestamp(s, static_cast<std::uint32_t>(n));
}

Timestamp Timestamp::operator-(Duration d) const {
    // Negating the most negative second count would overflow; subtracting such a duration moves
    // the time forward past every bound, so the result is max().
    if (d.seconds_ == std::numeric_limits<std::int64_t>::min()) return max();
    // -{s, n} = {-s, -n}, normalised.
    return *this + Duration::from_parts(-d.seconds_, -std::int64_t{d.nanos_});
}

Duration Timestamp::operator-(Timestamp other) const {
    // Example: {10, 200000000} minus {8, 900000000} gives from_parts(2, -700000000), which
    // normalises to {1, 300000000}, that is 1.3 s.
    return Duration::from_parts(seconds_ - other.seconds_, std::int64_t{nanos_} - other.nanos_);
}

std::string Timestamp::display() const {
    // Floors the day count for negative seconds: -1 gives day -1 and 86399 seconds, printed as
    // 1969-12-31T23:59:59Z.
    std::int64_t days = seconds_ / 86400, rem = seconds_ % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string text = y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
    text += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", m, d, rem / 3600, rem / 60 % 60, rem % 60);
    // Unlike Duration::display, the fraction always keeps all nine digits.
    if (nanos_ != 0) text += fmt::format(".{:09}", nanos_);
    return text + "Z";
}

}  // namespace zarn::token
