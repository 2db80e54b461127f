#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/runtime/select.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/runtime/thread_name.hpp"
#include "zarn/common/token/random.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace zarn::client {

namespace {

constexpr const char* kTarget = "zarn_client_lib::connection_pool";

using Clock = std::chrono::steady_clock;
using detail::PoolLoop;
using detail::TaskEntry;

std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    token::fill_random({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return seed;
}

// A connection that no handle reaches any more but whose worker has not ended goes on the
// list of those delivering.
void keep_if_delivering(PoolLoop& loop, WeakConnection entry) {
    auto shared = entry.shared();
    if (shared && !shared->ended.is_set()) loop.delivering.push_back(std::move(entry));
}

void handle_command(PoolLoop& loop, const asio::any_io_executor& ex, PoolCommand command) {
    if (auto* c = std::get_if<RegisterCredential>(&command)) {
        (void)c->reply.send(register_credential(loop.credentials, std::move(c->token), std::move(c->room)));
    } else if (auto* c = std::get_if<SpawnRoom>(&command)) {
        loop.tasks.push_back(TaskEntry{std::move(c->room), c->room_id, runtime::spawn(ex, std::move(c->task))});
    } else if (auto* c = std::get_if<GetConnection>(&command)) {
        auto it = loop.connections.find(c->key);
        if (it != loop.connections.end()) {
            if (auto live = it->second.upgrade()) {
                (void)c->reply.send(std::move(*live));
                return;
            }
            keep_if_delivering(loop, std::move(it->second));
        }
        Connection fresh = connection_new(ex, loop.pool, c->key.uri, c->key.key, loop.worker_options);
        loop.connections.insert_or_assign(std::move(c->key), fresh.downgrade());
        (void)c->reply.send(std::move(fresh));
    } else {
        loop.receiver.close();
    }
}

}  // namespace

namespace detail {

void upkeep(PoolLoop& loop, const asio::any_io_executor& ex) {
    credential_upkeep(loop.credentials, ex);
    // Connections whose worker has ended, or whose last handle is gone (kept on the list of
    // those delivering while their worker runs).
    std::erase_if(loop.delivering, [](const WeakConnection& e) {
        auto shared = e.shared();
        return !shared || shared->ended.is_set();
    });
    std::erase_if(loop.connections, [&loop](auto& kv) {
        if (kv.second.upgrade()) return false;
        keep_if_delivering(loop, std::move(kv.second));
        return true;
    });
    // Room tasks that have finished, whether or not their handle is still alive.
    for (std::size_t i = 0; i < loop.tasks.size();) {
        if (loop.tasks[i].task.is_finished()) {
            if (i + 1 != loop.tasks.size()) loop.tasks[i] = std::move(loop.tasks.back());
            loop.tasks.pop_back();
        } else {
            ++i;
        }
    }
}

}  // namespace detail

namespace {

using detail::upkeep;

// Waits until every task has finished or the deadline passed; true when all finished.
asio::awaitable<bool> wait_finished(std::vector<runtime::JoinHandle<void>>& tasks, Clock::time_point deadline) {
    for (;;) {
        std::vector<runtime::Notifier::Seen> seen;
        for (auto& t : tasks) {
            const std::uint64_t version = t.notifier().version();
            if (!t.is_finished()) seen.push_back({&t.notifier(), version});
        }
        if (seen.empty()) co_return true;
        if (!co_await runtime::Notifier::wait_any(std::move(seen), deadline)) {
            for (auto& t : tasks)
                if (!t.is_finished()) co_return false;
            co_return true;
        }
    }
}

std::vector<WeakConnection> take_connections(PoolLoop& loop) {
    std::vector<WeakConnection> out = std::move(loop.delivering);
    loop.delivering.clear();
    out.reserve(out.size() + loop.connections.size());
    for (auto& [key, weak] : loop.connections) out.push_back(std::move(weak));
    loop.connections.clear();
    return out;
}

// Closes the connections and waits for their workers until `deadline` at the latest; a
// worker still running then goes with the pool's runtime. Until `close_at` the connections
// deliver what their streams hold; from then on they are closed at once.
asio::awaitable<void> close_connections_until(std::vector<WeakConnection> entries, Clock::time_point deadline,
                                              Clock::time_point close_at = {}) {
    const auto now = Clock::now();
    (void)co_await runtime::timeout(deadline > now ? deadline - now : Clock::duration::zero(),
                                    close_all_connections(std::move(entries), close_at));
}

// Every room takes its close at once (a joined room as a user's close, a joining or waiting
// one as the pool's), so the rooms normally end as soon as the server has taken their last
// messages and their end. Then the steps of kShutdown (connection_pool.hpp) end what is left.
asio::awaitable<void> shut_down(PoolLoop& loop) {
    ZARN_DEBUG(kTarget, "pool shutting down");
    auto ex = co_await asio::this_coro::executor;
    const Clock::time_point start = Clock::now();
    std::vector<runtime::JoinHandle<void>> tasks;
    tasks.reserve(loop.tasks.size());
    for (auto& entry : loop.tasks) {
        if (auto room = entry.room.lock()) room_close(*room);
        tasks.push_back(std::move(entry.task));
    }
    loop.tasks.clear();
    loop.stop->closing.set();
    runtime::ScopedTask<void> closing(runtime::spawn(
        ex, close_connections_until(take_connections(loop), start + kShutdown.connections, start + kShutdown.deliver)));
    if (!co_await wait_finished(tasks, start + kShutdown.rooms)) {
        loop.stop->halt.set();
        if (!co_await wait_finished(tasks, start + kShutdown.halt)) {
            for (auto& t : tasks) t.abort();
        }
    }
    (void)co_await closing->join();
    co_await close_connections_until(take_connections(loop), start + kShutdown.whole);
}

}  // namespace

namespace detail {

asio::awaitable<void> run_connection_pool(PoolLoop loop) {
    auto ex = co_await asio::this_coro::executor;
    if (auto pool = loop.pool.lock()) loop.stop = pool->stop;
    if (!loop.stop) loop.stop = std::make_shared<PoolStop>();
    auto next_tick = Clock::now();
    for (;;) {
        const std::uint64_t seen = loop.receiver.notifier().version();
        const bool command_ready = loop.receiver.ready();
        const bool tick_ready = Clock::now() >= next_tick;
        bool take_command = command_ready;
        if (command_ready && tick_ready) take_command = runtime::detail::random_below(2) == 0;
        if (take_command) {
            auto command = loop.receiver.try_recv();
            if (!command) break;  // closed and empty
            handle_command(loop, ex, std::move(*command));
        } else if (tick_ready) {
            upkeep(loop, ex);
            next_tick += kUpkeepInterval;
        } else {
            std::vector<runtime::Notifier::Seen> waits{runtime::Notifier::Seen{&loop.receiver.notifier(), seen}};
            (void)co_await runtime::Notifier::wait_any(std::move(waits), next_tick);
        }
    }
    co_await shut_down(loop);
}

}  // namespace detail

namespace {

// The pool threads that run, for the exit. There every pool is shut down as shutdown() does it
// (its rooms leave, its connections deliver what they hold within the shutdown's bounds and
// then close, so that the server drops their peers at once), and each pool thread parks once
// its pool has shut down, or between two of its handlers when that takes too long, so that
// none is inside GnuTLS or libcurl while they are torn down. Never destroyed (pool threads
// may outlive static destructors); one per process (runtime::ForkLocal), so a child made by
// fork starts with an empty list.
struct LivePools {
    struct Entry {
        asio::io_context* io;
        std::weak_ptr<PoolShared> pool;
        bool parked = false;
    };
    std::mutex mutex;
    std::condition_variable parked_or_gone;
    std::vector<Entry> running;  // one per pool thread
    int parked = 0;
    int starting = 0;  // pool threads made that have not yet taken their entry
    bool exiting = false;
    // From the exit's start: the rooms that closed with messages that may not have arrived, and
    // those messages.
    bool counting_shortfall = false;
    std::uint64_t shortfall_rooms = 0;
    std::uint64_t shortfall_messages = 0;
};


LivePools& live_pools();

// A room's `messages` that may not have arrived, for the exit's line; the lock held.
void add_shortfall(LivePools& live, std::uint64_t messages) {
    if (messages == 0) return;
    ++live.shortfall_rooms;
    live.shortfall_messages += messages;
}

// "vesk_voice: exit: 97 room messages of 1 room may not have arrived"; empty when none.
std::string exit_shortfall_text(std::uint64_t messages, std::uint64_t rooms) {
    if (messages == 0) return {};
    return fmt::format("vesk_voice: exit: {} room message{} of {} room{} may not have arrived\n", messages,
                       messages == 1 ? "" : "s", rooms, rooms == 1 ? "" : "s");
}

// A pool thread made that will never take its entry (it failed to start its loop, or could not
// be made at all).
void stopped_starting(LivePools& live) {
    {
        std::lock_guard lock(live.mutex);
        --live.starting;
    }
    live.parked_or_gone.notify_all();
}

void mark_parked(LivePools& live, asio::io_context* io) {
    for (auto& e : live.running) {
        if (e.io == io && !e.parked) {
            e.parked = true;
            ++live.parked;
        }
    }
}

// At exit: every pool shuts down, and its thread parks once it has; waits for that at most
// kExitShutdown, then parks those still running at their next handler.
void end_pools_at_exit() {
    LivePools& live = live_pools();
    std::vector<std::shared_ptr<PoolShared>> pools;
    std::unique_lock lock(live.mutex);
    live.exiting = true;
    for (auto& e : live.running) {
        if (auto pool = e.pool.lock()) pools.push_back(std::move(pool));
    }
    // A pool whose owner was freed was sent its close then, and shuts down already.
    for (auto& pool : pools) (void)pool->commands.send(ClosePool{});
    auto all_parked = [&] { return live.parked >= static_cast<int>(live.running.size()) && live.starting == 0; };
    (void)live.parked_or_gone.wait_for(lock, kExitShutdown, all_parked);
    for (auto& e : live.running) {
        if (e.parked) continue;
        asio::post(*e.io, [&live, io = e.io] {
            {
                std::lock_guard lock(live.mutex);
                mark_parked(live, io);
            }
            live.parked_or_gone.notify_all();
            runtime::park_for_good();
        });
    }
    (void)live.parked_or_gone.wait_for(lock, kExitPark, all_parked);
    const std::string shortfall = exit_shortfall_text(live.shortfall_messages, live.shortfall_rooms);
    lock.unlock();
    if (!shortfall.empty()) {
        std::fputs(shortfall.c_str(), stderr);
        std::fflush(stderr);
    }
    // The pools' shared parts are let go, not freed: a pool thread may still use them.
    for (auto& pool : pools) new std::shared_ptr<PoolShared>(std::move(pool));
}

constinit runtime::ForkLocal<LivePools> g_live_pools;

LivePools& live_pools() {
    static const bool hooked = runtime::on_exit(end_pools_at_exit);
    (void)hooked;
    return g_live_pools.get();
}

}  // namespace

void prepare_pool_registry() { (void)live_pools(); }

void count_exit_shortfall(std::uint64_t messages) {
    LivePools& live = live_pools();
    std::lock_guard lock(live.mutex);
    if (live.exiting || live.counting_shortfall) add_shortfall(live, messages);
}

void begin_exit_shortfall_count() {
    LivePools& live = live_pools();
    std::lock_guard lock(live.mutex);
    live.counting_shortfall = true;
}

namespace {

// A pool thread's entry in LivePools, from before its first handler to after its last. At
// exit the thread parks here instead of ending.
class LivePool {
public:
    LivePool(asio::io_context& io, PoolLoop& loop) : live_(live_pools()), io_(&io) {
        std::unique_lock lock(live_.mutex);
        --live_.starting;
        // A thread that starts once the exit is under way does nothing: its rooms never run,
        // and the messages they were given are told at the exit. Its commands are kept, as the
        // thread is, not destroyed.
        if (live_.exiting) {
            while (auto command = loop.receiver.try_recv()) {
                auto* kept = new PoolCommand(std::move(*command));
                auto* spawn = std::get_if<SpawnRoom>(kept);
                if (spawn && spawn->outgoing) add_shortfall(live_, spawn->outgoing->waiting());
            }
            lock.unlock();
            live_.parked_or_gone.notify_all();
            runtime::park_for_good();
        }
        live_.running.push_back(LivePools::Entry{io_, loop.pool});
        lock.unlock();
        live_.parked_or_gone.notify_all();
    }
    ~LivePool() {
        bool park = false;
        {
            std::lock_guard lock(live_.mutex);
            park = live_.exiting;
            if (park) {
                mark_parked(live_, io_);
            } else {
                std::erase_if(live_.running, [this](const LivePools::Entry& e) { return e.io == io_; });
            }
        }
        live_.parked_or_gone.notify_all();
        if (park) runtime::park_for_good();
    }
    LivePool(const LivePool&) = delete;
    LivePool& operator=(const LivePool&) = delete;

private:
    LivePools& live_;
    asio::io_context* io_;
};

void pool_thread_main(PoolLoop loop) {
    runtime::name_this_thread(kPoolThreadName);
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        ZARN_ERROR(kTarget, "connection pool's asynchronous runtime failed to initialize ({})", e.what());
        stopped_starting(live_pools());
        return;
    }
    LivePool live(*io, loop);
    bool done = false;
    asio::co_spawn(*io, detail::run_connection_pool(std::move(loop)), [&](std::exception_ptr e) {
        if (e) core::events::report_failure(kTarget, "connection pool loop failed", e);
        done = true;
        io->stop();
    });
    // Nothing leaves this thread's top but the unwinding that ends a thread.
    while (!done) {
        try {
            io->run();
        } catch (...) {
            runtime::rethrow_thread_exit();
            // A fatal error ends the task it happened in, not the pool.
            core::events::report_failure(kTarget, "connection pool task failed", std::current_exception());
        }
        if (!done) io->restart();
    }
}

std::atomic<std::uint64_t> g_next_id{1};

}  // namespace

#if defined(__linux__)
const char* const kPoolThreadName = "vesk conn pool";
#else
const char* const kPoolThreadName = "vesk connection pool";
#endif

std::uint64_t next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

PoolShared::~PoolShared() {
    if (made_in_this_process(*this)) (void)commands.send(ClosePool{});
}

bool made_in_this_process(const PoolShared& pool) noexcept { return !runtime::made_elsewhere(pool.process); }

namespace {

// Lets the pool thread run on without this handle. A thread of the parent, seen in a child made
// by fork, can be neither detached nor joined there: its handle is kept for good instead.
void let_go(std::thread& runner, const std::shared_ptr<PoolShared>& shared) {
    if (!runner.joinable()) return;
    if (shared && !made_in_this_process(*shared)) {
        (void)new std::thread(std::move(runner));
    } else {
        runner.detach();
    }
}

}  // namespace

ConnectionPool::~ConnectionPool() { let_go(runner, shared); }

ConnectionPool& ConnectionPool::operator=(ConnectionPool&& other) noexcept {
    if (this != &other) {
        let_go(runner, shared);
        runner = std::move(other.runner);
        shared = std::move(other.shared);
    }
    return *this;
}

ConnectionPool connection_pool_new(std::shared_ptr<Downstream> downstream, WorkerOptions worker_options) {
    const std::uint64_t id = next_id();
    // Unbounded so that no sender, on whatever thread, ever waits on the pool. Nothing from
    // the network lands here: commands come from rooms and connections of this pool, each
    // of which has at most one outstanding at a time, and from the owner.
    auto [tx, rx] = runtime::make_queue<PoolCommand>();
    auto shared = std::make_shared<PoolShared>(std::move(tx), std::move(downstream), id);
    PoolLoop loop{{}, {}, shared, std::move(rx),
                  std::unordered_map<ConnectionKey, WeakConnection, detail::KeyHash>(0, detail::KeyHash{random_seed()}),
                  shared->stop, worker_options};
    ConnectionPool pool;
    pool.shared = std::move(shared);
    LivePools& live = live_pools();
    {
        std::lock_guard lock(live.mutex);
        ++live.starting;
    }
    try {
        pool.runner = std::thread(pool_thread_main, std::move(loop));
    } catch (const std::system_error& e) {
        stopped_starting(live);
        core::fatal(std::string("failed to spawn the connection pool thread: ") + e.what());
    }
    return pool;
}

void connection_pool_shutdown(ConnectionPool pool) {
    if (pool.shared && !made_in_this_process(*pool.shared)) {
        // Its thread stayed in the parent: there is nothing to wait for.
        let_go(pool.runner, pool.shared);
        return;
    }
    if (pool.shared) (void)pool.shared->commands.send(ClosePool{});
    if (pool.runner.joinable()) pool.runner.join();
    pool.shared.reset();
}

void spawn_room(const PoolShared& pool, RoomTask task, std::weak_ptr<RoomHandle> room, std::uint64_t room_id) {
    std::shared_ptr<OutgoingRpcs> outgoing;
    if (auto handle = room.lock()) outgoing = handle->outgoing;
    if (!made_in_this_process(pool) ||
        !pool.commands.send(SpawnRoom{std::move(task), std::move(room), room_id, std::move(outgoing)})) {
        ZARN_ERROR(kTarget, "connection pool worker lost");
    }
}

}  // namespace zarn::client
