// AsyncSocket: the lingering close - the sending side ended, what the peer still sends read
// and dropped on the socket queue, then the close.
#include "AsyncSocket/AsyncSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "AsyncSocket/detail/AsyncSocketInternal.h"

namespace {

using LingerClock = std::chrono::steady_clock;

}  // namespace

void AsyncSocket::disconnectAfterWritingWithLinger(double idleTimeout, double limit) {
    postAsync([this, idleTimeout, limit] {
        if (!(flags_ & FlagStarted) || linger_) return;
        flags_ |= FlagNoNewRequests;
        // Before a TLS upgrade has happened, or without a connection, no peer's request can be
        // under way: nothing to linger for.
        if (!(flags_ & FlagConnected) || ((flags_ & FlagTLSQueued) && !(flags_ & FlagSecure))) {
            flags_ |= FlagCloseAfterWrites;
            maybeClose();
            return;
        }
        linger_ = Linger{idleTimeout, limit, std::nullopt};
        if (writeQueue_.empty() && !currentWrite_) startLinger();
    });
}

void AsyncSocket::startLinger() {
    linger_->began = LingerClock::now();
    if (currentRead_) endCurrentRead();
    readQueue_.clear();
    // The peer reads the reply, then the end: the close_notify of a TLS stream, so that a
    // strict reader sees an orderly end and not a truncation, then the end of the stream. The
    // bytes that follow are dropped unread, so the TLS state and every read-ahead block can go:
    // a lingering connection holds less than an idle one.
    if (sslContext_) {
        sslContext_->close();
        sslContext_.reset();
    }
    sslPreBuffer_.reset();
    preBuffer_.reset();
    preBuffer_.release();
    flags_ &= ~(FlagSecure | FlagReadsPaused);
    const int fd = currentFD();
    if (fd != -1) ::shutdown(fd, SHUT_WR);
    suspendWriteSource();
    doLingerRead();
}

void AsyncSocket::doLingerRead() {
    const int fd = currentFD();
    // Dropped as soon as read: one small block on the stack serves every turn.
    uint8_t scratch[16384];
    uint64_t taken = 0;
    bool waiting = false;
    bool ended = fd == -1;
    while (!ended && taken < kLingerBytesPerTurn) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waiting = true;
            break;
        } else {
            ended = true;  // the peer's end, its reset, or a failure: nobody is left to read for
        }
    }
    const double elapsed = std::chrono::duration<double>(LingerClock::now() - *linger_->began).count();
    const double left = linger_->limit - elapsed;
    if (ended || left <= 0) {
        closeWithError(std::nullopt);
        return;
    }
    // The idle time counts from the last bytes, never past the limit.
    if (taken > 0 || !readTimer_.onTimeout) {
        startTimer(&AsyncSocket::readTimer_, std::min(linger_->idleTimeout, left), &AsyncSocket::doLingerTimeout);
    }
    // A turn that stopped at its bound leaves bytes behind: the read source reports them again.
    socketFDBytesAvailable_ = waiting ? 0 : 1;
    resumeReadSource();
}

void AsyncSocket::doLingerTimeout() {
    if (linger_ && linger_->began) closeWithError(std::nullopt);
}
