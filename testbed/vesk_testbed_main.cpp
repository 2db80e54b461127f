// vesk-testbed: the local media server, gateway and control port for tests and the demo.
//   vesk-testbed [--access-key KEY] [--media-port N] [--gateway-port N] [--token-ttl SECONDS]
//                [--control-port N]
// Prints one JSON line with its addresses once it listens; ends on SIGTERM, SIGINT or the
// end of its standard input.
#include "testbed/testbed.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

bool parse_port(const char* text, uint16_t& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

int usage(const char* why) {
    std::fprintf(stderr, "vesk-testbed: %s\n", why);
    std::fprintf(stderr,
                 "usage: vesk-testbed [--access-key KEY] [--media-port N] [--gateway-port N] "
                 "[--token-ttl SECONDS] [--control-port N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    testbed::TestbedOptions options;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
        const char* value = argv[i + 1];
        bool good = true;
        if (flag == "--access-key") {
            options.access_key = value;
        } else if (flag == "--media-port") {
            good = parse_port(value, options.media_port);
        } else if (flag == "--gateway-port") {
            good = parse_port(value, options.gateway_port);
        } else if (flag == "--control-port") {
            good = parse_port(value, options.control_port);
        } else if (flag == "--token-ttl") {
            char* end = nullptr;
            options.token_ttl = std::strtoll(value, &end, 10);
            good = *value && !*end && options.token_ttl > 0;
        } else {
            return usage(("unknown option " + flag).c_str());
        }
        if (!good) return usage(("bad value for " + flag).c_str());
    }

    // Every thread inherits this mask; the main thread takes the signals with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto tb = testbed::Testbed::start(options);
    if (!tb) {
        std::fprintf(stderr, "vesk-testbed: cannot start: %s\n", tb.error().c_str());
        return 1;
    }
    std::printf("%s\n", tb.value()->start_line().c_str());
    std::fflush(stdout);

    std::thread([] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        kill(getpid(), SIGTERM);
    }).detach();

    int received = 0;
    sigwait(&signals, &received);
    std::fprintf(stderr, "vesk-testbed: stopping\n");
    tb.value()->stop();
    std::fflush(stderr);
    _exit(0);
}
