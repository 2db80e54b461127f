// Our client against an HTTP/3 server that we did not write: the example server of the QUIC
// library (`gtlsserver`, Debian package ngtcp2-server) on 127.0.0.1 with a certificate made
// for the test. That server offers no HTTP/3 datagrams, so a room must get through the QUIC
// handshake and the exchange of SETTINGS, then give up at once with the texts for a server
// without datagrams, without trying again and again, and the pool must shut down quickly.
#include "support.hpp"

#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/token/generator.hpp"
#include "testbed/quic_server.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarn::client::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first of these that exists; empty when none does.
fs::path find_program(const std::string& name) {
    std::vector<fs::path> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream in(path);
        for (std::string d; std::getline(in, d, ':');)
            if (!d.empty()) dirs.emplace_back(d);
    }
    dirs.emplace_back("/usr/sbin");
    dirs.emplace_back("/usr/bin");
    for (const auto& d : dirs) {
        std::error_code ec;
        if (fs::is_regular_file(d / name, ec) && ::access((d / name).c_str(), X_OK) == 0) return d / name;
    }
    return {};
}

// Binds a UDP socket of ours to 127.0.0.1:port (0: any free port) and lets it go again: the
// port it got, or none when somebody else holds that port.
std::optional<std::uint16_t> bind_udp(std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    asio::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return std::nullopt;
    return socket.local_endpoint().port();
}

// The server as a child process writing its log to a file; killed with the object.
class ForeignServer {
public:
    ForeignServer(const fs::path& program, const fs::path& dir, std::uint16_t port) : log_(dir / "server.log") {
        const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
        // A throwaway certificate for localhost, written where the server reads it.
        auto made = testbed::generate_self_signed({"localhost"}, {});
        if (!made) {
            error_ = "could not make a certificate: " + made.error();
            return;
        }
        std::ofstream(key) << made->key_pem;
        std::ofstream(cert) << made->cert_pem;
        if (!fs::exists(cert) || !fs::exists(key)) {
            error_ = "could not write the certificate into " + dir.string();
            return;
        }
        std::vector<std::string> args{program.string(), "127.0.0.1", std::to_string(port), key, cert};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
        const auto until = Clock::now() + 10s;
        while (bind_udp(port) && Clock::now() < until) std::this_thread::sleep_for(10ms);
        if (bind_udp(port)) error_ = program.string() + " did not listen on 127.0.0.1:" + std::to_string(port);
    }
    ~ForeignServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& error() const { return error_; }
    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lines of the log that contain `part`.
    std::size_t count(std::string_view part) const {
        std::size_t n = 0;
        std::stringstream in(log());
        for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
        return n;
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
    std::string error_;
};

// The room statuses the pool's consumer was given, as "Joining", "Closed: text", ...
struct Statuses {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    std::shared_ptr<Downstream> downstream = new_downstream([this](DownstreamItem item) {
        auto* rpc = std::get_if<RpcItem>(&item);
        if (!rpc) return;
        auto message = rpc::decode_rpc_message(rpc->message.span());
        if (!message || !std::holds_alternative<rpc::RpcCall>(*message)) return;
        const auto& call = std::get<rpc::RpcCall>(*message);
        if (call.method != "RoomStatusChanged") return;
        auto s = room_protocol::decode_room_status_changed(call.params);
        if (!s) return;
        std::string text(room_protocol::room_status_name(s->status));
        if (s->message) text += ": " + *s->message;
        std::lock_guard lock(mutex);
        seen.push_back(std::move(text));
        changed.notify_all();
    });

    bool wait_closed(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return !seen.empty() && seen.back().starts_with("Closed"); });
    }
};

TEST(ForeignHttp3Server, HandshakeAndSettingsCompleteThenTheRoomFailsForWantOfDatagrams) {
    const fs::path program = find_program("gtlsserver");
    ASSERT_FALSE(program.empty()) << "gtlsserver not found on PATH or in /usr/sbin: it comes with the Debian package "
                                     "ngtcp2-server, which scripts/setup installs";
    char dir_template[] = "/tmp/vesk-interop-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir(dir_template);
    const auto free_port = bind_udp(0);
    ASSERT_TRUE(free_port);
    const std::uint16_t port = *free_port;
    std::optional<ForeignServer> server;
    server.emplace(program, dir, port);
    ASSERT_TRUE(server->error().empty()) << server->error();

    core::events::CaptureEvents events;
    Statuses statuses;
    ConnectionPool pool = connection_pool_new(statuses.downstream);
    auto generator = token::TokenGenerator::generate();
    ASSERT_TRUE(generator);
    auto decoded = token::token_decode_verify(
        generator->sign(fmt::format(R"({{"uid":"u","cid":"c1","rid":"r1","adr":"127.0.0.1:{}","aud":["sfu"],"exp":{}}})",
                                   port, token::Timestamp::now().unix_seconds() + 3600)),
        token::NoChecks{});
    ASSERT_TRUE(decoded);
    const auto started = Clock::now();
    NewRoom r = room_new(next_id(), pool.shared, std::nullopt,
                         std::make_shared<const token::DecodedToken>(std::move(decoded).value()),
                         PersistentState{"r1", SharedBytes::from_vector({'u'}), {0, 0}}, nullptr);
    auto [weak, id] = room_handle_downgrade(r.handle);
    spawn_room(*pool.shared, std::move(r.task), weak, id);

    ASSERT_TRUE(statuses.wait_closed(10s)) << server->log();
    const auto failed_after = Clock::now() - started;
    // Each attempt got through the handshake and closed the connection itself with 0x10a; the
    // retry rule gives a first join three attempts. Each report names the refusal, whichever
    // step of the set-up the close cut short.
    std::vector<std::string> seen;
    {
        std::lock_guard lock(statuses.mutex);
        seen = statuses.seen;
    }
    ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "Joining");
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const std::string prefix = i + 1 < seen.size() ? "Joining: " : "Closed: ";
        EXPECT_EQ(seen[i], prefix + "rejected connection because of invalid settings: datagrams must be enabled");
    }
    EXPECT_LT(failed_after, 1s);
    EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::uni_streams",
                           "rejected connection because of invalid settings: datagrams must be enabled"),
              3u);
    EXPECT_EQ(server->count("peer does not allow at least 3 unidirectional streams"), 0u) << server->log();

    // Nothing more once the room has closed.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server->count("QUIC handshake has completed"), 3u);
    EXPECT_EQ(server->count("CONNECTION_CLOSE(0x1d) error_code=(unknown)(0x10a) frame_type=0 reason_len=25 "
                            "reason=[datagrams must be enabled]"),
              3u)
        << server->log();
    // Both sides exchanged their control streams; the server's QPACK streams were taken.
    EXPECT_EQ(server->count("http: control stream="), 3u);
    EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::uni_streams", "client opened unexpected"), 0u);

    const auto shutdown_started = Clock::now();
    connection_pool_shutdown(std::move(pool));
    EXPECT_LT(Clock::now() - shutdown_started, 2s);
    server.reset();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zarn::client::test
