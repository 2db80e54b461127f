// Token signing and verified decoding beside raw Ed25519 signing and verification with
// the crypto library, in the same run. Each token benchmark reports "ratio": its time
// per operation over the raw library's.
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/jwt.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

using namespace zarn::token;

namespace {

const std::string kPayload =
    R"({"uid":"user-7","cid":"c1","rid":["room-1","room-2"],"adr":"127.0.0.1:4433","aud":["sfu"],)"
    R"("sub":"connect","exp":4102444800,"nbf":1700000000})";

struct Setup {
    std::string access_key = generate_access_key();
    ParsedAccessKey key = *parse_access_key(access_key);
    KeyMap keys{{key.key_id, key.signer}};
    std::string token = token_encode(key.key_id, key.signer, kPayload);
    EVP_PKEY* raw_key = nullptr;

    Setup() {
        // The same seed for the raw library as for our key.
        auto bytes = *base64_decode(access_key, Base64Form::StandardCanonical);
        raw_key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data() + 1, 32);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Seconds per operation of the raw library, measured once.
double raw_seconds(bool verify) {
    auto& s = setup();
    const std::string& msg = s.token;  // a message of a token's length
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, s.raw_key);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    // About a quarter of a second of work, right before the token loop that it is compared with.
    const int n = verify ? 2000 : 6000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        if (verify) {
            EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, s.raw_key);
            benchmark::DoNotOptimize(
                EVP_DigestVerify(c, sig.data(), len, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
        } else {
            std::size_t l = sig.size();
            EVP_DigestSignInit(c, nullptr, nullptr, nullptr, s.raw_key);
            EVP_DigestSign(c, sig.data(), &l, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
        }
        EVP_MD_CTX_free(c);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

using Clock = std::chrono::steady_clock;

// Our time per operation over the raw library's.
void report_ratio(benchmark::State& state, Clock::time_point start, double raw) {
    const double ours = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / raw;
}

void BM_RawEd25519Sign(benchmark::State& state) {
    auto& s = setup();
    std::array<std::uint8_t, 64> sig{};
    for (auto _ : state) {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        std::size_t l = sig.size();
        EVP_DigestSignInit(c, nullptr, nullptr, nullptr, s.raw_key);
        EVP_DigestSign(c, sig.data(), &l, reinterpret_cast<const std::uint8_t*>(s.token.data()), s.token.size());
        EVP_MD_CTX_free(c);
        benchmark::DoNotOptimize(sig);
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawEd25519Verify(benchmark::State& state) {
    auto& s = setup();
    std::array<std::uint8_t, 64> sig{};
    std::size_t l = sig.size();
    EVP_MD_CTX* c0 = EVP_MD_CTX_new();
    EVP_DigestSignInit(c0, nullptr, nullptr, nullptr, s.raw_key);
    EVP_DigestSign(c0, sig.data(), &l, reinterpret_cast<const std::uint8_t*>(s.token.data()), s.token.size());
    EVP_MD_CTX_free(c0);
    for (auto _ : state) {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, s.raw_key);
        benchmark::DoNotOptimize(
            EVP_DigestVerify(c, sig.data(), l, reinterpret_cast<const std::uint8_t*>(s.token.data()), s.token.size()));
        EVP_MD_CTX_free(c);
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TokenSign(benchmark::State& state) {
    auto& s = setup();
    const double raw = raw_seconds(false);
    const auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(token_encode(s.key.key_id, s.key.signer, kPayload));
    report_ratio(state, start, raw);
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TokenDecodeVerified(benchmark::State& state) {
    auto& s = setup();
    const double raw = raw_seconds(true);
    const AllChecks checks{Audience::Sfu, false, Duration{}, s.keys};
    const auto now = Timestamp::from_unix(1'800'000'000);
    const auto start = Clock::now();
    for (auto _ : state) {
        auto r = token_decode_verify(s.token, checks, now);
        if (!r) state.SkipWithError("token did not verify");
        benchmark::DoNotOptimize(r);
    }
    report_ratio(state, start, raw);
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TokenDecodeNoChecks(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(token_decode_verify(s.token, NoChecks{}));
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_RawEd25519Sign);
BENCHMARK(BM_TokenSign);
BENCHMARK(BM_RawEd25519Verify);
BENCHMARK(BM_TokenDecodeVerified);
BENCHMARK(BM_TokenDecodeNoChecks);
BENCHMARK_MAIN();
