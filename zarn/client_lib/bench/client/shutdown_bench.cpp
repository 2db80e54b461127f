// How long a pool's shutdown takes while its one room waits on a server that does not
// answer: a gateway that never replies, a media port where nothing listens for QUIC, and
// a media server that stops answering CONNECT, "Hello" or "JoinRoom"; and, for comparison,
// a room that has joined. Each iteration starts a pool, opens the room, lets it reach the
// silent step and times connection_pool_shutdown alone.
#include "zarn/client_lib/tests/client/testbed_process.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/token/generator.hpp"

#include <asio/ip/udp.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <condition_variable>

namespace {

using namespace zarn;
using namespace zarn::client;
using Clock = std::chrono::steady_clock;

// The case order matters: DenseRange(0, 5) passes 0 to 5 as state.range(0), which is cast straight
// to this enum, so 0 is GatewayHangs and 5 is None.
enum class Silence { GatewayHangs, MediaPortMute, Connect, Hello, JoinRoom, None };

// State kept for the whole run: one testbed process, a token signer built from its access key, and
// a UDP socket bound to an ephemeral loopback port that is never read. That socket's port becomes
// the media address in the MediaPortMute case.
struct Shared {
    test::TestbedProcess testbed{VESK_TESTBED_PATH};
    token::TokenGenerator generator = token::TokenGenerator::from_access_key(testbed.field("access_key")).value();
    asio::io_context io;
    asio::ip::udp::socket mute{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    std::shared_ptr<const token::DecodedToken> token(const std::string& payload) const {
        return std::make_shared<const token::DecodedToken>(
            token::token_decode_verify(generator.sign(payload), token::NoChecks{}).value());
    }
};

Shared& shared() {
    // A function-local static, so the testbed starts on the first benchmark call and every case
    // and iteration shares it.
    static Shared s;
    return s;
}

// Counts the room's status reports; the test waits for the first.
struct Statuses {
    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0;
    bool joined = false;
    // Only RPC items count as status reports, and every other item is ignored. joined turns true
    // once any report's text contains "Joined", which is what the None case waits for.
    std::shared_ptr<Downstream> downstream = new_downstream([this](DownstreamItem item) {
        auto* rpc = std::get_if<RpcItem>(&item);
        if (!rpc) return;
        std::lock_guard lock(mutex);
        ++reports;
        const std::string text(rpc->message.span().begin(), rpc->message.span().end());
        if (text.find("Joined") != std::string::npos) joined = true;
        changed.notify_all();
    });
};

void BM_ShutdownWithASilentServer(benchmark::State& state) {
    Shared& s = shared();
    const auto silence = static_cast<Silence>(state.range(0));
    const char* control = nullptr;
    switch (silence) {
        case Silence::GatewayHangs: control = "GATEWAY hang"; break;
        case Silence::Connect: control = "SILENCE CONNECT on"; break;
        case Silence::Hello: control = "SILENCE Hello on"; break;
        case Silence::JoinRoom: control = "SILENCE JoinRoom on"; break;
        default: break;
    }
    // The testbed is switched into the silent mode once per case, before any iteration, and
    // switched back after the loop; the reply to control is not checked.
    if (control) (void)s.testbed.control(control);
    const auto exp = token::Timestamp::now().unix_seconds() + 3600;
    // Only the MediaPortMute case points the token at the unread socket's port; every other case
    // uses the testbed's media port.
    const std::uint16_t port = silence == Silence::MediaPortMute ? s.mute.local_endpoint().port() : s.testbed.port_of("media");
    double worst_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Statuses statuses;
        ConnectionPool pool = connection_pool_new(statuses.downstream);
        const bool gateway = silence == Silence::GatewayHangs;
        // The gateway case's token has only audience "gateway" and no "adr" or "cid", so the room
        // has no direct address and must go to the gateway. The other tokens name the media port
        // and audience "sfu". Both expire an hour after the case starts.
        auto token = gateway ? s.token(fmt::format(R"({{"uid":"u","rid":"b","aud":["gateway"],"exp":{}}})", exp))
                             : s.token(fmt::format(R"({{"uid":"u","cid":"c","rid":"b","adr":"127.0.0.1:{}","aud":["sfu"],"exp":{}}})",
                                                   port, exp));
        // Only the gateway case gives the room a gateway URL.
        NewRoom room = room_new(next_id(), pool.shared, gateway ? std::optional<std::string>(s.testbed.field("gateway")) : std::nullopt,
                                std::move(token), PersistentState{"b", {}, {}}, nullptr);
        auto [weak, id] = room_handle_downgrade(room.handle);
        spawn_room(*pool.shared, std::move(room.task), weak, id);
        {
            // Waits at most ten seconds for the first status report, or for "Joined" in the None
            // case. A timeout is not treated as an error, and the iteration goes on.
            std::unique_lock lock(statuses.mutex);
            statuses.changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return silence == Silence::None ? statuses.joined : statuses.reports > 0; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the silent step
        // The setup above is untimed. From here the benchmark's own time also covers destroying
        // this iteration's room, token and Statuses, while worst_ms measures only the shutdown
        // call.
        state.ResumeTiming();
        const auto started = Clock::now();
        connection_pool_shutdown(std::move(pool));
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    // worst_ms is the longest of the iterations' shutdowns, reported beside the per-iteration
    // time.
    state.counters["worst_ms"] = worst_ms;
    if (control) {
        std::string off = control;
        // The off command is derived from the on command. For example, "SILENCE Hello on" has its
        // last two characters replaced, giving "SILENCE Hello off". The gateway case uses its own
        // "GATEWAY normal".
        if (silence == Silence::GatewayHangs) off = "GATEWAY normal";
        else off.replace(off.size() - 2, 2, "off");
        (void)s.testbed.control(off);
    }
}
// Five iterations per case, timed by wall clock, because shutdown time is mostly spent waiting,
// which this thread's CPU time would not show.
BENCHMARK(BM_ShutdownWithASilentServer)
    ->ArgName("case")
    ->DenseRange(0, 5)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
