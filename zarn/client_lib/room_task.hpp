// The room task: the life of one room on the pool thread. It registers the room's token
// with the pool, reports Joining, connects and joins (connect.hpp), runs the room stream
// while joined (dispatch.hpp), and when the stream ends reconnects with back-off or closes
// the room for good. Every change is reported to the pool's consumer as a
// "RoomStatusChanged" notification; once it has reported Joining, the task always ends
// with a Closed report.
//
// Joined is reported once the server has answered "JoinRoom" and opened the room stream;
// the server's confirmation (a "RoomUpdated" with a Joined update, which gives the own peer
// id) must then come before the room stream has been silent for the connection's join limit
// and within its confirmation bound, or the session ends and counts as a failed attempt, as
// an unanswered "JoinRoom" does. A session whose room stream the server ends before the
// confirmation (finished or reset) or that brings what cannot be taken counts the same way: a
// first join gives up on it as on any counted failure. A session whose connection ends before
// the confirmation (a server's restart, a reset, an idle timeout) is a failed attempt as any
// lost connection is: tried again, spaced by the table, and given up by a first join after the
// attempts that lost connections get.
//
// A session that ends starts a new connect phase. When it ended sooner than the connection's
// short-session limit (kShortSession) after the join, the new phase takes over the back-off
// of the attempts before it, the one that joined counted as failed at its start: a server that
// ends every session at once gets its rejoins spaced by the table, as failed attempts are (the
// first such rejoin goes at once, without the table's random part, as after a server restart
// soon after the join). A session that lasted longer starts the new phase afresh, with its first
// attempt at once.
//
// A joined room that closes (or whose handle is released) ends its room stream after the
// messages it was given, and reports Closed once the server has taken the room's end (it
// finishes its side of the stream after reading ours) or the wait was given up (connection/
// mod.hpp: kDeliveryBound, kDeliveryStall, or the pool's shutdown bound); the Closed message
// then says that the session's messages may not have arrived, and how many.
//
// Commands are taken in a session only. While the room is joining or waiting between
// attempts the task watches three things instead, and drops the attempt under way at once
// on any of them: the pool's shutdown (the room ends with "connection pool is closed"), a
// close asked for through the handle (with "room closed by user request") and the handle
// being released (as abandoned).
#pragma once

#include "zarn/client_lib/room.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace zarn::client {

// Why a session ended.
struct RoomCloseReason {
    // Unconfirmed: the server did not confirm the join within the limit, or the session ended
    // before it did.
    enum class Kind { Abandoned, StreamClosed, UserRequest, Unconfirmed };
    Kind kind = Kind::Abandoned;
    std::string error;  // StreamClosed: the error's text; Unconfirmed: the whole text
    // UserRequest, Abandoned: the messages the session's stream was given, and those of them
    // that may not have arrived (the text then says how many): all of them unless the server
    // took the room's end.
    std::uint64_t messages = 0;
    std::uint64_t undelivered = 0;
    // Unconfirmed: the session's connection ended under it, which counts as a failed attempt
    // of the join (a server's restart), not as the server refusing it.
    bool connection_lost = false;

    std::string display() const;
};

inline constexpr const char* kNoMoreData = "no more data";

// The back-off before attempt n + 1 of a connect phase, measured from the phase start:
// the sum of the first n table entries plus `u` times entry n (entries past the table's
// end read as its last), `u` in [0, 1].
std::chrono::nanoseconds reconnect_delay(std::uint64_t attempts, float u);
// The same with a fresh random `u`.
std::chrono::nanoseconds reconnect_delay(std::uint64_t attempts);

// Whether a failed attempt is tried again.
bool should_retry(bool was_joined, std::uint64_t attempts, std::uint64_t failures);

// The room task over the state that room_new prepared.
RoomTask room_task(RoomTaskState state);

}  // namespace zarn::client
