// Room tokens held for renewal: each room keeps its current token in a CredentialHolder
// shared with the pool, which watches the expiry times on its upkeep tick and starts a
// renewal shortly before a token would expire.
#pragma once

#include "zarn/common/token/jwt.hpp"
#include "zarn/common/token/time.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace zarn::client {

struct RoomHandle;

struct Credential {
    std::shared_ptr<const token::DecodedToken> token;
    token::Timestamp renew_at = token::Timestamp::min();
    token::Timestamp expires_at = token::Timestamp::min();
};

struct CredentialHolder {
    std::weak_ptr<RoomHandle> room;
    std::mutex mutex;
    Credential credential;
    // A renewal task is running; no second one starts, and the pool keeps tracking the
    // holder until it has settled.
    bool renewing = false;
};

// renew_at = max(exp - 60 s, now + 5 s), expires_at = max(exp, now + 10 s); a token without
// "exp" counts as expiring at the latest representable time.
Credential credential_new(std::shared_ptr<const token::DecodedToken> token, token::Timestamp now);
Credential credential_new(std::shared_ptr<const token::DecodedToken> token);

std::shared_ptr<const token::DecodedToken> current_token(CredentialHolder& holder);
// Replaces the holder's credential (the gateway's new token).
void replace_credential(CredentialHolder& holder, Credential credential);

using CredentialList = std::vector<std::weak_ptr<CredentialHolder>>;

// The pool's handling of RegisterCredential: a new holder, tracked weakly by the list.
std::shared_ptr<CredentialHolder> register_credential(CredentialList& list,
                                                      std::shared_ptr<const token::DecodedToken> token,
                                                      std::weak_ptr<RoomHandle> room);

// One check: starts a renewal on `ex` when due, none is running and the credential has not
// expired; false when the entry is to leave the list (its holder is gone, or its credential
// expired and no renewal is running).
bool check_credential(const std::weak_ptr<CredentialHolder>& entry, const asio::any_io_executor& ex,
                      token::Timestamp now);
// Runs check_credential on every entry and keeps those it answers true for, in order.
void credential_upkeep(CredentialList& list, const asio::any_io_executor& ex);

// renew_at = min(renew_at + 5 s, now + 1 s).
void defer_renewal(Credential& credential, token::Timestamp now);

// The renewal task: asks the room's current connection for a reconnect token and keeps it
// when it expires later than the one in use.
asio::awaitable<void> renew_credential(std::shared_ptr<CredentialHolder> holder);

}  // namespace zarn::client
