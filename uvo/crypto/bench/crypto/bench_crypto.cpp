// Sealing and opening a 160-byte voice datagram beside raw AES-256-GCM of the same bytes,
// and the master-key derivation beside raw PBKDF2.
#include "uvo/crypto/decryption.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

using namespace uvo::crypto;

namespace {

// A 160-byte voice datagram: session id, fixarray 6, kind 1, one media id, counters, flags,
// and a bin 8 of 148 payload bytes.
std::vector<std::uint8_t> voice_datagram() {
    std::vector<std::uint8_t> d = {0x00, 0x96, 0x01, 0x91, 0x07, 0x05, 0xcd, 0x07, 0x08, 0x00, 0xc4, 160 - 12};
    d.resize(160, 0x5a);
    return d;
}

MasterKeyRef bench_master() {
    auto key = std::make_shared<MasterKey>();
    key->bytes.fill(0x42);
    return key;
}

// The bytes that AES-GCM processes for that datagram: 7 bytes of associated data (array
// header to bin header) and the 155 bytes after the media ids.
constexpr std::size_t kAad = 7;
constexpr std::size_t kPlain = 155;

struct RawGcm {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, kAad> aad{};
    std::array<std::uint8_t, kPlain + 16> buf{};

    RawGcm() {
        key.fill(7);
        EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
        EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    }
    ~RawGcm() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
    void encrypt() {
        int len = 0;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), kAad);
        EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), kPlain);
        EVP_EncryptFinal_ex(enc, buf.data() + kPlain, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + kPlain);
    }
    bool decrypt() {
        int len = 0;
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
        EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), kAad);
        EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), kPlain);
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, buf.data() + kPlain);
        return EVP_DecryptFinal_ex(dec, buf.data() + kPlain, &len) == 1;
    }
};

void BM_RawGcmEncrypt160(benchmark::State& state) {
    RawGcm g;
    for (auto _ : state) {
        ++g.iv[0];
        g.encrypt();
        benchmark::DoNotOptimize(g.buf.data());
    }
}
BENCHMARK(BM_RawGcmEncrypt160);

void BM_SealDatagram160(benchmark::State& state) {
    EncryptionState sender = new_encryption_state(bench_master());
    const auto plain = voice_datagram();
    std::vector<std::uint8_t> out(plain.size() + kDatagramOverhead);
    for (auto _ : state) {
        auto n = seal_datagram(sender, plain, out);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SealDatagram160);

void BM_RawGcmEncryptDecrypt160(benchmark::State& state) {
    RawGcm g;
    for (auto _ : state) {
        ++g.iv[0];
        g.encrypt();
        bool ok = g.decrypt();
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_RawGcmEncryptDecrypt160);

// Each datagram can be opened only once (replay window), so opening is measured together
// with the seal that makes a fresh one; compare with raw encrypt + decrypt.
void BM_SealOpenDatagram160(benchmark::State& state) {
    const MasterKeyRef master = bench_master();
    EncryptionState sender = new_encryption_state(master);
    DecryptionState receiver(master);
    const auto plain = voice_datagram();
    {
        const std::uint8_t hello[1] = {1};
        std::vector<std::uint8_t> env(1 + kUserDataOverhead), got(env.size());
        env.resize(*seal_user_data(sender, hello, env));
        if (!open_user_data(receiver, 1, env, got)) state.SkipWithError("no peer key");
    }
    std::vector<std::uint8_t> sealed(plain.size() + kDatagramOverhead), opened(sealed.size());
    for (auto _ : state) {
        const auto n = seal_datagram(sender, plain, sealed);
        const auto m = open_datagram(receiver, 1, std::span(sealed.data(), *n), opened);
        if (!m) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
}
BENCHMARK(BM_SealOpenDatagram160);

void BM_RawGcmDecrypt160(benchmark::State& state) {
    RawGcm g;
    g.encrypt();
    const auto sealed = g.buf;
    for (auto _ : state) {
        g.buf = sealed;
        bool ok = g.decrypt();
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_RawGcmDecrypt160);

// Opening alone: batches of fresh envelopes are sealed outside the timing, each opened once.
void BM_OpenDatagram160(benchmark::State& state) {
    constexpr std::size_t kBatch = 4096;
    const MasterKeyRef master = bench_master();
    const auto plain = voice_datagram();
    std::vector<std::vector<std::uint8_t>> batch(kBatch);
    std::vector<std::uint8_t> opened(plain.size() + kDatagramOverhead);
    EncryptionState sender = new_encryption_state(master);
    DecryptionState receiver(master);
    std::size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            const std::uint8_t hello[1] = {1};
            std::vector<std::uint8_t> env(1 + kUserDataOverhead), got(env.size());
            reset_encryption_state(sender, master);
            env.resize(*seal_user_data(sender, hello, env));
            if (!open_user_data(receiver, 1, env, got)) state.SkipWithError("no peer key");
            for (auto& b : batch) {
                b.resize(plain.size() + kDatagramOverhead);
                b.resize(*seal_datagram(sender, plain, b));
            }
            next = 0;
            state.ResumeTiming();
        }
        const auto m = open_datagram(receiver, 1, batch[next++], opened);
        if (!m) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
}
BENCHMARK(BM_OpenDatagram160);

constexpr char kPassword[] = "a room password";

void BM_RawPbkdf2_600k(benchmark::State& state) {
    std::array<std::uint8_t, 32> out{};
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, reinterpret_cast<const unsigned char*>(kMasterKeyLabel.data()),
                          static_cast<int>(kMasterKeyLabel.size()), 600000, EVP_sha256(), 32, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RawPbkdf2_600k)->Unit(benchmark::kMillisecond);

void BM_DeriveMasterKey(benchmark::State& state) {
    for (auto _ : state) {
        MasterKey k = derive_master_key(kPassword);
        benchmark::DoNotOptimize(k.bytes.data());
    }
}
BENCHMARK(BM_DeriveMasterKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
