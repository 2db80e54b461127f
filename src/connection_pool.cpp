#include "src/connection_pool.hpp"

#include "src/bridge.hpp"
#include "src/cipher.hpp"
#include "src/docs.hpp"
#include "src/error.hpp"
#include "src/native/network.hpp"
#include "src/py/args.hpp"
#include "src/py/released.hpp"
#include "src/py/types.hpp"
#include "src/room.hpp"
#include "src/native/url.hpp"
#include "uvo/crypto/rpc_filter.hpp"
#include "uvo/crypto/sender_registry.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/common/runtime/event.hpp"
#include "zarn/common/token/jwt.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vesk {

namespace {

using zarn::client::ConnectionPool;

// The client pool until shutdown() takes it out, behind the pool object's lock. The lock is
// held across a whole join and while shutdown() takes the pool out; nothing that can run Python
// code happens under it.
struct PoolEnd;

struct PoolSlot {
    std::mutex mutex;
    std::optional<ConnectionPool> pool;
    // Once the pool was taken out: the end of its shutdown.
    std::shared_ptr<PoolEnd> end;
};

struct PoolValue {
    std::shared_ptr<net::RoomRegistry> registry;
    std::unique_ptr<PoolSlot> slot;
    // The process that made the pool: in a child made by fork, the pool takes none of its locks
    // (a thread of the parent may have held them at the fork) and is never freed.
    std::uint64_t process = zarn::runtime::process_generation();
};

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Call<0> call{"VeskConnectionPool", {}};
        if (!call.match(args, kwargs)) return nullptr;
        auto [registry, downstream] = net::new_room_registry();
        PoolValue value{std::move(registry), std::make_unique<PoolSlot>()};
        value.slot->pool.emplace(zarn::client::connection_pool_new(std::move(downstream)));
        // Should the object not be made, the value goes with the client pool, which then
        // winds itself down.
        return py::make(type, std::move(value));
    });
}

// The arguments of join_room after conversion.
struct JoinArgs {
    std::string gateway;
    std::string token;
    std::optional<std::string> room_name;
    zarn::SharedBytes user_data;
    zarn::client::PeerPosition position;
    uvo::crypto::SharedCipherState cipher;
};

bool user_data_arg(PyObject* o, zarn::SharedBytes& out) {
    if (!o || o == Py_None) return true;
    if (!PyBytes_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument 'user_data': expected bytes, not '%.200s'", Py_TYPE(o)->tp_name);
        return false;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out = zarn::SharedBytes::copy_of({p, static_cast<std::size_t>(PyBytes_GET_SIZE(o))});
    return true;
}

// None, or a sequence of exactly three numbers, of which the first two are kept.
bool position_arg(PyObject* o, zarn::client::PeerPosition& out) {
    if (!o || o == Py_None) return true;
    if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument 'position': expected a sequence of 3 numbers, not '%.200s'",
                     Py_TYPE(o)->tp_name);
        return false;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    if (n != 3) {
        PyErr_Format(PyExc_ValueError, "argument 'position': expected 3 numbers, got %zd", n);
        return false;
    }
    float xyz[3] = {};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        py::Ref item = py::Ref::steal(PySequence_GetItem(o, i));
        if (!item) return false;
        if (!py::arg(item.get(), "position", xyz[i])) return false;
    }
    out = {xyz[0], xyz[1]};
    return true;
}

bool join_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, JoinArgs& out) {
    py::Call<6> call{"VeskConnectionPool.join_room",
                     {"gateway", "token", "room_name", "user_data", "position", "cipher"},
                     2};
    if (!call.match(args, nargs, kwnames)) return false;
    if (!py::arg(call[0], "gateway", out.gateway) || !py::arg(call[1], "token", out.token) ||
        !py::opt_arg(call[2], "room_name", out.room_name) || !user_data_arg(call[3], out.user_data) ||
        !position_arg(call[4], out.position)) {
        return false;
    }
    if (call[5] && call[5] != Py_None && !cipher_state_arg(call[5], "cipher", out.cipher)) return false;
    return true;
}

using JoinResult = zarn::core::Result<RoomValue, BindingError>;

// The steps of a join after the pool check, under the pool object's lock. Builds no Python
// object and runs no Python code.
JoinResult join_room_inner(ConnectionPool& pool, const std::shared_ptr<net::RoomRegistry>& registry, JoinArgs& a) {
    using zarn::core::Err;
    // The cipher is claimed first; the caller gives the claim up when a later step fails.
    uvo::crypto::SharedCipherState cipher = a.cipher;
    if (cipher) {
        auto bound = uvo::crypto::bind_room(*cipher);
        if (!bound) return Err{cipher_binding_error(bound.error())};
    }

    const std::string gateway = url::gateway_url_text(a.gateway);
    auto parsed = url::parse(gateway);
    if (!parsed) return Err{BindingError::invalid_gateway_url(std::string(url::message(parsed.error())))};

    auto token = zarn::token::token_decode_verify(a.token, zarn::token::NoChecks{});
    if (!token) return Err{BindingError::token(token.error().display())};

    auto room_id = token->claims.find_room_id(a.room_name ? std::optional<std::string_view>(*a.room_name)
                                                          : std::nullopt);
    if (!room_id) return Err{BindingError::room_name_not_in_token()};

    zarn::client::PersistentState state{*room_id, a.user_data, a.position};
    const std::uint64_t room_ref = zarn::client::next_id();
    zarn::client::SharedRpcFilter filter = cipher ? uvo::crypto::make_rpc_filter(cipher, room_ref) : nullptr;

    auto decoded = std::make_shared<const zarn::token::DecodedToken>(std::move(token).value());
    zarn::client::NewRoom room =
        zarn::client::room_new(room_ref, pool.shared, parsed->href(), std::move(decoded), std::move(state),
                               std::move(filter));

    // Each queue keeps to its own bounds (net::kDatagramQueueBounds, net::kRpcQueueBounds), whoever pushes.
    auto [datagram_tx, datagrams] = net::make_stream<net::DatagramQueueItem>(net::kDatagramQueueBounds);
    auto [rpc_tx, rpcs] = net::make_stream<net::RpcQueueItem>(net::kRpcQueueBounds);

    uvo::crypto::SharedRoomCipher room_cipher;
    uvo::crypto::SharedRoomSender sender;
    if (cipher) {
        auto made = uvo::crypto::room_cipher(*cipher, room_ref);
        if (!made) return Err{cipher_binding_error(made.error())};
        room_cipher = std::move(made).value();
        sender = std::make_shared<const uvo::crypto::RoomSender>(
            uvo::crypto::RoomSender{room.handle, net::rpc_queue_sender(room_ref, rpc_tx)});
        uvo::crypto::room_sender_registry_insert(room_ref, sender);
    }

    registry->register_room(room_ref, net::RoomEntry{net::StateWriter(), std::move(datagram_tx), std::move(rpc_tx),
                                                     room_cipher});
    // The task starts only now: the registry drops what arrives for a room it does not know, and on a busy
    // machine the room can be joined before this thread gets to run again; its "Joined" report must find the
    // room registered.
    auto [weak_room, weak_id] = zarn::client::room_handle_downgrade(room.handle);
    zarn::client::spawn_room(*pool.shared, std::move(room.task), std::move(weak_room), weak_id);

    RoomValue value;
    value.handle = std::move(room.handle);
    value.registry = registry;
    value.datagrams = std::move(datagrams);
    value.rpcs = std::move(rpcs);
    value.cipher = std::move(room_cipher);
    value.sender = std::move(sender);
    return value;
}

PyObject* pool_join_room(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        JoinArgs a;
        if (!join_args(args, nargs, kwnames, a)) return nullptr;
        std::optional<JoinResult> result;
        {
            py::Read<PoolValue> r(self);
            if (!r.ok()) return nullptr;
            if (zarn::runtime::made_elsewhere(r->process)) return raise(BindingError::made_before_fork("connection pool"));
            PoolSlot& slot = *r->slot;
            std::lock_guard lock(slot.mutex);
            if (!slot.pool) {
                result.emplace(zarn::core::Err{BindingError::pool_shut_down()});
            } else {
                result.emplace(join_room_inner(*slot.pool, r->registry, a));
                if (!*result && a.cipher) uvo::crypto::release_binding(*a.cipher);
            }
        }
        // The Python side of the result is made after the lock is released.
        if (!*result) return raise(result->error());
        return new_room(std::move(*result).value());
    });
}

// The end of a pool's shutdown, for every caller that shuts the pool object down: the one that took the pool out
// sets it once the pool thread has ended; any other (a shutdown() on another thread, an `async with` exit, a second
// call) waits for it too, within the pool's shutdown bound, instead of returning while the pool still delivers.
struct PoolEnd {
    zarn::runtime::Event ended;  // for awaitables
    std::mutex mutex;            // for blocking callers
    std::condition_variable done;
    bool finished = false;

    void finish() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_all();
        ended.set();
    }
    void wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return finished; });
    }
};

// Takes the client pool out under the pool object's lock: from then on the pool object is shut down for every
// caller. `end` is the end of the pool's shutdown: a new one with the pool, or the one of the caller that took it
// earlier. Nothing when there is none (never shut down through this object, or inherited through fork: a pool of
// the parent is left as it is); false with a Python error set.
bool take_pool(PyObject* self, std::optional<ConnectionPool>& out, std::shared_ptr<PoolEnd>& end) {
    py::Read<PoolValue> r(self);
    if (!r.ok()) return false;
    if (zarn::runtime::made_elsewhere(r->process)) return true;
    PoolSlot& slot = *r->slot;
    std::lock_guard lock(slot.mutex);
    if (!slot.pool) {
        end = slot.end;
        return true;
    }
    out.emplace(std::move(*slot.pool));
    slot.pool.reset();
    slot.end = end = std::make_shared<PoolEnd>();
    return true;
}

// Shuts the client pool down, or waits for the shutdown another caller began, without the interpreter lock and
// without the pool object's lock: a pool thread that does not end soon keeps neither this thread's Python nor its
// other threads waiting. The caller waits within the pool's shutdown bound.
bool shutdown_pool(PyObject* self) {
    std::optional<ConnectionPool> pool;
    std::shared_ptr<PoolEnd> end;
    if (!take_pool(self, pool, end)) return false;
    if (pool) {
        py::released([&] {
            zarn::client::connection_pool_shutdown(std::move(*pool));
            end->finish();
        });
    } else if (end) {
        py::released([&] { end->wait(); });
    }
    return true;
}

// The pool thread's end, awaited: a thread of its own waits for it and then finishes `end`, so that neither the
// event loop that awaits nor a body thread of the bridge runtime is held up by the delivery of the pool's last
// messages.
void shut_down_aside(ConnectionPool pool, std::shared_ptr<PoolEnd> end) {
    auto shared = std::make_shared<ConnectionPool>(std::move(pool));
    try {
        std::thread([shared, end] {
            zarn::client::connection_pool_shutdown(std::move(*shared));
            end->finish();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the caller waits, as shutdown() does.
        zarn::client::connection_pool_shutdown(std::move(*shared));
        end->finish();
    }
}

PyObject* pool_shutdown(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        if (!py::no_args("VeskConnectionPool.shutdown", nargs, kwnames)) return nullptr;
        if (!shutdown_pool(self)) return nullptr;
        Py_RETURN_NONE;
    });
}

struct Nothing {};

PyObject* pool_aenter(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        if (!py::no_args("VeskConnectionPool.__aenter__", nargs, kwnames)) return nullptr;
        py::Ref pool = py::Ref::borrow(self);
        return bridge::make_awaitable([]() -> bridge::BodyResult<Nothing> { return Nothing{}; },
                                      [pool](Nothing) { return Py_NewRef(pool.get()); });
    });
}

PyObject* pool_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Call<3> call{"VeskConnectionPool.__aexit__", {"_exc_type", "_exc_val", "_exc_tb"}};
        if (!call.match(args, nargs, kwnames)) return nullptr;
        // The pool is shut down for the caller once this returns; the wait for its thread is the awaitable's.
        std::optional<ConnectionPool> pool;
        std::shared_ptr<PoolEnd> end;
        if (!take_pool(self, pool, end)) return nullptr;
        if (pool) py::released([&] { shut_down_aside(std::move(*pool), end); });
        return bridge::make_awaitable(
            [end]() -> asio::awaitable<bridge::BodyResult<bool>> {
                if (end) co_await end->ended.wait();
                co_return false;
            },
            [](bool v) { return py::to_py(v); });
    });
}

PyMethodDef g_methods[] = {
    {"join_room", py::fast(pool_join_room), py::kFast,
     "join_room($self, gateway, token, room_name=None, user_data=None, position=None, cipher=None)\n--\n\n"
     VESK_DOC_POOL_JOIN_ROOM},
    {"shutdown", py::fast(pool_shutdown), py::kFast, "shutdown($self)\n--\n\n" VESK_DOC_POOL_SHUTDOWN},
    {"__aenter__", py::fast(pool_aenter), py::kFast, "__aenter__($self)\n--\n\n"},
    {"__aexit__", py::fast(pool_aexit), py::kFast, "__aexit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {},
};

}  // namespace

PyTypeObject g_connection_pool_type = [] {
    auto t = py::class_type<PoolValue>("VeskConnectionPool",
                                       "VeskConnectionPool()\n--\n\n" VESK_DOC_CONNECTION_POOL);
    t.tp_new = pool_new;
    t.tp_methods = g_methods;
    return t;
}();

}  // namespace vesk
