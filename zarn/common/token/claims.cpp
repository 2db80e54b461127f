/*
 * Turns a token payload's JSON into Claims: read_record walks the JSON and hands each known
 * field's value, by its index in kClaimNames, to a lambda that dispatches to a typed reader. Each
 * reader returns an empty string on success and a message otherwise, which read_record turns into
 * a positioned JsonError. The optional readers treat JSON null as absent, and the Claims methods
 * then answer questions about the parsed result.
 */
#include "zarn/common/token/claims.hpp"

#include "zarn/common/core/text.hpp"

#include <array>
#include <charconv>

namespace zarn::token {
namespace {

constexpr std::array<std::string_view, 12> kClaimNames = {"uid", "cid", "rid", "nsp", "adr", "ups",
                                                          "sub", "aud", "exp", "nbf", "tgs", "tsp"};
// Indexes into kClaimNames: uid and rid must be present, and every other claim may be missing.
constexpr std::array<std::size_t, 2> kClaimRequired = {0, 2};

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectTimestamp = "a unix timestamp in seconds";
constexpr std::string_view kUntaggedMismatch = "data did not match any variant of untagged enum OneOrMany";

using Problem = std::string;  // empty when the value was accepted

Problem read_text(const JsonValue& v, std::string& out) {
    if (v.type != JsonValue::Type::String) return invalid_type(v, kExpectString);
    out = v.text;
    return {};
}

// A null leaves out empty; any other value must be a string, written into a freshly engaged
// optional.
Problem read_opt_text(const JsonValue& v, std::optional<std::string>& out) {
    if (v.type == JsonValue::Type::Null) return {};
    return read_text(v, out.emplace());
}

// An enumeration value: its name as a string, or an object {name: null}.
template <class E, std::size_t N>
bool read_enum(const JsonValue& v, const std::array<std::pair<std::string_view, E>, N>& names, E& out) {
    const std::string* name = nullptr;
    if (v.type == JsonValue::Type::String) {
        name = &v.text;
    } else if (v.type == JsonValue::Type::Object && v.members.size() == 1 &&
               v.members[0].value.type == JsonValue::Type::Null) {
        name = &v.members[0].key;
    }
    if (!name) return false;
    for (const auto& [text, value] : names)
        if (*name == text) {
            out = value;
            return true;
        }
    return false;
}

constexpr std::array<std::pair<std::string_view, Subject>, 1> kSubjects = {{{"connect", Subject::Connect}}};
constexpr std::array<std::pair<std::string_view, Audience>, 2> kAudiences = {
    {{"sfu", Audience::Sfu}, {"gateway", Audience::Gateway}}};

bool read_element(const JsonValue& v, std::string& out) { return read_text(v, out).empty(); }
bool read_element(const JsonValue& v, Subject& out) { return read_enum(v, kSubjects, out); }
bool read_element(const JsonValue& v, Audience& out) { return read_enum(v, kAudiences, out); }

// A single element first, then a list of elements.
template <class T>
Problem read_one_or_many(const JsonValue& v, OneOrMany<T>& out) {
    // A bare element wins: "a" becomes the one-value shape and ["a"] the list shape, and the two
    // compare unequal.
    T one{};
    if (read_element(v, one)) {
        out.value = std::move(one);
        return {};
    }
    if (v.type == JsonValue::Type::Array) {
        // Every element must read; an empty array gives an empty list, and one bad element fails
        // the whole value with the untagged message.
        std::vector<T> many(v.items.size());
        bool all = true;
        for (std::size_t i = 0; i < v.items.size() && all; ++i) all = read_element(v.items[i], many[i]);
        if (all) {
            out.value = std::move(many);
            return {};
        }
    }
    return Problem(kUntaggedMismatch);
}

template <class T>
Problem read_opt_one_or_many(const JsonValue& v, std::optional<OneOrMany<T>>& out) {
    if (v.type == JsonValue::Type::Null) return {};
    return read_one_or_many(v, out.emplace());
}

Problem read_opt_timestamp(const JsonValue& v, std::optional<Timestamp>& out) {
    if (v.type == JsonValue::Type::Null) return {};
    // Only an integer literal is taken, so 5.0 or 5e0 is refused as the wrong type even though its
    // value is whole.
    if (v.type != JsonValue::Type::Number || !v.integer) return invalid_type(v, kExpectTimestamp);
    std::int64_t seconds = 0;
    // A literal beyond the int64 range leaves ec set, so t stays empty and the value is reported
    // as not a legal timestamp.
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), seconds);
    std::optional<Timestamp> t;
    if (r.ec == std::errc{}) t = Timestamp::from_unix(seconds);
    if (!t) return core::fill("value is not a legal timestamp: {}", v.text);
    out = *t;
    return {};
}

Problem read_opt_text_list(const JsonValue& v, std::optional<std::vector<std::string>>& out) {
    if (v.type == JsonValue::Type::Null) return {};
    if (v.type != JsonValue::Type::Array) return invalid_type(v, "a sequence");
    std::vector<std::string> list(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        Problem p = read_text(v.items[i], list[i]);
        if (!p.empty()) return p;
    }
    out = std::move(list);
    return {};
}

}  // namespace

core::Result<Claims, JsonError> read_claims(std::string_view json) {
    Claims c;
    // The case numbers match the positions in kClaimNames; read_record passes only indices below
    // its size.
    auto field = [&c](std::size_t index, const JsonValue& v) -> Problem {
        switch (index) {
            case 0: return read_text(v, c.uid);
            case 1: return read_opt_text(v, c.cid);
            case 2: return read_one_or_many(v, c.rid);
            case 3: return read_opt_text(v, c.nsp);
            case 4: return read_opt_text(v, c.adr);
            case 5: return read_opt_text(v, c.ups);
            case 6: return read_opt_one_or_many(v, c.sub);
            case 7: return read_opt_one_or_many(v, c.aud);
            case 8: return read_opt_timestamp(v, c.exp);
            case 9: return read_opt_timestamp(v, c.nbf);
            case 10: return read_opt_text_list(v, c.tgs);
            case 11: return read_opt_timestamp(v, c.tsp);
        }
        return {};
    };
    ZARN_TRY(read_record(json, RecordShape{kClaimNames, kClaimRequired, "Claims"}, field));
    return c;
}

std::optional<std::string> Claims::find_room_id(std::optional<std::string_view> room_name) const {
    if (room_name) {
        // Needs an exact, case-sensitive match in either shape; an empty list never matches.
        if (rid.contains(std::string(*room_name))) return std::string(*room_name);
        return std::nullopt;
    }
    if (const std::string* one = rid.one()) return *one;
    // Not a single value means rid holds a list; an empty list or one with several ids gives no
    // room.
    if (rid.many()->size() == 1) return rid.many()->front();
    return std::nullopt;
}

std::optional<HttpUri> Claims::server_uri() const {
    if (!adr) return std::nullopt;
    return parse_http_uri(core::fill("https://{}", *adr));
}

bool Claims::has_audience(Audience audience, bool if_absent) const {
    if (!aud) return if_absent;
    return aud->contains(audience);
}

bool Claims::is_similar(const Claims& o) const {
    // exp, nbf and tsp are left out; rid, sub and aud compare their shape too, so "a" and ["a"]
    // differ.
    return uid == o.uid && cid == o.cid && rid == o.rid && nsp == o.nsp && adr == o.adr && ups == o.ups &&
           sub == o.sub && aud == o.aud && tgs == o.tgs;
}

}  // namespace zarn::token
