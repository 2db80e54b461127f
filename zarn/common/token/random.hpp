// Random values drawn from the operating system's cryptographic source, and the
// per-process client id. A failing source is a fatal condition, never an error value.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zarn::token {

// Fills `out` from the operating system's cryptographic random generator.
// Fatal ("unable to source randomness: {}") when the source fails.
void fill_random(std::span<std::uint8_t> out);

// A float in [0.0, 1.0], both ends included.
float random_f32();

// A 64-bit number, every value equally likely.
std::uint64_t random_u64();

// A new 37-character id: six upper-case hexadecimal groups of 8-4-4-4-4-8 digits.
std::string random_uuid();

// The process's client id: a random_uuid text made on first use and kept for the
// life of the process.
const std::string& instance_uid();

namespace detail {

// A byte source: fills the span, or returns false with a description of the failure.
using RandomSource = std::function<bool(std::span<std::uint8_t> out, std::string& error)>;

// Replaces the byte source (tests only); an empty function restores the operating system's.
void set_random_source(RandomSource source);

// The operating system's source as a RandomSource.
bool os_random(std::span<std::uint8_t> out, std::string& error);

// The value random_f32 gives for the 32-bit number r.
float unit_f32_from_bits(std::uint32_t r);

// The id text of 16 bytes (the masks of random_uuid are applied here).
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace detail
}  // namespace zarn::token
