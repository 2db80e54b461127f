// Feeds arbitrary datagrams to a server-side QUIC connection: the first one may start the
// connection, the rest go to it. Input: records of a 2-byte big-endian length and that many
// bytes. Replies go to a socket of our own on 127.0.0.1.
#include "testbed/quic_server.hpp"
#include "zarn/common/quic/connection.hpp"

#include <gnutls/gnutls.h>

#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace {

struct World {
    asio::io_context io{1};
    std::shared_ptr<asio::ip::udp::socket> socket;
    asio::ip::udp::socket peer{io};
    gnutls_certificate_credentials_t cred = nullptr;

    World() {
        auto loopback = asio::ip::make_address_v4("127.0.0.1");
        socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(loopback, 0));
        socket->non_blocking(true);
        peer.open(asio::ip::udp::v4());
        peer.bind({loopback, 0});
        peer.non_blocking(true);
        auto cert = testbed::generate_self_signed({"localhost"}, {"127.0.0.1"}).value();
        gnutls_certificate_allocate_credentials(&cred);
        gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert.cert_pem.data()), static_cast<unsigned>(cert.cert_pem.size())};
        gnutls_datum_t k{reinterpret_cast<unsigned char*>(cert.key_pem.data()), static_cast<unsigned>(cert.key_pem.size())};
        gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
    }
    void drain_peer() {
        std::vector<uint8_t> buf(65536);
        std::error_code ec;
        asio::ip::udp::endpoint from;
        while (peer.receive_from(asio::buffer(buf), from, 0, ec) > 0 && !ec) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    std::vector<std::span<const uint8_t>> packets;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t len = (size_t{data[pos]} << 8) | data[pos + 1];
        pos += 2;
        len = std::min(len, size - pos);
        packets.emplace_back(data + pos, len);
        pos += len;
    }
    if (packets.empty()) return 0;
    zarn::quic::ServerSetup setup;
    setup.socket = world.socket;
    setup.local = world.socket->local_endpoint();
    setup.credentials = world.cred;
    setup.alpn = {"h3"};
    auto conn = zarn::quic::Connection::start_server(world.io.get_executor(), std::move(setup),
                                                     world.peer.local_endpoint(), packets[0], {});
    if (conn) {
        for (size_t i = 1; i < packets.size(); ++i) {
            conn->receive_packet(packets[i]);
            world.io.restart();
            world.io.poll();  // the flush that answers the packet
        }
        conn->close(0, "");
        conn.reset();
    }
    // Run until nothing is left: a closed connection keeps no timer, so every input ends
    // with all of its memory released and the fuzzer's leak check sees each input alone.
    world.io.restart();
    world.io.run();
    world.drain_peer();
    return 0;
}
