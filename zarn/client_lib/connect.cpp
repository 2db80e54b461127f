/*
 * Carries out one connect attempt for a room. connect_room loops over the credential's current
 * token. token_server_address decides whether the room may go straight to a media server;
 * otherwise token_gateway_url allows an exchange at the gateway, whose new token replaces the
 * credential and starts the loop again. A direct try asks the pool for a connection by
 * GetConnection and then asks that connection to JoinRoom, each answered through a oneshot
 * channel. The attempt, sfu-attempt and failure counters live in the caller's ConnectContext and
 * carry over between attempts.
 */
#include "zarn/client_lib/connect.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/gateway.hpp"
#include "zarn/common/core/events.hpp"
#include "zarn/common/runtime/oneshot.hpp"
#include "zarn/common/token/uri.hpp"

namespace zarn::client {

namespace {

constexpr const char* kTarget = "zarn_client_lib::connect";
// After this many direct tries, a token that also allows the gateway is taken there instead,
// whatever address it names.
constexpr std::uint64_t kDirectTriesBeforeGateway = 3;

using token::Audience;

// Waits until the worker of `connection` has ended, at most `limit`.
asio::awaitable<void> wait_for_end(const Connection& connection, std::chrono::steady_clock::duration limit) {
    // The version is read before is_set, so an end that is set between the check and the wait
    // still wakes the loop. It returns once the event is set or wait_until returns false.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    runtime::Event& ended = connection.shared->ended;
    for (;;) {
        const std::uint64_t seen = ended.notifier().version();
        if (ended.is_set()) co_return;
        if (!co_await ended.notifier().wait_until(seen, deadline)) co_return;
    }
}

}  // namespace

std::optional<ConnectionKey> token_server_address(const ConnectContext& context, const token::DecodedToken& token) {
    const token::Claims& claims = token.claims;
    // For example, with sfu_attempts at 3 and audience "gateway" allowed, no key is returned even
    // if the token has "adr", so connect_room exchanges the token.
    if (context.sfu_attempts >= kDirectTriesBeforeGateway && claims.has_audience(Audience::Gateway, true)) {
        return std::nullopt;
    }
    std::optional<token::HttpUri> address = claims.server_uri();
    // A token without a server address may use the context's gateway URL as the media address.
    if (!address && context.gateway) {
        ZARN_DEBUG(kTarget, "no address found in token claims; using '{}' as fallback",
                   url_for_events(*context.gateway));
        address = token::parse_http_uri(*context.gateway);
    }
    // A key needs an address, a "cid" and audience "sfu"; missing any of them sends the attempt
    // toward the gateway.
    if (!address || !claims.cid || !claims.has_audience(Audience::Sfu, false)) return std::nullopt;
    return ConnectionKey{std::move(*address), *claims.cid};
}

std::optional<std::string> token_gateway_url(const ConnectContext& context, const token::DecodedToken& token) {
    if (!context.gateway || !token.claims.has_audience(Audience::Gateway, true)) return std::nullopt;
    return context.gateway;
}

asio::awaitable<ConnectOutcome> connect_room(ConnectContext& ctx) {
    // fail captures ctx by reference, so each failure reports the counters as they stand when it
    // is built.
    ctx.attempts += 1;
    auto fail = [&ctx](std::string message) {
        return ConnectOutcome(core::Err{ConnectFailure{std::move(message), ctx.attempts, ctx.failures}});
    };
    // previous starts as the token the attempt began with. Each gateway reply is compared with it,
    // which stops a gateway that keeps returning equivalent claims.
    std::shared_ptr<const token::DecodedToken> previous = current_token(*ctx.credential);
    int gateway_rounds = 0;
    bool refused = false;  // the server gave up on the token: take it to the gateway
    for (;;) {
        std::shared_ptr<const token::DecodedToken> token = current_token(*ctx.credential);
        std::optional<ConnectionKey> key;
        // After a refusal the address is skipped, so the current token goes to the gateway even if
        // it names a server.
        if (!refused) key = token_server_address(ctx, *token);
        refused = false;

        if (!key) {
            std::optional<std::string> url = token_gateway_url(ctx, *token);
            // Giving up here counts a failure; at most kMaxGatewayRounds exchanges happen in one
            // attempt.
            if (!url || gateway_rounds >= kMaxGatewayRounds) {
                ctx.failures += 1;
                co_return fail("token got rejected");
            }
            ++gateway_rounds;
            ZARN_DEBUG(kTarget, "connecting to gateway for authorization");
            auto reply = co_await request_gateway_token(std::move(*url), current_token(*ctx.credential)->text);
            if (!reply) {
                // Only gateway errors that counts_as_failure accepts raise the failure count; the
                // attempt ends either way.
                if (reply.error().counts_as_failure()) ctx.failures += 1;
                co_return fail(reply.error().display());
            }
            auto decoded = token::token_decode_verify(std::move(reply).value(), token::NoChecks{});
            if (!decoded) {
                ctx.failures += 1;
                co_return fail(GatewayError::of(GatewayError::Kind::InvalidReply).display());
            }
            auto fresh = std::make_shared<const token::DecodedToken>(std::move(decoded).value());
            // The fresh token replaces the credential before the similarity check, so even a
            // "received similar token" failure leaves the new token in place. sfu_attempts
            // restarts so the new token gets its own direct tries.
            replace_credential(*ctx.credential, credential_new(fresh));
            ctx.sfu_attempts = 0;
            if (fresh->claims.is_similar(previous->claims)) co_return fail("received similar token");
            previous = std::move(fresh);
            continue;
        }

        ctx.sfu_attempts += 1;
        ZARN_DEBUG(kTarget, "connecting to sfu; attempt: {}", ctx.sfu_attempts);
        std::optional<Connection> connection;
        // The pool is held only long enough to send, so this attempt does not keep it alive while
        // it waits. A dead pool, a refused send and an empty reply all end as a pool-closed
        // failure.
        if (auto pool = ctx.pool.lock()) {
            auto [tx, rx] = runtime::make_oneshot<Connection>();
            const bool sent = pool->commands.send(GetConnection{std::move(*key), std::move(tx)});
            pool.reset();
            if (sent) connection = co_await rx.recv();
        }
        if (!connection) {
            ctx.failures += 1;
            co_return fail(ConnectionPoolClosedError::kText);
        }

        // The result of sending JoinRoom is ignored; the outcome is judged only from the reply and
        // the connection's state.
        auto [tx, rx] = runtime::make_oneshot<JoinReply>();
        (void)connection->commands.send(JoinRoom{token->text, ctx.state, std::move(tx)});
        std::optional<JoinReply> reply = co_await rx.recv();
        if (reply && *reply) {
            co_return ConnectOutcome(ConnectSuccess{std::move(*connection), std::move(*reply).value()});
        }
        if (reply) {
            const RequestError& e = reply->error();
            // Text and Message errors are the server's own answer and end the attempt as a
            // failure. Other errors and a missing reply are judged by the connection's state
            // below.
            if (e.kind == RequestError::Kind::Text || e.kind == RequestError::Kind::Message) {
                ctx.failures += 1;
                co_return fail(e.display());
            }
        }
        // The join ended with its connection: a reset seen on the main stream may come just
        // before the worker records why the connection ended, so give it a moment.
        if (connection_state(*connection).kind != ConnectionState::Kind::Closed) {
            co_await wait_for_end(*connection, kConnectionEndWait);
        }
        ConnectionState state = connection_state(*connection);
        // A closed connection's recorded reason becomes the failure message, and this path does
        // not add to failures.
        if (state.kind == ConnectionState::Kind::Closed) co_return fail(std::move(state.text));
        if (reply && reply->error().kind == RequestError::Kind::Io) co_return fail(reply->error().display());
        // Otherwise the join is taken as refused: the loop repeats and goes to the gateway with
        // the current token.
        refused = true;
    }
}

}  // namespace zarn::client
