// A UDP relay on 127.0.0.1 between one client and a server, for tests that need a path that
// goes silent and comes back, or one with a real round-trip time. The client sends to
// endpoint(); the server sees the relay's second socket as its client.
//
// Runs on one executor; set_silent() may be called from any thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace zarn::quic::test {

class Relay : public std::enable_shared_from_this<Relay> {
public:
    using udp = asio::ip::udp;

    // `delay` holds every packet back that long, each way.
    static std::shared_ptr<Relay> start(asio::any_io_executor ex, udp::endpoint server,
                                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        std::shared_ptr<Relay> r(new Relay(ex, server, delay));
        asio::co_spawn(ex, r->forward(r, r->front_, true), asio::detached);
        asio::co_spawn(ex, r->forward(r, r->back_, false), asio::detached);
        return r;
    }

    udp::endpoint endpoint() const { return front_endpoint_; }
    // While silent, every packet is dropped both ways.
    void set_silent(bool silent) { silent_ = silent; }
    // From now on the client's packets go to `server` (on the relay's executor): the client's
    // server is replaced under it, as when a server is started again at the same address.
    void set_server(udp::endpoint server) { server_ = server; }
    // Closes both sockets (on the relay's executor).
    void stop() {
        std::error_code ec;
        front_.close(ec);
        back_.close(ec);
    }

private:
    Relay(asio::any_io_executor ex, udp::endpoint server, std::chrono::milliseconds delay)
        : ex_(ex), server_(server), delay_(delay), front_(ex, {asio::ip::make_address_v4("127.0.0.1"), 0}),
          back_(ex, {asio::ip::make_address_v4("127.0.0.1"), 0}), front_endpoint_(front_.local_endpoint()) {}

    // Packets from the client arrive on front_ and leave on back_; answers the other way.
    static asio::awaitable<void> forward(std::shared_ptr<Relay> self, udp::socket& in, bool from_client) {
        std::vector<uint8_t> buf(65536);
        udp::endpoint from;
        for (;;) {
            std::error_code ec;
            size_t n = co_await in.async_receive_from(asio::buffer(buf), from,
                                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!in.is_open() || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            if (from_client) self->client_ = from;
            if (self->silent_) continue;
            udp::socket& out = from_client ? self->back_ : self->front_;
            udp::endpoint to = from_client ? self->server_ : self->client_;
            std::vector<uint8_t> packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (self->delay_.count() == 0) {
                out.send_to(asio::buffer(packet), to, 0, ec);
                continue;
            }
            asio::co_spawn(self->ex_, later(self, out, to, std::move(packet)), asio::detached);
        }
    }

    static asio::awaitable<void> later(std::shared_ptr<Relay> self, udp::socket& out, udp::endpoint to,
                                       std::vector<uint8_t> packet) {
        asio::steady_timer t(self->ex_, self->delay_);
        std::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (out.is_open()) out.send_to(asio::buffer(packet), to, 0, ec);
    }

    asio::any_io_executor ex_;
    udp::endpoint server_, client_;
    std::chrono::milliseconds delay_;
    udp::socket front_, back_;
    udp::endpoint front_endpoint_;
    std::atomic<bool> silent_{false};
};

}  // namespace zarn::quic::test
