/*
 * Routes a room's RPC traffic between its stream and the consumer. A received message is first
 * measured against the reader's budgets, then decoded and passed through the optional filter
 * (drop, replace or pass). Its notifications are then shown to the incoming handlers, with
 * "RoomUpdated" read once for routing, and the message goes to the pool's Downstream as an
 * RpcItem. An outgoing message is decoded and its calls update the room's persistent state through
 * the outgoing handlers. It is then filtered and queued on the stream writer. room_update_peer
 * runs a room's user data through the outgoing filter before a join.
 */
#include "zarn/client_lib/dispatch.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/downstream.hpp"
#include "zarn/common/core/events.hpp"
#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/msgpack/texts.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/token/random.hpp"

#include <algorithm>
#include <functional>
#include <variant>

namespace zarn::client {

namespace {

constexpr const char* kRoomTarget = "zarn_client_lib::room";
constexpr const char* kPassthroughTarget = "zarn_common::rpc::passthrough";
constexpr const char* kTarget = "zarn_client_lib::dispatch";

// Each handler map gets its own seed from token::fill_random, so where a method name lands in the
// buckets differs from map to map and from process to process.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    token::fill_random({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return seed;
}

// Reports a params failure of an intercepted call; the message itself goes on.
template <class T>
bool parsed(const msgpack::Decoded<T>& result, std::string_view method) {
    if (result) return true;
    ZARN_ERROR(kPassthroughTarget, "failed to parse intercepted {}", method);
    return false;
}

// The whole state is copied, only the position is changed, and the copy is stored back; a params
// failure leaves the state as it was.
void on_set_peer_position(const SessionContext& ctx, rpc::Bytes params) {
    auto decoded = room_protocol::decode_set_peer_position(params);
    if (!parsed(decoded, "SetPeerPosition")) return;
    PersistentState state = ctx.state->get();
    state.position = PeerPosition{decoded->position.x, decoded->position.y};
    ctx.state->set(std::move(state));
}

void on_update_peer(const SessionContext& ctx, rpc::Bytes params) {
    auto decoded = room_protocol::decode_update_peer(params);
    if (!parsed(decoded, "UpdatePeer")) return;
    PersistentState state = ctx.state->get();
    state.user_data = SharedBytes::from_vector(std::move(decoded->user_data));
    ctx.state->set(std::move(state));
}

// Each media id of the peer is bound on the connection to this room and peer, so downstream media
// carrying that id reaches the right room.
void register_peer(const SessionContext& ctx, const room_protocol::Peer& peer) {
    for (const auto& media : peer.medias) {
        register_downstream(ctx.connection, media.id, DownstreamEntry{ctx.room, peer.id});
    }
}

// The one reading of a received "RoomUpdated": the routing data here, and its first Joined
// update, which the delivered item takes to the consumer's join state.
std::optional<JoinedFacts> read_room_updated(const SessionContext& ctx, rpc::Bytes params) {
    // Every Joined update repoints the connection cell and registers its peers, but only the first
    // one becomes the returned facts. With two Joined updates, the cell ends on the second one's
    // own_peer_id while the facts come from the first.
    auto decoded = room_protocol::decode_room_updated(params);
    if (!parsed(decoded, "RoomUpdated")) return std::nullopt;
    std::optional<JoinedFacts> first;
    for (auto& update : decoded->updates) {
        if (auto* joined = std::get_if<room_protocol::RoomUpdate::Joined>(&update.v)) {
            ctx.connection_cell->set(CurrentConnection{ctx.connection.downgrade(), joined->own_peer_id});
            for (const auto& peer : joined->room.peers) register_peer(ctx, peer);
            if (!first) {
                first = JoinedFacts{std::move(joined->room.customer), joined->own_peer_id, std::move(joined->media_ids)};
            }
        } else if (const auto* peer = std::get_if<room_protocol::RoomUpdate::PeerJoined>(&update.v)) {
            register_peer(ctx, peer->peer);
        }
    }
    return first;
}

void on_peer_updated(const SessionContext& ctx, rpc::Bytes params) {
    auto decoded = room_protocol::decode_peer_updated(params);
    if (!parsed(decoded, "PeerUpdated")) return;
    // Only MediaStarted registers anything; every other kind of peer update passes through
    // untouched.
    if (const auto* started = std::get_if<room_protocol::PeerUpdate::MediaStarted>(&decoded->update.v)) {
        register_downstream(ctx.connection, started->media.id, DownstreamEntry{ctx.room, decoded->peer_id});
    }
}

RoomRpcError decode_failure(const msgpack::MsgpackDecodeError& e) { return RoomRpcError{e.display()}; }

// Runs the handler registered for a call's method, if any.
void intercept(const HandlerMap& handlers, const SessionContext& ctx, const rpc::RpcCall& call) {
    // Methods with no handler are ignored. Handlers report their own parse failures and never stop
    // the message.
    auto it = handlers.find(call.method);
    if (it != handlers.end()) it->second(ctx, call.params);
}

// What the one measure of a received message found.
struct Measured {
    std::size_t cost = 0;  // at least the message's size
    bool reads = false;    // it read through within the reader's budgets
};

// The decoded cost of a received message, read through before anything of it is built. One over
// the budget is refused as the stream's reader refuses an over-size one. A message that does not
// read is left to the envelope's decoding (or to Python's conversion) to refuse, and costs at
// least its size.
core::Result<Measured, RoomRpcError> measure(const SharedBytes& message) {
    // One value is skipped through so its decoded cost is known before anything is built. An
    // over-budget read is the only failure returned as an error; any other failure gives reads =
    // false. Traced: a 40-byte message with reader cost 120 costs 120, and one with reader cost 10
    // costs 40.
    msgpack::Reader reader(message.span());
    auto read = reader.skip_value();
    if (!read && read.error() == msgpack::over_budget()) {
        RoomRpcError e{read.error().display()};
        ZARN_WARN(kTarget, "ending rpc stream: {}", e.text);
        return core::Err{std::move(e)};
    }
    return Measured{std::max(reader.cost(), message.size()), static_cast<bool>(read)};
}

}  // namespace

std::size_t SeededNameHash::operator()(std::string_view name) const noexcept {
    // splitmix64 finaliser over the seeded standard hash
    std::uint64_t z = std::hash<std::string_view>{}(name) ^ seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

// Both maps start with 4 buckets. "RoomUpdated" is not registered here: deliver_received reads it
// itself, so it is decoded only once.
RoomDispatcher room_dispatcher(SharedRpcFilter filter, std::weak_ptr<PoolShared> pool, SessionContext context) {
    RoomDispatcher d{HandlerMap(4, SeededNameHash{random_seed()}), HandlerMap(4, SeededNameHash{random_seed()}),
                     std::move(filter), std::move(pool), std::move(context)};
    d.outgoing.emplace("SetPeerPosition", &on_set_peer_position);
    d.outgoing.emplace("UpdatePeer", &on_update_peer);
    d.incoming.emplace("PeerUpdated", &on_peer_updated);
    return d;
}

namespace {

// A received message past the filter: shown to the incoming handlers (a "RoomUpdated" is read
// here, once), traced and delivered with what was learnt of it on the way.
core::Result<void, RoomRpcError> deliver_received(RoomDispatcher& dispatcher, SharedBytes message,
                                                  const rpc::RpcMessage& decoded, Measured measured) {
    RpcFacts facts;
    facts.decoded_cost = measured.cost;
    facts.reads = measured.reads;
    // Only notifications (calls without an id) are intercepted; requests and responses go on
    // unread.
    if (const auto* call = std::get_if<rpc::RpcCall>(&decoded); call && !call->id) {
        if (call->method == "RoomUpdated") {
            facts.room_updated = true;
            facts.joined = read_room_updated(dispatcher.context, call->params);
        } else {
            intercept(dispatcher.incoming, dispatcher.context, *call);
        }
    }
    // The escaped copy is built only when events are enabled.
    if (core::events::enabled()) ZARN_TRACE(kRoomTarget, "recv {}", escape_bytes(message.span()));
    auto room = dispatcher.context.room.lock();
    // A message for a room that is gone is dropped as a success. A pool that is gone yields the
    // pool-closed error instead.
    if (!room) return {};
    auto pool = dispatcher.pool.lock();
    if (!pool) return core::Err{RoomRpcError{ConnectionPoolClosedError::kText}};
    // The Downstream pointer is copied and the pool released before delivery, so delivery does not
    // hold the pool; with no Downstream the message is dropped.
    std::shared_ptr<Downstream> downstream = pool->downstream;
    pool.reset();
    if (downstream) deliver(*downstream, RpcItem{std::move(room), std::move(message), std::move(facts)});
    return {};
}

core::Result<void, RoomRpcError> apply_incoming_verdict(RoomDispatcher& dispatcher, SharedBytes message,
                                                        const rpc::RpcMessage& decoded, Measured measured,
                                                        FilterVerdict verdict) {
    if (std::holds_alternative<FilterDrop>(verdict)) return {};
    // A replacement frame is measured and decoded again, because the earlier measure and decoding
    // describe the old bytes; an over-budget or undecodable replacement returns an error.
    if (auto* replace = std::get_if<FilterReplace>(&verdict)) {
        message = std::move(replace->frame);
        ZARN_TRY_ASSIGN(const Measured replaced_measure, measure(message));
        auto replaced = rpc::decode_rpc_message(message.span());
        if (!replaced) return core::Err{decode_failure(replaced.error())};
        return deliver_received(dispatcher, std::move(message), *replaced, replaced_measure);
    }
    return deliver_received(dispatcher, std::move(message), decoded, measured);
}

}  // namespace

core::Result<void, RoomRpcError> receive_room_rpc(RoomDispatcher& dispatcher, SharedBytes message) {
    // Measuring comes before decoding, so a message over the budget is refused before any of it is
    // built.
    ZARN_TRY_ASSIGN(const Measured measured, measure(message));
    auto decoded = rpc::decode_rpc_message(message.span());
    if (!decoded) return core::Err{decode_failure(decoded.error())};
    if (!dispatcher.filter) return deliver_received(dispatcher, std::move(message), *decoded, measured);
    FilterVerdict verdict = dispatcher.filter->filter_incoming(*decoded);
    return apply_incoming_verdict(dispatcher, std::move(message), *decoded, measured, std::move(verdict));
}

asio::awaitable<core::Result<void, RoomRpcError>> receive_room_rpc_async(std::shared_ptr<RoomDispatcher> dispatcher,
                                                                         SharedBytes message) {
    // The session may end while the filter is awaited, so session_over is checked both before
    // starting and after the await. Either time, an ended session drops the message as a success.
    if (dispatcher->session_over) co_return core::Result<void, RoomRpcError>{};
    auto measured = measure(message);
    if (!measured) co_return core::Err{std::move(measured).error()};
    auto decoded = rpc::decode_rpc_message(message.span());
    if (!decoded) co_return core::Err{decode_failure(decoded.error())};
    if (!dispatcher->filter) co_return deliver_received(*dispatcher, std::move(message), *decoded, *measured);
    FilterVerdict verdict = co_await dispatcher->filter->filter_incoming_async(*decoded);
    if (dispatcher->session_over) co_return core::Result<void, RoomRpcError>{};
    co_return apply_incoming_verdict(*dispatcher, std::move(message), *decoded, *measured, std::move(verdict));
}

namespace {

// `frame`, keeping `message` alive as long as any copy of it lives: a message sent in another form
// holds its share of the room's outgoing bounds (OutgoingRpcs) until that form has gone out.
SharedBytes keeping(SharedBytes frame, SharedBytes message) {
    auto both = std::make_shared<const std::pair<SharedBytes, SharedBytes>>(std::move(frame), std::move(message));
    return SharedBytes(both, both->first.data(), both->first.size());
}

}  // namespace

core::Result<void, RoomRpcError> send_room_rpc(const rpc::StreamWriter& writer, RoomDispatcher& dispatcher,
                                               SharedBytes message) {
    auto decoded = rpc::decode_rpc_message(message.span());
    if (!decoded) return core::Err{decode_failure(decoded.error())};
    // The outgoing handlers see the original call before the filter runs, so the persistent state
    // follows what the consumer sent even when the filter drops or replaces it.
    if (const auto* call = std::get_if<rpc::RpcCall>(&*decoded)) intercept(dispatcher.outgoing, dispatcher.context, *call);
    SharedBytes out = message;
    if (dispatcher.filter) {
        FilterVerdict verdict = dispatcher.filter->filter_outgoing(*decoded);
        // A dropped message is not written and still counts as a success.
        if (std::holds_alternative<FilterDrop>(verdict)) return {};
        if (auto* replace = std::get_if<FilterReplace>(&verdict)) out = keeping(std::move(replace->frame), message);
    }
    if (core::events::enabled()) ZARN_TRACE(kRoomTarget, "send {}", escape_bytes(out.span()));
    auto queued = rpc::queue_stream_write(writer, std::move(out));
    if (!queued) return core::Err{RoomRpcError{queued.error().display()}};
    return {};
}

// With no filter the state comes back unchanged. Otherwise the user data is dressed as an
// UpdatePeer notification in positional form and decoded back into the message form the filter
// takes.
core::Result<PersistentState, RoomRpcError> room_update_peer(const PersistentState& state, const SharedRpcFilter& filter) {
    if (!filter) return state;
    msgpack::ByteBuf params;
    room_protocol::encode_update_peer(room_protocol::UpdatePeer{state.user_data.to_vector()}, params,
                                      msgpack::RecordForm::Positional);
    const SharedBytes dressed = rpc::encode_rpc_message(std::nullopt, "UpdatePeer", params);
    auto notification = rpc::decode_rpc_message(dressed.span());
    if (!notification) return core::Err{decode_failure(notification.error())};
    FilterVerdict verdict = filter->filter_outgoing(*notification);
    if (std::holds_alternative<FilterPass>(verdict)) return state;
    // A pass keeps the state and a drop refuses the join. A replacement must decode as an
    // UpdatePeer request, and its user_data then replaces the state's while room_id and position
    // are kept.
    if (std::holds_alternative<FilterDrop>(verdict)) return core::Err{RoomRpcError{"user dropped join_room"}};
    const SharedBytes& frame = std::get<FilterReplace>(verdict).frame;
    auto request = rpc::decode_request(frame.span(), "UpdatePeer",
                                       [](rpc::Bytes b) { return room_protocol::decode_update_peer(b); });
    if (!request) return core::Err{RoomRpcError{"filter substantially changed request; " + request.error().display()}};
    return PersistentState{state.room_id, SharedBytes::from_vector(std::move(request->params.user_data)), state.position};
}

}  // namespace zarn::client
