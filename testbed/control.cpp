/*
 * Runs a line-based text control protocol for a testbed. Each line is split into space-separated
 * words, looked up by its first word in a static command table, checked against that command's
 * minimum argument count and run against the media server and gateway held in ControlTargets.
 * Every answer is one line: OK, optionally followed by JSON text, or ERR with a message.
 * serve_control buffers bytes from a TCP socket and answers each complete newline-terminated line
 * in order, and start_control_server hands every accepted socket to it. The JSON is built by hand,
 * with json_string and hex_text supplying string and byte text.
 */
#include "testbed/control.hpp"

#include "testbed/json_text.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <functional>

namespace testbed {

using asio::ip::tcp;
using zarn::core::Err;

namespace {

// The words of a command line; `rest(i)` is the text from word i to the end of the line.
struct Words {
    // A view only: Words owns no text, so the line must outlive it. serve_control erases the
    // buffer only after execute_control has returned.
    std::string_view line;
    std::vector<std::string_view> words;
    // starts[k] is the offset of words[k] in line. The two vectors are kept the same length so
    // that rest can slice from a word's start.
    std::vector<size_t> starts;

    // Splits on the space character only; runs of spaces are skipped and tabs stay inside words.
    // Example: " A  bc" gives words "A" and "bc" with starts 1 and 4.
    explicit Words(std::string_view l) : line(l) {
        size_t i = 0;
        while (i < l.size()) {
            while (i < l.size() && l[i] == ' ') ++i;
            if (i >= l.size()) break;
            size_t j = l.find(' ', i);
            if (j == std::string_view::npos) j = l.size();
            words.push_back(l.substr(i, j - i));
            starts.push_back(i);
            i = j;
        }
    }
    size_t size() const { return words.size(); }
    // Keeps the inner spacing of the original line. For "CLOSE 3 0 going  away", rest(3) is "going
    // away"; past the last word it is empty.
    std::string rest(size_t i) const { return i < starts.size() ? std::string(line.substr(starts[i])) : std::string(); }
};

// The whole word must be decimal digits. "12x" fails the end-pointer check, a leading '-' is
// rejected by from_chars for unsigned types, and overflow yields result_out_of_range, so all three
// give nullopt.
std::optional<uint64_t> number(std::string_view s) {
    uint64_t v = 0;
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (e != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> rate(std::string_view s) {
    double v = 0;
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The negated range test also rejects NaN, because every comparison with NaN is false. "0.25"
    // passes, while "1.5" and "-0" do not... except that -0 compares equal to 0, so "-0" is
    // accepted.
    if (e != std::errc() || p != s.data() + s.size() || !(v >= 0 && v <= 1)) return std::nullopt;
    return v;
}

std::string ok() { return "OK"; }
std::string ok(const std::string& json) { return "OK " + json; }
std::string err(const std::string& text) { return "ERR " + text; }

// Turns any Result into "OK" or "ERR " plus its error text.
template <class R>
std::string status(const R& r) {
    return r ? ok() : err(r.error());
}

std::string hex_list(const std::deque<Bytes>& list) {
    std::string out = "[";
    bool first = true;
    for (const auto& b : list) {
        if (!first) out += ',';
        first = false;
        out += '"' + hex_text(b) + '"';
    }
    return out + "]";
}

std::string number_list(const std::vector<uint64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]";
}

// Nine significant digits are enough for a float to read back to the same value.
std::string float_text(float f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
    return buf;
}

// Position is JSON null when absent. Otherwise it is [x,y], or [x,y,z] when z is present.
std::string rooms_json(const std::vector<RoomInfo>& rooms) {
    std::string out = "[";
    for (size_t i = 0; i < rooms.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":" + json_string(rooms[i].id) + ",\"peers\":[";
        for (size_t j = 0; j < rooms[i].peers.size(); ++j) {
            const PeerInfo& p = rooms[i].peers[j];
            if (j) out += ',';
            out += "{\"peer_id\":" + std::to_string(p.peer_id) + ",\"connection_id\":" +
                   std::to_string(p.connection_id) + ",\"user_id\":" + json_string(p.user_id) +
                   ",\"media_id\":" + std::to_string(p.media_id) + ",\"user_data\":\"" + hex_text(p.user_data) +
                   "\",\"position\":";
            if (p.position) {
                out += "[" + float_text(p.position->x) + "," + float_text(p.position->y);
                if (p.position->z) out += "," + float_text(*p.position->z);
                out += "]";
            } else {
                out += "null";
            }
            out += "}";
        }
        out += "]}";
    }
    return out + "]";
}

std::string connections_json(const std::vector<ConnectionInfo>& conns) {
    std::string out = "[";
    for (size_t i = 0; i < conns.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":" + std::to_string(conns[i].id) + ",\"remote\":" + json_string(conns[i].remote) +
               ",\"path\":" + json_string(conns[i].path) + ",\"peer_ids\":" + number_list(conns[i].peer_ids) + "}";
    }
    return out + "]";
}

std::string requests_json(const std::deque<GatewayRequest>& requests) {
    std::string out = "[";
    bool first = true;
    for (const auto& r : requests) {
        if (!first) out += ',';
        first = false;
        out += "{\"method\":" + json_string(r.method) + ",\"path\":" + json_string(r.path) + ",\"headers\":[";
        for (size_t i = 0; i < r.headers.size(); ++i) {
            if (i) out += ',';
            out += "[" + json_string(r.headers[i].first) + "," + json_string(r.headers[i].second) + "]";
        }
        out += "],\"body\":" + json_string(r.body) + "}";
    }
    return out + "]";
}

using Handler = std::function<std::string(ControlTargets&, const Words&)>;

struct Command {
    std::string_view name;
    size_t min_args;  // words after the name
    Handler run;
};

std::optional<uint64_t> arg_number(const Words& w, size_t i) { return i < w.size() ? number(w.words[i]) : std::nullopt; }

// Takes the peer id from word 1. A non-numeric or missing id answers ERR without calling f.
std::string with_peer(const Words& w, const std::function<std::string(uint64_t)>& f) {
    auto id = arg_number(w, 1);
    if (!id) return err("peer id expected");
    return f(*id);
}

// Starts from a default DatagramImpairment, so every key left out is reset. For example,
// "DATAGRAMS drop=0.1 delay_ms=20" sets drop to 0.1 and delay_by to 20 ms, and leaves the rest at
// their defaults; with no arguments the impairment is reset entirely. All words are validated
// first, so an error returns before anything is applied and the previous setting stays.
std::string datagrams(ControlTargets& t, const Words& w) {
    DatagramImpairment next;
    std::optional<uint64_t> seed;
    for (size_t i = 1; i < w.size(); ++i) {
        std::string_view word = w.words[i];
        size_t eq = word.find('=');
        if (eq == std::string_view::npos) return err("key=value expected: " + std::string(word));
        std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
        // Integer keys are handled first. Any other key must carry a 0..1 rate, so an unknown key
        // with a non-rate value reports the rate error rather than "unknown key".
        if (key == "delay_ms" || key == "hold_ms" || key == "seed") {
            auto n = number(value);
            if (!n) return err("number expected for " + std::string(key));
            if (key == "delay_ms") next.delay_by = std::chrono::milliseconds(*n);
            if (key == "hold_ms") next.reorder_hold = std::chrono::milliseconds(*n);
            if (key == "seed") seed = *n;
            continue;
        }
        auto r = rate(value);
        if (!r) return err("rate from 0 to 1 expected for " + std::string(key));
        if (key == "drop") next.drop = *r;
        else if (key == "duplicate") next.duplicate = *r;
        else if (key == "delay") next.delay = *r;
        else if (key == "reorder") next.reorder = *r;
        else return err("unknown key " + std::string(key));
    }
    t.media->impairment() = next;
    // The seed is applied after the impairment, and only when one was given.
    if (seed) t.media->seed(*seed);
    return ok();
}

std::string silence(ControlTargets& t, const Words& w) {
    Silences& s = t.media->silences();
    // The command's min_args of 2 guarantees that words 1 and 2 exist.
    bool* flag = w.words[1] == "CONNECT"                 ? &s.connect
                 : w.words[1] == "Hello"                 ? &s.hello
                 : w.words[1] == "JoinRoom"              ? &s.join_room
                 : w.words[1] == "RequestReconnectToken" ? &s.reconnect_token
                 : w.words[1] == "Joined"                ? &s.joined
                 : w.words[1] == "RoomStream"            ? &s.room_stream
                                                         : nullptr;
    if (!flag) return err("unknown request " + std::string(w.words[1]));
    if (w.words[2] != "on" && w.words[2] != "off") return err("on or off expected");
    *flag = w.words[2] == "on";
    // Lifting the room_stream silence also makes the server read room streams left unread while it
    // was on.
    if (flag == &s.room_stream && !*flag) t.media->read_unread_room_streams();
    return ok();
}

// `PACE_JOINED <piece> <every_ms> [<padding>]`, or no arguments for whole confirmations again.
std::string pace_joined(ControlTargets& t, const Words& w) {
    if (w.size() == 1) {
        t.media->pace_joined(std::nullopt);
        return ok();
    }
    auto piece = arg_number(w, 1);
    auto every = arg_number(w, 2);
    // padding defaults to 0 when omitted. A piece of 0 is rejected on the next line.
    auto padding = w.size() > 3 ? arg_number(w, 3) : std::optional<uint64_t>(0);
    if (!piece || *piece == 0 || !every || !padding) return err("piece bytes, pause in ms and padding bytes expected");
    // The bound checked is MediaServer::kMaxMessage.
    if (*padding > MediaServer::kMaxMessage) return err("padding of at most 1048576 bytes expected");
    t.media->pace_joined(Pace{*piece, std::chrono::milliseconds(*every), *padding});
    return ok();
}

// datagram_list selects whether the datagram list or the rpc list of the recording is printed.
std::string recorded(ControlTargets& t, const Words& w, bool datagram_list) {
    return with_peer(w, [&](uint64_t id) {
        const Recording* r = t.media->recording(id);
        if (!r) return err("nothing recorded for peer " + std::to_string(id));
        return ok(hex_list(datagram_list ? r->datagrams : r->rpc));
    });
}

std::string inject(ControlTargets& t, const Words& w, bool datagram) {
    return with_peer(w, [&](uint64_t id) {
        // min_args of 2 guarantees that word 2 exists. A hex text that does not parse is reported
        // before anything is injected.
        auto bytes = parse_hex(w.words[2]);
        if (!bytes) return err("hexadecimal bytes expected");
        return datagram ? status(t.media->inject_datagram(id, std::move(*bytes)))
                        : status(t.media->inject_rpc(id, std::move(*bytes)));
    });
}

// FLOOD_DATAGRAMS <peer> <milliseconds> <hex> [rate=<per second>]
std::string flood_datagrams(ControlTargets& t, const Words& w) {
    return with_peer(w, [&](uint64_t id) {
        auto ms = arg_number(w, 2);
        // min_args of 3 covers word 3, but the size check is kept anyway. rate stays 0 when no
        // rate= word is given, and an explicit rate of 0 is rejected.
        auto bytes = w.size() > 3 ? parse_hex(w.words[3]) : std::nullopt;
        if (!ms || !bytes || bytes->empty()) return err("milliseconds and datagram bytes expected");
        uint64_t rate = 0;
        if (w.size() > 4) {
            auto n = w.words[4].starts_with("rate=") ? number(w.words[4].substr(5)) : std::nullopt;
            if (!n || *n == 0) return err("rate=<datagrams per second> expected");
            rate = *n;
        }
        return status(t.media->flood_datagrams(id, std::chrono::milliseconds(*ms), std::move(*bytes), rate));
    });
}

// `<head-hex> <length> [<pattern-hex>]` from word `i` on.
zarn::core::Result<Bulk, std::string> bulk_from(const Words& w, size_t i) {
    // Needs head bytes at word i and a length at word i+1. An optional non-empty pattern may
    // follow at i+2, and any words after that are ignored.
    Bulk bulk;
    auto head = i < w.size() ? parse_hex(w.words[i]) : std::nullopt;
    auto length = arg_number(w, i + 1);
    if (!head || !length) return Err{std::string("head bytes and length expected")};
    bulk.head = std::move(*head);
    bulk.length = *length;
    if (i + 2 < w.size()) {
        auto pattern = parse_hex(w.words[i + 2]);
        if (!pattern || pattern->empty()) return Err{std::string("pattern bytes expected")};
        bulk.pattern = std::move(*pattern);
    }
    return bulk;
}

// FLOOD <connection> <streams> <head-hex> <length> [<pattern-hex>] [gap=N].
std::string flood(ControlTargets& t, const Words& w) {
    auto id = arg_number(w, 1);
    auto streams = arg_number(w, 2);
    if (!id || !streams) return err("connection id and stream count expected");
    // A last word gap=N: the streams are sent with gaps (GappedStreams).
    Words rest = w;
    uint64_t gap = 0;
    // gap=N is only recognised as word 5 or later, after the head and the length. In "FLOOD 1 2 aa
    // gap=3" it is taken as the length and fails. Popping from both vectors keeps words and starts
    // paired for bulk_from.
    if (rest.words.size() > 5 && rest.words.back().starts_with("gap=")) {
        auto n = number(rest.words.back().substr(4));
        if (!n || *n == 0) return err("gap of at least 1 byte expected");
        gap = *n;
        rest.words.pop_back();
        rest.starts.pop_back();
    }
    auto bulk = bulk_from(rest, 3);
    if (!bulk) return err(bulk.error());
    // A gap of 0 is passed when no gap= word was given.
    return status(t.media->flood(*id, *streams, std::move(bulk).value(), gap));
}

std::string flooded(ControlTargets& t, const Words& w) {
    auto id = arg_number(w, 1);
    if (!id) return err("connection id expected");
    auto report = t.media->flood_report(*id);
    if (!report) return err(report.error());
    // Reports the flood counters for the connection as a JSON object.
    return ok("{\"opened\":" + std::to_string(report->opened) + ",\"stopped\":" + std::to_string(report->stopped) +
              ",\"written\":" + std::to_string(report->written) + "}");
}

std::string connect_answer(ControlTargets& t, const Words& w) {
    if (w.size() == 1) {
        t.media->connect_answer(std::nullopt);
        return ok();
    }
    auto bulk = bulk_from(w, 1);
    if (!bulk) return err(bulk.error());
    t.media->connect_answer(std::move(bulk).value());
    return ok();
}

// Built once on first call. Lookup is a linear, case-sensitive exact match on the first word, and
// the first matching entry wins.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"PING", 0, [](ControlTargets&, const Words&) { return ok(); }},
        {"INFO", 0, [](ControlTargets& t, const Words&) { return ok(t.info); }},
        {"ROOMS", 0, [](ControlTargets& t, const Words&) { return ok(rooms_json(t.media->rooms())); }},
        {"CONNECTIONS", 0, [](ControlTargets& t, const Words&) { return ok(connections_json(t.media->connections())); }},
        {"KICK", 1,
         [](ControlTargets& t, const Words& w) { return with_peer(w, [&](uint64_t id) { return status(t.media->kick(id)); }); }},
        {"FINISH", 1,
         [](ControlTargets& t, const Words& w) {
             return with_peer(w, [&](uint64_t id) { return status(t.media->finish_room_stream(id)); });
         }},
        {"RESET", 2,
         [](ControlTargets& t, const Words& w) {
             return with_peer(w, [&](uint64_t id) {
                 auto code = arg_number(w, 2);
                 if (!code) return err("code expected");
                 return status(t.media->reset_room_stream(id, *code));
             });
         }},
        {"CLOSE", 2,
         [](ControlTargets& t, const Words& w) {
             auto id = arg_number(w, 1);
             auto code = arg_number(w, 2);
             if (!id || !code) return err("connection id and code expected");
             // Words from 3 on form the close text, which may be empty.
             return status(t.media->close_connection(*id, *code, w.rest(3)));
         }},
        {"CLOSE_PEER", 2,
         [](ControlTargets& t, const Words& w) {
             return with_peer(w, [&](uint64_t id) {
                 auto code = arg_number(w, 2);
                 if (!code) return err("code expected");
                 // CLOSE_PEER first resolves the peer to its connection; an unknown peer answers
                 // with that lookup's error.
                 auto conn = t.media->connection_of(id);
                 if (!conn) return err(conn.error());
                 return status(t.media->close_connection(*conn, *code, w.rest(3)));
             });
         }},
        {"CLOSE_ALL", 1,
         [](ControlTargets& t, const Words& w) {
             auto code = arg_number(w, 1);
             if (!code) return err("code expected");
             t.media->close_all(*code, w.rest(2));
             return ok();
         }},
        {"SILENCE", 2, silence},
        {"REFUSE_JOINS", 0,
         [](ControlTargets& t, const Words& w) {
             std::string text = w.rest(1);
             // An empty remainder clears the refusal, and any text is passed on as the refusal
             // text.
             t.media->refuse_joins(text.empty() ? std::nullopt : std::optional<std::string>(text));
             return ok();
         }},
        {"PACE_JOINED", 0, pace_joined},
        {"END_SESSIONS", 1,
         [](ControlTargets& t, const Words& w) {
             // "finish" passes true and "off" passes false; any other word is rejected.
             if (w.words[1] != "finish" && w.words[1] != "off") return err("finish or off expected");
             t.media->end_sessions(w.words[1] == "finish");
             return ok();
         }},
        {"REFUSE_JOINS_BIN", 1,
         [](ControlTargets& t, const Words& w) {
             auto bytes = arg_number(w, 1);
             // 16u << 20 is 16777216 bytes.
             if (!bytes || *bytes > (16u << 20)) return err("a length up to 16 MiB expected");
             t.media->refuse_joins_with_bin(*bytes);
             return ok();
         }},
        {"DATAGRAMS", 0, datagrams},
        {"FLOOD", 4, flood},
        {"FLOODED", 1, flooded},
        {"FLOOD_DATAGRAMS", 3, flood_datagrams},
        {"CONNECT_ANSWER", 0, connect_answer},
        {"DELAY_SETTINGS", 1,
         [](ControlTargets& t, const Words& w) {
             const std::string_view what = w.words[1];
             bool without_datagrams = false;
             // no-datagrams is accepted after any first word, but it only changes the millisecond
             // form.
             if (w.words.size() > 2) {
                 if (w.words[2] != "no-datagrams") return err("no-datagrams expected");
                 without_datagrams = true;
             }
             if (what == "off") {
                 t.media->delay_settings(std::nullopt);
             } else if (what == "never") {
                 t.media->delay_settings(MediaServer::SettingsDelay{});
             } else if (auto ms = arg_number(w, 1)) {
                 // A numeric first word gives a delay of that many milliseconds.
                 t.media->delay_settings(MediaServer::SettingsDelay{std::chrono::milliseconds(*ms), without_datagrams});
             } else {
                 return err("milliseconds, never or off expected");
             }
             return ok();
         }},
        {"MAX_DATAGRAM_FRAME_SIZE", 1,
         [](ControlTargets& t, const Words& w) {
             auto bytes = arg_number(w, 1);
             if (!bytes) return err("a size in bytes expected");
             t.media->max_datagram_frame_size(*bytes);
             return ok();
         }},
        {"READ_IN_BURSTS", 0,
         [](ControlTargets& t, const Words& w) {
             if (w.size() == 1) {
                 t.media->read_in_bursts(std::nullopt);
                 return ok();
             }
             auto piece = arg_number(w, 1);
             auto pause = arg_number(w, 2);
             if (!piece || *piece == 0 || !pause) return err("piece bytes and pause in ms expected");
             // piece must be non-zero; pause may be 0.
             t.media->read_in_bursts(std::pair{*piece, std::chrono::milliseconds(*pause)});
             return ok();
         }},
        {"INJECT_RPC", 2, [](ControlTargets& t, const Words& w) { return inject(t, w, false); }},
        {"INJECT_DATAGRAM", 2, [](ControlTargets& t, const Words& w) { return inject(t, w, true); }},
        {"RECORDED_RPC", 1, [](ControlTargets& t, const Words& w) { return recorded(t, w, false); }},
        {"RECORDED_DATAGRAMS", 1, [](ControlTargets& t, const Words& w) { return recorded(t, w, true); }},
        {"RECORDED_MAIN", 1,
         [](ControlTargets& t, const Words& w) {
             auto id = arg_number(w, 1);
             if (!id) return err("connection id expected");
             // A null list means the connection id is unknown.
             const auto* list = t.media->main_stream_recording(*id);
             if (!list) return err("no connection " + std::to_string(*id));
             return ok(hex_list(*list));
         }},
        {"CLEAR_RECORDED", 0,
         [](ControlTargets& t, const Words&) {
             // Clears both the media server's recordings and the gateway's request log.
             t.media->clear_recordings();
             t.gateway->clear_requests();
             return ok();
         }},
        {"GATEWAY", 1,
         [](ControlTargets& t, const Words& w) {
             auto mode = gateway_mode_from_name(w.words[1]);
             if (!mode) return err("unknown gateway mode " + std::string(w.words[1]));
             // The rest of the line after the mode name is passed to set_mode as its text.
             auto set = t.gateway->set_mode(*mode, std::string(w.rest(2)));
             if (!set) return err(set.error());
             return ok();
         }},
        {"GATEWAY_REQUESTS", 0,
         [](ControlTargets& t, const Words&) { return ok(requests_json(t.gateway->requests())); }},
        {"GATEWAY_SENT", 0,
         [](ControlTargets& t, const Words&) {
             return ok("{\"endless\": " + std::to_string(t.gateway->endless_bytes_sent()) + "}");
         }},
    };
    return table;
}

}  // namespace

// A line that is empty or holds only spaces has no words and answers "ERR empty command". The
// argument count excludes the command word itself.
std::string execute_control(ControlTargets& targets, std::string_view line) {
    Words w(line);
    if (w.size() == 0) return err("empty command");
    for (const Command& c : commands()) {
        if (c.name != w.words[0]) continue;
        if (w.size() - 1 < c.min_args) return err("too few arguments for " + std::string(c.name));
        return c.run(targets, w);
    }
    return err("unknown command " + std::string(w.words[0]));
}

// ---------------------------------------------------------------------------------------

namespace {

// 8u << 20 is 8388608 bytes of unanswered input.
constexpr size_t kMaxLine = 8u << 20;

// The shared_ptr parameters keep the targets and the socket alive in the coroutine frame for as
// long as it runs.
asio::awaitable<void> serve_control(std::shared_ptr<ControlTargets> targets, std::shared_ptr<tcp::socket> socket) {
    std::string buffer;
    std::array<char, 16384> chunk;
    std::error_code ec;
    for (;;) {
        size_t eol;
        // Every complete line already buffered is answered, in order, before more is read. One
        // trailing '\r' is dropped for clients that send CRLF.
        while ((eol = buffer.find('\n')) != std::string::npos) {
            std::string_view line(buffer.data(), eol);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The answer is computed before the erase because line views the buffer.
            std::string answer = execute_control(*targets, line) + "\n";
            buffer.erase(0, eol + 1);
            co_await asio::async_write(*socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        if (ec) break;
        // Checked only after complete lines have been removed, so this measures one unfinished
        // line. A read can add up to a chunk past the limit before this catches it, and the
        // connection ends after the reply.
        if (buffer.size() > kMaxLine) {
            std::string answer = err("line too long") + "\n";
            co_await asio::async_write(*socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        // A read error, including end of stream, ends the loop, and any partial line is discarded.
        size_t n = co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.append(chunk.data(), n);
    }
}

}  // namespace

zarn::core::Result<std::shared_ptr<TcpListener>, std::string> start_control_server(
    asio::io_context::executor_type ex, uint16_t port, std::shared_ptr<ControlTargets> targets) {
    // Each accepted socket gets its own serve_control coroutine, and all of them share the same
    // targets.
    auto listener = TcpListener::start(ex, port, [targets](TcpListener::Socket socket) {
        return serve_control(targets, std::move(socket));
    });
    // Failures are prefixed with "control: " so callers can tell which listener failed.
    if (!listener) return Err{"control: " + listener.error()};
    return listener;
}

}  // namespace testbed
