// The whole test server in one object: the media server, the gateway and the control port,
// on one io_context thread of their own, all on 127.0.0.1. The vesk-testbed program is a
// thin shell around it, and gtests can run it in-process.
#pragma once

#include "zarn/common/core/result.hpp"

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace testbed {

class MediaServer;
class Gateway;

struct TestbedOptions {
    std::string access_key;  // empty: a new one
    uint16_t media_port = 0;  // 0: any free port
    uint16_t gateway_port = 0;
    uint16_t control_port = 0;
    int64_t token_ttl = 3600;  // seconds of life of the tokens issued
};

class Testbed {
public:
    static zarn::core::Result<std::unique_ptr<Testbed>, std::string> start(TestbedOptions options);
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    uint16_t media_port() const { return media_port_; }
    uint16_t gateway_port() const { return gateway_port_; }
    uint16_t control_port() const { return control_port_; }
    const std::string& access_key() const { return access_key_; }
    // "http://127.0.0.1:Q/"
    std::string gateway_url() const;
    // The program's start line (without the line end).
    std::string start_line() const;

    // Runs one command of the control protocol and returns its answer line (without the
    // line end). From any thread; on the server thread itself it runs at once.
    std::string control(std::string_view line);

    // Runs `f` with the media server and the gateway on the server thread (their typed
    // controls belong there) and waits for it; false when the server has stopped or did not
    // run it within 10 s. From any thread; on the server thread itself it runs at once.
    bool with_servers(const std::function<void(MediaServer&, Gateway&)>& f);

    // Closes every connection and listener and ends the server thread (idempotent).
    void stop();

private:
    Testbed() = default;
    struct Parts;

    asio::io_context io_{1};
    std::shared_ptr<Parts> parts_;
    std::thread thread_;
    uint16_t media_port_ = 0, gateway_port_ = 0, control_port_ = 0;
    std::string access_key_;
    bool stopped_ = false;
};

}  // namespace testbed
