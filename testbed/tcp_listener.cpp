#include "testbed/tcp_listener.hpp"

#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace testbed {

using asio::ip::tcp;

zarn::core::Result<std::shared_ptr<TcpListener>, std::string> TcpListener::start(asio::io_context::executor_type ex,
                                                                                 uint16_t port, Serve serve) {
    std::shared_ptr<TcpListener> self(new TcpListener(ex));
    self->serve_ = std::move(serve);
    std::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    self->acceptor_.open(at.protocol(), ec);
    // Each setup step runs only while every step before it succeeded, so the message returned is
    // that of the first failing step.
    if (!ec) self->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) self->acceptor_.bind(at, ec);
    if (!ec) self->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return zarn::core::Err{ec.message()};
    // Reads back the bound port, which for port 0 is the one the system chose.
    self->port_ = self->acceptor_.local_endpoint().port();
    asio::co_spawn(ex, accept_loop(self), asio::detached);
    return self;
}

void TcpListener::stop() {
    if (stopped_) return;
    stopped_ = true;
    std::error_code ec;
    acceptor_.close(ec);
    for (auto& [raw, weak] : sockets_)
        if (auto s = weak.lock()) s->close(ec);
    sockets_.clear();
}

asio::awaitable<void> TcpListener::accept_loop(std::shared_ptr<TcpListener> self) {
    while (!self->stopped_) {
        auto socket = std::make_shared<tcp::socket>(self->acceptor_.get_executor());
        std::error_code ec;
        co_await self->acceptor_.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // An error after stop, or an accept aborted by closing the acceptor, ends the loop;
            // any other accept error just tries again with a new socket.
            if (self->stopped_ || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        self->sockets_[socket.get()] = socket;
        asio::co_spawn(self->acceptor_.get_executor(), serve_one(self, socket), asio::detached);
    }
}

asio::awaitable<void> TcpListener::serve_one(std::shared_ptr<TcpListener> self, Socket socket) {
    co_await self->serve_(socket);
    std::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    // After stop this erase finds nothing, since stop already cleared the map.
    self->sockets_.erase(socket.get());
}

}  // namespace testbed
