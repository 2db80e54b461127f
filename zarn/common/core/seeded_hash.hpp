// Hashing of ids that a peer chooses (room, media and peer ids), for hash tables that a peer
// must not be able to fill with colliding keys: each table takes a seed drawn at random.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::core {

// 64-bit mixing: the splitmix64 finaliser, every input bit reaching every output bit.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The hash of an integer id mixed with a table's seed.
struct SeededHash {
    std::uint64_t seed = 0;
    std::size_t operator()(std::uint64_t id) const noexcept { return static_cast<std::size_t>(mix64(id + seed)); }
};

}  // namespace zarn::core
