// The control protocol of the testbed (see testbed/README.md): one command per line, one
// answer line each ("OK", "OK <json>" or "ERR <text>"), and its TCP server on 127.0.0.1.
#pragma once

#include "testbed/gateway.hpp"
#include "testbed/media_server.hpp"
#include "testbed/tcp_listener.hpp"
#include "zarn/common/core/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace testbed {

struct ControlTargets {
    std::shared_ptr<MediaServer> media;
    std::shared_ptr<Gateway> gateway;
    std::string info;  // the start line
};

// Runs one command line (without its line end) on the server thread; the answer line.
std::string execute_control(ControlTargets& targets, std::string_view line);

// Serves the protocol on 127.0.0.1:port (0: any free port); lines up to 8 MiB.
zarn::core::Result<std::shared_ptr<TcpListener>, std::string> start_control_server(
    asio::io_context::executor_type ex, uint16_t port, std::shared_ptr<ControlTargets> targets);

}  // namespace testbed
