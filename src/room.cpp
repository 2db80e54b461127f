/*
 * Python types of a joined room: VeskRoom's methods and properties, the received datagram, the
 * connection statistics and the two async iterators over a room's datagram and RPC streams. Each
 * method copies what it needs out of the RoomValue under a short read borrow, either a RoomParts
 * or one stream pointer, and then works only on the copies, so no borrow is held while calling
 * into the client library or the bridge. Each access except close first compares the stored
 * process generation and raises for an object made before a fork. joined() and each iterator's
 * __anext__ return awaitables built by the bridge.
 */
#include "src/room.hpp"

#include "src/bridge.hpp"
#include "src/bridge_inbox.hpp"
#include "src/docs.hpp"
#include "src/error.hpp"
#include "src/py/args.hpp"
#include "src/py/released.hpp"
#include "src/py/types.hpp"
#include "src/rpc_convert.hpp"

#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// The iterators: each shares its room's stream of one kind. In a child made by fork, nothing
// feeds the stream of an iterator made before the fork (`process`).
struct DatagramStreamValue {
    std::shared_ptr<net::DatagramStream> stream;
    // Taken when the iterator object is made, because new_iterator builds it from the stream alone
    // and leaves this default to run.
    std::uint64_t process = zarn::runtime::process_generation();
};
struct RpcStreamValue {
    std::shared_ptr<net::RpcStream> stream;
    std::uint64_t process = zarn::runtime::process_generation();
};

// Statistics are read-only; the empty entry ends the table.
PyGetSetDef g_connection_stats_getset[] = {
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_tx_datagrams, VESK_DOC_CS_TX_DATAGRAMS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_tx_bytes, VESK_DOC_CS_TX_BYTES),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_tx_loss, VESK_DOC_CS_TX_LOSS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_rx_datagrams, VESK_DOC_CS_RX_DATAGRAMS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_rx_bytes, VESK_DOC_CS_RX_BYTES),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_rx_loss, VESK_DOC_CS_RX_LOSS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, cwnd, VESK_DOC_CS_CWND),
    VESK_PY_READ_ONLY(ConnectionStatsValue, congestion_events, VESK_DOC_CS_CONGESTION_EVENTS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, rtt, VESK_DOC_CS_RTT),
    {},
};

// ---- VeskDatagram -------------------------------------------------------------------------

PyObject* datagram_data(PyObject* self, void*) {
    // Each read of `data` builds a new bytes object of the full payload.
    return py::guarded([&]() -> PyObject* {
        py::Read<DatagramValue> r(self);
        if (!r.ok()) return nullptr;
        return py::to_bytes(r->data.data(), r->data.size());
    });
}

PyObject* datagram_repr(PyObject* self) {
    return py::guarded([&]() -> PyObject* {
        py::Read<DatagramValue> r(self);
        if (!r.ok()) return nullptr;
        // The payload itself is not shown, only its length.
        return PyUnicode_FromFormat("VeskDatagram(peer_id=%llu, media_id=%u, len=%zu)",
                                    static_cast<unsigned long long>(r->peer_id), static_cast<unsigned>(r->media_id),
                                    r->data.size());
    });
}

PyGetSetDef g_datagram_getset[] = {
    VESK_PY_READ_ONLY(DatagramValue, room_ref, VESK_DOC_DG_ROOM_REF),
    VESK_PY_READ_ONLY(DatagramValue, peer_id, VESK_DOC_DG_PEER_ID),
    VESK_PY_READ_ONLY(DatagramValue, media_id, VESK_DOC_DG_MEDIA_ID),
    {"data", datagram_data, nullptr, VESK_DOC_DG_DATA, nullptr},
    {},
};

// ---- the streams ----------------------------------------------------------------------------

PyObject* stream_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* datagram_item_to_python(const net::DatagramQueueItem& item) {
    return py::make(&g_datagram_type, DatagramValue{item.room_ref, item.peer_id, item.media_id, item.data});
}

// The awaitable of one __anext__ (see bridge_inbox.hpp).
template <class Value, class ToPython>
PyObject* next_item(PyObject* self, ToPython to_python) {
    return py::guarded([&]() -> PyObject* {
        // The stream pointer is copied out inside the block so that the read borrow ends before
        // the bridge call.
        decltype(Value::stream) stream;
        {
            py::Read<Value> r(self);
            if (!r.ok()) return nullptr;
            if (r->process != zarn::runtime::process_generation()) return raise(BindingError::made_before_fork("room"));
            stream = r->stream;
        }
        return bridge::next_stream_item(stream, to_python);
    });
}

PyObject* next_datagram(PyObject* self) { return next_item<DatagramStreamValue>(self, datagram_item_to_python); }

PyObject* rpc_item_to_python(const net::RpcQueueItem& item) { return rpc_to_python(item.message, item.reads); }

PyObject* next_rpc(PyObject* self) { return next_item<RpcStreamValue>(self, rpc_item_to_python); }

// Slots are await, aiter, anext and send: the stream is its own async iterator for `async for`,
// but is not itself awaitable.
PyAsyncMethods g_datagram_stream_async = {nullptr, stream_aiter, next_datagram, nullptr};
PyAsyncMethods g_rpc_stream_async = {nullptr, stream_aiter, next_rpc, nullptr};

// ---- VeskRoom -------------------------------------------------------------------------------

// The parts of a room that its methods use, copied out under a read borrow.
struct RoomParts {
    std::shared_ptr<zarn::client::RoomHandle> handle;
    std::shared_ptr<net::RoomRegistry> registry;
    uvo::crypto::SharedRoomCipher cipher;
};

// Returns false with a Python error set; on success `out` holds its own shared pointers, which
// stay valid after the borrow ends.
bool room_parts(PyObject* self, RoomParts& out) {
    py::Read<RoomValue> r(self);
    if (!r.ok()) return false;
    if (r->process != zarn::runtime::process_generation()) {
        raise(BindingError::made_before_fork("room"));
        return false;
    }
    out = RoomParts{r->handle, r->registry, r->cipher};
    return true;
}

using WaitJoined = std::pair<std::uint64_t, std::vector<std::uint16_t>>;

// Builds a two-tuple: the own peer id as an unsigned 64-bit int ("K") and the converted media id
// list; "O" takes its own reference, and `ids` drops the one it holds.
PyObject* joined_to_python(WaitJoined v) {
    py::Ref ids = py::Ref::steal(py::to_py(v.second));
    if (!ids) return nullptr;
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(v.first), ids.get());
}

PyObject* room_joined(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        if (!py::no_args("VeskRoom.joined", nargs, kwnames)) return nullptr;
        RoomParts room;
        if (!room_parts(self, room)) return nullptr;
        // Empty when the registry no longer knows the room, which is reported as a closed room.
        auto reader = room.registry->subscribe_room_state(room.handle->id);
        if (!reader) return raise(BindingError::room_closed());
        // The coroutine owns the reader and loops: a Joined state resolves with the peer id and
        // media ids, a Closed state fails with the state's message, and any other state waits for
        // a change; a false from changed() ends the wait as a closed room. A room already joined
        // resolves at once.
        auto body = [reader = std::move(*reader)]() mutable -> asio::awaitable<bridge::BodyResult<WaitJoined>> {
            for (;;) {
                net::RoomState s = reader.read();
                if (s.kind == net::RoomState::Kind::Joined) co_return WaitJoined{s.own_peer_id, std::move(s.media_ids)};
                if (s.kind == net::RoomState::Kind::Closed) {
                    co_return zarn::core::Err{BindingError::join_failed(std::move(s.message))};
                }
                if (!co_await reader.changed()) co_return zarn::core::Err{BindingError::room_closed()};
            }
        };
        return bridge::make_awaitable(std::move(body), joined_to_python);
    });
}

PyObject* room_send_datagram(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskRoom.send_datagram", {"data"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        PyObject* data = call[0];
        // PyBytes_Check also accepts bytes subclasses; bytearray and memoryview are refused with
        // this TypeError.
        if (!PyBytes_Check(data)) {
            PyErr_Format(PyExc_TypeError, "argument 'data': expected bytes, not '%.200s'", Py_TYPE(data)->tp_name);
            return nullptr;
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
        // The payload is copied out of the Python object while the interpreter lock is held, since
        // the encryption below may run under py::released, where Python objects must not be
        // touched.
        std::vector<std::uint8_t> bytes(p, p + PyBytes_GET_SIZE(data));
        RoomParts room;
        if (!room_parts(self, room)) return nullptr;
        // Without a cipher the bytes go out as given.
        if (room.cipher) {
            auto sealed = [&] {
                // Fast path: when the cipher lock is free it is taken without giving up the
                // interpreter lock.
                if (auto fields = room.cipher->try_lock()) return uvo::crypto::encrypt_datagram(**fields, bytes);
                // The pool thread holds the lock: it is awaited without the interpreter lock, and
                // let go before that is taken back, which may never return (see py::released).
                return py::released([&] {
                    auto fields = room.cipher->lock();
                    return uvo::crypto::encrypt_datagram(*fields, bytes);
                });
            }();
            // An encryption failure is raised from the error's display text and nothing is sent.
            if (!sealed) return raise_text(sealed.error().display());
            bytes = std::move(sealed).value();
        }
        // Nothing is returned from the send, so this method reports no delivery outcome.
        zarn::client::room_send_datagram(*room.handle, std::move(bytes));
        Py_RETURN_NONE;
    });
}

PyObject* room_send_rpc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<1> call{"VeskRoom.send_rpc", {"rpc"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        zarn::msgpack::ByteBuf bytes;
        // rpc_from_python leaves its own error pending on failure.
        if (!rpc_from_python(call[0], bytes)) return nullptr;
        RoomParts room;
        if (!room_parts(self, room)) return nullptr;
        auto sent = zarn::client::room_send_rpc(*room.handle, zarn::SharedBytes::from_vector(std::move(bytes)));
        if (!sent) return raise_text(sent.error());
        Py_RETURN_NONE;
    });
}

PyObject* close_room(PyObject* self) {
    {
        // A room inherited through fork is not served here: closing it is a no-op.
        py::Read<RoomValue> r(self);
        if (!r.ok()) return nullptr;
        if (r->process != zarn::runtime::process_generation()) Py_RETURN_NONE;
    }
    RoomParts room;
    if (!room_parts(self, room)) return nullptr;
    zarn::client::room_close(*room.handle);
    Py_RETURN_NONE;
}

PyObject* room_close(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        if (!py::no_args("VeskRoom.close", nargs, kwnames)) return nullptr;
        return close_room(self);
    });
}

// The member pointer selects which of the room's streams the iterator shares; each call makes a
// new iterator object over that same stream.
template <class StreamValue, class StreamT>
PyObject* new_iterator(PyObject* self, PyTypeObject* type, std::shared_ptr<StreamT> RoomValue::*member,
                       const char* function, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        if (!py::no_args(function, nargs, kwnames)) return nullptr;
        std::shared_ptr<StreamT> stream;
        {
            py::Read<RoomValue> r(self);
            if (!r.ok()) return nullptr;
            if (r->process != zarn::runtime::process_generation()) return raise(BindingError::made_before_fork("room"));
            stream = (*r).*member;
        }
        return py::make(type, StreamValue{std::move(stream)});
    });
}

PyObject* room_datagrams(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return new_iterator<DatagramStreamValue>(self, &g_datagram_stream_type, &RoomValue::datagrams,
                                             "VeskRoom.datagrams", nargs, kwnames);
}

PyObject* room_rpcs(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return new_iterator<RpcStreamValue>(self, &g_rpc_stream_type, &RoomValue::rpcs, "VeskRoom.rpcs", nargs, kwnames);
}

// Returns None, not the room, so `with room as r` binds r to None.
PyObject* room_enter(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        if (!py::no_args("VeskRoom.__enter__", nargs, kwnames)) return nullptr;
        Py_RETURN_NONE;
    });
}

// Takes the three exit arguments only to match the protocol; the None returned from close_room is
// false, so an exception raised in the with-block is not suppressed.
PyObject* room_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<3> call{"VeskRoom.__exit__", {"exc_type", "exc_value", "traceback"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        return close_room(self);
    });
}

// Docstrings of the form "name($self, ...)\n--\n\n" give each method its text signature for
// introspection.
PyMethodDef g_room_methods[] = {
    {"joined", py::fast(room_joined), py::kFast, "joined($self)\n--\n\n" VESK_DOC_ROOM_JOINED},
    {"send_datagram", py::fast(room_send_datagram), py::kFast,
     "send_datagram($self, data)\n--\n\n" VESK_DOC_ROOM_SEND_DATAGRAM},
    {"send_rpc", py::fast(room_send_rpc), py::kFast, "send_rpc($self, rpc)\n--\n\n" VESK_DOC_ROOM_SEND_RPC},
    {"close", py::fast(room_close), py::kFast, "close($self)\n--\n\n" VESK_DOC_ROOM_CLOSE},
    {"datagrams", py::fast(room_datagrams), py::kFast, "datagrams($self)\n--\n\n" VESK_DOC_ROOM_DATAGRAMS},
    {"rpcs", py::fast(room_rpcs), py::kFast, "rpcs($self)\n--\n\n" VESK_DOC_ROOM_RPCS},
    {"__enter__", py::fast(room_enter), py::kFast, "__enter__($self)\n--\n\n"},
    {"__exit__", py::fast(room_exit), py::kFast, "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"},
    {},
};

// ---- VeskRoom properties --------------------------------------------------------------------

template <class F>
PyObject* room_getter(PyObject* self, F&& f) {
    // Each property goes through room_parts, so properties raise on a room made before a fork, and
    // `f` runs after the borrow has ended.
    return py::guarded([&]() -> PyObject* {
        RoomParts room;
        if (!room_parts(self, room)) return nullptr;
        return f(room);
    });
}

PyObject* room_id(PyObject* self, void*) {
    return room_getter(self, [](const RoomParts& r) { return py::to_py(r.handle->id); });
}

PyObject* room_name(PyObject* self, void*) {
    return room_getter(self, [](const RoomParts& r) { return py::to_py(r.handle->room_id); });
}

template <class F>
PyObject* joined_field(PyObject* self, F&& field) {
    return room_getter(self, [&](const RoomParts& r) -> PyObject* {
        // A room with no joined info in the registry gives None for each of these properties.
        auto info = r.registry->joined_info(r.handle->id);
        if (!info) Py_RETURN_NONE;
        return py::to_py(field(*info));
    });
}

PyObject* room_customer(PyObject* self, void*) {
    // The accessors return references into `*info`, which lives until joined_field returns, so the
    // field is converted without copying it first.
    return joined_field(self, [](const net::JoinedInfo& i) -> const std::string& { return i.customer; });
}

PyObject* room_own_peer_id(PyObject* self, void*) {
    return joined_field(self, [](const net::JoinedInfo& i) { return i.own_peer_id; });
}

PyObject* room_media_ids(PyObject* self, void*) {
    return joined_field(self, [](const net::JoinedInfo& i) -> const std::vector<std::uint16_t>& { return i.media_ids; });
}

// The statistics of the room's connection. The QUIC layer counts voice datagrams sent and
// lost, those it refused to send because the server cannot take them (larger than its
// limit, or it takes none), and those it dropped unsent (too old to be worth sending, or
// pushed out of a full send queue): the loss is the share of all but the sent ones that
// arrived among all that were given to it.
ConnectionStatsValue stats_value(const zarn::quic::Stats& s) {
    ConnectionStatsValue v;
    v.udp_tx_datagrams = s.udp_tx_datagrams;
    v.udp_tx_bytes = s.udp_tx_bytes;
    // Worked example: sent 90, refused 5, expired 5, lost 10 gives unsent 10, given 100, loss 100
    // × (10 + 10) / 100 = 20.
    const std::uint64_t unsent = s.datagrams_refused + s.datagrams_expired;
    const std::uint64_t given = s.datagrams_sent + unsent;
    // With nothing given the loss is 0, not a division by zero.
    v.udp_tx_loss = given == 0 ? 0.0F
                               : 100.0F * static_cast<float>(s.datagrams_lost + unsent) /
                                     static_cast<float>(given);
    v.udp_rx_datagrams = s.udp_rx_datagrams;
    v.udp_rx_bytes = s.udp_rx_bytes;
    // Receive loss and congestion events are always reported as 0.
    v.udp_rx_loss = 0.0F;
    v.cwnd = s.cwnd;
    v.congestion_events = 0;
    const auto rtt = s.smoothed_rtt.count();
    // The count is taken as nanoseconds and split into whole seconds and a remainder, so that
    // neither part is large when turned into float: 1,234,567,890 gives 1 and 234,567,890, i.e.
    // about 1234.57 milliseconds.
    const auto whole = rtt / 1'000'000'000;
    const auto nanos = rtt % 1'000'000'000;
    v.rtt = (static_cast<float>(whole) + static_cast<float>(nanos) / 1e9F) * 1000.0F;
    return v;
}

PyObject* room_stats(PyObject* self, void*) {
    return room_getter(self, [](const RoomParts& r) -> PyObject* {
        auto stats = zarn::client::room_stats(*r.handle);
        // None when the client library has no statistics for the room.
        if (!stats) Py_RETURN_NONE;
        return py::make(&g_connection_stats_type, stats_value(*stats));
    });
}

PyGetSetDef g_room_getset[] = {
    {"id", room_id, nullptr, VESK_DOC_ROOM_ID, nullptr},
    {"name", room_name, nullptr, VESK_DOC_ROOM_NAME, nullptr},
    {"customer", room_customer, nullptr, VESK_DOC_ROOM_CUSTOMER, nullptr},
    {"own_peer_id", room_own_peer_id, nullptr, VESK_DOC_ROOM_OWN_PEER_ID, nullptr},
    {"media_ids", room_media_ids, nullptr, VESK_DOC_ROOM_MEDIA_IDS, nullptr},
    {"stats", room_stats, nullptr, VESK_DOC_ROOM_STATS, nullptr},
    {},
};

}  // namespace

RoomValue::~RoomValue() {
    // A moved-from value holds null pointers and returns here without unregistering anything.
    if (!registry || !handle) return;
    // The process-wide sender entry is removed only when this room holds a sender record.
    if (sender) uvo::crypto::room_sender_registry_remove(handle->id);
    registry->unregister_room(handle->id);
}

PyObject* new_room(RoomValue value) { return py::make(&g_room_type, std::move(value)); }

// Each static type object is built once by a lambda from class_type's common set-up, with only its
// tables and slots added here.
PyTypeObject g_room_type = [] {
    auto t = py::class_type<RoomValue>("VeskRoom", VESK_DOC_ROOM);
    t.tp_methods = g_room_methods;
    t.tp_getset = g_room_getset;
    return t;
}();

PyTypeObject g_connection_stats_type = [] {
    auto t = py::class_type<ConnectionStatsValue>("VeskConnectionStats", VESK_DOC_CONNECTION_STATS);
    t.tp_getset = g_connection_stats_getset;
    return t;
}();

PyTypeObject g_datagram_type = [] {
    auto t = py::class_type<DatagramValue>("VeskDatagram", VESK_DOC_DATAGRAM);
    t.tp_getset = g_datagram_getset;
    t.tp_repr = datagram_repr;
    return t;
}();

PyTypeObject g_datagram_stream_type = [] {
    auto t = py::class_type<DatagramStreamValue>("VeskDatagramStream", VESK_DOC_STREAM);
    t.tp_as_async = &g_datagram_stream_async;
    return t;
}();

PyTypeObject g_rpc_stream_type = [] {
    auto t = py::class_type<RpcStreamValue>("VeskRpcStream", VESK_DOC_STREAM);
    t.tp_as_async = &g_rpc_stream_async;
    return t;
}();

}  // namespace vesk
