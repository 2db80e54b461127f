// Linked into the fuzz targets whose inputs open user data: PBKDF2 is a pure function of its
// arguments, so its answers are remembered (for a handful of argument sets) and a peer key
// of the same salt is derived once per process instead of once per input, where it would
// cost more than the rest of the input. Inputs stay independent of each other.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                                 const EVP_MD* digest, int keylen, unsigned char* out) {
    using Real = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*);
    static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC"));
    // Never destroyed: still reachable when the process ends.
    static auto* cache = new std::map<std::string, std::vector<unsigned char>>;
    std::string key(pass, static_cast<std::size_t>(passlen));
    key.append(reinterpret_cast<const char*>(salt), static_cast<std::size_t>(saltlen));
    key += ":" + std::to_string(passlen) + ":" + std::to_string(iter) + ":" + std::to_string(keylen) + ":" +
           std::to_string(reinterpret_cast<std::uintptr_t>(digest));
    auto it = cache->find(key);
    if (it == cache->end()) {
        if (real(pass, passlen, salt, saltlen, iter, digest, keylen, out) != 1) return 0;
        if (cache->size() < 64) cache->emplace(std::move(key), std::vector<unsigned char>(out, out + keylen));
        return 1;
    }
    std::memcpy(out, it->second.data(), it->second.size());
    return 1;
}
