// Sealing and opening a 160-byte voice datagram beside raw AES-256-GCM of the same bytes,
// the same through the room cipher's datagram hooks, a "RoomUpdated" of a joined room with
// 100 peers through the incoming RPC filter, and the master-key derivation beside raw PBKDF2.
#include "uvo/crypto/decryption.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/rpc_filter.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"

#include <benchmark/benchmark.h>
#include <nettle/gcm.h>
#include <nettle/pbkdf2.h>

#include <algorithm>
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
    gcm_aes256_ctx enc;
    gcm_aes256_ctx dec;
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, kAad> aad{};
    std::array<std::uint8_t, kPlain + 16> buf{};

    RawGcm() {
        key.fill(7);
        gcm_aes256_set_key(&enc, key.data());
        gcm_aes256_set_key(&dec, key.data());
    }
    void encrypt() {
        gcm_aes256_set_iv(&enc, iv.size(), iv.data());
        gcm_aes256_update(&enc, kAad, aad.data());
        gcm_aes256_encrypt(&enc, kPlain, buf.data(), buf.data());
        gcm_aes256_digest(&enc, 16, buf.data() + kPlain);
    }
    bool decrypt() {
        std::array<std::uint8_t, 16> tag;
        gcm_aes256_set_iv(&dec, iv.size(), iv.data());
        gcm_aes256_update(&dec, kAad, aad.data());
        gcm_aes256_decrypt(&dec, kPlain, buf.data(), buf.data());
        gcm_aes256_digest(&dec, 16, tag.data());
        return std::equal(tag.begin(), tag.end(), buf.data() + kPlain);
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

namespace rp = zarn::room_protocol;

// Two clients of one room: each has its cipher bound to its own room reference, and the
// receiver has seen the sender's user data.
struct RoomPair {
    uvo::crypto::SharedCipherState alice_state, bob_state;
    SharedRoomCipher alice, bob;
    zarn::client::SharedRpcFilter alice_filter, bob_filter;

    explicit RoomPair(const MasterKeyRef& master)
        : alice_state(std::make_shared<CipherState>(master)),
          bob_state(std::make_shared<CipherState>(master)),
          alice(*room_cipher(*alice_state, 1)),
          bob(*room_cipher(*bob_state, 2)),
          alice_filter(make_rpc_filter(alice_state, 1)),
          bob_filter(make_rpc_filter(bob_state, 2)) {}

    std::vector<std::uint8_t> user_data_of_alice() {
        std::vector<std::uint8_t> params;
        rp::encode_update_peer(rp::UpdatePeer{{1, 2, 3}}, params);
        const auto frame = zarn::rpc::encode_rpc_message(std::nullopt, "UpdatePeer", params);
        auto v = alice_filter->filter_outgoing(*zarn::rpc::decode_rpc_message(frame));
        const auto& sent = std::get<zarn::client::FilterReplace>(v).frame;
        const auto& call = std::get<zarn::rpc::RpcCall>(*zarn::rpc::decode_rpc_message(sent));
        return rp::decode_update_peer(call.params)->user_data;
    }
};

// Per voice datagram: seal on one side and open on the other, each under its room's lock.
void BM_RoomEncryptDecryptDatagram160(benchmark::State& state) {
    RoomPair room(bench_master());
    {
        auto bob = room.bob->lock();
        const auto env = room.user_data_of_alice();
        std::vector<std::uint8_t> out(env.size());
        if (!open_user_data(bob->receiver, 1, env, out)) state.SkipWithError("no peer key");
    }
    const auto plain = voice_datagram();
    for (auto _ : state) {
        auto sealed = encrypt_datagram(*room.alice->lock(), plain);
        auto opened = decrypt_datagram(*room.bob->lock(), 1, *sealed);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened->data());
    }
}
BENCHMARK(BM_RoomEncryptDecryptDatagram160);

// A "RoomUpdated" with one "Joined" update listing 100 peers, each with its user data.
zarn::SharedBytes joined_frame(const std::vector<std::vector<std::uint8_t>>& user_data) {
    rp::RoomUpdate::Joined joined{};
    joined.room = rp::Room{"room", "customer", {}, {}};
    joined.media_ids = {1, 2};
    joined.own_peer_id = 1000;
    for (std::size_t i = 0; i < user_data.size(); ++i) {
        rp::Peer p;
        p.id = i + 1;
        p.user_id = "user-" + std::to_string(i + 1);
        p.user_data = user_data[i];
        p.medias = {rp::Media{static_cast<std::uint16_t>(i + 1), {}, false}};
        p.tags = {"speaker"};
        joined.room.peers.push_back(std::move(p));
    }
    rp::RoomUpdated updated;
    updated.updates.push_back(rp::RoomUpdate{joined});
    std::vector<std::uint8_t> params;
    rp::encode_room_updated(updated, params);
    return zarn::rpc::encode_rpc_message(std::nullopt, "RoomUpdated", params);
}

// The joining client sees every peer for the first time (its table was emptied by the status
// change that precedes a join), so each peer costs one sender-key derivation.
void BM_DecryptRpcJoined100Encrypted(benchmark::State& state) {
    const MasterKeyRef master = bench_master();
    std::vector<std::vector<std::uint8_t>> user_data;
    for (int i = 0; i < 100; ++i) user_data.push_back(RoomPair(master).user_data_of_alice());
    const auto frame = joined_frame(user_data);
    const auto message = *zarn::rpc::decode_rpc_message(frame);
    auto me = std::make_shared<CipherState>(master);
    auto filter = make_rpc_filter(me, 7);
    auto room = *room_cipher(*me, 7);
    for (auto _ : state) {
        forget_all_peers(room->lock()->receiver);
        auto v = filter->filter_incoming(message);
        if (v.index() != 2) state.SkipWithError("not replaced");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DecryptRpcJoined100Encrypted)->Unit(benchmark::kMillisecond);

// The same without a password: reading, copying and writing back 100 plain user data.
void BM_DecryptRpcJoined100Plain(benchmark::State& state) {
    const auto frame = joined_frame(std::vector<std::vector<std::uint8_t>>(100, std::vector<std::uint8_t>(64, 0x61)));
    const auto message = *zarn::rpc::decode_rpc_message(frame);
    auto me = std::make_shared<CipherState>(nullptr);
    auto filter = make_rpc_filter(me, 7);
    for (auto _ : state) {
        auto v = filter->filter_incoming(message);
        if (v.index() != 2) state.SkipWithError("not replaced");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DecryptRpcJoined100Plain)->Unit(benchmark::kMicrosecond);

constexpr char kPassword[] = "a room password";

void BM_RawPbkdf2_600k(benchmark::State& state) {
    std::array<std::uint8_t, 32> out{};
    for (auto _ : state) {
        pbkdf2_hmac_sha256(sizeof kPassword - 1, reinterpret_cast<const std::uint8_t*>(kPassword), 600000,
                           kMasterKeyLabel.size(), reinterpret_cast<const std::uint8_t*>(kMasterKeyLabel.data()),
                           out.size(), out.data());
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

// A peer's key from its sender salt (600 iterations), as the key thread derives one per new salt.
void BM_DerivePeerKey(benchmark::State& state) {
    const MasterKeyRef master = bench_master();
    SenderSalt salt{};
    for (auto _ : state) {
        ++salt[0];
        AeadKeyBytes k = derive_peer_key_bytes(*master, salt);
        benchmark::DoNotOptimize(k.data());
    }
}
BENCHMARK(BM_DerivePeerKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
