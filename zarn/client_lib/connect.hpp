// One connect attempt of a room: from the room token that the room's credential holds, go
// straight to a media server (a token with "adr", "cid" and audience "sfu") or exchange the
// token at the gateway first; then take a connection for the server from the pool and ask
// its worker to join the room.
#pragma once

#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/credentials.hpp"
#include "zarn/client_lib/persistent_state.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"
#include "zarn/common/token/jwt.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zarn::client {

struct PoolShared;

// What the room task passes to every attempt; the counters are the room task's, and a
// successful attempt leaves them as they are (the room task counts a join that the server
// then leaves unconfirmed as a failure of the same connect phase).
struct ConnectContext {
    PersistentState state;
    std::weak_ptr<PoolShared> pool;
    std::shared_ptr<CredentialHolder> credential;
    std::optional<std::string> gateway;
    std::uint64_t attempts = 0;
    std::uint64_t sfu_attempts = 0;
    std::uint64_t failures = 0;
};

struct ConnectSuccess {
    Connection connection;
    rpc::RpcStream stream;
};
struct ConnectFailure {
    std::string message;
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;
};
using ConnectOutcome = core::Result<ConnectSuccess, ConnectFailure>;

// Gateway exchanges in one attempt at most; a token that still allows neither a direct
// connection nor another exchange then counts as refused.
inline constexpr int kMaxGatewayRounds = 3;
// How long a join that ended with its connection's failure waits for the connection to
// record why it ended.
inline constexpr std::chrono::seconds kConnectionEndWait{1};

// Where `token` lets the room connect directly, if anywhere.
std::optional<ConnectionKey> token_server_address(const ConnectContext& context, const token::DecodedToken& token);
// The gateway URL if `token` may be taken to the gateway.
std::optional<std::string> token_gateway_url(const ConnectContext& context, const token::DecodedToken& token);

// One attempt. A gateway exchange ends within kGatewayTimeLimit; the pool and the worker are
// waited for without a limit of this function's own, and the room task bounds the attempt
// by abandoning it.
asio::awaitable<ConnectOutcome> connect_room(ConnectContext& context);

}  // namespace zarn::client
