// The room cipher's RPC filter and peer upkeep on arbitrary frames, one after another in a
// room. The first byte picks whether the room has a password (bit 1); then come frames of
// [direction (bit 0: outgoing)][length, 2 bytes little-endian][frame]. A replacement must
// itself be one whole call of the same method and kind.
//
// Each room is made once per process (a password room's sender key costs a key derivation)
// and put back into the state it was made in before every input: an empty peer table, the
// first sender state, no re-key asked for. What the frames of one input teach the room (peer
// keys, replay windows) holds for that input only.
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/rpc_filter.hpp"
#include "zarn/common/rpc/envelope.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

using namespace uvo::crypto;

namespace {

struct Room {
    SharedCipherState state;
    zarn::client::SharedRpcFilter filter;
    SharedRoomCipher room;
    // The first sender state, kept as bytes (a key is not copyable).
    std::optional<AeadKeyBytes> key;
    std::optional<SenderSalt> salt;

    explicit Room(MasterKeyRef master) : state(std::make_shared<CipherState>(std::move(master))) {
        filter = make_rpc_filter(state, 1);
        room = *room_cipher(*state, 1);
        auto fields = room->lock();
        if (fields->sender.key) key = fields->sender.key->bytes();
        salt = fields->sender.salt;
    }

    void reset() {
        auto fields = room->lock();
        fields->receiver = new_decryption_state(fields->master);
        EncryptionState sender;
        if (key) sender.key.emplace(*key);
        sender.salt = salt;
        fields->sender = std::move(sender);
        fields->rekey_requested = false;
    }
};

MasterKeyRef fixed_key() {
    auto key = std::make_shared<MasterKey>();
    key->bytes.fill(0x11);
    return key;
}

void filter_one(Room& r, bool outgoing, std::span<const std::uint8_t> frame) {
    auto message = zarn::rpc::decode_rpc_message(frame);
    if (message) {
        auto verdict = outgoing ? r.filter->filter_outgoing(*message) : r.filter->filter_incoming(*message);
        if (const auto* replaced = std::get_if<zarn::client::FilterReplace>(&verdict)) {
            const auto& before = std::get<zarn::rpc::RpcCall>(*message);
            auto again = zarn::rpc::decode_rpc_message(replaced->frame);
            if (!again) __builtin_trap();
            const auto* after = std::get_if<zarn::rpc::RpcCall>(&*again);
            if (!after || after->id != before.id || after->method != before.method ||
                after->len != replaced->frame.size()) {
                __builtin_trap();
            }
        }
    }
    apply_peer_events(*r.room->lock(), frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Room with_password(fixed_key());
    static Room without_password(nullptr);
    if (size < 1) return 0;
    Room& r = (data[0] & 2) ? with_password : without_password;
    r.reset();
    std::span<const std::uint8_t> in(data + 1, size - 1);
    while (in.size() >= 3) {
        const bool outgoing = (in[0] & 1) != 0;
        const std::size_t n = std::min<std::size_t>(in[1] | (std::size_t{in[2]} << 8), in.size() - 3);
        filter_one(r, outgoing, in.subspan(3, n));
        in = in.subspan(3 + n);
    }
    return 0;
}
