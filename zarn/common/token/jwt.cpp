/*
 * Builds and reads compact tokens of three base64url parts, header.payload.signature. token_encode
 * writes a header holding alg and an optional kid, encodes the payload bytes without reading them,
 * and signs the joined first two parts when the signer has a key pair. token_decode_verify splits
 * a token, reads the header, checks the signature if the Validation alternative asks for it, then
 * decodes and reads the claims in every mode and checks them if asked. The signature is judged
 * before the payload is decoded, and every failure is a TokenError kind, some carrying base64,
 * JSON or duration detail.
 */
#include "zarn/common/token/jwt.hpp"

#include "zarn/common/core/text.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace zarn::token {
namespace {

// Field 0 is alg and field 1 is kid; only alg must appear in object form, so a header without kid
// reads with kid unset.
constexpr std::array<std::string_view, 2> kHeaderNames = {"alg", "kid"};
constexpr std::array<std::size_t, 1> kHeaderRequired = {0};

std::string_view algorithm_name(Algorithm a) { return a == Algorithm::EdDSA ? "EdDSA" : "none"; }

std::optional<Algorithm> algorithm_of(std::string_view name) {
    if (name == "none") return Algorithm::None;
    if (name == "EdDSA") return Algorithm::EdDSA;
    return std::nullopt;
}

std::string unknown_algorithm(std::string_view name) {
    return core::fill("unknown variant `{}`, expected `none` or `EdDSA`", name);
}

// The algorithm as its name, or as an object whose single key is the name and whose value is null.
std::string read_algorithm(const JsonValue& v, Algorithm& out) {
    const std::string* name = nullptr;
    if (v.type == JsonValue::Type::String) {
        name = &v.text;
    } else if (v.type == JsonValue::Type::Object && v.members.size() == 1) {
        name = &v.members[0].key;
        if (!algorithm_of(*name)) return unknown_algorithm(*name);
        if (v.members[0].value.type != JsonValue::Type::Null) return invalid_type(v.members[0].value, "unit variant");
    } else {
        return invalid_type(v, "enum Algorithm");
    }
    // For the object form the name was already checked above, so this lookup only fails for a
    // string name.
    auto a = algorithm_of(*name);
    if (!a) return unknown_algorithm(*name);
    out = *a;
    return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string header_json(std::optional<std::string_view> key_id, Algorithm alg) {
    std::string json = core::fill("{{\"alg\":\"{}\"", algorithm_name(alg));
    if (key_id) {
        // Standard escaping; bytes that are not UTF-8 are replaced rather than refused.
        json += ",\"kid\":";
        // Only the kid needs escaping, since alg is one of two fixed words; with no key_id the
        // header holds just the alg member.
        json += nlohmann::json(std::string(*key_id)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return json + "}";
}

// The claim checks, in order: subject, audience, not-before, expiry.
core::Result<void, TokenError> check_claims(const Claims& c, Audience audience, Duration leeway,
                                            std::optional<Timestamp> given_now) {
    using K = TokenError::Kind;
    // The clock is read once, so the not-before and expiry checks compare against the same
    // instant.
    const Timestamp now = given_now ? *given_now : Timestamp::now();
    // Only a subject whose many() list exists and is empty is refused.
    if (c.sub && c.sub->many() && c.sub->many()->empty()) return core::Err{TokenError::simple(K::InvalidSubject)};
    if (c.aud && !c.aud->contains(audience)) return core::Err{TokenError::simple(K::InvalidAudience)};
    if (c.nbf) {
        Duration d = *c.nbf - now;
        // Only strictly more than leeway too early is refused: with leeway 60 s and nbf 1000, now
        // 940 gives d 60 s and passes, while now 939 gives NotYetValid carrying 61 s.
        if (d > leeway) return core::Err{TokenError{K::NotYetValid, d}};
    }
    if (c.exp) {
        Duration d = now - *c.exp;
        // The expiry bound is inclusive: with leeway 60 s and exp 1000, now 1059 gives 59 s and
        // passes, now 1060 gives Expired with 60 s; with zero leeway a token is expired at exp
        // itself.
        if (d >= leeway) return core::Err{TokenError{K::Expired, d}};
    }
    return {};
}

core::Result<void, TokenError> check_signature(std::string_view signed_part, std::string_view signature_part,
                                               const Header& header, bool allow_none, const KeyMap& keys) {
    using K = TokenError::Kind;
    // The signature part is decoded before the algorithm is looked at, so even an alg none token
    // fails with InvalidBase64 when its last part is not valid base64url; for none its bytes are
    // otherwise ignored.
    auto signature = base64_decode(signature_part, Base64Form::UrlSafeNoPad);
    if (!signature) return core::Err{TokenError::base64(signature.error())};
    if (header.alg == Algorithm::None) {
        if (!allow_none) return core::Err{TokenError::simple(K::UnsupportedAlgorithm)};
        return {};
    }
    if (!header.kid) return core::Err{TokenError::simple(K::UnknownKeyId)};
    auto it = keys.find(*header.kid);
    // The key must exist and be an EdDSA key; a None key stored under that id has no pair and is
    // reported as an unknown key id.
    if (it == keys.end() || !it->second.key_pair()) return core::Err{TokenError::simple(K::UnknownKeyId)};
    // The signature covers the header and payload parts as they appear in the token text, dot
    // included, not the decoded JSON.
    if (!it->second.key_pair()->verify(bytes_of(signed_part), *signature))
        return core::Err{TokenError::simple(K::InvalidSignature)};
    return {};
}

}  // namespace

core::Result<Header, JsonError> read_header(std::string_view json) {
    Header h;
    // read_record calls this per accepted field: index 0 fills alg, index 1 fills kid, where a
    // null kid leaves it unset.
    auto field = [&h](std::size_t index, const JsonValue& v) -> std::string {
        if (index == 0) return read_algorithm(v, h.alg);
        if (v.type == JsonValue::Type::Null) return {};
        if (v.type != JsonValue::Type::String) return invalid_type(v, "a string");
        h.kid = v.text;
        return {};
    };
    ZARN_TRY(read_record(json, RecordShape{kHeaderNames, kHeaderRequired, "Header"}, field));
    return h;
}

std::string TokenError::display() const {
    // Each detail is read with std::get, so a TokenError must carry the alternative its kind
    // names, as the factory functions build it; otherwise std::bad_variant_access is thrown.
    switch (kind) {
        case Kind::BadFormat: return "token is not formatted correctly";
        case Kind::InvalidBase64:
            return core::fill("token contains invalid base64 encoding ({})", std::get<Base64Error>(detail).display());
        case Kind::InvalidJson:
            return core::fill("token contains invalid json ({})", std::get<JsonError>(detail).display());
        case Kind::UnsupportedAlgorithm: return "algorithm used for signing the token is not supported";
        case Kind::UnknownKeyId: return "token with unknown key id";
        case Kind::InvalidSignature: return "token has invalid signature";
        case Kind::InvalidSubject: return "token has invalid subject";
        case Kind::InvalidAudience: return "token has invalid audience";
        case Kind::NotYetValid:
            return core::fill("token is not yet valid; {} too early", std::get<Duration>(detail).display());
        case Kind::Expired: return core::fill("token has expired; {} too late", std::get<Duration>(detail).display());
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

std::string token_encode(std::optional<std::string_view> key_id, const SigningKey& signer,
                         std::span<const std::uint8_t> payload) {
    const std::string header = header_json(key_id, signer.algorithm());
    std::string token = base64_encode(header, Base64Form::UrlSafeNoPad);
    token += '.';
    token += base64_encode(payload, Base64Form::UrlSafeNoPad);
    std::string signature;
    // A None signer leaves the signature empty, so the token ends with a dot, as in "h.p.", which
    // decoding accepts under a signature check only when allow_none is set.
    if (const Ed25519KeyPair* pair = signer.key_pair())
        signature = base64_encode(pair->sign(bytes_of(token)), Base64Form::UrlSafeNoPad);
    token += '.';
    token += signature;
    return token;
}

core::Result<DecodedToken, TokenError> token_decode_verify(std::string token, const Validation& validation,
                                                            std::optional<Timestamp> now) {
    using K = TokenError::Kind;
    // The views point into token, which is moved into the result only at the end, after their last
    // use.
    const std::string_view text = token;
    // Splitting on the last dot and then on the first: "a.b.c.d" gives header "a", payload "b.c"
    // and signature "d"; "a.b" has no second dot and is BadFormat.
    const std::size_t last_dot = text.rfind('.');
    if (last_dot == std::string_view::npos) return core::Err{TokenError::simple(K::BadFormat)};
    const std::string_view signed_part = text.substr(0, last_dot);
    const std::size_t first_dot = signed_part.find('.');
    if (first_dot == std::string_view::npos) return core::Err{TokenError::simple(K::BadFormat)};
    const std::string_view header_part = signed_part.substr(0, first_dot);
    const std::string_view payload_part = signed_part.substr(first_dot + 1);
    const std::string_view signature_part = text.substr(last_dot + 1);

    // The header is read before any check, so a malformed header fails in every mode, NoChecks
    // included.
    auto header_bytes = base64_decode(header_part, Base64Form::UrlSafeNoPad);
    if (!header_bytes) return core::Err{TokenError::base64(header_bytes.error())};
    auto header = read_header(std::string_view(reinterpret_cast<const char*>(header_bytes->data()), header_bytes->size()));
    if (!header) return core::Err{TokenError::json(std::move(header).error())};

    // NoChecks and ClaimChecks skip this entirely, so no key is looked up and the signature part
    // is not decoded.
    if (const auto* v = std::get_if<SignatureCheck>(&validation))
        ZARN_TRY(check_signature(signed_part, signature_part, *header, v->allow_none, v->keys));
    if (const auto* v = std::get_if<AllChecks>(&validation))
        ZARN_TRY(check_signature(signed_part, signature_part, *header, v->allow_none, v->keys));

    auto payload = base64_decode(payload_part, Base64Form::UrlSafeNoPad);
    if (!payload) return core::Err{TokenError::base64(payload.error())};
    auto claims = read_claims(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!claims) return core::Err{TokenError::json(std::move(claims).error())};

    // Claims are checked only here and for AllChecks, so the clock is read only in these two
    // modes.
    if (const auto* v = std::get_if<ClaimChecks>(&validation))
        ZARN_TRY(check_claims(*claims, v->audience, v->leeway, now));
    if (const auto* v = std::get_if<AllChecks>(&validation))
        ZARN_TRY(check_claims(*claims, v->audience, v->leeway, now));

    std::optional<std::string> key_id = std::move(header->kid);
    return DecodedToken{std::move(claims).value(), std::move(token), std::move(key_id)};
}

}  // namespace zarn::token
