/*
 * Keeps room tokens fresh. The pool registers a CredentialHolder for each room in a list that
 * holds it weakly. On each upkeep tick the pool checks every entry and spawns at most one renewal
 * task per holder once its renew_at has passed. The renewal asks the room's current connection for
 * a reconnect token, decodes it, and swaps it in only if it expires later than the token in use.
 * The holder's mutex guards both the credential and the renewing flag, which check_credential sets
 * and the renewal task clears.
 */
#include "zarn/client_lib/credentials.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/client_lib/room.hpp"
#include "zarn/common/runtime/oneshot.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

namespace zarn::client {

namespace {
const token::Duration kRenewBefore = token::Duration::seconds(60);
const token::Duration kEarliestRenewal = token::Duration::seconds(5);
const token::Duration kShortestTracking = token::Duration::seconds(10);
const token::Duration kDeferral = token::Duration::seconds(5);
const token::Duration kRetryAfter = token::Duration::seconds(1);
}  // namespace

// Worked case: with exp = now + 30 s, renew_at = max(now - 30 s, now + 5 s) = now + 5 s and
// expires_at = max(now + 30 s, now + 10 s) = now + 30 s. With exp = now + 1 h, renew_at = exp - 60
// s and expires_at = exp.
Credential credential_new(std::shared_ptr<const token::DecodedToken> token, token::Timestamp now) {
    const token::Timestamp exp = token->claims.exp.value_or(token::Timestamp::max());
    // Near the earliest representable time the subtraction saturates, which the max() below
    // then lifts to now + 5 s.
    return Credential{std::move(token), std::max(exp - kRenewBefore, now + kEarliestRenewal),
                      std::max(exp, now + kShortestTracking)};
}

Credential credential_new(std::shared_ptr<const token::DecodedToken> token) {
    return credential_new(std::move(token), token::Timestamp::now());
}

std::shared_ptr<const token::DecodedToken> current_token(CredentialHolder& holder) {
    std::lock_guard lock(holder.mutex);
    return holder.credential.token;
}

void replace_credential(CredentialHolder& holder, Credential credential) {
    Credential old;  // released after the lock
    std::lock_guard lock(holder.mutex);
    old = std::exchange(holder.credential, std::move(credential));
}

// The list keeps only a weak reference, so the holder lives only as long as the caller keeps the
// returned pointer. Once that is released, the next upkeep drops the entry.
std::shared_ptr<CredentialHolder> register_credential(CredentialList& list,
                                                      std::shared_ptr<const token::DecodedToken> token,
                                                      std::weak_ptr<RoomHandle> room) {
    auto holder = std::make_shared<CredentialHolder>();
    holder->room = std::move(room);
    holder->credential = credential_new(std::move(token));
    list.push_back(holder);
    return holder;
}

// Traced: with renew_at = 100 s and now = 103 s the result is min(105 s, 104 s) = 104 s.
void defer_renewal(Credential& credential, token::Timestamp now) {
    credential.renew_at = std::min(credential.renew_at + kDeferral, now + kRetryAfter);
}

bool check_credential(const std::weak_ptr<CredentialHolder>& entry, const asio::any_io_executor& ex,
                      token::Timestamp now) {
    // A holder that its owner has released is gone, and its entry leaves the list.
    auto holder = entry.lock();
    if (!holder) return false;
    bool start = false;
    bool keep = true;
    {
        std::lock_guard lock(holder->mutex);
        // An expired credential starts no renewal; one whose renewal is still running stays
        // until the renewal has settled, so that what it brings is not lost.
        const bool expired = holder->credential.expires_at < now;
        // The flag is tested and set under the same lock, so a holder whose renewal is running is
        // never given a second one.
        if (holder->credential.renew_at < now && !holder->renewing && !expired) holder->renewing = start = true;
        keep = holder->renewing || !expired;
    }
    // Spawned without the lock: the task may start running right here, and takes it first.
    if (start) asio::co_spawn(ex, renew_credential(std::move(holder)), asio::detached);
    return keep;
}

void credential_upkeep(CredentialList& list, const asio::any_io_executor& ex) {
    // The time is read afresh for each entry, so each entry is judged against the moment it is
    // reached.
    std::erase_if(list, [&](const auto& entry) { return !check_credential(entry, ex, token::Timestamp::now()); });
}

namespace {
// Marks the holder's renewal as settled however the task ends (also when it is dropped).
struct RenewalSettles {
    CredentialHolder& holder;
    // This destructor takes the holder's mutex, so it must run after every lock_guard in the
    // coroutine has gone. Being declared first in renew_credential, it is destroyed last.
    ~RenewalSettles() {
        std::lock_guard lock(holder.mutex);
        holder.renewing = false;
    }
};
}  // namespace

asio::awaitable<void> renew_credential(std::shared_ptr<CredentialHolder> holder) {
    RenewalSettles settles{*holder};
    {
        std::lock_guard lock(holder->mutex);
        // The deferral happens before any await. If this attempt brings no token, the next upkeep
        // waits for the new renew_at rather than the old one that has already passed.
        defer_renewal(holder->credential, token::Timestamp::now());
    }
    auto room = holder->room.lock();
    if (!room) co_return;
    auto current = current_connection(*room);
    // The room and connection references are dropped before the await, so a pending renewal keeps
    // neither of them alive.
    room.reset();
    if (!current) co_return;
    auto [tx, rx] = runtime::make_oneshot<ReconnectTokenReply>();
    (void)current->first.commands.send(GetReconnectToken{current->second, std::move(tx)});
    current.reset();
    auto reply = co_await rx.recv();
    // Nothing is kept when the channel yields no reply or the reply is an error; the deferred
    // renew_at then decides when the next attempt starts.
    if (!reply || !*reply) co_return;
    // The token is decoded with token::NoChecks; below, only its expiry decides whether it
    // replaces the current credential.
    auto decoded = token::token_decode_verify(std::move(*reply).value(), token::NoChecks{});
    if (!decoded) co_return;
    Credential renewed = credential_new(std::make_shared<const token::DecodedToken>(std::move(decoded).value()));
    Credential old;
    std::lock_guard lock(holder->mutex);
    // A reply expiring no later than the credential in use is discarded. The replaced credential
    // lands in `old` and is freed after the lock is released, and only after that does `settles`
    // clear renewing.
    if (holder->credential.expires_at < renewed.expires_at) old = std::exchange(holder->credential, std::move(renewed));
}

}  // namespace zarn::client
