// A pair of connected sockets through which any thread wakes one event loop: wake() writes a
// byte to one end without blocking, the loop watches the other end for reading and drains it.
// The one place that knows how the platform makes such a pair (a local socket pair on POSIX
// systems, a loopback TCP connection on Windows).
//
// Python-free. wake() may be called from any thread while the pair lives; everything else
// belongs to the pair's owner.
#pragma once

#include "zarn/common/core/result.hpp"

#include <cstdint>

namespace vesk::net {

class WakePair {
public:
#ifdef _WIN32
    using Socket = std::uintptr_t;  // SOCKET
    static constexpr Socket kNoSocket = ~Socket{0};
#else
    using Socket = int;
    static constexpr Socket kNoSocket = -1;
#endif

    // A new pair with both ends non-blocking; on failure the system's error code (errno, or
    // the socket error on Windows).
    static zarn::core::Result<WakePair, int> make();

    WakePair(WakePair&& o) noexcept;
    WakePair& operator=(WakePair&& o) noexcept;
    ~WakePair();

    // Writes one byte to the writing end. Never blocks and never raises a signal; a full pair
    // (the loop has a wake-up waiting already) or a closed reading end is ignored.
    void wake() const noexcept;
    // The reading end, for the loop to watch; kNoSocket once released.
    Socket reader() const noexcept { return reader_; }
    // Reads whatever is waiting at the reading end, without blocking.
    void drain() const noexcept;
    // Hands the reading end over to a caller that closes it from then on.
    Socket release_reader() noexcept;

private:
    WakePair(Socket reader, Socket writer) noexcept : reader_(reader), writer_(writer) {}
    void close_all() noexcept;

    Socket reader_ = kNoSocket;
    Socket writer_ = kNoSocket;
};

}  // namespace vesk::net
