/*
 * Implements the room plumbing that network.hpp declares: a join-state cell that one StateWriter
 * sets and StateReaders await, the per-loop Inbox that streams deliver items and nudges into, and
 * the RoomRegistry router that runs on the pool thread. The router looks a room's entry up under
 * the registry mutex, then works with the entry shared. For a datagram it decrypts with the room
 * cipher; for an RPC it updates the cipher's peers and the state cell. It then queues the item on
 * the entry's stream. new_room_registry installs the router as the downstream's callback.
 */
#include "src/native/network.hpp"

#include "zarn/client_lib/room.hpp"
#include "zarn/common/core/events.hpp"
#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/room_protocol/cipher_view.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/token/random.hpp"

#include <algorithm>
#include <span>
#include <variant>

namespace vesk::net {

namespace {
// The log target of the dropped-items WARN below.
constexpr const char* kTarget = "vesk_voice::network";
}  // namespace

// ---- state cell -----------------------------------------------------------------------------

StateWriter::StateWriter() : cell_(std::make_shared<detail::StateCellData>()) {}

StateWriter& StateWriter::operator=(StateWriter&& other) noexcept {
    if (this != &other) {
        // The writer's old cell is ended first, so its readers see writer_gone rather than a cell
        // that silently stops changing; the self-check keeps a self-move from ending the cell it
        // still needs.
        end();
        cell_ = std::move(other.cell_);
    }
    return *this;
}

StateWriter::~StateWriter() { end(); }

void StateWriter::end() noexcept {
    // Taking the pointer out makes end() idempotent: a moved-from writer, or a second call from
    // the destructor after a move-assign, finds null and returns.
    auto cell = std::exchange(cell_, nullptr);
    if (!cell) return;
    {
        std::lock_guard lock(cell->mutex);
        // The flag is set under the cell lock and the notify follows it, so a reader in changed()
        // either sees the flag or is already waiting on an older notifier version.
        cell->writer_gone = true;
    }
    cell->notifier.notify();
}

void StateWriter::set(RoomState value) const {
    {
        std::lock_guard lock(cell_->mutex);
        cell_->value = std::move(value);
        // Readers compare this version against their seen_, so sets in between reads collapse: two
        // sets before a read report one change and show the last value.
        ++cell_->version;
    }
    cell_->notifier.notify();
}

RoomState StateWriter::get() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->value;
}

StateReader StateWriter::subscribe() const { return StateReader(cell_); }

StateReader::StateReader(std::shared_ptr<detail::StateCellData> cell) : cell_(std::move(cell)) {
    std::lock_guard lock(cell_->mutex);
    // A new reader starts with the current version seen, so changed() waits for the next set
    // rather than firing for the value already there.
    seen_ = cell_->version;
}

RoomState StateReader::read() {
    std::lock_guard lock(cell_->mutex);
    seen_ = cell_->version;
    return cell_->value;
}

asio::awaitable<bool> StateReader::changed() {
    for (;;) {
        // The notifier version is read before the check, so a set landing between the check and
        // the wait has already bumped it and wait(n) returns at once. changed() never updates
        // seen_: the caller must read() or it returns true again. A change is reported before
        // writer_gone, so a last value set just before the writer ended is still delivered.
        const std::uint64_t n = cell_->notifier.version();
        {
            std::lock_guard lock(cell_->mutex);
            if (cell_->version != seen_) co_return true;
            if (cell_->writer_gone) co_return false;
        }
        co_await cell_->notifier.wait(n);
    }
}

// ---- inbox ----------------------------------------------------------------------------------

bool Inbox::deliver(Delivery& d) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        entries_.push_back(std::move(d));
        // Only the first delivery after an idle take() writes a wake-up: three deliveries before
        // the loop runs cost one wake.
        wake = !std::exchange(awake_, true);
    }
    // Outside the lock: the pair lives as long as the inbox, which the caller holds.
    if (wake) wake_.wake();
    return true;
}

void Inbox::nudge(AnyStreamRef stream) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const void* address = stream_address(stream);
        // Streams are told apart by address, keeping nudges_ to one entry per stream.
        const bool known = std::any_of(nudges_.begin(), nudges_.end(),
                                       [&](const AnyStreamRef& s) { return stream_address(s) == address; });
        if (!known) nudges_.push_back(std::move(stream));
        wake = !std::exchange(awake_, true);
    }
    if (wake) wake_.wake();
}

std::vector<Delivery> Inbox::take(std::vector<AnyStreamRef>& nudged) {
    std::vector<Delivery> out;
    std::lock_guard lock(mutex_);
    out.swap(entries_);
    nudged.swap(nudges_);
    // awake_ clears only on an empty take, so the loop keeps taking until it gets nothing;
    // anything arriving in between is picked up without another wake.
    if (out.empty() && nudged.empty()) awake_ = false;
    return out;
}

bool Inbox::reclaim(std::uint64_t waiter, Delivery& out) {
    std::lock_guard lock(mutex_);
    // Matches the waiter id, so a waiter can pull back its own undelivered item; false once the
    // loop has taken it.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Delivery& d) { return d.waiter == waiter; });
    if (it == entries_.end()) return false;
    out = std::move(*it);
    entries_.erase(it);
    return true;
}

std::vector<Delivery> Inbox::close() {
    std::vector<Delivery> out;
    // Declared before the lock, so the stream references are destroyed after the mutex is
    // released; the returned deliveries still need settled() or give_back() from the caller.
    std::vector<AnyStreamRef> nudges;  // released after the lock
    std::lock_guard lock(mutex_);
    closed_ = true;
    out.swap(entries_);
    nudges.swap(nudges_);
    return out;
}

// ---- registry -------------------------------------------------------------------------------

namespace {

using zarn::room_protocol::RoomStatus;

RoomState joined_state(zarn::client::JoinedFacts joined) {
    RoomState s;
    s.kind = RoomState::Kind::Joined;
    s.customer = std::move(joined.customer);
    s.own_peer_id = joined.own_peer_id;
    s.media_ids = std::move(joined.media_ids);
    return s;
}

// The state that an RPC of the room reports, if any: its own "RoomStatusChanged" reports and
// the server's "RoomUpdated" with a Joined update. A "RoomUpdated" that the room stream's
// dispatch has read already is not read again: `facts` has its Joined update.
std::optional<RoomState> state_change(std::span<const std::uint8_t> bytes, zarn::client::RpcFacts& facts) {
    // facts.room_updated means the dispatch already parsed this RoomUpdated, so its Joined update
    // (or none) is used instead of parsing it again.
    if (facts.room_updated) {
        if (!facts.joined) return std::nullopt;
        return joined_state(std::move(*facts.joined));
    }
    auto envelope = zarn::rpc::parse_rpc_envelope(bytes);
    // Only Call envelopes can carry these two reports; responses and unparsable bytes change
    // nothing.
    if (!envelope || envelope->kind != zarn::rpc::EnvelopeKind::Call) return std::nullopt;
    const bool status = envelope->text == "RoomStatusChanged";
    if (!status && envelope->text != "RoomUpdated") return std::nullopt;
    zarn::rpc::Cursor cursor{bytes, envelope->offset};
    auto params = zarn::rpc::read_raw_value(cursor);
    if (!params) return std::nullopt;
    if (status) {
        auto changed = zarn::room_protocol::decode_room_status_changed(*params);
        if (!changed) return std::nullopt;
        switch (changed->status) {
            case RoomStatus::Joining: return RoomState::joining();
            // A Joined status alone sets nothing: the Joined state with its customer and ids comes
            // from a RoomUpdated.
            case RoomStatus::Joined: return std::nullopt;
            case RoomStatus::Closed:
                return RoomState::closed(changed->message.value_or(RoomState::kDefaultCloseMessage));
        }
        return std::nullopt;
    }
    auto updated = zarn::room_protocol::decode_room_updated(*params);
    if (!updated) return std::nullopt;
    // The first Joined update in the list wins.
    for (auto& update : updated->updates) {
        if (auto* joined = std::get_if<zarn::room_protocol::RoomUpdate::Joined>(&update.v)) {
            return joined_state({std::move(joined->room.customer), joined->own_peer_id, std::move(joined->media_ids)});
        }
    }
    return std::nullopt;
}

// Forgets peers that the notification says are gone; requests, responses and undecodable
// bytes are left alone. The notification is read before the cipher's lock is taken: the lock
// is held to forget the peers only.
void cipher_upkeep(uvo::crypto::RoomCipher& cipher, std::span<const std::uint8_t> bytes) {
    auto envelope = zarn::rpc::parse_rpc_envelope(bytes);
    // A Call with an id is a request; only id-less calls, notifications, can report peers gone.
    if (!envelope || envelope->kind != zarn::rpc::EnvelopeKind::Call || envelope->id) return;
    auto events = zarn::room_protocol::peer_events_from_rpc(bytes);
    if (!events || events->empty()) return;
    auto fields = cipher.lock();
    uvo::crypto::apply_peer_events(*fields, *events);
}

// The WARN of a queue that has dropped its oldest items to stay within its bounds.
void warn_if_dropped(std::uint64_t room_ref, const char* queue, std::optional<std::size_t> dropped) {
    // Nullopt (the queue has ended) and zero drops log nothing.
    if (dropped && *dropped > 0) ZARN_WARN(kTarget, "room {} is not reading its {}; dropped the oldest", room_ref, queue);
}

}  // namespace

RoomRegistry::RoomRegistry() : rooms_(0, zarn::core::SeededHash{zarn::token::random_u64()}) {}

void RoomRegistry::register_room(std::uint64_t room_ref, RoomEntry entry) {
    // Allocated before the lock; a replaced entry is declared before the guard, so its writer's
    // end and sender drops, which take stream and inbox locks, run after the registry mutex is
    // released.
    auto shared = std::make_shared<const RoomEntry>(std::move(entry));
    std::shared_ptr<const RoomEntry> replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    auto [it, inserted] = rooms_.try_emplace(room_ref, shared);
    if (!inserted) replaced = std::exchange(it->second, std::move(shared));
}

void RoomRegistry::unregister_room(std::uint64_t room_ref) {
    std::shared_ptr<const RoomEntry> removed;  // released after the lock
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(room_ref);
    if (it == rooms_.end()) return;
    removed = std::move(it->second);
    rooms_.erase(it);
}

std::shared_ptr<const RoomEntry> RoomRegistry::find(std::uint64_t room_ref) {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(room_ref);
    // The returned share keeps the entry alive after the lock even if it is unregistered
    // meanwhile.
    return it == rooms_.end() ? nullptr : it->second;
}

std::optional<StateReader> RoomRegistry::subscribe_room_state(std::uint64_t room_ref) {
    auto entry = find(room_ref);
    if (!entry) return std::nullopt;
    return entry->state.subscribe();
}

std::optional<JoinedInfo> RoomRegistry::joined_info(std::uint64_t room_ref) {
    auto entry = find(room_ref);
    if (!entry) return std::nullopt;
    RoomState s = entry->state.get();
    if (s.kind != RoomState::Kind::Joined) return std::nullopt;
    return JoinedInfo{std::move(s.customer), s.own_peer_id, std::move(s.media_ids)};
}

void RoomRegistry::on_downstream_item(zarn::client::DownstreamItem item) {
    // Both item kinds carry a room handle; an item without one is dropped.
    const auto& room = std::visit([](const auto& i) -> const auto& { return i.room; }, item);
    if (!room) return;
    const std::uint64_t room_ref = room->id;
    std::shared_ptr<const RoomEntry> entry;

    if (auto* d = std::get_if<zarn::client::DatagramItem>(&item)) {
        zarn::SharedBytes data = std::move(d->datagram);
        {
            std::lock_guard lock(mutex_);
            auto it = rooms_.find(room_ref);
            if (it == rooms_.end()) return;
            // A datagram of a room without a cipher is queued as it came: nothing of it is read.
            if (!it->second->cipher) {
                // This push and its warning run under the registry mutex, the one routing step
                // that does.
                warn_if_dropped(room_ref, "datagrams",
                                it->second->datagrams.push(
                                    DatagramQueueItem{room_ref, d->peer_id, d->media_id, std::move(data)}));
                return;
            }
            // The entry is shared so decryption happens after the registry mutex is released.
            entry = it->second;
        }
        {
            // The cipher lock covers decryption only; a datagram that fails to decrypt is dropped
            // without a warning.
            auto fields = entry->cipher->lock();
            auto opened = uvo::crypto::decrypt_datagram(*fields, d->peer_id, data.span());
            if (!opened) return;
            data = zarn::SharedBytes::from_vector(std::move(opened).value());
        }
        warn_if_dropped(room_ref, "datagrams",
                        entry->datagrams.push(DatagramQueueItem{room_ref, d->peer_id, d->media_id, std::move(data)}));
        return;
    }

    entry = find(room_ref);
    if (!entry) return;
    auto& rpc = std::get<zarn::client::RpcItem>(item);
    // Cipher upkeep and the state change happen before the message is queued, so a reader that
    // takes the message finds both already applied.
    if (entry->cipher) cipher_upkeep(*entry->cipher, rpc.message.span());
    if (auto state = state_change(rpc.message.span(), rpc.facts)) entry->state.set(std::move(*state));
    warn_if_dropped(room_ref, "rpcs",
                    entry->rpcs.push(rpc_queue_item(std::move(rpc.message), rpc.facts.decoded_cost, rpc.facts.reads)));
    // The item, with its room handle, and the entry (the last share of one unregistered
    // meanwhile) are released here.
}

RpcQueueItem rpc_queue_item(zarn::SharedBytes message, std::size_t decoded_cost, bool reads) {
    // Zero means the dispatch measured nothing. For example, a 100-byte message whose reader cost
    // is 40 counts 100, and reads is true only if the reader skipped one whole value.
    if (decoded_cost == 0) {
        // A message that does not read costs what was read of it, and at least its size.
        zarn::msgpack::Reader reader(message.span());
        reads = static_cast<bool>(reader.skip_value());
        decoded_cost = std::max(reader.cost(), message.size());
    }
    return RpcQueueItem{std::move(message), decoded_cost, reads};
}

std::shared_ptr<const uvo::crypto::RpcQueueSender> rpc_queue_sender(std::uint64_t room_ref,
                                                                    StreamSender<RpcQueueItem> sender) {
    // Adapts a stream sender to the cipher's sender interface, measuring each injected message's
    // cost and warning on drops under the room's id.
    class Sender final : public uvo::crypto::RpcQueueSender {
    public:
        Sender(std::uint64_t room_ref, StreamSender<RpcQueueItem> tx) : room_ref_(room_ref), tx_(std::move(tx)) {}
        void push(zarn::SharedBytes message) const override {
            warn_if_dropped(room_ref_, "rpcs", tx_.push(rpc_queue_item(std::move(message))));
        }

    private:
        std::uint64_t room_ref_;
        StreamSender<RpcQueueItem> tx_;
    };
    return std::make_shared<const Sender>(room_ref, std::move(sender));
}

std::pair<std::shared_ptr<RoomRegistry>, std::shared_ptr<zarn::client::Downstream>> new_room_registry() {
    auto registry = std::make_shared<RoomRegistry>();
    auto downstream = zarn::client::new_downstream(
        [registry](zarn::client::DownstreamItem item) { registry->on_downstream_item(std::move(item)); });
    return {std::move(registry), std::move(downstream)};
}

}  // namespace vesk::net
