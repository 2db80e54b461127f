#include "support.hpp"

#include "zarn/common/h3/varint.hpp"
#include "zarn/common/session/bi_streams.hpp"
#include "zarn/common/session/request.hpp"
#include "zarn/common/session/uni_streams.hpp"

namespace zarn::h3test {
namespace {

using namespace testbed;

// ---------------------------------------------------------------------------------------
// The server's unidirectional streams: every way the connection is closed.

struct CloseCase {
    std::string name;
    Bytes control;            // the server's control stream
    bool finish;              // finish it after the bytes
    bool second_control;      // open a second control stream afterwards
    std::string close;        // the close the client makes
    std::string event;        // (part of) an ERROR the client logs, or empty for none
};

// A frame of `type` declaring `length` after SETTINGS, its payload `fill` bytes: all of it
// when the frame fits in kMaxControlFrameSize, else at most 4 KiB.
Bytes settings_then_frame(const Bytes& settings, uint64_t type, uint64_t length, uint8_t fill = 0x00) {
    Bytes out = settings;
    h3::write_varint(out, type);
    h3::write_varint(out, length);
    const bool fits = out.size() - settings.size() + length <= h3::kMaxControlFrameSize;
    out.resize(out.size() + (fits ? length : std::min<uint64_t>(length, 4096)), fill);
    return out;
}

// The payload length that makes a frame of `type` exactly `size` bytes long.
uint64_t payload_for(uint64_t type, uint64_t size) {
    const uint64_t type_bytes = h3::varint_size(type);
    for (uint64_t length_bytes : {1, 2, 4, 8})
        if (h3::varint_size(size - type_bytes - length_bytes) == length_bytes) return size - type_bytes - length_bytes;
    return 0;
}

// The server answers the client's CONNECT with 200: the session opens on a connection still up.
asio::awaitable<void> expect_session_opens(Executor ex, const Pair& p) {
    spawn_detached(ex, [](std::shared_ptr<Connection> peer) -> asio::awaitable<void> {
        auto connect = co_await expect_connect(peer, kPath);
        if (connect) {
            (void)co_await connect->send.write_all(headers_status_200());
            co_await peer->closed();
        }
    }(p.peer));
    auto session = co_await h3::open_webtransport_session(p.client, kPath);
    EXPECT_TRUE(session && *session == 0);
    EXPECT_FALSE(p.client->close_reason().has_value());
}

TEST(H3Control, ServerFaultsCloseTheConnection) {
    const Bytes settings = control::settings();
    const std::string forbidden = "0x105 received forbidden frame in control stream";
    const std::string frame_error = "0x106 unexpected error";
    std::vector<CloseCase> cases = {
        {"no datagrams", control::settings_without_datagrams(), false, false, "0x10a datagrams must be enabled",
         "rejected connection because of invalid settings: datagrams must be enabled"},
        {"datagram value 2", control::settings_datagram_value_two(), false, false,
         "0x10a datagrams must be enabled", "rejected connection because of invalid settings"},
        {"first frame DATA", {0x00, 0x00, 0x00}, false, false, "0x109 first frame must be a valid settings frame",
         ""},
        {"empty and finished", {0x00}, true, false, "0x109 first frame must be a valid settings frame", ""},
        {"GOAWAY after SETTINGS", concat({settings, {0x07, 0x01, 0x00}}), false, false,
         "0x105 received unknown frame in control stream", "received unknown frame of type 0x07 in control stream"},
        {"reserved frame, then finished", concat({settings, {0x21, 0x01, 0xaa}}), true, false,
         "0x104 control stream closed", ""},
        {"second control stream", settings, false, true, "0x103 multiple control streams per connection", ""},
        // Frames judged from their heads, 16 MiB less 16 bytes declared and 4 KiB sent: none is
        // waited for; a reserved frame's payload is skipped whatever its size.
        {"SETTINGS declaring 16 MiB first", concat({{0x00, 0x04, 0x80, 0xff, 0xff, 0xf0}, Bytes(4096, 0x21)}), false,
         false, "0x109 first frame must be a valid settings frame", ""},
        {"unknown frame declaring 16 MiB", concat({settings, {0x02, 0x80, 0xff, 0xff, 0xf0}, Bytes(4096, 0x00)}), false,
         false, "0x105 received unknown frame in control stream",
         "received unknown frame of type 0x02 in control stream"},
        {"reserved frame of 64 KiB, then GOAWAY", concat({settings, {0x21, 0x80, 0x01, 0x00, 0x00}, Bytes(1 << 16, 0x07),
                                                           {0x07, 0x01, 0x00}}),
         false, false, "0x105 received unknown frame in control stream",
         "received unknown frame of type 0x07 in control stream"},
        // A forbidden frame that fits in kMaxControlFrameSize is read whole: shown as it
        // decoded, or, when it does not decode, a frame error.
        {"second SETTINGS", concat({settings, {0x04, 0x00}}), false, false, forbidden,
         "received unexpected Settings(Settings { qpack_max_table_capacity: 0, max_field_section_size: 0, "
         "qpack_blocked_streams: 0, enable_connect_protocol: 0, h3_datagram: 0, h3_datagram_draft4: 0, "
         "enable_webtransport_draft4: 0, webtransport_max_sessions: 0 }) in control stream"},
        {"HEADERS", concat({settings, headers_status_200()}), false, false, forbidden,
         "received unexpected Headers(HeaderBlock { pseudo: PseudoHeaders { method: None, scheme: None, authority: "
         "None, path: None, protocol: None, status: Some(\"200\") }, fields: {} }) in control stream"},
        {"DATA", concat({settings, {0x00, 0x02, 0xaa, 0xbb}}), false, false, forbidden,
         "received unexpected Data([170, 187]) in control stream"},
        {"WebTransport header", concat({settings, {0x40, 0x41, 0x00}}), false, false, forbidden,
         "received unexpected WebTransport(0) in control stream"},
        {"DATA of exactly 16 KiB", settings_then_frame(settings, 0x00, payload_for(0x00, h3::kMaxControlFrameSize)),
         false, false, forbidden, "received unexpected Data([0, 0, 0, "},
        {"malformed SETTINGS", concat({settings, {0x04, 0x01, 0x08}}), false, false, frame_error,
         "unexpected error in control: Settings("},
        {"HEADERS whose field section is bad", concat({settings, {0x01, 0x03, 0x00, 0x00, 0xff}}), false, false,
         frame_error, "unexpected error in control: Headers("},
        {"malformed SETTINGS of exactly 16 KiB",
         settings_then_frame(settings, 0x04, payload_for(0x04, h3::kMaxControlFrameSize), 0xff), false, false,
         frame_error, "unexpected error in control: Settings("},
    };
    // Past kMaxControlFrameSize a forbidden frame is judged from its head, its payload unread.
    struct Oversized {
        const char* name;
        uint64_t type;
    };
    static const Oversized oversized[] = {{"Data", 0x00}, {"Headers", 0x01}, {"Settings", 0x04}};
    for (const auto& f : oversized) {
        for (uint64_t length : {payload_for(f.type, h3::kMaxControlFrameSize + 1), uint64_t{(16u << 20) - 16}}) {
            cases.push_back({core::fill("{} declaring {}", f.name, length), settings_then_frame(settings, f.type, length),
                             false, false, forbidden,
                             core::fill("received unexpected {}(<{} bytes unread>) in control stream", f.name, length)});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::events::CaptureEvents events;
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            spawn_detached(ex, h3::drive_h3_connection(p.client));
            auto client_control = co_await expect_client_control(p.peer);
            EXPECT_TRUE(client_control) << (client_control ? "" : client_control.error());
            auto control = co_await open_uni_with(p.peer, c.control, c.finish);
            EXPECT_TRUE(control);
            std::optional<Checked<quic::SendStream>> second;
            const Bytes control_type{0x00};
            if (c.second_control) second.emplace(co_await open_uni_with(p.peer, control_type));
            auto closed = co_await p.peer->closed();
            EXPECT_EQ(close_text(closed), c.close);
            p.server->stop();
        });
        const size_t errors = events.count(Level::Error, "zarn_common::h3::uni_streams");
        if (!c.event.empty()) {
            EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::uni_streams", c.event), 1u);
        } else {
            EXPECT_EQ(errors, 0u);
        }
    }
}

// Streams that are refused one by one leave the connection up: the session still opens.
TEST(H3Control, RefusedServerStreamsLeaveTheConnectionUp) {
    struct StreamCase {
        const char* name;
        Bytes bytes;
        uint64_t stop_code;
        const char* event;
    };
    const StreamCase cases[] = {
        {"push stream", {0x01}, 0x103, "client opened unexpected unidirectional stream"},
        {"reserved stream type", {0x21}, 0x103, "client opened unexpected unidirectional stream"},
        {"two-byte reserved type", {0x40, 0x21}, 0x103, "client opened unexpected unidirectional stream"},
        {"QPACK decoder with data", {0x03, 0xaa}, 0x102, "received data on a stream, that was only kept open"},
        {"QPACK encoder with data", {0x02, 0x00}, 0x102, "received data on a stream, that was only kept open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::events::CaptureEvents events;
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            spawn_detached(ex, h3::drive_h3_connection(p.client));
            auto control = co_await open_uni_with(p.peer, control::settings_draft_datagrams_only());
            auto client_control = co_await expect_client_control(p.peer);
            CO_ASSERT(control && client_control);
            // A QPACK stream that stays silent is kept open.
            const Bytes encoder_type{0x02};
            auto quiet = co_await open_uni_with(p.peer, encoder_type);
            auto refused = co_await open_uni_with(p.peer, c.bytes);
            CO_ASSERT(refused);
            auto stopped = co_await refused->stopped();
            EXPECT_EQ(stopped, std::optional<uint64_t>(c.stop_code));

            co_await expect_session_opens(ex, p);
            p.stop();
        });
        EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::uni_streams", c.event), 1u);
        EXPECT_EQ(events.count(Level::Debug, "zarn_common::h3::uni_streams",
                               "received Settings { qpack_max_table_capacity: 0, max_field_section_size: 0, "
                               "qpack_blocked_streams: 0, enable_connect_protocol: 1, h3_datagram: 0, "
                               "h3_datagram_draft4: 1,"),
                  1u);
    }
}

// Datagrams need both halves: SETTINGS that enable them and a QUIC layer that takes them. A
// server whose transport parameters say max_datagram_frame_size 0 is refused as SETTINGS
// without datagrams are; with a small limit it is served, and only larger datagrams fail.
TEST(H3Control, AServerWhoseQuicLayerTakesNoDatagramsIsRefused) {
    for (uint64_t limit : {uint64_t{0}, uint64_t{64}}) {
        SCOPED_TRACE(limit);
        core::events::CaptureEvents events;
        run([&](Executor ex) -> asio::awaitable<void> {
            testbed::QuicServerOptions options;
            options.transport.max_datagram_frame_size = limit;
            auto p = co_await connect_pair(ex, {}, std::move(options));
            EXPECT_EQ(p.client->peer_max_datagram_frame_size(), limit);
            spawn_detached(ex, h3::drive_h3_connection(p.client));
            auto control = co_await open_uni_with(p.peer, control::settings());
            CO_ASSERT(control);
            if (limit == 0) {
                auto closed = co_await p.peer->closed();
                EXPECT_EQ(close_text(closed), "0x10a datagrams must be enabled");
                p.server->stop();
                co_return;
            }
            co_await expect_session_opens(ex, p);
            const size_t largest = p.client->max_datagram_size().value_or(0);
            EXPECT_GT(largest, 0u);
            auto too_large = p.client->send_datagram(Bytes(largest + 1));
            EXPECT_TRUE(!too_large && too_large.error().kind == quic::DatagramError::Kind::TooLarge);
            EXPECT_TRUE(p.client->send_datagram(Bytes(largest, 0x5a)));
            auto got = co_await p.peer->read_datagram();
            EXPECT_TRUE(got && *got == Bytes(largest, 0x5a));
            p.stop();
        });
        EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::uni_streams",
                               "rejected connection because of invalid settings: datagrams must be enabled"),
                  limit == 0 ? 1u : 0u);
    }
}

TEST(H3Control, UnreadableStreamTypeIsStopped) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        spawn_detached(ex, h3::drive_h3_connection(p.client));
        // A two-byte type cut after its first byte.
        const Bytes cut_type{0x40};
        auto cut = co_await open_uni_with(p.peer, cut_type, true);
        CO_ASSERT(cut);
        auto control = co_await open_uni_with(p.peer, control::settings());
        CO_ASSERT(control);
        // The connection is still up and the type was logged.
        auto client_control = co_await expect_client_control(p.peer);
        EXPECT_TRUE(client_control);
        // Wait for the event however slow the machine is; run()'s guard ends a hang.
        while (events.count(Level::Error, "zarn_common::h3::uni_streams") == 0) {
            asio::steady_timer t(ex, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::uni_streams",
                               "failed reading stream type: stream finished early"),
                  1u);
        EXPECT_FALSE(p.client->close_reason().has_value());
        p.stop();
    });
}

// ---------------------------------------------------------------------------------------
// The CONNECT exchange.

TEST(H3Connect, AnswersGiveSessionOrRejection) {
    struct ConnectCase {
        const char* name;
        Bytes answer;
        bool finish;
        std::string expected;  // "session 0" or the error's debug form
    };
    const ConnectCase cases[] = {
        {"200", headers_status_200(), false, "session 0"},
        {"404", headers_status_404(), false, "Rejected(Some(\"404\"))"},
        {"DATA", data_frame(), false, "Rejected(Some(\"444\"))"},
        // ":status" with the bytes ff 32 30: the text made of it is valid UTF-8.
        {"status not UTF-8", {0x01, 0x08, 0x00, 0x00, 0x5f, 0x09, 0x03, 0xff, '2', '0'}, false,
         "Rejected(Some(\"\xEF\xBF\xBD" "20\"))"},
        {"no answer", {}, true, "Frame(not enough data in buffer)"},
        {"answer cut short", {0x01, 0x03, 0x00}, true, "Frame(not enough data in buffer)"},
        // Refused from its declared 16 MiB before a byte of it is read.
        {"HEADERS over the section limit", {0x01, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00}, true,
         "Frame(failed parsing headers(field section larger than 65536 bytes))"},
        // Frames that are no answer, declaring 16 MiB less 16 bytes that never come: judged
        // from their heads, with the stream left open.
        {"DATA declaring 16 MiB", {0x00, 0x80, 0xff, 0xff, 0xf0, 0x00}, false, "Rejected(Some(\"444\"))"},
        {"SETTINGS declaring 16 MiB", {0x04, 0x80, 0xff, 0xff, 0xf0, 0x00}, false, "Rejected(Some(\"444\"))"},
        {"reserved frame declaring 16 MiB", {0x40, 0x21, 0x80, 0xff, 0xff, 0xf0, 0x00}, false,
         "Rejected(Some(\"444\"))"},
        {"unknown frame declaring 16 MiB", {0x40, 0x99, 0x80, 0xff, 0xff, 0xf0, 0x00}, false,
         "Frame(unknown frame of type 0x99)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            spawn_detached(ex, [](std::shared_ptr<Connection> peer, Bytes answer, bool finish) -> asio::awaitable<void> {
                auto connect = co_await expect_connect(peer, kPath);
                EXPECT_TRUE(connect) << (connect ? "" : connect.error());
                if (!connect) co_return;
                if (!answer.empty()) (void)co_await connect->send.write_all(answer);
                if (finish) (void)connect->send.finish();
                co_await peer->closed();
            }(p.peer, c.answer, c.finish));
            auto session = co_await h3::open_webtransport_session(p.client, kPath);
            EXPECT_EQ(session ? core::fill("session {}", *session) : session.error().debug(), c.expected);
            p.stop();
        });
    }
}

TEST(H3Connect, DataAfterTheAnswerIsLoggedAndTheEndOfTheStreamClosesTheSession) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto connect_task = runtime::spawn(ex, [](std::shared_ptr<Connection> peer) -> asio::awaitable<void> {
            auto connect = co_await expect_connect(peer, kPath);
            CO_ASSERT(connect);
            // The answer with more frames behind it in the same write.
            const Bytes answer = concat({headers_status_200(), data_frame()});
            (void)co_await connect->send.write_all(answer);
            co_await peer->closed();
        }(p.peer));
        (void)connect_task;
        auto session = co_await h3::open_webtransport_session(p.client, kPath);
        EXPECT_TRUE(session && *session == 0);
        // Wait for the event however slow the machine is; run()'s guard ends a hang.
        while (events.count(Level::Error, "zarn_common::h3::request") == 0) {
            asio::steady_timer t(ex, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::request",
                               "received additional data on web transport session stream"),
                  1u);
        EXPECT_FALSE(p.client->close_reason().has_value());
        p.stop();
    });
}

TEST(H3Connect, ServerEndingTheConnectStreamClosesTheConnection) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        spawn_detached(ex, [](std::shared_ptr<Connection> peer) -> asio::awaitable<void> {
            auto connect = co_await expect_connect(peer, kPath);
            CO_ASSERT(connect);
            (void)co_await connect->send.write_all(headers_status_200());
            (void)connect->send.finish();
            co_await peer->closed();
        }(p.peer));
        auto session = co_await h3::open_webtransport_session(p.client, kPath);
        EXPECT_TRUE(session && *session == 0);
        auto closed = co_await p.peer->closed();
        EXPECT_EQ(close_text(closed), "0x100 webtransport session was closed");
        p.server->stop();
    });
}

// ---------------------------------------------------------------------------------------
// Bidirectional streams that the server opens.

struct ServerStreamCase {
    const char* name;
    Bytes bytes;
    bool finish;
    Bytes expected_answer;       // what the client writes back before ending its half
    std::optional<uint64_t> stop;   // STOP_SENDING code the server sees
    std::optional<uint64_t> reset;  // RESET_STREAM code the server sees
    const char* event;
};

asio::awaitable<void> observe(ServerStreamCase c, quic::BiStream s) {
    if (c.stop) {
        auto stopped = co_await s.send.stopped();
        EXPECT_EQ(stopped, c.stop) << c.name;
    }
    if (c.reset || !c.expected_answer.empty()) {
        Bytes got;
        std::optional<quic::StreamError> failure;
        for (;;) {
            auto chunk = co_await s.recv.read_some(4096);
            if (!chunk) {
                failure = chunk.error();
                break;
            }
            if (!chunk->has_value()) break;
            got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
        }
        EXPECT_EQ(got, c.expected_answer) << c.name;
        if (c.reset) {
            EXPECT_TRUE(failure && failure->kind == quic::StreamError::Kind::Reset && failure->code == *c.reset)
                << c.name << ": " << (failure ? failure->display() : "no failure");
        }
    }
}

TEST(H3BiStreams, ServerStreamsAreSortedAndSessionStreamsHandedOverAfterTheirHeader) {
    const Bytes rpc{0x93, 0x02, 0xa1, 'X', 0x80};
    const ServerStreamCase cases[] = {
        {"other session", {0x40, 0x41, 0x04, 0x93}, false, {}, std::nullopt, 0x10b,
         "webtransport request for invalid session id"},
        {"HEADERS request", headers_request(), false, headers_status_421(), 0x100, std::nullopt, nullptr},
        // The server's half is already finished: the stop is not observable there.
        {"finished after one byte", {0x40}, true, {}, std::nullopt, std::nullopt,
         "failed reading a full frame in h3 request stream"},
        {"DATA first", data_frame(), false, {}, 0x10d, std::nullopt,
         "did not receive an initial headers frame on new request"},
        {"reserved first", {0x21, 0x00}, false, {}, 0x10d, std::nullopt,
         "did not receive an initial headers frame on new request"},
    };
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        std::vector<runtime::JoinHandle<void>> observers;
        for (const auto& c : cases) {
            auto s = co_await open_bi_with(p.peer, c.bytes);
            CO_ASSERT(s);
            if (c.finish) (void)s->send.finish();
            observers.push_back(runtime::spawn(ex, observe(c, std::move(s).value())));
        }
        const Bytes good_bytes = concat({session_header(), rpc});
        auto good = co_await open_bi_with(p.peer, good_bytes);
        CO_ASSERT(good);

        auto handed = co_await h3::handle_bi_stream(p.client, 0);
        CO_ASSERT(handed);
        // Exactly the header was consumed: the RPC bytes are still to be read.
        auto rest = co_await handed->recv.read_exact(rpc.size());
        EXPECT_TRUE(rest && rest.value() == rpc);
        for (auto& o : observers) co_await o.join();
        EXPECT_FALSE(p.client->close_reason().has_value());
        p.stop();
    });
    for (const auto& c : cases) {
        if (!c.event) continue;
        // One event per stream that should log it.
        const auto same = std::count_if(std::begin(cases), std::end(cases), [&](const ServerStreamCase& o) {
            return o.event && std::string_view(o.event) == c.event;
        });
        EXPECT_EQ(events.count(Level::Warn, "zarn_common::h3::request", c.event) +
                      events.count(Level::Error, "zarn_common::h3::request", c.event),
                  static_cast<size_t>(same))
            << c.name;
    }
    EXPECT_EQ(events.count(Level::Debug, "zarn_common::h3::frame", "unexpected end of stream, while reading h3 frame"),
              1u);
}

// A stream whose header never completes holds up no stream behind it; completing it later
// hands it over too.
TEST(H3BiStreams, AStalledHeaderHoldsUpNoOtherStream) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        const Bytes first_byte{0x40};
        auto stalled = co_await open_bi_with(p.peer, first_byte);
        CO_ASSERT(stalled);
        const Bytes rpc{0x91, 0x07};
        const Bytes complete_bytes = concat({session_header(), rpc});
        auto complete = co_await open_bi_with(p.peer, complete_bytes);
        CO_ASSERT(complete);

        // Generous bounds: they only turn a hang into a failure.
        auto handed = co_await runtime::timeout(std::chrono::seconds(10), h3::handle_bi_stream(p.client, 0));
        CO_ASSERT(handed && *handed);
        EXPECT_EQ((*handed)->recv.id(), complete->send.id());
        auto rest = co_await (*handed)->recv.read_exact(rpc.size());
        EXPECT_TRUE(rest && rest.value() == rpc);

        const Bytes header_rest(session_header().begin() + 1, session_header().end());
        CO_ASSERT(co_await stalled->send.write_all(header_rest));
        auto late = co_await runtime::timeout(std::chrono::seconds(10), h3::handle_bi_stream(p.client, 0));
        CO_ASSERT(late && *late);
        EXPECT_EQ((*late)->recv.id(), stalled->send.id());
        p.stop();
    });
}

// A first frame is judged from its type and declared length: a server stream that begins
// with anything but the session header or a HEADERS frame within the section limit is
// stopped at once, with the bytes of its payload neither waited for nor read.
TEST(H3BiStreams, AFirstFrameIsJudgedFromItsHead) {
    using namespace std::chrono_literals;
    const Bytes some_payload(4096, 0xdf);
    struct Case {
        const char* name;
        Bytes head;  // 16 MiB less 16 bytes declared (within the frame limit) unless said otherwise
        const char* event;
    };
    const char* const unreadable = "failed reading a full frame in h3 request stream";
    const char* const not_headers = "did not receive an initial headers frame on new request";
    const std::vector<Case> cases = {
        {"HEADERS", {0x01, 0x80, 0xff, 0xff, 0xf0, 0x00, 0x00}, unreadable},
        {"HEADERS one byte over the section limit", {0x01, 0x80, 0x01, 0x00, 0x01, 0x00, 0x00}, unreadable},
        {"DATA", {0x00, 0x80, 0xff, 0xff, 0xf0}, not_headers},
        {"SETTINGS", {0x04, 0x80, 0xff, 0xff, 0xf0}, not_headers},
        {"reserved frame", {0x21, 0x80, 0xff, 0xff, 0xf0}, not_headers},
        {"unknown frame type", {0x02, 0x80, 0xff, 0xff, 0xf0}, unreadable},
        {"unknown frame type declaring 2^62 - 1", {0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, unreadable},
    };
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        // A header limit far beyond the test's run: only the judgment can stop these streams.
        runtime::ScopedTask<std::optional<quic::BiStream>> waiting(
            runtime::spawn(ex, h3::handle_bi_stream(p.client, 0, std::chrono::hours(1))));
        std::vector<quic::BiStream> streams;
        for (const auto& c : cases) {
            const Bytes bytes = concat({c.head, some_payload});
            auto s = co_await open_bi_with(p.peer, bytes);
            CO_ASSERT(s);
            streams.push_back(std::move(s).value());
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // A generous bound: it only turns a hang into a failure.
            auto stopped = co_await runtime::timeout(
                10s, [](quic::SendStream s) -> asio::awaitable<std::optional<std::uint64_t>> {
                    co_return co_await s.stopped();
                }(streams[i].send));
            EXPECT_TRUE(stopped && *stopped == std::optional<std::uint64_t>(0x10d)) << cases[i].name;
        }
        EXPECT_FALSE(waiting->is_finished());
        EXPECT_FALSE(p.client->close_reason().has_value());
        p.stop();
    });
    for (const char* event : {unreadable, not_headers}) {
        const auto expected = std::count_if(cases.begin(), cases.end(),
                                            [&](const Case& c) { return std::string_view(c.event) == event; });
        EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::request", event), static_cast<size_t>(expected)) << event;
    }
}

// HEADERS frames within the section limit whose payload is still arriving share one byte
// bound per connection: a third 60 KiB frame does not fit beside two, and is refused at
// once; the two are answered once complete, and their bytes are free again afterwards.
TEST(H3BiStreams, UnfinishedHeadersShareOneByteBound) {
    using namespace std::chrono_literals;
    static_assert(2 * 61440 <= h3::kMaxUnfinishedHeaderBytes && 3 * 61440 > h3::kMaxUnfinishedHeaderBytes);
    // HEADERS declaring 61440 bytes: one "origin" line whose value (127 + 61305 in the
    // 7-bit prefix) fills the section.
    const Bytes head{0x01, 0x80, 0x00, 0xf0, 0x00};
    Bytes section{0x00, 0x00, 0x5f, 0x4b, 0x7f, 0xf9, 0xde, 0x03};
    section.resize(61440, 'a');
    const Bytes first_part(section.begin(), section.begin() + 1024);
    const Bytes rest(section.begin() + 1024, section.end());
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        runtime::ScopedTask<std::optional<quic::BiStream>> waiting(
            runtime::spawn(ex, h3::handle_bi_stream(p.client, 0, std::chrono::hours(1))));
        std::vector<quic::BiStream> streams;
        std::vector<runtime::JoinHandle<std::optional<std::uint64_t>>> stops;
        for (int i = 0; i < 3; ++i) {
            const Bytes bytes = concat({head, first_part});
            auto s = co_await open_bi_with(p.peer, bytes);
            CO_ASSERT(s);
            stops.push_back(runtime::spawn(ex, [](quic::SendStream s) -> asio::awaitable<std::optional<std::uint64_t>> {
                co_return co_await s.stopped();
            }(s->send)));
            streams.push_back(std::move(s).value());
        }
        // One of the three is refused; which one depends on the order the heads arrive in.
        std::optional<std::size_t> refused;
        for (int waited = 0; !refused && waited < 2000; ++waited) {
            for (std::size_t i = 0; i < stops.size(); ++i)
                if (stops[i].is_finished()) refused = i;
            asio::steady_timer t(ex, 5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        CO_ASSERT(refused);
        auto code = co_await stops[*refused].join();
        EXPECT_TRUE(code && *code == std::optional<std::uint64_t>(0x10d));
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (i == *refused) continue;
            CO_ASSERT(co_await streams[i].send.write_all(rest));
            auto answer = co_await runtime::timeout(10s, streams[i].recv.read_exact(headers_status_421().size()));
            EXPECT_TRUE(answer && *answer && answer->value() == headers_status_421()) << i;
        }
        // Both answered: their bytes are given back, and a full frame fits again.
        const Bytes whole = concat({head, section});
        auto again = co_await open_bi_with(p.peer, whole);
        CO_ASSERT(again);
        auto answer = co_await runtime::timeout(10s, again->recv.read_exact(headers_status_421().size()));
        EXPECT_TRUE(answer && *answer && answer->value() == headers_status_421());
        EXPECT_FALSE(waiting->is_finished());
        p.stop();
    });
    EXPECT_EQ(events.count(Level::Warn, "zarn_common::h3::request",
                           "first frame of 61440 bytes refused: unfinished stream headers hold 122880 of 131072 bytes"),
              1u);
    EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::request", "failed reading a full frame in h3 request stream"),
              1u);
}

// A stream whose header never completes is refused at the header limit, so that it holds
// the server's stream credit no longer.
TEST(H3StreamHeaders, AHeaderThatNeverCompletesIsRefusedAtItsLimit) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool bidirectional;
        std::uint64_t stop_code;
        const char* target;
        const char* event;
    };
    const Case cases[] = {
        {"bidirectional", true, 0x10d, "zarn_common::h3::request", "failed reading a full frame in h3 request stream"},
        {"unidirectional", false, 0x103, "zarn_common::h3::uni_streams",
         "failed reading stream type: no stream type within the time limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::events::CaptureEvents events;
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            runtime::ScopedTask<std::optional<quic::BiStream>> waiting;
            const Bytes first_of_two{0x40};
            std::optional<quic::SendStream> stalled;
            std::optional<quic::BiStream> kept;  // the server's receive half stays open
            if (c.bidirectional) {
                waiting = runtime::ScopedTask(runtime::spawn(ex, h3::handle_bi_stream(p.client, 0, 200ms)));
                auto s = co_await open_bi_with(p.peer, first_of_two);
                CO_ASSERT(s);
                kept = std::move(s).value();
                stalled = kept->send;
            } else {
                spawn_detached(ex, h3::drive_h3_connection(p.client, 200ms));
                auto s = co_await open_uni_with(p.peer, first_of_two);
                CO_ASSERT(s);
                stalled = std::move(*s);
            }
            // A generous bound: it only turns a hang into a failure.
            auto stopped = co_await runtime::timeout(
                10s, [](quic::SendStream s) -> asio::awaitable<std::optional<std::uint64_t>> {
                    co_return co_await s.stopped();
                }(*stalled));
            CO_ASSERT(stopped);
            EXPECT_EQ(*stopped, std::optional<std::uint64_t>(c.stop_code));
            EXPECT_FALSE(waiting.handle() && waiting->is_finished());
            EXPECT_FALSE(p.client->close_reason().has_value());
            p.stop();
        });
        EXPECT_EQ(events.count(Level::Error, c.target, c.event), 1u);
    }
}

TEST(H3BiStreams, AcceptBiStreamsRejectsEvenCorrectSessionStreams) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        spawn_detached(ex, h3::accept_bi_streams(p.client, 0));
        const Bytes bytes = concat({session_header(), {0xc0}});
        auto s = co_await open_bi_with(p.peer, bytes);
        CO_ASSERT(s);
        auto read = co_await s->recv.read_some(16);
        CO_ASSERT(!read);
        EXPECT_EQ(read.error().kind, quic::StreamError::Kind::Reset);
        EXPECT_EQ(read.error().code, 0x10bu);
        p.stop();
    });
}

// ---------------------------------------------------------------------------------------
// read_frame over a stream that ends.

TEST(H3ReadFrame, EndOfStreamInsideAndBetweenFrames) {
    struct EndCase {
        const char* name;
        Bytes bytes;
        std::string expected;
        size_t debug_events;
    };
    const EndCase cases[] = {
        {"no byte", {}, "end", 0},
        {"one byte", {0x00}, "Incomplete(2)", 1},
        {"cut payload", {0x00, 0x05, 0x01}, "Incomplete(7)", 1},
        {"frame then end", {0x00, 0x01, 0x07}, "Data", 0},
        {"oversized frame", {0x00, 0x80 | 0x01, 0x00, 0x00, 0x01}, "Incomplete(16777222)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::events::CaptureEvents events;
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            auto s = co_await open_uni_with(p.peer, c.bytes, true);
            CO_ASSERT(s);
            auto accepted = co_await p.client->accept_uni();
            CO_ASSERT(accepted);
            h3::FrameReader reader(std::move(accepted).value());
            auto r = co_await h3::read_frame(reader);
            std::string got = !r ? "end" : !*r ? r->error().debug() : h3::debug(r->value()).substr(0, 4);
            EXPECT_EQ(got, c.expected);
            p.stop();
        });
        EXPECT_EQ(events.count(Level::Debug, "zarn_common::h3::frame"), c.debug_events);
    }
}

}  // namespace
}  // namespace zarn::h3test
