// A sender and receivers built on shared master keys, for the crypto tests.
#pragma once

#include "uvo/crypto/decryption.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

namespace uvo::crypto::test {

using Bytes = std::vector<std::uint8_t>;

// Master keys take 600,000 iterations each; the tests share two of them.
inline const MasterKeyRef& room_key() {
    static const MasterKeyRef key = std::make_shared<const MasterKey>(derive_master_key("correct horse"));
    return key;
}
inline const MasterKeyRef& other_key() {
    static const MasterKeyRef key = std::make_shared<const MasterKey>(derive_master_key("battery staple"));
    return key;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A user-data envelope of a sender salt of its own (random) whose `ciphertext_size` bytes of
// ciphertext never authenticate.
inline Bytes unopenable_user_data(std::size_t ciphertext_size = 16) {
    Bytes out(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    out.insert(out.end(), {0x93, 0xc4, 0x20});
    Bytes salt(32);
    random_bytes(salt);
    out.insert(out.end(), salt.begin(), salt.end());
    out.insert(out.end(), {0x01, 0xc6});
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(ciphertext_size >> shift));
    out.resize(out.size() + ciphertext_size, 0x5a);
    return out;
}

// Seals through one `EncryptionState`; each call returns the envelope or fails the test.
struct Sender {
    explicit Sender(const MasterKeyRef& master) : state(new_encryption_state(master)) {}

    Bytes message(const Bytes& plain) { return run(seal_message, plain, kMessageOverhead); }
    Bytes user_data(const Bytes& plain) { return run(seal_user_data, plain, kUserDataOverhead); }
    Bytes datagram(const Bytes& plain) { return run(seal_datagram, plain, kDatagramOverhead); }

    // The next seal of `kind` uses `counter`.
    void next_counter(PayloadKind kind, std::uint32_t counter) {
        state.counters[static_cast<std::size_t>(kind)] = counter - 1;
    }

    template <class F>
    Bytes run(F seal_fn, const Bytes& plain, std::size_t overhead) {
        Bytes out(plain.size() + overhead);
        auto r = seal_fn(state, plain, out);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        out.resize(r.ok() ? *r : 0);
        return out;
    }

    EncryptionState state;
};

// Opens with one receiver state; the result keeps the bytes or the error.
inline CryptoResult<Bytes> receive(CryptoResult<std::size_t> (*fn)(DecryptionState&, std::uint64_t,
                                                                   std::span<const std::uint8_t>, std::span<std::uint8_t>),
                                   DecryptionState& state, std::uint64_t peer, const Bytes& input) {
    Bytes out(input.size());
    auto r = fn(state, peer, input, out);
    if (!r) return zarn::core::Err{r.error()};
    out.resize(*r);
    return out;
}

inline CryptoResult<Bytes> recv_user_data(DecryptionState& s, std::uint64_t p, const Bytes& in) {
    return receive(open_user_data, s, p, in);
}
inline CryptoResult<Bytes> recv_message(DecryptionState& s, std::uint64_t p, const Bytes& in) {
    return receive(open_message, s, p, in);
}
inline CryptoResult<Bytes> recv_datagram(DecryptionState& s, std::uint64_t p, const Bytes& in) {
    return receive(open_datagram, s, p, in);
}

inline CryptoError::Kind kind_of(const CryptoResult<Bytes>& r) {
    return r.ok() ? static_cast<CryptoError::Kind>(-1) : r.error().kind();
}

}  // namespace uvo::crypto::test
