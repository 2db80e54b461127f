#include "zarn/common/token/random.hpp"

#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/fork_held_mutex.hpp"
#include "zarn/common/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#if defined(_MSC_VER)
#pragma comment(lib, "bcrypt")
#endif
#else
#include <sys/random.h>
#endif

namespace zarn::token {
namespace {

// The installed test source, if any. Reads take a shared copy so that a source
// replaced meanwhile stays alive for the call that uses it. Any thread draws random bytes; a
// fork waits for the copy under way.
core::ForkHeldMutex g_source_mutex;
std::shared_ptr<const detail::RandomSource> g_source;

std::shared_ptr<const detail::RandomSource> current_source() {
    std::lock_guard lock(g_source_mutex);
    return g_source;
}

std::uint32_t read_le(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

namespace detail {

bool os_random(std::span<std::uint8_t> out, std::string& error) {
#if defined(_WIN32)
    // The system-preferred generator takes at most ULONG bytes per call.
    constexpr std::size_t chunk_max = std::numeric_limits<ULONG>::max();
    while (!out.empty()) {
        std::size_t n = std::min(out.size(), chunk_max);
        NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (st < 0) {
            error = fmt::format("BCryptGenRandom failed with status {:#010x}", static_cast<unsigned long>(st));
            return false;
        }
        out = out.subspan(n);
    }
    return true;
#else
    constexpr std::size_t chunk_max = std::numeric_limits<std::uint32_t>::max();
    while (!out.empty()) {
        std::size_t n = std::min(out.size(), chunk_max);
        ssize_t got = ::getrandom(out.data(), n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = fmt::format("getrandom: {}", std::strerror(errno));
            return false;
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return true;
#endif
}

void set_random_source(RandomSource source) {
    auto installed = source ? std::make_shared<const RandomSource>(std::move(source)) : nullptr;
    std::lock_guard lock(g_source_mutex);
    std::swap(g_source, installed);
}

float unit_f32_from_bits(std::uint32_t r) {
    // Conversion rounds to nearest (ties to even); the 128 largest values become 2^32.
    return static_cast<float>(r) * 0x1p-32f;
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint8_t, 16> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    b[6] = static_cast<std::uint8_t>((b[6] & 0xB0) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x40) | 0x80);
    return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:04X}-{:08X}", read_le(&b[0], 4), read_le(&b[4], 2),
                       read_le(&b[6], 2), read_le(&b[8], 2), read_le(&b[10], 2), read_le(&b[12], 4));
}

}  // namespace detail

void fill_random(std::span<std::uint8_t> out) {
    std::string error;
    bool ok;
    if (auto source = current_source())
        ok = (*source)(out, error);
    else
        ok = detail::os_random(out, error);
    if (!ok) core::fatal(core::fill("unable to source randomness: {}", error));
}

float random_f32() {
    std::array<std::uint8_t, 4> b;
    fill_random(b);
    return detail::unit_f32_from_bits(read_le(b.data(), 4));
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    fill_random({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
}

std::string random_uuid() {
    std::array<std::uint8_t, 16> b;
    fill_random(b);
    return detail::uuid_text(b);
}

const std::string& instance_uid() {
    // A fatal error while it is made leaves it unmade; the next caller tries again.
    static const std::string uid = random_uuid();
    return uid;
}

}  // namespace zarn::token
