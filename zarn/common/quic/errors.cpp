/*
 * Turns the QUIC error records into their display texts. Transport codes get their standard names,
 * the crypto range is shown as a TLS alert and unknown codes in hex. The connection-loss kinds of
 * stream and datagram errors embed the connection's own text.
 */
#include "zarn/common/quic/errors.hpp"

#include "zarn/common/core/text.hpp"

namespace zarn::quic {

namespace {
// Names transport codes 0x0 to 0x10; any other code gives nullptr, so the caller formats it
// itself.
const char* transport_code_name(uint64_t code) {
    switch (code) {
        case 0x0: return "NO_ERROR";
        case 0x1: return "INTERNAL_ERROR";
        case 0x2: return "CONNECTION_REFUSED";
        case 0x3: return "FLOW_CONTROL_ERROR";
        case 0x4: return "STREAM_LIMIT_ERROR";
        case 0x5: return "STREAM_STATE_ERROR";
        case 0x6: return "FINAL_SIZE_ERROR";
        case 0x7: return "FRAME_ENCODING_ERROR";
        case 0x8: return "TRANSPORT_PARAMETER_ERROR";
        case 0x9: return "CONNECTION_ID_LIMIT_ERROR";
        case 0xa: return "PROTOCOL_VIOLATION";
        case 0xb: return "INVALID_TOKEN";
        case 0xc: return "APPLICATION_ERROR";
        case 0xd: return "CRYPTO_BUFFER_EXCEEDED";
        case 0xe: return "KEY_UPDATE_ERROR";
        case 0xf: return "AEAD_LIMIT_REACHED";
        case 0x10: return "NO_VIABLE_PATH";
        default: return nullptr;
    }
}
}  // namespace

std::string transport_error_text(uint64_t code, uint64_t frame_type, const std::string& reason) {
    std::string text;
    // Codes 0x100 to 0x1ff carry a TLS alert in the low byte: 0x128 gives "CRYPTO_ERROR(alert
    // 40)".
    if (code >= 0x100 && code <= 0x1ff)
        text = core::fill("CRYPTO_ERROR(alert {})", code - 0x100);
    else if (const char* name = transport_code_name(code))
        text = name;
    else
        text = core::fill("unknown error {:#x}", code);
    // Example: code 0x7, frame 0x6 and reason "bad" give "FRAME_ENCODING_ERROR in frame 0x6: bad";
    // a frame type of 0 is left out.
    if (frame_type != 0) text += core::fill(" in frame {:#x}", frame_type);
    if (!reason.empty()) text += ": " + reason;
    return text;
}

std::string ConnectionError::display() const {
    switch (kind) {
        case Kind::VersionMismatch: return "peer doesn't implement any supported version";
        case Kind::TransportError: return transport_error_text(code, frame_type, reason);
        // A peer's transport close shows the same text as one detected here, after the prefix.
        case Kind::ConnectionClosed: return "closed by peer: " + transport_error_text(code, frame_type, reason);
        case Kind::ApplicationClosed:
            // Application codes are shown in decimal, with the reason only when there is one.
            return "aborted by peer: " + (reason.empty() ? core::fill("error {}", code)
                                                          : core::fill("error {}: {}", code, reason));
        case Kind::Reset: return "reset by peer";
        case Kind::TimedOut: return "timed out";
        case Kind::LocallyClosed: return "closed";
        case Kind::CidsExhausted: return "CIDs exhausted";
    }
    // Reached only for a kind outside the enumerators, as are the fallbacks below.
    return "closed";
}

std::string ConnectRefusal::display() const {
    switch (kind) {
        case Kind::EndpointStopping: return "endpoint stopping";
        case Kind::CidsExhausted: return "CIDs exhausted";
        case Kind::InvalidServerName: return core::fill("invalid server name: {}", detail);
        case Kind::InvalidRemoteAddress: return core::fill("invalid remote address: {}", detail);
        case Kind::NoDefaultClientConfig: return "no default client config";
        case Kind::UnsupportedVersion: return "unsupported QUIC version";
    }
    return "endpoint stopping";
}

std::string StreamError::display() const {
    switch (kind) {
        case Kind::Reset: return core::fill("stream reset by peer: error {}", code);
        case Kind::Stopped: return core::fill("sending stopped by peer: error {}", code);
        // The connection's own text follows, so a lost connection reads, for example, "connection
        // lost: timed out".
        case Kind::ConnectionLost: return "connection lost: " + connection.display();
        case Kind::ClosedStream: return "closed stream";
        case Kind::FinishedEarly: return "stream finished early";
        case Kind::UnknownStream: return "unknown stream";
    }
    return "closed stream";
}

std::string DatagramError::display() const {
    switch (kind) {
        case Kind::UnsupportedByPeer: return "datagrams not supported by peer";
        case Kind::TooLarge: return "datagram too large";
        case Kind::ConnectionLost: return "connection lost: " + connection.display();
    }
    return "datagram too large";
}

std::string stream_id_text(uint64_t id) {
    // Bit 0 tells the opener, bit 1 the direction and the rest the index: id 6 gives "client
    // unidirectional stream 1".
    return core::fill("{} {}directional stream {}", (id & 1) ? "server" : "client", (id & 2) ? "uni" : "bi", id >> 2);
}

}  // namespace zarn::quic
