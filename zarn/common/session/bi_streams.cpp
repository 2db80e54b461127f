#include "zarn/common/session/bi_streams.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/session/request.hpp"

namespace zarn::h3 {

namespace {
constexpr const char* kTarget = "zarn_common::h3::request";

// A send half we have nothing to say on is finished, so the stream can close.
void release(quic::SendStream& send) { (void)send.finish(); }
}

asio::awaitable<std::optional<quic::BiStream>> handle_bi_stream(std::shared_ptr<quic::Connection> conn,
                                                                std::uint64_t session_id) {
    for (;;) {
        auto accepted = co_await conn->accept_bi();
        if (!accepted) co_return std::nullopt;
        quic::SendStream send = std::move(accepted->send);
        FrameReader reader(std::move(accepted->recv));
        FrameRead first = co_await read_frame(reader);
        if (!first || !*first) {
            ZARN_ERROR(kTarget, "failed reading a full frame in h3 request stream");
            (void)reader.stream.stop(h3_error::kRequestIncomplete);
            release(send);
            continue;
        }
        const Frame& frame = first->value();
        if (const auto* wt = std::get_if<frame::WebTransport>(&frame)) {
            if (wt->session_id == session_id) {
                co_return quic::BiStream{std::move(send), frame_reader_into_stream(std::move(reader))};
            }
            ZARN_WARN(kTarget, "webtransport request for invalid session id");
            (void)send.reset(h3_error::kRequestRejected);
            continue;
        }
        if (std::holds_alternative<frame::Headers>(frame)) {
            // No request from the server is accepted, whatever it asks for.
            (void)co_await build_headers(send, "421", HeaderMap{});
            (void)reader.stream.stop(h3_error::kNoError);
            (void)send.finish();
            continue;
        }
        ZARN_ERROR(kTarget, "did not receive an initial headers frame on new request");
        (void)reader.stream.stop(h3_error::kRequestIncomplete);
        release(send);
    }
}

asio::awaitable<void> accept_bi_streams(std::shared_ptr<quic::Connection> conn, std::uint64_t session_id) {
    for (;;) {
        auto stream = co_await handle_bi_stream(conn, session_id);
        if (!stream) co_return;
        (void)stream->send.reset(h3_error::kRequestRejected);
    }
}

}  // namespace zarn::h3
