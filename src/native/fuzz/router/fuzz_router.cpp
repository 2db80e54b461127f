// The room event router on arbitrary deliveries: RPC messages and voice datagrams for a room
// with and without a room cipher, and for a room that is not registered. Whatever the bytes,
// an RPC is queued unchanged, a datagram of a room without a cipher is queued byte for byte,
// nothing reaches an unregistered room, and the join state is one the router can write. With
// a cipher, each voice datagram that a peer of the room sealed is queued opened (the peer's
// datagram in the form the receiver rebuilds), the first time it arrives and never again.
//
// Input: one byte of flags (bit 0: the room has a cipher), then items of [kind][length, 2
// bytes little-endian][bytes]; kind bit 0 chooses a datagram, bit 1 an unregistered room, and
// for datagrams the next bytes of the kind are the sender and media id. A datagram whose
// length has its top bit set carries no bytes: it is the sealing peer's datagram number
// (length & 7), sent by that peer.
//
// The cipher, its master key and the sealed datagrams are made once per process; each input
// starts from the cipher's receiving side as a new room has it, with the sealing peer's user
// data opened (its key derived once, pbkdf2_memo.cpp).
#include "src/native/network.hpp"
#include "uvo/crypto/decryption.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/msgpack/writer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

using vesk::net::RoomState;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kRoom = 7;
constexpr std::uint64_t kSealer = 5;  // the peer whose datagrams are sealed
constexpr std::size_t kSealed = 8;

std::shared_ptr<zarn::client::RoomHandle> handle_for(std::uint64_t id) {
    auto h = std::make_shared<zarn::client::RoomHandle>();
    h->id = id;
    h->room_id = "fuzz";
    return h;
}

void check(bool ok) {
    if (!ok) std::abort();
}

struct Keys {
    uvo::crypto::MasterKeyRef master;
    uvo::crypto::SharedRoomCipher cipher;  // the room's, made once
    Bytes user_data;                       // the sealer's user-data envelope
    std::array<Bytes, kSealed> sealed;     // the sealer's voice datagrams, counters 1 to kSealed
    std::array<Bytes, kSealed> opened;     // each as the receiver hands it on
};

const Keys& keys() {
    static const Keys k = [] {
        Keys out;
        out.master = std::make_shared<const uvo::crypto::MasterKey>(uvo::crypto::derive_master_key("router"));
        out.cipher = std::make_shared<uvo::crypto::RoomCipher>(out.master, kRoom);
        uvo::crypto::EncryptionState sealer;
        sealer.salt.emplace();
        sealer.salt->fill(0x5e);
        sealer.key.emplace(uvo::crypto::derive_peer_key(*out.master, *sealer.salt));
        const Bytes name{'p', 'e', 'e', 'r'};
        out.user_data.resize(name.size() + 128);
        auto n = uvo::crypto::seal_user_data(sealer, name, out.user_data);
        check(n.ok());
        out.user_data.resize(*n);
        for (std::size_t i = 0; i < kSealed; ++i) {
            Bytes d{0x00};  // session 0
            zarn::msgpack::write_array_header(d, 4);
            zarn::msgpack::write_uint(d, 1);
            zarn::msgpack::write_array_header(d, 1);
            zarn::msgpack::write_uint(d, i % 3);
            zarn::msgpack::write_uint(d, i);
            zarn::msgpack::write_bin(d, Bytes(i * 7, static_cast<std::uint8_t>(i)));
            out.sealed[i].resize(d.size() + 64);
            auto s = uvo::crypto::seal_datagram(sealer, d, out.sealed[i]);
            check(s.ok());
            out.sealed[i].resize(*s);
            // Opened, a datagram has an array16 header counting its four values.
            out.opened[i] = Bytes{0x00, 0xdc, 0x00, 0x04};
            out.opened[i].insert(out.opened[i].end(), d.begin() + 2, d.end());
        }
        return out;
    }();
    return k;
}

// The next queued item of a stream, if any.
template <class S>
std::optional<typename S::Item> take_ready(S& stream) {
    auto ready = stream.try_take();
    if (!ready) return std::nullopt;
    return std::move(ready->item);
}

// The cipher's receiving side as a new room has it, with the sealer's user data opened.
void reset_cipher(const Keys& k) {
    auto fields = k.cipher->lock();
    fields->receiver = uvo::crypto::new_decryption_state(k.master);
    Bytes out(k.user_data.size());
    check(uvo::crypto::open_user_data(fields->receiver, kSealer, k.user_data, out).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (in.empty()) return 0;
    const bool with_cipher = (in[0] & 1) != 0;
    in = in.subspan(1);
    const Keys& k = keys();

    auto [registry, downstream] = vesk::net::new_room_registry();
    auto [datagram_tx, datagrams] = vesk::net::make_stream<vesk::net::DatagramQueueItem>(vesk::net::kDatagramQueueBounds);
    auto [rpc_tx, rpcs] = vesk::net::make_stream<vesk::net::RpcQueueItem>(vesk::net::kRpcQueueBounds);
    vesk::net::StateWriter state;
    auto reader = state.subscribe();
    uvo::crypto::SharedRoomCipher cipher;
    if (with_cipher) {
        reset_cipher(k);
        cipher = k.cipher;
    }
    registry->register_room(kRoom, vesk::net::RoomEntry{std::move(state), std::move(datagram_tx), std::move(rpc_tx),
                                                        cipher});
    auto room = handle_for(kRoom);
    auto stranger = handle_for(kRoom + 1);
    std::array<bool, kSealed> opened{};

    while (in.size() >= 3) {
        const std::uint8_t kind = in[0];
        const std::size_t field = in[1] | (std::size_t{in[2]} << 8);
        const bool sealed = (kind & 1) && (field & 0x8000);
        const std::size_t n = sealed ? 0 : std::min(field, in.size() - 3);
        auto bytes = sealed ? zarn::SharedBytes::copy_of(k.sealed[field % kSealed])
                            : zarn::SharedBytes::copy_of(in.subspan(3, n));
        in = in.subspan(3 + n);
        const bool unregistered = (kind & 2) != 0;
        const auto& target = unregistered ? stranger : room;
        if (kind & 1) {
            const std::uint16_t media = static_cast<std::uint16_t>(kind >> 2);
            const std::uint64_t sender = sealed ? kSealer : kind;
            const bool keyed = with_cipher && uvo::crypto::peer_crypto_status(k.cipher->lock()->receiver, kSealer) ==
                                                  uvo::crypto::VeskCryptoPeerStatus::Encrypted;
            downstream->callback(zarn::client::DatagramItem{media, sender, target, bytes});
            auto queued = take_ready(*datagrams);
            if (unregistered) {
                check(!queued);
            } else if (!with_cipher) {
                check(queued && queued->data == bytes && queued->media_id == media && queued->peer_id == sender &&
                      queued->room_ref == kRoom);
            } else if (sealed) {
                // Opened while the sealer is known, the first time only (then it is a replay).
                const std::size_t i = field % kSealed;
                if (queued) {
                    check(!opened[i] && queued->data == zarn::SharedBytes::copy_of(k.opened[i]) &&
                          queued->peer_id == kSealer);
                    opened[i] = true;
                } else {
                    check(opened[i] || !keyed);
                }
            }
        } else {
            downstream->callback(zarn::client::RpcItem{target, bytes});
            auto queued = take_ready(*rpcs);
            check(unregistered ? !queued : (queued && queued->message == bytes));
            const RoomState s = reader.read();
            if (s.kind != RoomState::Kind::Joined) check(s.media_ids.empty() && s.own_peer_id == 0);
        }
        check(!take_ready(*rpcs) && !take_ready(*datagrams));
    }
    registry->unregister_room(kRoom);
    return 0;
}
