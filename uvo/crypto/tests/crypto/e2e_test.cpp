// Room clients with ciphers in one room of the vesk-testbed program: what each receives in
// plain, what crosses the server, and what is dropped.
//
// Each room is the client library's own room task with the cipher's filter installed (it
// sees the join's user data and every received and sent message); the consumer does what
// the event router does for a room with a cipher (datagram decryption, peer upkeep, the RPC
// queue).
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/rpc_filter.hpp"
#include "uvo/crypto/sender_registry.hpp"
#include "uvo/crypto/tests/crypto/fixtures.hpp"
#include "uvo/crypto/tests/crypto/hex.hpp"
#include "zarn/client_lib/tests/client/test_room.hpp"
#include "zarn/client_lib/tests/client/testbed_suite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

using namespace zarn;
using namespace zarn::client;
using uvo::crypto::test::Bytes;
using uvo::crypto::test::bytes_of;
using uvo::crypto::test::from_hex;
using uvo::crypto::test::to_hex;
namespace rp = zarn::room_protocol;
namespace uc = uvo::crypto;
using Status = uc::VeskCryptoPeerStatus;

constexpr auto kWait = std::chrono::seconds(15);

// The sending end of a client's RPC queue, as the sender registry holds it.
class QueueSender final : public uc::RpcQueueSender {
public:
    explicit QueueSender(runtime::Sender<SharedBytes> tx) : tx_(std::move(tx)) {}
    void push(SharedBytes message) const override { (void)tx_.send(std::move(message)); }

private:
    runtime::Sender<SharedBytes> tx_;
};

// One client: its own pool, its room, its cipher (or none), and what reached it.
class Client {
public:
    // `with_cipher` false: a room without any cipher; otherwise a cipher with `master` (none:
    // a cipher without a password).
    Client(const token::TokenGenerator& generator, std::uint16_t port, const std::string& name,
           const std::string& room, bool with_cipher, uc::MasterKeyRef master) {
        auto [tx, rx] = runtime::make_queue<SharedBytes>();
        rpc_rx_.emplace(std::move(rx));
        pool_.emplace(connection_pool_new(new_downstream([this](DownstreamItem item) { route(std::move(item)); })));
        const std::uint64_t ref = next_id();
        SharedRpcFilter filter;
        if (with_cipher) {
            cipher = std::make_shared<uc::CipherState>(std::move(master));
            EXPECT_TRUE(uc::bind_room(*cipher).ok());
            filter = uc::make_rpc_filter(cipher, ref);
        }
        const std::string cid = "c-" + name;
        NewRoom r = room_new(ref, pool_->shared, std::nullopt, test::room_token(generator, port, name, cid, room),
                             PersistentState{room, SharedBytes::copy_of(bytes_of(name + "'s user data")), {0, 0}},
                             filter);
        handle = r.handle;
        if (with_cipher) {
            auto made = uc::room_cipher(*cipher, ref);
            EXPECT_TRUE(made.ok());
            std::lock_guard lock(mutex_);
            room_cipher_ = *made;
            record_ = std::make_shared<uc::RoomSender>(uc::RoomSender{handle, std::make_shared<QueueSender>(tx)});
            uc::room_sender_registry_insert(ref, record_);
        }
        rpc_tx_ = std::move(tx);
        auto [weak, id] = room_handle_downgrade(r.handle);
        spawn_room(*pool_->shared, std::move(r.task), weak, id);
    }
    ~Client() {
        uc::room_sender_registry_remove(handle->id);
        if (pool_) connection_pool_shutdown(std::move(*pool_));
    }

    // Waits for the server's "Joined" for this room.
    bool joined() {
        return wait([&] { return find("RoomUpdated").has_value(); }) && current_connection(*handle).has_value();
    }
    std::uint64_t peer_id() {
        auto current = current_connection(*handle);
        return current ? current->second : 0;
    }
    // The own media id from the server's "Joined".
    std::uint16_t media_id() {
        auto params = params_of("RoomUpdated");
        if (!params) return 0;
        auto updated = rp::decode_room_updated(*params);
        if (!updated) return 0;
        for (const auto& u : updated->updates) {
            if (const auto* j = std::get_if<rp::RoomUpdate::Joined>(&u.v); j && !j->media_ids.empty()) return j->media_ids[0];
        }
        return 0;
    }

    // The params of the `nth` received call of `method` (0 first), waiting for it.
    std::optional<Bytes> params_of(std::string_view method, std::size_t nth = 0) {
        std::optional<Bytes> found;
        wait([&] { return (found = find(method, nth)).has_value(); });
        return found;
    }
    std::size_t count(std::string_view method) {
        drain();
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [m, p] : rpcs_) n += m == method;
        return n;
    }
    std::vector<Bytes> datagrams() {
        std::lock_guard lock(mutex_);
        return datagrams_;
    }
    bool wait_datagram(const Bytes& d) {
        return wait([&] {
            std::lock_guard lock(mutex_);
            return std::find(datagrams_.begin(), datagrams_.end(), d) != datagrams_.end();
        });
    }
    bool wait_datagrams(std::size_t n) {
        return wait([&] {
            std::lock_guard lock(mutex_);
            return datagrams_.size() >= n;
        });
    }

    void send_rpc(std::string_view method, const Bytes& params) {
        (void)room_send_rpc(*handle, rpc::encode_rpc_message(std::nullopt, method, params));
    }
    // Sends a voice datagram, sealed when the room has a cipher.
    void send_voice(const Bytes& plain) {
        Bytes bytes = plain;
        if (auto rc = room_cipher()) {
            auto sealed = uc::encrypt_datagram(*rc->lock(), plain);
            ASSERT_TRUE(sealed.ok());
            bytes = *sealed;
        }
        room_send_datagram(*handle, bytes);
    }
    static Bytes params_in_frame(const Bytes& frame) {
        auto m = rpc::decode_rpc_message(frame);
        const auto* call = m ? std::get_if<rpc::RpcCall>(&*m) : nullptr;
        return call ? Bytes(call->params.begin(), call->params.end()) : Bytes{};
    }
    Status status_of(Client& other) { return uc::peer_status(*cipher, other.peer_id()); }
    uc::SharedRoomCipher room_cipher() {
        std::lock_guard lock(mutex_);
        return room_cipher_;
    }

    uc::SharedCipherState cipher;
    std::shared_ptr<RoomHandle> handle;

private:
    // What the event router does for a room: decrypt datagrams, keep the peers, queue RPCs.
    void route(DownstreamItem item) {
        auto rc = room_cipher();
        if (auto* d = std::get_if<DatagramItem>(&item)) {
            Bytes bytes = d->datagram.to_vector();
            if (rc) {
                auto opened = uc::decrypt_datagram(*rc->lock(), d->peer_id, bytes);
                if (!opened) return;
                bytes = std::move(*opened);
            }
            std::lock_guard lock(mutex_);
            datagrams_.push_back(std::move(bytes));
            changed_.notify_all();
            return;
        }
        auto& rpc = std::get<RpcItem>(item);
        if (rc) {
            auto m = rpc::decode_rpc_message(rpc.message.span());
            if (m && std::holds_alternative<rpc::RpcCall>(*m) && !std::get<rpc::RpcCall>(*m).id) {
                uc::apply_peer_events(*rc->lock(), rpc.message.span());
            }
        }
        (void)rpc_tx_.send(std::move(rpc.message));
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    void drain() {
        while (auto m = rpc_rx_->try_recv()) {
            auto decoded = rpc::decode_rpc_message(m->span());
            if (!decoded || !std::holds_alternative<rpc::RpcCall>(*decoded)) continue;
            const auto& call = std::get<rpc::RpcCall>(*decoded);
            std::lock_guard lock(mutex_);
            rpcs_.emplace_back(std::string(call.method), Bytes(call.params.begin(), call.params.end()));
        }
    }
    std::optional<Bytes> find(std::string_view method, std::size_t nth = 0) {
        drain();
        std::lock_guard lock(mutex_);
        for (const auto& [m, p] : rpcs_) {
            if (m == method && nth-- == 0) return p;
        }
        return std::nullopt;
    }
    // Polls: injected RPCs reach the queue without passing the consumer.
    template <class Pred>
    bool wait(Pred pred) {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(10));
        }
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    uc::SharedRoomCipher room_cipher_;
    uc::SharedRoomSender record_;
    runtime::Sender<SharedBytes> rpc_tx_;
    std::optional<runtime::Receiver<SharedBytes>> rpc_rx_;
    std::vector<std::pair<std::string, Bytes>> rpcs_;
    std::vector<Bytes> datagrams_;
    std::optional<ConnectionPool> pool_;
};

class CipherE2E : public test::TestbedSuite {
protected:
    static std::unique_ptr<Client> join(const std::string& name, const std::string& room, bool with_cipher,
                                        uc::MasterKeyRef master) {
        auto c = std::make_unique<Client>(*generator_, testbed_->port_of("media"), name, room, with_cipher,
                                          std::move(master));
        EXPECT_TRUE(c->joined()) << name;
        return c;
    }
    static std::string control(const std::string& line) { return testbed_->control(line); }
    // What the server recorded of a peer's room stream, as frames.
    static std::vector<Bytes> recorded_rpc(std::uint64_t peer) { return hex_list(control("RECORDED_RPC " + std::to_string(peer))); }
    static std::vector<Bytes> recorded_datagrams(std::uint64_t peer) {
        return hex_list(control("RECORDED_DATAGRAMS " + std::to_string(peer)));
    }
    static std::vector<Bytes> hex_list(const std::string& answer) {
        std::vector<Bytes> out;
        std::size_t at = answer.find('"');
        while (at != std::string::npos) {
            const std::size_t end = answer.find('"', at + 1);
            out.push_back(from_hex(answer.substr(at + 1, end - at - 1)));
            at = answer.find('"', end + 1);
        }
        return out;
    }
    // Waits until the server has recorded `n` room messages from the peer.
    static std::vector<Bytes> wait_recorded(std::uint64_t peer, std::size_t n) {
        std::vector<Bytes> got;
        for (int i = 0; i < 1500 && (got = recorded_rpc(peer)).size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return got;
    }
};

const uc::MasterKeyRef& room_key() { return uvo::crypto::test::room_key(); }
const uc::MasterKeyRef& other_key() { return uvo::crypto::test::other_key(); }

Bytes voice(std::uint16_t media, std::uint8_t seq) {
    return {0x00, 0x95, 0x01, 0x91, 0xcd, static_cast<std::uint8_t>(media >> 8), static_cast<std::uint8_t>(media),
            seq, 0x00, 0xc4, 0x02, 0xab, 0xcd};
}
// The plain datagram as the receiver's cipher hands it on: array 16 with the element count,
// the media id in its most compact form.
Bytes opened(std::uint16_t media, std::uint8_t seq) {
    Bytes out = {0x00, 0xdc, 0x00, 0x05, 0x01, 0x91};
    Bytes id;
    msgpack::write_uint(id, media);
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), {seq, 0x00, 0xc4, 0x02, 0xab, 0xcd});
    return out;
}

Bytes send_message_params(const std::string& text) {
    Bytes params;
    rp::encode_send_message(rp::SendMessage{std::nullopt, bytes_of(text)}, params);
    return params;
}
bool has_magic(const Bytes& b) {
    return b.size() >= 8 && std::equal(uc::kEnvelopeMagic.begin(), uc::kEnvelopeMagic.end(), b.begin());
}
// The user data that the room's "Joined" lists for `peer`.
std::optional<Bytes> joined_user_data(const Bytes& room_updated, std::uint64_t peer) {
    auto r = rp::decode_room_updated(room_updated);
    if (!r) return std::nullopt;
    for (const auto& u : r->updates) {
        if (const auto* j = std::get_if<rp::RoomUpdate::Joined>(&u.v)) {
            for (const auto& p : j->room.peers) {
                if (p.id == peer) return p.user_data;
            }
        }
    }
    return std::nullopt;
}
std::optional<Bytes> peer_joined_user_data(const Bytes& room_updated) {
    auto r = rp::decode_room_updated(room_updated);
    if (!r || r->updates.empty()) return std::nullopt;
    const auto* j = std::get_if<rp::RoomUpdate::PeerJoined>(&r->updates[0].v);
    return j ? std::optional<Bytes>(j->peer.user_data) : std::nullopt;
}

}  // namespace

TEST_F(CipherE2E, SamePasswordEncryptedBothWays) {
    auto alice = join("alice", "e2e-same", true, room_key());
    auto bob = join("bob", "e2e-same", true, room_key());

    // User data: each sees the other's in plain; the server holds only envelopes.
    EXPECT_EQ(joined_user_data(*bob->params_of("RoomUpdated"), alice->peer_id()), bytes_of("alice's user data"));
    auto pj = alice->params_of("RoomUpdated", 1);
    ASSERT_TRUE(pj);
    EXPECT_EQ(peer_joined_user_data(*pj), bytes_of("bob's user data"));
    EXPECT_EQ(alice->status_of(*bob), Status::Encrypted);
    EXPECT_EQ(bob->status_of(*alice), Status::Encrypted);
    const std::string rooms = control("ROOMS");
    EXPECT_EQ(rooms.find(to_hex(bytes_of("alice's user data"))), std::string::npos) << rooms;
    EXPECT_NE(rooms.find(to_hex(uc::kEnvelopeMagic)), std::string::npos) << rooms;

    // Messages both ways.
    alice->send_rpc("SendMessage", send_message_params("hello bob"));
    bob->send_rpc("SendMessage", send_message_params("hello alice"));
    auto at_bob = rp::decode_message_received(*bob->params_of("MessageReceived"));
    auto at_alice = rp::decode_message_received(*alice->params_of("MessageReceived"));
    ASSERT_TRUE(at_bob.ok() && at_alice.ok());
    EXPECT_EQ(at_bob->message, bytes_of("hello bob"));
    EXPECT_EQ(at_bob->sender_peer_id, alice->peer_id());
    EXPECT_EQ(at_alice->message, bytes_of("hello alice"));
    const auto sent = wait_recorded(alice->peer_id(), 1);
    ASSERT_EQ(sent.size(), 1u);
    auto on_wire = rp::decode_send_message(Client::params_in_frame(sent[0]));
    ASSERT_TRUE(on_wire.ok());
    EXPECT_TRUE(has_magic(on_wire->message));

    // A user-data change reaches the other side in plain.
    Bytes ud;
    rp::encode_update_peer(rp::UpdatePeer{bytes_of("new data")}, ud);
    alice->send_rpc("UpdatePeer", ud);
    auto changed = rp::decode_peer_updated(*bob->params_of("PeerUpdated"));
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(std::get<rp::PeerUpdate::UserDataChanged>(changed->update.v).user_data, bytes_of("new data"));

    // Voice: sealed on the way, opened at the other side; a replay and a forgery are dropped.
    const std::uint16_t m = alice->media_id();
    alice->send_voice(voice(m, 1));
    ASSERT_TRUE(bob->wait_datagrams(1));
    EXPECT_EQ(bob->datagrams()[0], opened(m, 1));
    std::vector<Bytes> relayed;
    for (int i = 0; i < 1500 && (relayed = recorded_datagrams(alice->peer_id())).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0][2], 0x41);  // the encrypted kind crosses the server
    Bytes forged = relayed[0];
    forged.back() ^= 0x01;
    const std::string bob_peer = std::to_string(bob->peer_id());
    EXPECT_EQ(control("INJECT_DATAGRAM " + bob_peer + " " + to_hex(relayed[0])), "OK");
    EXPECT_EQ(control("INJECT_DATAGRAM " + bob_peer + " " + to_hex(forged)), "OK");
    alice->send_voice(voice(m, 2));  // the marker: once it arrives, the two before it were handled
    ASSERT_TRUE(bob->wait_datagrams(2));
    const auto got = bob->datagrams();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.back(), opened(m, 2));
}

TEST_F(CipherE2E, DifferentPasswordsDeliverNothing) {
    auto alice = join("alice", "e2e-diff", true, room_key());
    auto bob = join("bob", "e2e-diff", true, other_key());
    EXPECT_EQ(joined_user_data(*bob->params_of("RoomUpdated"), alice->peer_id()), Bytes{});
    EXPECT_EQ(peer_joined_user_data(*alice->params_of("RoomUpdated", 1)), Bytes{});
    EXPECT_EQ(bob->status_of(*alice), Status::PasswordMismatch);
    EXPECT_EQ(alice->status_of(*bob), Status::PasswordMismatch);

    alice->send_rpc("SendMessage", send_message_params("for your eyes"));
    alice->send_voice(voice(alice->media_id(), 1));
    ASSERT_EQ(wait_recorded(alice->peer_id(), 1).size(), 1u);
    // A plain notification injected after them marks that they were handled.
    const Bytes marker = rpc::encode_rpc_message(std::nullopt, "Marker", from_hex("80")).to_vector();
    EXPECT_EQ(control("INJECT_RPC " + std::to_string(bob->peer_id()) + " " + to_hex(marker)), "OK");
    ASSERT_TRUE(bob->params_of("Marker"));
    EXPECT_EQ(bob->count("MessageReceived"), 0u);
    EXPECT_TRUE(bob->datagrams().empty());
}

TEST_F(CipherE2E, OneSideWithoutCipherIsUnencryptedBothWays) {
    auto alice = join("alice", "e2e-plain", false, nullptr);
    auto bob = join("bob", "e2e-plain", true, nullptr);
    EXPECT_EQ(joined_user_data(*bob->params_of("RoomUpdated"), alice->peer_id()), bytes_of("alice's user data"));
    EXPECT_EQ(peer_joined_user_data(*alice->params_of("RoomUpdated", 1)), bytes_of("bob's user data"));
    EXPECT_EQ(bob->status_of(*alice), Status::Unencrypted);

    alice->send_rpc("SendMessage", send_message_params("plain to bob"));
    bob->send_rpc("SendMessage", send_message_params("plain to alice"));
    EXPECT_EQ(rp::decode_message_received(*bob->params_of("MessageReceived"))->message, bytes_of("plain to bob"));
    EXPECT_EQ(rp::decode_message_received(*alice->params_of("MessageReceived"))->message, bytes_of("plain to alice"));
    alice->send_voice(voice(alice->media_id(), 1));
    bob->send_voice(voice(bob->media_id(), 2));
    ASSERT_TRUE(bob->wait_datagrams(1) && alice->wait_datagrams(1));
    EXPECT_EQ(bob->datagrams()[0], voice(alice->media_id(), 1));
    EXPECT_EQ(alice->datagrams()[0], voice(bob->media_id(), 2));
}

// Bob learns the room's password: the peer whose user data he could not open is announced
// to him in plain, and his own user data goes out again under the new key.
TEST_F(CipherE2E, PasswordSweepInjectsOnePeerUpdated) {
    auto alice = join("alice", "e2e-sweep", true, room_key());
    auto bob = join("bob", "e2e-sweep", true, other_key());
    ASSERT_EQ(bob->status_of(*alice), Status::PasswordMismatch);
    uc::set_master_key(*bob->cipher, room_key());
    EXPECT_EQ(bob->status_of(*alice), Status::Encrypted);
    auto injected = bob->params_of("PeerUpdated");
    ASSERT_TRUE(injected);
    auto record = rp::decode_peer_updated(*injected);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->peer_id, alice->peer_id());
    EXPECT_EQ(std::get<rp::PeerUpdate::UserDataChanged>(record->update.v).user_data, bytes_of("alice's user data"));
    EXPECT_EQ(bob->count("PeerUpdated"), 1u);
    // The refresh: alice now opens bob's user data.
    auto refreshed = alice->params_of("PeerUpdated");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(std::get<rp::PeerUpdate::UserDataChanged>(rp::decode_peer_updated(*refreshed)->update.v).user_data,
              bytes_of("bob's user data"));
    EXPECT_EQ(alice->status_of(*bob), Status::Encrypted);
}

// Past the threshold the sender asks its room for one refresh; the new user data carries a
// new sender salt and the peer keeps opening its voice.
TEST_F(CipherE2E, RekeyAfterTheThresholdKeepsThePeerDecrypting) {
    auto alice = join("alice", "e2e-rekey", true, room_key());
    auto bob = join("bob", "e2e-rekey", true, room_key());
    const std::uint16_t m = alice->media_id();
    alice->send_voice(voice(m, 1));
    ASSERT_TRUE(bob->wait_datagrams(1));
    const auto salt_before = *alice->room_cipher()->lock()->sender.salt;

    alice->room_cipher()->lock()->sender.sealed_count = uc::kRekeySealedCount;
    alice->send_voice(voice(m, 2));  // due after this seal: one refresh
    alice->send_voice(voice(m, 3));
    auto refreshed = bob->params_of("PeerUpdated");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(std::get<rp::PeerUpdate::UserDataChanged>(rp::decode_peer_updated(*refreshed)->update.v).user_data,
              bytes_of("alice's user data"));
    EXPECT_NE(*alice->room_cipher()->lock()->sender.salt, salt_before);

    // Bob holds the new key now; voice sealed under it opens.
    alice->send_voice(voice(m, 4));
    EXPECT_TRUE(bob->wait_datagram(opened(m, 4)));
    EXPECT_EQ(bob->status_of(*alice), Status::Encrypted);
    const auto sent = recorded_rpc(alice->peer_id());
    ASSERT_EQ(sent.size(), 1u);  // exactly one "UpdatePeer"
    EXPECT_EQ(std::get<rpc::RpcCall>(*rpc::decode_rpc_message(sent[0])).method, "UpdatePeer");
}
