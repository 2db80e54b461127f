/*
 * Issues and verifies the testbed's signed room tokens with the one key held by a TokenAuthority.
 * create builds the token generator from the given access key, or from a fresh one, and picks a
 * random connection id. check verifies a token's signature against that single key id, then
 * applies the expiry and room rules. issue_for_gateway and renew fill in claims and an expiry from
 * expiry(), then pass them to sign. sign serialises the claims with claims_json and has the
 * generator sign that JSON text.
 */
#include "testbed/token_authority.hpp"

#include "testbed/json_text.hpp"
#include "zarn/common/token/jwt.hpp"
#include "zarn/common/token/random.hpp"

namespace testbed {

namespace token = zarn::token;
using zarn::core::Err;

zarn::core::Result<TokenAuthority, std::string> TokenAuthority::create(std::string_view access_key,
                                                                       int64_t ttl_seconds) {
    auto generator = access_key.empty() ? token::TokenGenerator::generate()
                                        : token::TokenGenerator::from_access_key(access_key);
    if (!generator) return Err{"invalid access key: " + generator.error().display()};
    return TokenAuthority(std::move(generator).value(), token::random_uuid(), ttl_seconds);
}

zarn::core::Result<token::Claims, std::string> TokenAuthority::check(std::string text,
                                                                    std::optional<std::string_view> room_id,
                                                                    std::optional<token::Timestamp> now) const {
    token::SignatureCheck check;
    // The check knows only this authority's key id, so a token signed under any other key id fails
    // to decode.
    check.keys.emplace(generator_.key_id(), generator_.signer());
    auto decoded = token::token_decode_verify(std::move(text), check);
    if (!decoded) return Err{"invalid token: " + decoded.error().display()};
    token::Claims claims = std::move(decoded->claims);
    const token::Timestamp at = now ? *now : token::Timestamp::now();
    // An expiry equal to `at` already counts as expired: exp 1000 checked at 1000 is rejected. A
    // token without exp is never rejected for age here.
    if (claims.exp && *claims.exp <= at) return Err{std::string("token expired")};
    if (room_id) {
        if (!claims.rid.contains(std::string(*room_id))) return Err{std::string("token not valid for this room")};
    } else {
        // Without a room, only an explicitly empty rid list fails; a single rid value, or a list
        // with entries, passes.
        const auto* many = claims.rid.many();
        if (many && many->empty()) return Err{std::string("token names no room")};
    }
    return claims;
}

token::Timestamp TokenAuthority::expiry() const {
    // Whole seconds, as the payload carries them.
    const token::Timestamp now = token::Timestamp::now();
    // Now is cut to whole seconds before the TTL is added, e.g. 100.7 s with a TTL of 60 gives
    // 160. If from_unix fails, the unrounded now is used.
    return token::Timestamp::from_unix(now.unix_seconds()).value_or(now) + token::Duration::seconds(ttl_);
}

std::string TokenAuthority::sign(const token::Claims& claims) const { return generator_.sign(claims_json(claims)); }

std::string TokenAuthority::issue_for_gateway(const token::Claims& caller, uint16_t media_port) const {
    token::Claims c;
    c.uid = caller.uid;
    c.rid = caller.rid;
    c.adr = "127.0.0.1:" + std::to_string(media_port);
    c.cid = cid_;
    c.aud = token::OneOrMany<token::Audience>{std::vector<token::Audience>{token::Audience::Sfu}};
    c.exp = expiry();
    return sign(c);
}

std::string TokenAuthority::renew(const token::Claims& claims) const {
    token::Claims c = claims;
    token::Timestamp exp = expiry();
    // This keeps the new expiry strictly later: an old exp of 200 with expiry() giving 190 becomes
    // 201.
    if (claims.exp && exp <= *claims.exp) exp = *claims.exp + token::Duration::seconds(1);
    c.exp = exp;
    return sign(c);
}

namespace {

std::string timestamp_json(const token::Timestamp& t) { return std::to_string(t.unix_seconds()); }

// Every audience other than Sfu is written as "gateway".
std::string audience_name(token::Audience a) { return a == token::Audience::Sfu ? "sfu" : "gateway"; }

template <class T, class F>
std::string one_or_many_json(const token::OneOrMany<T>& v, F&& element) {
    // A single value is written bare, not as an array: one rid "a" gives "a", two give ["a","b"].
    if (const T* one = v.one()) return element(*one);
    std::string out = "[";
    bool first = true;
    for (const T& e : *v.many()) {
        if (!first) out += ',';
        first = false;
        out += element(e);
    }
    return out + "]";
}

}  // namespace

// uid and rid are always written. Every other member is prefixed with a comma, which works because
// uid always opens the object.
std::string claims_json(const token::Claims& c) {
    std::string out = "{\"uid\":" + json_string(c.uid);
    auto text = [&](const char* name, const std::optional<std::string>& v) {
        if (v) out += std::string(",\"") + name + "\":" + json_string(*v);
    };
    auto time = [&](const char* name, const std::optional<token::Timestamp>& v) {
        if (v) out += std::string(",\"") + name + "\":" + timestamp_json(*v);
    };
    text("cid", c.cid);
    out += ",\"rid\":" + one_or_many_json(c.rid, [](const std::string& s) { return json_string(s); });
    text("nsp", c.nsp);
    text("adr", c.adr);
    text("ups", c.ups);
    // Each subject element is written as "connect", whatever its value.
    if (c.sub) out += ",\"sub\":" + one_or_many_json(*c.sub, [](token::Subject) { return std::string("\"connect\""); });
    if (c.aud)
        out += ",\"aud\":" + one_or_many_json(*c.aud, [](token::Audience a) { return json_string(audience_name(a)); });
    time("exp", c.exp);
    time("nbf", c.nbf);
    if (c.tgs) out += ",\"tgs\":" + json_string_list(*c.tgs);
    time("tsp", c.tsp);
    return out + "}";
}

}  // namespace testbed
