/*
 * Builds the whole test server and runs it on one private thread. start creates the token
 * authority, the media server, the gateway (given the media port) and the control server in that
 * order, and returns at the first error before any thread exists. Once the thread runs, the
 * servers are touched only from it: control and with_servers post their work there and wait for
 * it. stop posts the shutdown of all three listeners, waits briefly, then stops the io_context and
 * joins the thread.
 */
#include "testbed/testbed.hpp"

#include "testbed/control.hpp"
#include "testbed/gateway.hpp"
#include "testbed/json_text.hpp"
#include "testbed/media_server.hpp"
#include "testbed/token_authority.hpp"

#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <mutex>

namespace testbed {

using zarn::core::Err;

// Posted handlers capture a copy of this shared_ptr, so the targets and the control listener they
// use stay alive while they run.
struct Testbed::Parts {
    std::shared_ptr<ControlTargets> targets;
    std::shared_ptr<TcpListener> control;
};

zarn::core::Result<std::unique_ptr<Testbed>, std::string> Testbed::start(TestbedOptions options) {
    auto tokens = TokenAuthority::create(options.access_key, options.token_ttl);
    if (!tokens) return Err{tokens.error()};
    auto authority = std::make_shared<const TokenAuthority>(std::move(tokens).value());

    std::unique_ptr<Testbed> tb(new Testbed());
    auto ex = tb->io_.get_executor();
    auto media = MediaServer::start(ex, options.media_port, authority);
    if (!media) return Err{"media server: " + media.error()};
    auto gateway = Gateway::start(ex, options.gateway_port, authority, media.value()->port());
    if (!gateway) return Err{gateway.error()};
    auto targets = std::make_shared<ControlTargets>();
    targets->media = media.value();
    targets->gateway = gateway.value();
    auto control = start_control_server(ex, options.control_port, targets);
    if (!control) return Err{control.error()};

    tb->media_port_ = media.value()->port();
    tb->gateway_port_ = gateway.value()->port();
    tb->control_port_ = control.value()->port();
    tb->access_key_ = authority->access_key();
    // Built only once the three ports and the access key are stored, since the line contains them;
    // the INFO command answers with it.
    targets->info = tb->start_line();
    tb->parts_ = std::make_shared<Parts>(Parts{targets, control.value()});
    // Until this line the io_context does not run, so the setup above touches the servers with no
    // handler running beside it.
    tb->thread_ = std::thread([io = &tb->io_] { io->run(); });
    return tb;
}

Testbed::~Testbed() { stop(); }

std::string Testbed::gateway_url() const { return "http://127.0.0.1:" + std::to_string(gateway_port_) + "/"; }

std::string Testbed::start_line() const {
    return "{\"media\": \"127.0.0.1:" + std::to_string(media_port_) + "\", \"gateway\": " + json_string(gateway_url()) +
           ", \"access_key\": " + json_string(access_key_) + ", \"control\": \"127.0.0.1:" +
           std::to_string(control_port_) + "\"}";
}

std::string Testbed::control(std::string_view line) {
    // Stays "ERR stopped" when with_servers returns false without running the lambda.
    std::string answer = "ERR stopped";
    const std::string text(line);
    with_servers([&](MediaServer&, Gateway&) { answer = execute_control(*parts_->targets, text); });
    return answer;
}

bool Testbed::with_servers(const std::function<void(MediaServer&, Gateway&)>& f) {
    auto run = [parts = parts_, &f] { f(*parts->targets->media, *parts->targets->gateway); };
    // On the server thread itself, posting and then waiting would block the very thread that has
    // to run the call, so it runs directly.
    if (io_.get_executor().running_in_this_thread()) {
        run();
        return true;
    }
    if (stopped_) return false;
    // The caller waits at most 10 s for the call to start; one that starts later finds itself
    // abandoned and does nothing, one that has started is waited for.
    struct Call {
        std::mutex mutex;
        bool abandoned = false;
        std::promise<void> started;
    };
    auto call = std::make_shared<Call>();
    auto started = call->started.get_future();
    asio::post(io_, [run, call] {
        std::lock_guard lock(call->mutex);
        if (call->abandoned) return;
        call->started.set_value();
        run();
    });
    // ran is true only when the posted handler set the promise within 10 s; the lock taken next
    // then decides between a running call and a late one.
    const bool ran = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::lock_guard lock(call->mutex);  // waits for a call that is running
    call->abandoned = true;
    return ran;
}

void Testbed::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Without a thread (start failed before creating it, or it was never started) there is nothing
    // to post the shutdown to.
    if (!thread_.joinable()) return;
    std::promise<void> stopped;
    auto done = stopped.get_future();
    // The three stops run on the server thread, where the servers live.
    asio::post(io_, [parts = parts_, &stopped] {
        parts->targets->media->stop();
        parts->targets->gateway->stop();
        parts->control->stop();
        stopped.set_value();
    });
    // Waits at most 5 s; after that the io_context is stopped whether or not the shutdown
    // finished.
    done.wait_for(std::chrono::seconds(5));
    // Lets the closing packets go out before the thread ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io_.stop();
    thread_.join();
}

}  // namespace testbed
