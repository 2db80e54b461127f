#include "zarn/common/rpc_stream/stream_io.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/quic/delivery.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <sstream>

namespace zarn::rpc {

namespace {

constexpr const char* kTarget = "zarn_common::rpc::quic";
constexpr std::size_t kReadChunk = 64 << 10;

std::uint64_t be(std::span<const std::uint8_t> b, std::uint64_t at, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | b[at + i];
    return v;
}

// What one marker is followed by: the width of a length or count field, and what that
// field means; or a fixed number of bytes to pass.
struct MarkerShape {
    enum class Field { None, Skip, Count, PairCount, ExtSkip };
    unsigned width = 0;  // length field bytes (0: none)
    Field field = Field::None;
    std::uint64_t fixed = 0;  // bytes to pass after the marker (and field)
    std::uint64_t values = 0; // values added without a field (fixarray, fixmap)
    bool invalid = false;
};

MarkerShape shape_of(std::uint8_t m) {
    using F = MarkerShape::Field;
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return {};
    if (m <= 0x8f) return {0, F::None, 0, 2u * (m & 0x0f)};
    if (m <= 0x9f) return {0, F::None, 0, m & 0x0fu};
    if (m <= 0xbf) return {0, F::None, m & 0x1fu, 0};
    switch (m) {
        case 0xc1: return {0, F::None, 0, 0, true};
        case 0xc4: case 0xd9: return {1, F::Skip};
        case 0xc5: case 0xda: return {2, F::Skip};
        case 0xc6: case 0xdb: return {4, F::Skip};
        case 0xc7: return {1, F::ExtSkip};
        case 0xc8: return {2, F::ExtSkip};
        case 0xc9: return {4, F::ExtSkip};
        case 0xcc: case 0xd0: return {0, F::None, 1};
        case 0xcd: case 0xd1: return {0, F::None, 2};
        case 0xca: case 0xce: case 0xd2: return {0, F::None, 4};
        case 0xcb: case 0xcf: case 0xd3: return {0, F::None, 8};
        case 0xd4: return {0, F::None, 2};
        case 0xd5: return {0, F::None, 3};
        case 0xd6: return {0, F::None, 5};
        case 0xd7: return {0, F::None, 9};
        case 0xd8: return {0, F::None, 17};
        case 0xdc: return {2, F::Count};
        case 0xdd: return {4, F::Count};
        case 0xde: return {2, F::PairCount};
        default: return {4, F::PairCount};  // 0xdf
    }
}

}  // namespace

MessageScanner::Status MessageScanner::advance(std::span<const std::uint8_t> pending) {
    const std::uint64_t size = pending.size();
    while (remaining_ > 0) {
        // Every value still due takes at least one byte.
        if (pos_ > kMaxRpcMessageSize || remaining_ > kMaxRpcMessageSize - pos_) return Status::TooLarge;
        if (pos_ >= size) return Status::NeedMore;
        const MarkerShape shape = shape_of(pending[pos_]);
        if (shape.invalid) return Status::Invalid;
        if (pos_ + 1 + shape.width > size) return Status::NeedMore;
        std::uint64_t field = shape.width ? be(pending, pos_ + 1, shape.width) : 0;
        std::uint64_t skip = shape.fixed;
        std::uint64_t values = shape.values;
        switch (shape.field) {
            case MarkerShape::Field::None: break;
            case MarkerShape::Field::Skip: skip = field; break;
            case MarkerShape::Field::ExtSkip: skip = field + 1; break;
            case MarkerShape::Field::Count: values = field; break;
            case MarkerShape::Field::PairCount: values = 2 * field; break;
        }
        // Lengths are at most 2^32 and pos_ is bounded above, so nothing here overflows.
        pos_ += 1 + shape.width + skip;
        remaining_ = remaining_ - 1 + values;
    }
    if (pos_ > kMaxRpcMessageSize) return Status::TooLarge;
    return pos_ <= size ? Status::Complete : Status::NeedMore;
}

void ReadBuffer::append(std::vector<std::uint8_t> chunk) {
    if (growing_) {
        grow_.insert(grow_.end(), chunk.begin(), chunk.end());
    } else if (size_ == 0) {
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(chunk));
        data_ = owner->data();
        size_ = owner->size();
        owner_size_ = owner->size();
        owner_ = std::move(owner);
    } else {
        grow_.clear();
        grow_.reserve(std::max<std::size_t>(2 * (size_ + chunk.size()), 4096));
        grow_.insert(grow_.end(), data_, data_ + size_);
        grow_.insert(grow_.end(), chunk.begin(), chunk.end());
        owner_.reset();
        owner_size_ = 0;
        data_ = nullptr;
        size_ = 0;
        growing_ = true;
    }
}

std::span<const std::uint8_t> ReadBuffer::pending() const {
    return growing_ ? std::span<const std::uint8_t>(grow_) : std::span<const std::uint8_t>(data_, size_);
}

SharedBytes ReadBuffer::take(std::size_t n) {
    if (growing_) {
        // The accumulated bytes move into shared storage; the message and the rest are views.
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(grow_));
        grow_ = {};
        data_ = owner->data();
        size_ = owner->size();
        owner_size_ = owner->size();
        owner_ = std::move(owner);
        growing_ = false;
    }
    SharedBytes message = 2 * n >= owner_size_ ? SharedBytes(owner_, data_, n)
                                                : SharedBytes::copy_of(std::span(data_, n));
    data_ += n;
    size_ -= n;
    if (size_ == 0) {
        owner_.reset();
        owner_size_ = 0;
        data_ = nullptr;
    }
    return message;
}

namespace {

// The code of the STOP_SENDING with which a stream that can no longer be written is given up.
constexpr std::uint64_t kAbandonedStream = 0;

// Counts the messages still queued, after a failure, as given and undelivered.
void count_left(runtime::Receiver<WriteEntry>& queue, WriteOutcome& outcome) {
    queue.close();
    while (auto entry = queue.try_recv()) {
        if (!*entry) continue;
        ++outcome.messages;
        ++outcome.undelivered;
    }
}

// Waits until the peer has acknowledged every byte of `send`, the half can deliver nothing
// more, or the owner gives up.
asio::awaitable<void> wait_delivered(const quic::SendStream& send, WriteOutcome& outcome) {
    quic::DeliveryWait wait;
    wait.done = [&] { return send.acked() >= send.written() || send.gone() || outcome.give_up.is_set(); };
    wait.wake = {&send.delivery(), &outcome.give_up.notifier()};
    (void)co_await quic::wait_for_delivery(std::move(wait));
}

// `recv` is the stream's receiving side: a stream whose writes fail (the peer stopped it, or
// the connection is gone) can carry no more requests, so its reading ends too, and with it
// the calls that wait on it. `hold` goes when the task ends. The stream offsets at which the
// messages handed over end are kept until the peer has acknowledged them, so that what is
// left at the end can be counted.
asio::awaitable<void> run_stream_writer(std::string remote, quic::SendStream send, quic::RecvStream recv,
                                        runtime::Receiver<WriteEntry> queue, std::shared_ptr<WriteOutcome> outcome,
                                        std::shared_ptr<void> hold) {
    (void)hold;
    // Where each written message ends on the stream, until the peer acknowledges it: one entry a
    // message taken from `queue`, whose senders bound it (a room lets 65,536 messages wait), and
    // acknowledged ones leave from the front.
    std::deque<std::uint64_t> ends;
    auto drop_acked = [&] {
        while (!ends.empty() && ends.front() <= send.acked()) ends.pop_front();
    };
    bool failed = false;
    for (;;) {
        auto entry = co_await queue.recv();
        if (!entry) break;
        if (!*entry) {
            queue.close();
            continue;
        }
        ++outcome->messages;
        auto written = co_await send.write_all((*entry)->span());
        if (!written) {
            if (!outcome->give_up.is_set()) {
                ZARN_WARN(kTarget, "failed writing to quic stream {}; {}", remote, stream_error_debug(written.error()));
            }
            (void)recv.stop(kAbandonedStream);
            ++outcome->undelivered;
            count_left(queue, *outcome);
            failed = true;
            break;
        }
        ends.push_back(send.written());
        drop_acked();
    }
    if (!failed) {
        (void)send.finish();
        recv = quic::RecvStream();
        co_await wait_delivered(send, *outcome);
    }
    drop_acked();
    if (!ends.empty() && outcome->give_up.is_set()) (void)send.reset(kAbandonedStream);
    outcome->undelivered += ends.size();
    outcome->ended.set();
}

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
    std::ostringstream out;
    out << e;
    return out.str();
}

}  // namespace

RpcStream spawn_stream_writer(std::shared_ptr<quic::Connection> conn, quic::SendStream send,
                              quic::RecvStream recv, std::shared_ptr<void> hold) {
    auto [tx, rx] = runtime::make_queue<WriteEntry>();
    auto outcome = std::make_shared<WriteOutcome>();
    outcome->send = send;
    asio::co_spawn(conn->executor(),
                   run_stream_writer(endpoint_text(conn->remote_address()), std::move(send), recv, std::move(rx),
                                     outcome, std::move(hold)),
                   asio::detached);
    return RpcStream{std::move(recv), {}, {}, std::move(tx), std::move(outcome)};
}

core::Result<void, IoError> queue_stream_write(const StreamWriter& writer, SharedBytes bytes) {
    if (!writer.send(WriteEntry(std::move(bytes)))) return core::Err{IoError::connection_reset()};
    return {};
}

void queue_stream_finish(const StreamWriter& writer) { (void)writer.send(WriteEntry()); }

void give_up_writing(WriteOutcome& outcome) {
    outcome.give_up.set();
    if (outcome.send && !outcome.ended.is_set()) (void)outcome.send.reset(kAbandonedStream);
}

asio::awaitable<core::Result<std::optional<SharedBytes>, IoError>> read_rpc_message(RpcStream& stream,
                                                                                  runtime::Notifier* arrived) {
    using Out = core::Result<std::optional<SharedBytes>, IoError>;
    for (;;) {
        switch (stream.scanner.advance(stream.buffer.pending())) {
            case MessageScanner::Status::Complete: {
                SharedBytes message = stream.buffer.take(stream.scanner.end());
                stream.scanner.reset();
                co_return Out(std::optional<SharedBytes>(std::move(message)));
            }
            case MessageScanner::Status::Invalid: {
                IoError e = IoError::invalid_data();
                ZARN_WARN(kTarget, "ending rpc stream: {}", "bytes that can never form a messagepack value");
                co_return Out(core::Err{std::move(e)});
            }
            case MessageScanner::Status::TooLarge: {
                IoError e{IoError::Kind::InvalidData,
                          core::fill("rpc message larger than {} bytes", kMaxRpcMessageSize)};
                ZARN_WARN(kTarget, "ending rpc stream: {}", e.text);
                co_return Out(core::Err{std::move(e)});
            }
            case MessageScanner::Status::NeedMore: break;
        }
        auto chunk = co_await stream.recv.read_some(kReadChunk);
        if (!chunk) co_return Out(core::Err{IoError{IoError::Kind::Other, chunk.error().display()}});
        if (!chunk->has_value()) co_return Out(std::optional<SharedBytes>());
        stream.buffer.append(std::move(**chunk));
        if (arrived) arrived->notify();
    }
}

std::string stream_error_debug(const quic::StreamError& error) {
    using K = quic::StreamError::Kind;
    switch (error.kind) {
        case K::Reset: return core::fill("Reset({})", error.code);
        case K::Stopped: return core::fill("Stopped({})", error.code);
        case K::ConnectionLost: return core::fill("ConnectionLost({})", error.connection.display());
        case K::ClosedStream: return "ClosedStream";
        case K::FinishedEarly: return "FinishedEarly";
        case K::UnknownStream: return "UnknownStream";
    }
    return "Unknown";
}

}  // namespace zarn::rpc
