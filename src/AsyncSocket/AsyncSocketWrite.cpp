/*
 * Queues outgoing byte buffers on the socket queue and sends them one at a time as the current
 * write. Each send goes either through the TLS context, in records of at most 32768 bytes, or
 * straight to the descriptor with send(). The packet's bytesDone carries progress across
 * writability events; the delegate is told of partial and whole writes. A per-write timer can
 * pause writing and ask the delegate for more time. Once the queue drains, the socket may begin
 * its linger or close when a close after writes was asked for.
 */
#include "AsyncSocket/AsyncSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "AsyncSocket/detail/AsyncSocketInternal.h"

using platform::TlsStatus;
namespace tls = platform::tls;
using Call = AsyncSocketDelegate::Call;
using asyncsocket::detail::extendTimeout;

// ---------------------------------------------------------------------------------------------
// Writing

void AsyncSocket::writeData(ByteBuffer data, double timeout, long tag) {
    // An empty buffer queues nothing, so no DidWriteData ever comes for it.
    if (data.empty()) return;
    writeData(std::make_shared<const ByteBuffer>(std::move(data)), timeout, tag);
}

void AsyncSocket::writeData(std::shared_ptr<const ByteBuffer> data, double timeout, long tag) {
    if (!data || data->empty()) return;
    auto packet = std::make_shared<AsyncWritePacket>(std::move(data), timeout, tag);
    // The queue is touched only on the socket queue. A write posted before the start, or after new
    // requests are refused, is dropped without any delegate call.
    postAsync([this, packet = std::move(packet)]() mutable {
        if ((flags_ & FlagStarted) && !(flags_ & FlagNoNewRequests)) {
            writeQueue_.push_back(QueuedWrite{std::move(packet), nullptr});
            maybeDequeueWrite();
        }
    });
}

// With no current write this gives NaN and zeroes every output. Otherwise it gives bytesDone over
// the total, e.g. 16384 of 65536 gives 0.25; the total is never zero because empty buffers are
// refused on entry.
float AsyncSocket::progressOfWrite(long* tagPtr, uint64_t* donePtr, uint64_t* totalPtr) const {
    return onQueueSync([&]() -> float {
        if (!currentWrite_.packet) {
            if (tagPtr) *tagPtr = 0;
            if (donePtr) *donePtr = 0;
            if (totalPtr) *totalPtr = 0;
            return std::numeric_limits<float>::quiet_NaN();
        }
        const AsyncWritePacket& packet = *currentWrite_.packet;
        const uint64_t total = packet.buffer->size();
        if (tagPtr) *tagPtr = packet.tag;
        if (donePtr) *donePtr = packet.bytesDone;
        if (totalPtr) *totalPtr = total;
        return static_cast<float>(packet.bytesDone) / static_cast<float>(total);
    });
}

void AsyncSocket::maybeDequeueWrite() {
    // Only one write is in progress at a time, and none before the socket is connected.
    if (currentWrite_ || !(flags_ & FlagConnected)) return;
    if (!writeQueue_.empty()) {
        currentWrite_ = std::move(writeQueue_.front());
        writeQueue_.pop_front();
        // A queued TLS start takes its turn in write order, so it comes after the writes queued
        // before it; maybeStartTLS then decides when the handshake runs.
        if (currentWrite_.tls) {
            flags_ |= FlagTLSWriteReady;
            maybeStartTLS();
        } else {
            setupWriteTimerWithTimeout(currentWrite_.packet->timeout);
            doWriteData();
        }
    } else if (linger_ && !linger_->began) {
        startLinger();
    } else if (flags_ & FlagCloseAfterWrites) {
        if ((flags_ & FlagCloseAfterReads) && (!readQueue_.empty() || currentRead_)) return;
        closeWithError(std::nullopt);
    }
}

void AsyncSocket::doWriteData() {
    // Writes are paused while a time-out question is pending; stop watching writability so the
    // source does not fire in vain.
    if (!currentWrite_ || (flags_ & FlagWritesPaused)) {
        if (flags_ & FlagCanWrite) suspendWriteSource();
        return;
    }
    // Wait for the writability event, which calls back into this method.
    if (!(flags_ & FlagCanWrite)) {
        resumeWriteSource();
        return;
    }
    // During a handshake, write events drive the handshake only when the read side is also ready.
    if (flags_ & FlagTLSWriteReady) {
        if (flags_ & FlagTLSReadReady) {
            ssl_continueSSLHandshake();
        } else {
            suspendWriteSource();
        }
        return;
    }
    if (!currentWrite_.packet) return;

    std::shared_ptr<AsyncWritePacket> packetRef = currentWrite_.packet;
    AsyncWritePacket& packet = *packetRef;
    const uint64_t length = packet.buffer->size();
    bool waiting = false;
    std::optional<Error> error;
    uint64_t bytesWritten = 0;

    if (flags_ & FlagSecure) {
        bool hasNewDataToWrite = true;
        // An earlier piece hit would-block and the context still holds it. A call with no data
        // flushes it, and on success the whole cached piece counts as written; e.g. a 32768-byte
        // piece yields bytesWritten 32768.
        if (sslWriteCachedLength_ > 0) {
            size_t processed = 0;
            const TlsStatus result = sslContext_->write(nullptr, 0, &processed);
            if (result == tls::kNoErr) {
                bytesWritten = sslWriteCachedLength_;
                sslWriteCachedLength_ = 0;
                if (packet.bytesDone + bytesWritten == length) hasNewDataToWrite = false;
            } else {
                if (result == tls::kWouldBlock) {
                    waiting = true;
                } else {
                    error = sslError(result);
                }
                hasNewDataToWrite = false;
            }
        }
        if (hasNewDataToWrite) {
            const uint8_t* buffer = packet.buffer->data() + packet.bytesDone + bytesWritten;
            uint64_t bytesToWrite = length - packet.bytesDone - bytesWritten;
            while (bytesToWrite > 0) {
                // Bounded records, so that one large body is encrypted piece by piece.
                const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytesToWrite, 32768));
                size_t processed = 0;
                const TlsStatus result = sslContext_->write(buffer, piece, &processed);
                if (result == tls::kNoErr) {
                    bytesWritten += processed;
                    buffer += processed;
                    bytesToWrite -= processed;
                    if (processed == 0) break;  // never spin on a context that takes nothing
                } else if (result == tls::kWouldBlock) {
                    // The whole piece is cached, not the processed count, because the flush above
                    // credits that amount.
                    sslWriteCachedLength_ = piece;
                    waiting = true;
                    break;
                } else {
                    error = sslError(result);
                    break;
                }
            }
        }
    } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE.
        const ssize_t result = ::send(currentFD(), packet.buffer->data() + packet.bytesDone,
                                      static_cast<size_t>(length - packet.bytesDone), MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waiting = true;
            } else {
                error = errnoErrorWithReason("Error in write() function");
            }
        } else {
            bytesWritten = static_cast<uint64_t>(result);
        }
    }

    // Would-block: clear the can-write flag and resume the source, so the next writability event
    // retries from bytesDone.
    if (waiting) {
        flags_ &= ~FlagCanWrite;
        resumeWriteSource();
    }

    if (bytesWritten > 0) packet.bytesDone += bytesWritten;
    // A finished packet is reported and the next one is dequeued. If an error came alongside, the
    // packet is still reported before the close.
    if (packet.bytesDone == length) {
        completeCurrentWrite();
        if (!error) {
            maybeDequeueWrite();
            return;
        }
    } else {
        // A partial send without would-block also waits for the next writability event instead of
        // looping here.
        if (!waiting && !error) {
            flags_ &= ~FlagCanWrite;
            resumeWriteSource();
        }
        // The bytes that went out before a failure are reported too, ahead of the close.
        if (bytesWritten > 0) {
            const long tag = packet.tag;
            postDelegate(Call::DidWritePartialData, [tag, n = bytesWritten](AsyncSocketDelegate& d, const std::shared_ptr<AsyncSocket>& s) {
                d.didWritePartialData(s, n, tag);
            });
        }
        if (!error) return;
    }
    closeWithError(error);
}

void AsyncSocket::completeCurrentWrite() {
    // The tag is read first because endCurrentWrite clears the packet.
    const long tag = currentWrite_.packet->tag;
    postDelegate(Call::DidWriteData, [tag](AsyncSocketDelegate& d, const std::shared_ptr<AsyncSocket>& s) { d.didWriteData(s, tag); });
    endCurrentWrite();
}

void AsyncSocket::endCurrentWrite() {
    stopTimer(writeTimer_);
    currentWrite_ = QueuedWrite{};
}

void AsyncSocket::setupWriteTimerWithTimeout(double timeout) {
    // A negative time-out means the write has no timer.
    if (timeout < 0.0) return;
    startTimer(&AsyncSocket::writeTimer_, timeout, &AsyncSocket::doWriteTimeout);
}

// Writing stays paused while the delegate decides. The answer is applied only if the same packet
// is still current; otherwise it is dropped.
void AsyncSocket::doWriteTimeout() {
    if (!currentWrite_.packet) return;
    flags_ |= FlagWritesPaused;
    std::shared_ptr<AsyncSocketDelegate> delegate = delegate_.lock();
    if (delegateQueue_ && delegate && delegate->respondsTo(Call::ShouldTimeoutWrite)) {
        std::shared_ptr<AsyncWritePacket> packet = currentWrite_.packet;
        delegateQueue_->async([self = shared_from_this(), delegate, packet, tag = packet->tag, elapsed = packet->timeout,
                               bytesDone = packet->bytesDone] {
            const double extension = delegate->shouldTimeoutWrite(self, tag, elapsed, bytesDone);
            self->socketQueue_->async([self, packet, extension] {
                if (self->currentWrite_.packet == packet) self->doWriteTimeoutWithExtension(extension);
            });
        });
    } else {
        doWriteTimeoutWithExtension(0.0);
    }
}

void AsyncSocket::doWriteTimeoutWithExtension(double extension) {
    if (!currentWrite_.packet) return;
    // If extendTimeout accepts the extension for this packet's timer, writing resumes. Otherwise
    // the socket closes with a write time-out error; without a delegate the extension passed is
    // 0.0.
    if (extendTimeout(currentWrite_.packet->timeout, writeTimer_.source, extension)) {
        flags_ &= ~FlagWritesPaused;
        doWriteData();
    } else {
        closeWithError(writeTimeoutError());
    }
}
