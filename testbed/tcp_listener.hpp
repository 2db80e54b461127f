// A TCP listener on 127.0.0.1 for the testbed's line and HTTP servers: it accepts
// connections, hands each to a serving coroutine, and closes them all when it stops.
// Runs on one io_context thread.
#pragma once

#include "zarn/common/core/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace testbed {

class TcpListener : public std::enable_shared_from_this<TcpListener> {
public:
    using Socket = std::shared_ptr<asio::ip::tcp::socket>;
    using Serve = std::function<asio::awaitable<void>(Socket)>;

    // Listens on 127.0.0.1:port (0: any free port) and serves each accepted connection.
    static zarn::core::Result<std::shared_ptr<TcpListener>, std::string> start(asio::io_context::executor_type ex,
                                                                              uint16_t port, Serve serve);
    uint16_t port() const { return port_; }
    // Stops accepting and closes every connection still open.
    void stop();

private:
    explicit TcpListener(asio::io_context::executor_type ex) : acceptor_(ex) {}
    static asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> self);
    static asio::awaitable<void> serve_one(std::shared_ptr<TcpListener> self, Socket socket);

    asio::ip::tcp::acceptor acceptor_;
    Serve serve_;
    uint16_t port_ = 0;
    std::map<asio::ip::tcp::socket*, std::weak_ptr<asio::ip::tcp::socket>> sockets_;
    bool stopped_ = false;
};

}  // namespace testbed
