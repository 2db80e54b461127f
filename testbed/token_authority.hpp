// The testbed's room tokens: one access key that signs what the gateway and the media
// server issue, and the checks applied to the tokens that clients present.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/token/claims.hpp"
#include "zarn/common/token/generator.hpp"
#include "zarn/common/token/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testbed {

class TokenAuthority {
public:
    // With an empty key text a fresh access key is generated. The error names what is wrong
    // with the key (never the key itself).
    static zarn::core::Result<TokenAuthority, std::string> create(std::string_view access_key, int64_t ttl_seconds);

    const std::string& access_key() const { return generator_.access_key(); }
    // Stable for the life of the authority: the "cid" of every token it issues.
    const std::string& connection_id() const { return cid_; }
    int64_t ttl_seconds() const { return ttl_; }

    // The claims of a token whose signature verifies with this key and that has not expired
    // at `now`; with `room_id` its "rid" must name that room, without it at least one room.
    // The error is a short text without the token.
    zarn::core::Result<zarn::token::Claims, std::string> check(
        std::string token, std::optional<std::string_view> room_id,
        std::optional<zarn::token::Timestamp> now = std::nullopt) const;

    // A media-server token for the caller of the gateway: the caller's "uid" and "rid", the
    // media address, this run's "cid", audience "sfu" and an expiry `ttl` from now.
    std::string issue_for_gateway(const zarn::token::Claims& caller, uint16_t media_port) const;
    // The same claims with a later expiry: `ttl` from now, and at least a second past the old one.
    std::string renew(const zarn::token::Claims& claims) const;
    // Signs exactly these claims.
    std::string sign(const zarn::token::Claims& claims) const;

private:
    // Now plus the token life, in whole seconds.
    zarn::token::Timestamp expiry() const;
    TokenAuthority(zarn::token::TokenGenerator generator, std::string cid, int64_t ttl)
        : generator_(std::move(generator)), cid_(std::move(cid)), ttl_(ttl) {}
    zarn::token::TokenGenerator generator_;
    std::string cid_;
    int64_t ttl_;
};

// The JSON payload of claims, members in the claims' declaration order, absent ones left out.
std::string claims_json(const zarn::token::Claims& claims);

}  // namespace testbed
