// Token signing and verified decoding beside raw Ed25519 signing and verification with
// the crypto library, in the same run. The token benchmarks report "ratio": their time
// per operation over the raw library's, measured right before them, in processor time.
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/jwt.hpp"

#include <benchmark/benchmark.h>
#include <nettle/eddsa.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <string>

using namespace zarn::token;

namespace {

// Processor time of this process, so that other load on the machine does not skew the ratios.
struct Clock {
    using time_point = double;
    // std::clock counts processor time used by the process. Dividing by CLOCKS_PER_SEC turns it
    // into seconds, so a run that spends 0.12 s of CPU returns 0.12 more than at its start.
    static double now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
};
using Signature = std::array<std::uint8_t, 64>;

// A fixed payload gives every encoded token the same bytes and length. The raw benchmarks sign
// `token` itself, so the raw and token runs work on messages of equal length.
const std::string kPayload =
    R"({"uid":"user-7","cid":"c1","rid":["room-1","room-2"],"adr":"127.0.0.1:4433","aud":["sfu"],)"
    R"("sub":"connect","exp":4102444800,"nbf":1700000000})";

// Members are initialised in declaration order, and each one uses the ones above it. The key is
// parsed from `access_key`, and `keys` and `token` both use `key`, so reordering these fields
// would read members that are not yet built.
struct Setup {
    std::string access_key = generate_access_key();
    ParsedAccessKey key = *parse_access_key(access_key);
    KeyMap keys{{key.key_id, key.signer}};
    // The encoded token doubles as the message for the raw library calls, through message().
    std::string token = token_encode(key.key_id, key.signer, kPayload);
    // The same seed and its public key, straight from the crypto library.
    std::array<std::uint8_t, 32> raw_seed{};
    std::array<std::uint8_t, 32> raw_public{};

    Setup() {
        // Of the standard-base64-decoded access key, the first byte is skipped and the next 32
        // bytes are copied as the seed.
        auto bytes = *base64_decode(access_key, Base64Form::StandardCanonical);
        std::copy_n(bytes.data() + 1, raw_seed.size(), raw_seed.begin());
        // The public key is computed from that seed by the library itself, so the raw sign and
        // verify calls use one consistent key pair.
        ed25519_sha512_public_key(raw_public.data(), raw_seed.data());
    }
    // The span views the token's characters as bytes without copying. It stays valid because the
    // Setup is a static that lives to the end of the program.
    std::span<const std::uint8_t> message() const {
        return {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()};
    }
};

Setup& setup() {
    // The Setup is built on the first call, which comes before any timed loop. Key generation,
    // parsing and the first token encoding are therefore never timed.
    static Setup s;
    return s;
}

void raw_sign(const Setup& s, std::span<const std::uint8_t> msg, Signature& sig) {
    // The arguments run public key, seed, message length, message, and then the 64-byte output
    // signature.
    ed25519_sha512_sign(s.raw_public.data(), s.raw_seed.data(), msg.size(), msg.data(), sig.data());
}

bool raw_verify(const Setup& s, std::span<const std::uint8_t> msg, const Signature& sig) {
    // Only a return value of 1 counts as a valid signature.
    return ed25519_sha512_verify(s.raw_public.data(), msg.size(), msg.data(), sig.data()) == 1;
}

// Seconds per raw operation on a message of a token's length.
double raw_seconds(bool verify) {
    auto& s = setup();
    Signature sig{};
    // One signature is made first, so that a verify loop checks a valid signature.
    raw_sign(s, s.message(), sig);
    // Fewer verify rounds than sign rounds are run.
    const int n = verify ? 2000 : 6000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (verify)
            benchmark::DoNotOptimize(raw_verify(s, s.message(), sig));
        else
            raw_sign(s, s.message(), sig);
    }
    // The per-operation cost: for example, 0.3 s of processor time over 6000 signatures gives 50
    // µs each.
    return (Clock::now() - start) / n;
}

// `against_raw` pairs the processor time when the token loop started with the raw seconds per
// operation. Without it, only ops/s is reported.
void report(benchmark::State& state, std::optional<std::pair<Clock::time_point, double>> against_raw = {}) {
    // kIsRate divides the iteration count by the benchmark's own measured time, which gives
    // iterations per second.
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (against_raw) {
        // The elapsed time covers the whole token loop. For example, 0.12 s over 2000 iterations
        // is 60 µs; against a raw 50 µs, that gives a ratio of 1.2.
        const double ours = (Clock::now() - against_raw->first) / static_cast<double>(state.iterations());
        state.counters["ratio"] = ours / against_raw->second;
    }
}

void BM_RawEd25519Sign(benchmark::State& state) {
    auto& s = setup();
    Signature sig{};
    for (auto _ : state) {
        raw_sign(s, s.message(), sig);
        benchmark::DoNotOptimize(sig);
    }
    report(state);
}

void BM_RawEd25519Verify(benchmark::State& state) {
    auto& s = setup();
    Signature sig{};
    raw_sign(s, s.message(), sig);
    for (auto _ : state) benchmark::DoNotOptimize(raw_verify(s, s.message(), sig));
    report(state);
}

void BM_TokenSign(benchmark::State& state) {
    auto& s = setup();
    // The raw rate is measured before `start` is taken, so its cost stays out of `ours`. It is
    // measured again on every call of this function.
    const double raw = raw_seconds(false);
    const auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(token_encode(s.key.key_id, s.key.signer, kPayload));
    report(state, std::pair(start, raw));
}

void BM_TokenDecodeVerified(benchmark::State& state) {
    auto& s = setup();
    const double raw = raw_seconds(true);
    const AllChecks checks{Audience::Sfu, false, Duration{}, s.keys};
    // 1,800,000,000 lies between the payload's nbf (1,700,000,000) and exp (4,102,444,800), so the
    // time checks see a token that is in force.
    const auto now = Timestamp::from_unix(1'800'000'000);
    const auto start = Clock::now();
    for (auto _ : state) {
        auto r = token_decode_verify(s.token, checks, now);
        // A failed decode marks the benchmark as errored instead of quietly timing a failure path.
        if (!r) state.SkipWithError("token did not verify");
        benchmark::DoNotOptimize(r);
    }
    report(state, std::pair(start, raw));
}

void BM_TokenDecodeNoChecks(benchmark::State& state) {
    auto& s = setup();
    // No raw counterpart is measured here, so no ratio is reported.
    for (auto _ : state) benchmark::DoNotOptimize(token_decode_verify(s.token, NoChecks{}));
    report(state);
}

}  // namespace

// Benchmarks run in registration order, which puts each raw benchmark just before its token
// counterpart.
BENCHMARK(BM_RawEd25519Sign);
BENCHMARK(BM_TokenSign);
BENCHMARK(BM_RawEd25519Verify);
BENCHMARK(BM_TokenDecodeVerified);
BENCHMARK(BM_TokenDecodeNoChecks);
BENCHMARK_MAIN();
