// Errors of the QUIC layer, with their display texts.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::quic {

// Why a QUIC connection ended (or could not be established).
struct ConnectionError {
    enum class Kind {
        VersionMismatch,   // "peer doesn't implement any supported version"
        TransportError,    // a transport error detected by this endpoint: its own text
        ConnectionClosed,  // "closed by peer: {}" (a transport CONNECTION_CLOSE)
        ApplicationClosed, // "aborted by peer: {}" (an application CONNECTION_CLOSE)
        Reset,             // "reset by peer" (stateless reset)
        TimedOut,          // "timed out"
        LocallyClosed,     // "closed" (a close of ours keeps its code and reason, which go to the peer)
        CidsExhausted,     // "CIDs exhausted"
    };
    Kind kind = Kind::LocallyClosed;
    uint64_t code = 0;        // transport or application error code
    uint64_t frame_type = 0;  // frame that caused a transport error, 0 when unknown
    std::string reason;

    static ConnectionError of(Kind kind) { return ConnectionError{kind, 0, 0, {}}; }
    std::string display() const;
    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// Text of a transport error: its code's name, the frame type when known, then the reason.
std::string transport_error_text(uint64_t code, uint64_t frame_type, const std::string& reason);

// Why a connection refused to start.
struct ConnectRefusal {
    enum class Kind {
        EndpointStopping,       // "endpoint stopping"
        CidsExhausted,          // "CIDs exhausted"
        InvalidServerName,      // "invalid server name: {}"
        InvalidRemoteAddress,   // "invalid remote address: {}"
        NoDefaultClientConfig,  // "no default client config"
        UnsupportedVersion,     // "unsupported QUIC version"
    };
    Kind kind;
    std::string detail;
    std::string display() const;
    friend bool operator==(const ConnectRefusal&, const ConnectRefusal&) = default;
};

// Failure of a stream operation.
struct StreamError {
    enum class Kind {
        Reset,           // the peer reset the stream: "stream reset by peer: error {}"
        Stopped,         // the peer stopped reading: "sending stopped by peer: error {}"
        ConnectionLost,  // "connection lost: {}"
        ClosedStream,    // "closed stream"
        FinishedEarly,   // read_exact met the end of the stream: "stream finished early"
        UnknownStream,   // "unknown stream"
    };
    Kind kind;
    uint64_t code = 0;
    ConnectionError connection{};
    std::string display() const;
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

// Failure of sending a datagram.
struct DatagramError {
    enum class Kind {
        UnsupportedByPeer,  // "datagrams not supported by peer"
        TooLarge,           // "datagram too large"
        ConnectionLost,     // "connection lost: {}"
    };
    Kind kind;
    ConnectionError connection{};
    std::string display() const;
    friend bool operator==(const DatagramError&, const DatagramError&) = default;
};

// "client bidirectional stream 1": who opened the stream, its direction and its index.
std::string stream_id_text(uint64_t id);

}  // namespace zarn::quic
