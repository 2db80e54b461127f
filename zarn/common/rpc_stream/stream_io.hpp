// RPC messages on one QUIC bidirectional stream.
//
// The sending side belongs to a writer task fed through an unbounded queue: any holder of
// a StreamWriter queues whole buffers, which the task writes in order, and the end marker,
// after which it finishes the stream. The receiving side is read message by message:
// MessagePack values follow one another with no length prefix, so the reader finds where
// each value ends by walking its markers and lengths as the bytes arrive.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/runtime/event.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/runtime/queue.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::rpc {

// The largest message a stream may carry. A peer announcing more ends the stream.
inline constexpr std::size_t kMaxRpcMessageSize = 16u << 20;

// An I/O failure of a stream: its kind and its text.
struct IoError {
    enum class Kind {
        ConnectionReset,  // "connection reset"
        InvalidData,      // "invalid data" or why the bytes cannot be messages
        Other,            // a QUIC error, with its text
    };
    Kind kind = Kind::Other;
    std::string text;

    static IoError connection_reset() { return {Kind::ConnectionReset, "connection reset"}; }
    static IoError invalid_data() { return {Kind::InvalidData, "invalid data"}; }
    std::string display() const { return text; }
    friend bool operator==(const IoError&, const IoError&) = default;
};

// One entry of a write queue: bytes, or the end marker (nullopt).
using WriteEntry = std::optional<SharedBytes>;
// The sending end of a stream's write queue; clone it freely.
using StreamWriter = runtime::Sender<WriteEntry>;

// Incremental end-of-value search over the bytes received so far. It resumes where the
// previous attempt stopped, so every byte is looked at once however the message arrives.
class MessageScanner {
public:
    enum class Status { Complete, NeedMore, Invalid, TooLarge };
    // Walks `pending` (which only grows between calls until reset) as far as it can.
    Status advance(std::span<const std::uint8_t> pending);
    // The end of the complete value (after Complete).
    std::size_t end() const { return pos_; }
    void reset() { *this = MessageScanner(); }

private:
    std::uint64_t pos_ = 0;        // where the next marker is due
    std::uint64_t remaining_ = 1;  // values still to pass
};

// The received bytes that were not yet returned as messages. Appending copies only when
// bytes are already pending. A message is handed out as a view of the storage it arrived
// in when it is at least half of the bytes there, and as a copy of its own otherwise, so
// that a message kept in a queue holds at most about four times its own size (the storage
// of gathered bytes may be twice what it holds): a small message never keeps a large read
// buffer alive.
class ReadBuffer {
public:
    void append(std::vector<std::uint8_t> chunk);
    std::span<const std::uint8_t> pending() const;
    std::size_t size() const { return pending().size(); }
    // Splits off the first `n` pending bytes.
    SharedBytes take(std::size_t n);

private:
    std::vector<std::uint8_t> grow_;     // in use while bytes of several chunks are pending
    std::shared_ptr<const void> owner_;  // otherwise the pending bytes are a view of a chunk
    std::size_t owner_size_ = 0;         // the bytes in owner_'s storage
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool growing_ = false;
};

// What became of the messages given to a stream's writer task. The counts are touched on the
// connection's executor only; the events may be waited for and set from any thread.
struct WriteOutcome {
    // Set once the task has ended: the peer has acknowledged every message, or the rest was
    // given up (a write failed, the connection ended, the peer stopped the stream, or the
    // owner gave up). From then on the counts stay as they are.
    runtime::Event ended;
    // Set by give_up_writing.
    runtime::Event give_up;
    std::uint64_t messages = 0;     // the messages the task was given
    std::uint64_t undelivered = 0;  // of them, those not acknowledged whole when it ended
    quic::SendStream send;          // the stream's send half, whose progress the owner may judge
};

// A bidirectional stream prepared for RPC traffic.
struct RpcStream {
    quic::RecvStream recv;
    ReadBuffer buffer;
    MessageScanner scanner;
    StreamWriter writer;
    std::shared_ptr<WriteOutcome> outcome;
};

// Starts the writer task of the stream on the connection's executor and returns the
// stream. Writes nothing. When a write fails the task stops the receiving side as well, so
// whoever reads the stream (and every call waiting on it) learns at once. After the end
// marker (or once every sender is gone) the task finishes the stream and waits until the
// peer has acknowledged every byte or the stream can deliver nothing more; then it sets
// `outcome->ended`. It keeps `hold` until then.
RpcStream spawn_stream_writer(std::shared_ptr<quic::Connection> conn, quic::SendStream send,
                              quic::RecvStream recv, std::shared_ptr<void> hold = nullptr);

// Queues a buffer; "connection reset" (and the buffer dropped) once the queue is closed.
core::Result<void, IoError> queue_stream_write(const StreamWriter& writer, SharedBytes bytes);
// Queues the end marker; nothing when the queue is closed.
void queue_stream_finish(const StreamWriter& writer);
// Gives up what the writer task has not delivered yet: resets the stream's send half, so the
// task ends at once and counts what is left as undelivered. On the connection's executor.
void give_up_writing(WriteOutcome& outcome);

// The next complete message; nullopt when the peer finished the stream. Bytes that can
// never form a MessagePack value and messages over kMaxRpcMessageSize fail with
// InvalidData after a WARN, a QUIC read failure with its text. `arrived`, when given, is
// notified each time bytes of the stream come in, a message complete or not.
asio::awaitable<core::Result<std::optional<SharedBytes>, IoError>> read_rpc_message(
    RpcStream& stream, runtime::Notifier* arrived = nullptr);

// "Stopped(5)", "ConnectionLost(...)": the debug form of a QUIC stream failure.
std::string stream_error_debug(const quic::StreamError& error);

}  // namespace zarn::rpc
