// A standalone QUIC echo server on 127.0.0.1 for manual tests and demos.
//   quic_echo [--port N] [--misbehave none|silent|no-alpn|wrong-alpn|close-in-handshake|close-after-handshake]
//             [--close-code N] [--close-reason TEXT]
#include "testbed/quic_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    testbed::QuicServerOptions options;
    // Options come in flag and value pairs; because of the `i + 1 < argc` bound, a trailing flag
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--port") {
            options.port = static_cast<uint16_t>(std::stoi(value));
        } else if (flag == "--close-code") {
            options.close_code = std::stoull(value);
        } else if (flag == "--close-reason") {
            options.close_reason = value;
        } else if (flag == "--misbehave") {
            using M = testbed::Misbehaviour;
            // A misbehaviour name that is not recognised falls back to None instead of failing.
            options.misbehaviour = value == "silent"                  ? M::Silent
                                   : value == "no-alpn"               ? M::NoAlpn
                                   : value == "wrong-alpn"            ? M::WrongAlpn
                                   : value == "close-in-handshake"    ? M::CloseInHandshake
                                   : value == "close-after-handshake" ? M::CloseAfterHandshake
                                                                      : M::None;
        } else {
            // The exit code is 2 for a bad option and 1 when the server cannot start.
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    // One thread runs the server, the echo loop and the signal handler, so the handler can call
    // stop directly.
    asio::io_context io(1);
    auto server = testbed::QuicServer::start(io.get_executor(), options);
    if (!server) {
        std::fprintf(stderr, "cannot start: %s\n", server.error().c_str());
        return 1;
    }
    // The port that was actually bound is printed. It is flushed at once so a process reading the
    // piped output sees it while the server keeps running.
    std::printf("listening on 127.0.0.1:%u\n", server.value()->port());
    std::fflush(stdout);
    asio::co_spawn(io, testbed::run_echo(server.value()), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // On SIGINT or SIGTERM, stop closes every connection and cancels the socket; io.run returns
    // once no work is left.
    signals.async_wait([&](std::error_code, int) { server.value()->stop(); });
    io.run();
    return 0;
}
