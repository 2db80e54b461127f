#include "testbed/testbed.hpp"

#include "testbed/control.hpp"
#include "testbed/gateway.hpp"
#include "testbed/json_text.hpp"
#include "testbed/media_server.hpp"
#include "testbed/token_authority.hpp"

#include <asio/post.hpp>

#include <chrono>
#include <future>

namespace testbed {

using zarn::core::Err;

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
    targets->info = tb->start_line();
    tb->parts_ = std::make_shared<Parts>(Parts{targets, control.value()});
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
    if (io_.get_executor().running_in_this_thread()) return execute_control(*parts_->targets, line);
    if (stopped_) return "ERR stopped";
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    asio::post(io_, [parts = parts_, text = std::string(line), done] {
        done->set_value(execute_control(*parts->targets, text));
    });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "ERR no answer";
    return answer.get();
}

void Testbed::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (!thread_.joinable()) return;
    std::promise<void> stopped;
    auto done = stopped.get_future();
    asio::post(io_, [parts = parts_, &stopped] {
        parts->targets->media->stop();
        parts->targets->gateway->stop();
        parts->control->stop();
        stopped.set_value();
    });
    done.wait_for(std::chrono::seconds(5));
    // Lets the closing packets go out before the thread ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io_.stop();
    thread_.join();
}

}  // namespace testbed
