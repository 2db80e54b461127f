/*
 * Fetches SHA-256, SHA-512 and AES-256-GCM once through a function-local static, whose
 * initialisation C++ runs exactly once even under concurrent first calls; a lookup that fails ends
 * the process.
 */
#include "zarn/common/token/algorithms.hpp"

#include "zarn/common/core/fatal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zarn::token {

namespace {

Algorithms fetch_all() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) core::fatal("libcrypto failed to start");
    Algorithms a;
    a.sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!a.sha256) core::fatal("SHA-256 is unavailable");
    a.sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    if (!a.sha512) core::fatal("SHA-512 is unavailable");
    a.aes_256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!a.aes_256_gcm) core::fatal("AES-256-GCM is unavailable");
    return a;
}

}  // namespace

const Algorithms& algorithms() {
    static const Algorithms fetched = fetch_all();
    return fetched;
}

// Calling it early only forces that one-time fetch.
void prepare_libcrypto() { (void)algorithms(); }

}  // namespace zarn::token
