/*
 * Provides a connected pair of nonblocking stream sockets for waking a waiting reader: wake()
 * sends one byte on the writing end and drain() empties the reading end. On Windows the pair is a
 * loopback TCP connection set up through a one-shot listener; elsewhere it is a Unix socketpair
 * whose ends are also close-on-exec. WakePair owns both ends: moves hand them over and leave
 * kNoSocket behind, and close_all closes whatever is still held. Setup failures return the
 * platform's error code.
 */
#include "src/native/wake_pair.hpp"

#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mutex>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vesk::net {

namespace {

#ifdef _WIN32

int last_error() { return WSAGetLastError(); }
void close_socket(WakePair::Socket s) { closesocket(static_cast<SOCKET>(s)); }

bool nonblocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

// A loopback TCP connection: a listener on 127.0.0.1 takes exactly one connection, and only
// the one made here (anyone else's connection that got in first is refused).
zarn::core::Result<std::pair<SOCKET, SOCKET>, int> connected_pair() {
    // WSAStartup runs once per process, on the first call, and its result is kept, so every later
    // call fails with the same code if it failed.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return zarn::core::Err{started};
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return zarn::core::Err{last_error()};
    SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
    // Closes every socket opened so far; when no error code is set it reports WSAECONNREFUSED, so
    // the error is never 0.
    auto fail = [&] {
        const int e = last_error();
        for (SOCKET s : {listener, writer, reader}) {
            if (s != INVALID_SOCKET) closesocket(s);
        }
        return zarn::core::Err{e == 0 ? WSAECONNREFUSED : e};
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in addr lets the system pick a free port, and getsockname then writes the real port
    // back into addr for connect.
    int len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail();
    }
    writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (writer == INVALID_SOCKET || connect(writer, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail();
    sockaddr_in mine{}, peer{};
    int mine_len = sizeof mine, peer_len = sizeof peer;
    reader = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    // The accepted peer must have the writer's own local address and port; otherwise another
    // connection reached the listener first.
    if (reader == INVALID_SOCKET || getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        mine.sin_port != peer.sin_port || mine.sin_addr.s_addr != peer.sin_addr.s_addr) {
        WSASetLastError(WSAECONNREFUSED);
        return fail();
    }
    closesocket(listener);
    // Reset so that a later fail() does not close the listener a second time.
    listener = INVALID_SOCKET;
    const BOOL on = TRUE;
    // Sends the single wake byte at once instead of holding it back for coalescing; a failure here
    // is ignored.
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (!nonblocking(reader) || !nonblocking(writer)) return fail();
    return std::pair{reader, writer};
}

#else

int last_error() { return errno; }
void close_socket(WakePair::Socket s) { ::close(s); }

bool nonblocking_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

zarn::core::Result<std::pair<int, int>, int> connected_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return zarn::core::Err{last_error()};
    // Nonblocking ends keep wake() from blocking on a full buffer and let drain() stop once
    // nothing is left.
    bool ok = nonblocking_cloexec(fds[0]) && nonblocking_cloexec(fds[1]);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    const int on = 1;
    ok = ok && setsockopt(fds[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
    if (!ok) {
        const int e = last_error();
        ::close(fds[0]);
        ::close(fds[1]);
        return zarn::core::Err{e};
    }
    return std::pair{fds[0], fds[1]};
}

#endif

#if defined(MSG_NOSIGNAL)
// Suppresses SIGPIPE on each send where the flag exists.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

zarn::core::Result<WakePair, int> WakePair::make() {
    auto pair = connected_pair();
    if (!pair) return zarn::core::Err{pair.error()};
    // The first socket is the reading end and the second the writing end.
    return WakePair(static_cast<Socket>(pair->first), static_cast<Socket>(pair->second));
}

WakePair::WakePair(WakePair&& o) noexcept
    : reader_(std::exchange(o.reader_, kNoSocket)), writer_(std::exchange(o.writer_, kNoSocket)) {}

WakePair& WakePair::operator=(WakePair&& o) noexcept {
    if (this != &o) {
        // Closes the sockets held now before taking o's, so none leak; the self-check keeps it
        // from closing its own.
        close_all();
        reader_ = std::exchange(o.reader_, kNoSocket);
        writer_ = std::exchange(o.writer_, kNoSocket);
    }
    return *this;
}

WakePair::~WakePair() { close_all(); }

void WakePair::close_all() noexcept {
    for (Socket* s : {&reader_, &writer_}) {
        if (*s != kNoSocket) close_socket(std::exchange(*s, kNoSocket));
    }
}

void WakePair::wake() const noexcept {
    if (writer_ == kNoSocket) return;
    const char byte = 0;
    // A full pair already holds a wake-up; a closed reading end has nobody left to wake.
    (void)send(writer_, &byte, 1, kSendFlags);
}

void WakePair::drain() const noexcept {
    if (reader_ == kNoSocket) return;
    char buf[64];
    // Reads 64-byte chunks until a shorter result: with 70 bytes pending it reads 64, then 6 and
    // stops; on an empty nonblocking socket recv returns -1, which also ends the loop.
    while (recv(reader_, buf, sizeof buf, 0) == static_cast<int>(sizeof buf)) {
    }
}

// The caller then owns the reading end, and close_all only closes the writing end.
WakePair::Socket WakePair::release_reader() noexcept { return std::exchange(reader_, kNoSocket); }

}  // namespace vesk::net
