// Linked into the fuzz targets whose inputs open user data: PBKDF2 is a pure function of its
// arguments, so its answers are remembered (for a handful of argument sets) and a peer key
// of the same salt is derived once per process instead of once per input, where it would
// cost more than the rest of the input. Inputs stay independent of each other.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The crypto library's PBKDF2-HMAC-SHA256 (nettle), which the module calls through the dynamic
// linker: this definition in the executable comes first.
extern "C" void nettle_pbkdf2_hmac_sha256(std::size_t key_length, const std::uint8_t* key, unsigned iterations,
                                          std::size_t salt_length, const std::uint8_t* salt, std::size_t length,
                                          std::uint8_t* dst) {
    using Real = void (*)(std::size_t, const std::uint8_t*, unsigned, std::size_t, const std::uint8_t*, std::size_t,
                          std::uint8_t*);
    static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "nettle_pbkdf2_hmac_sha256"));
    // Never destroyed: still reachable when the process ends.
    static auto* cache = new std::map<std::string, std::vector<std::uint8_t>>;
    std::string k(reinterpret_cast<const char*>(key), key_length);
    k.append(reinterpret_cast<const char*>(salt), salt_length);
    k += ":" + std::to_string(key_length) + ":" + std::to_string(iterations) + ":" + std::to_string(length);
    auto it = cache->find(k);
    if (it == cache->end()) {
        real(key_length, key, iterations, salt_length, salt, length, dst);
        if (cache->size() < 64) cache->emplace(std::move(k), std::vector<std::uint8_t>(dst, dst + length));
        return;
    }
    std::memcpy(dst, it->second.data(), it->second.size());
}
