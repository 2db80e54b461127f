// The libcrypto (OpenSSL) algorithms this system uses, looked up once per process.
//
// libcrypto finds an algorithm by name in tables it guards with process-wide locks, and it looks
// one up on each use made through a name or through the old getters and one-shot functions
// (EVP_sha256(), EVP_aes_256_gcm(), PKCS5_PBKDF2_HMAC, SHA512()). A thread that forks while
// another is inside such a look-up leaves the lock held in the child for good. So the algorithms are fetched here once, on the
// thread that loads the module (`prepare_libcrypto`), and used as these objects from then on:
// using a fetched object takes none of those locks. The objects live until the process ends and
// serve a child made by fork as well. Thread-safe.
#pragma once

typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;

namespace zarn::token {

struct Algorithms {
    const EVP_MD* sha256 = nullptr;
    const EVP_MD* sha512 = nullptr;
    const EVP_CIPHER* aes_256_gcm = nullptr;
};

// The fetched algorithms; fetches them on first use (made fatal where libcrypto lacks one).
const Algorithms& algorithms();

// Initialises libcrypto and fetches the algorithms (the module calls it at import).
void prepare_libcrypto();

}  // namespace zarn::token
