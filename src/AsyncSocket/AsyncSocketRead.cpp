/*
 * Turns read requests into packets and feeds them one at a time, first from the read-ahead buffer,
 * then from the descriptor or the TLS context. Each public readData variant checks its arguments
 * and hands a packet to enqueueRead, which appends it to readQueue_ and calls maybeDequeueRead.
 * maybeDequeueRead makes the head the current read, starts its timer and runs doReadData.
 * doReadData copies bytes into the packet and decides whether the read is done: a finished read
 * goes to the delegate and the next read is dequeued, while an unfinished one waits for the
 * descriptor. End of stream goes through doReadEOF, and a read timer that fires asks the delegate
 * for an extension before it closes the socket.
 */
#include "AsyncSocket/AsyncSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "AsyncSocket/detail/AsyncSocketInternal.h"

using platform::TlsStatus;
namespace tls = platform::tls;
using Call = AsyncSocketDelegate::Call;
using asyncsocket::detail::extendTimeout;

// ---------------------------------------------------------------------------------------------
// Reading

void AsyncSocket::readData(double timeout, long tag) {
    // With no caller buffer and no length limit, this is a plain read that finishes with whatever
    // bytes arrive first.
    readData(timeout, nullptr, 0, 0, tag);
}

void AsyncSocket::readData(double timeout, ByteBufferPtr buffer, uint64_t offset, long tag) {
    readData(timeout, std::move(buffer), offset, 0, tag);
}

void AsyncSocket::readData(double timeout, ByteBufferPtr buffer, uint64_t offset, uint64_t maxLength, long tag) {
    // An offset past the end of the given buffer is dropped without any error. With no buffer,
    // that means any nonzero offset. An offset equal to the size appends at the end.
    if (offset > (buffer ? buffer->size() : 0)) return;
    enqueueRead(std::make_shared<AsyncReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, std::nullopt, tag));
}

void AsyncSocket::readDataToLength(uint64_t length, double timeout, long tag) {
    readDataToLength(length, timeout, nullptr, 0, tag);
}

void AsyncSocket::readDataToLength(uint64_t length, double timeout, ByteBufferPtr buffer, uint64_t offset, long tag) {
    // A zero length is dropped rather than queued, because readLength 0 would turn the packet into
    // a plain read-what-is-available read in doReadData.
    if (length == 0) return;
    if (offset > (buffer ? buffer->size() : 0)) return;
    enqueueRead(std::make_shared<AsyncReadPacket>(std::move(buffer), offset, 0, timeout, length, std::nullopt, tag));
}

void AsyncSocket::readDataToData(const ByteBuffer& data, double timeout, long tag) {
    readDataToData(data, timeout, nullptr, 0, 0, tag);
}

void AsyncSocket::readDataToData(const ByteBuffer& data, double timeout, ByteBufferPtr buffer, uint64_t offset, long tag) {
    readDataToData(data, timeout, std::move(buffer), offset, 0, tag);
}

void AsyncSocket::readDataToData(const ByteBuffer& data, double timeout, uint64_t maxLength, long tag) {
    readDataToData(data, timeout, nullptr, 0, maxLength, tag);
}

void AsyncSocket::readDataToData(const ByteBuffer& data, double timeout, ByteBufferPtr buffer, uint64_t offset,
                                 uint64_t maxLength, long tag) {
    // The request is dropped if the terminator is empty or if maxLength could never hold it. For
    // example, maxLength 2 with a 4-byte terminator is dropped; maxLength 0 means no limit.
    if (data.empty()) return;
    if (offset > (buffer ? buffer->size() : 0)) return;
    if (maxLength > 0 && maxLength < data.size()) return;
    enqueueRead(std::make_shared<AsyncReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, data, tag));
}

void AsyncSocket::enqueueRead(std::shared_ptr<AsyncReadPacket> packet) {
    // The check runs later, inside the posted step. A request made before the socket starts, or
    // after a disconnectAfter call set FlagNoNewRequests, is dropped there without a delegate
    // call.
    postAsync([this, packet = std::move(packet)]() mutable {
        if ((flags_ & FlagStarted) && !(flags_ & FlagNoNewRequests)) {
            readQueue_.push_back(QueuedRead{std::move(packet), nullptr});
            maybeDequeueRead();
        }
    });
}

// NaN with zeros in every present out-parameter means there is no current read. A read with no
// fixed length reports 1.0; a fixed read of 1000 bytes with 250 done reports 0.25.
float AsyncSocket::progressOfRead(long* tagPtr, uint64_t* donePtr, uint64_t* totalPtr) const {
    return onQueueSync([&]() -> float {
        if (!currentRead_.packet) {
            if (tagPtr) *tagPtr = 0;
            if (donePtr) *donePtr = 0;
            if (totalPtr) *totalPtr = 0;
            return std::numeric_limits<float>::quiet_NaN();
        }
        const AsyncReadPacket& packet = *currentRead_.packet;
        if (tagPtr) *tagPtr = packet.tag;
        if (donePtr) *donePtr = packet.bytesDone;
        if (totalPtr) *totalPtr = packet.readLength;
        return packet.readLength > 0 ? static_cast<float>(packet.bytesDone) / static_cast<float>(packet.readLength) : 1.0f;
    });
}

void AsyncSocket::maybeDequeueRead() {
    // Only one read is current at a time, and nothing is dequeued before FlagConnected, so
    // requests wait in readQueue_ until the connection is up.
    if (currentRead_ || !(flags_ & FlagConnected)) return;
    if (!readQueue_.empty()) {
        currentRead_ = std::move(readQueue_.front());
        readQueue_.pop_front();
        // An entry with a TLS part stands for an upgrade: it marks the read side ready and calls
        // maybeStartTLS instead of reading.
        if (currentRead_.tls) {
            flags_ |= FlagTLSReadReady;
            maybeStartTLS();
        } else {
            setupReadTimerWithTimeout(currentRead_.packet->timeout);
            doReadData();
        }
    } else if (flags_ & FlagCloseAfterReads) {
        // With the queue empty and a close after reads requested, the socket closes now. The
        // exception is when writes must drain too and some are still queued or current.
        if ((flags_ & FlagCloseAfterWrites) && (!writeQueue_.empty() || currentWrite_)) return;
        closeWithError(std::nullopt);
    } else if (flags_ & FlagSecure) {
        // flushSSLBuffers runs before the check, so the pre-buffer test after it decides whether
        // to wait on the descriptor.
        flushSSLBuffers();
        if (preBuffer_.availableBytes() == 0) waitForReadableDescriptor();
    }
}

void AsyncSocket::doReadData() {
    // A lingering socket drops what comes; only its own turns read.
    if (linger_ && linger_->began) return;
    // When there is no read, or reads are paused by a timeout, nothing is consumed. If the
    // descriptor still announces bytes, the read source is suspended until a read wants them.
    if (!currentRead_ || (flags_ & FlagReadsPaused)) {
        if (flags_ & FlagSecure) flushSSLBuffers();
        if (socketFDBytesAvailable_ > 0) suspendReadSource();
        return;
    }

    // The estimate adds the descriptor's announced count to what the TLS side holds: sslPreBuffer_
    // plus the context's buffered size. For example, 0 from the descriptor, 40 in sslPreBuffer_
    // and 16 buffered gives 56.
    uint64_t estimatedBytesAvailable = socketFDBytesAvailable_;
    if ((flags_ & FlagSecure) && sslContext_) {
        if (sslPreBuffer_) estimatedBytesAvailable += sslPreBuffer_->availableBytes();
        size_t buffered = 0;
        sslContext_->getBufferedReadSize(&buffered);
        estimatedBytesAvailable += buffered;
    }
    const bool hasBytesAvailable = estimatedBytesAvailable > 0;

    // Nothing is held anywhere, so wait for readability rather than issue a read that can only
    // block or return zero.
    if (!hasBytesAvailable && preBuffer_.availableBytes() == 0) {
        waitForReadableDescriptor();
        return;
    }

    // During a pending TLS upgrade, ordinary reads stop. If both sides are ready, the handshake
    // continues; if only the read side is ready, the read source is suspended until the write side
    // joins.
    if (flags_ & FlagTLSReadReady) {
        if (flags_ & FlagTLSWriteReady) {
            ssl_continueSSLHandshake();
        } else {
            suspendReadSource();
        }
        return;
    }
    // An entry that only marked a TLS upgrade has no packet to fill.
    if (!currentRead_.packet) return;

    // Hold the packet: a delegate-less close below must not free it under us.
    std::shared_ptr<AsyncReadPacket> packetRef = currentRead_.packet;
    AsyncReadPacket& packet = *packetRef;
    bool done = false;
    std::optional<Error> error;
    uint64_t totalBytesReadForCurrentRead = 0;

    // Copies from preBuffer_ into the packet. A term read copies up to and including its
    // terminator, with found telling whether it was reached; any other read copies what the packet
    // takes of what is available. The pre-buffer then gives up exactly the bytes copied.
    auto moveFromPreBuffer = [&](bool* found) {
        uint64_t n;
        if (packet.isTermRead()) {
            n = packet.readLengthForTermWithPreBuffer(preBuffer_, found);
        } else {
            n = packet.readLengthForNonTermWithHint(preBuffer_.availableBytes());
        }
        packet.ensureCapacityForAdditionalDataOfLength(n);
        if (n > 0) std::memcpy(packet.writePosition(), preBuffer_.readBuffer(), n);
        preBuffer_.didRead(n);
        packet.bytesDone += n;
        totalBytesReadForCurrentRead += n;
    };

    // 1. Bytes read ahead earlier.
    if (preBuffer_.availableBytes() > 0) {
        bool found = false;
        moveFromPreBuffer(&found);
        // Judged on the pre-buffer alone: a fixed-length read needs all its bytes, and a term read
        // needs its terminator (passing maxLength without it is an error). A plain read finishes
        // here only at its maxLength; otherwise it finishes further down once any byte moved.
        if (packet.readLength > 0) {
            done = packet.bytesDone == packet.readLength;
        } else if (packet.isTermRead()) {
            done = found;
            if (!done && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength) error = readMaxedOutError();
        } else {
            done = packet.maxLength > 0 && packet.bytesDone == packet.maxLength;
        }
    }

    // 2. The descriptor or the TLS context.
    bool socketEOF = (flags_ & FlagReadEOF) != 0;
    bool waiting = false;
    // Read from the source only if the pre-buffer did not finish the read, nothing failed and the
    // stream has not ended.
    if (!done && !error && !socketEOF) {
        if (!hasBytesAvailable) {
            waiting = true;
        } else {
            bool readIntoPreBuffer = false;
            uint64_t bytesToRead;
            // A term read may choose to read into preBuffer_, with the choice reported in
            // readIntoPreBuffer. Bytes past the terminator then stay out of the packet.
            if (packet.isTermRead()) {
                bytesToRead = packet.readLengthForTermWithHint(estimatedBytesAvailable, &readIntoPreBuffer);
            } else {
                bytesToRead = packet.readLengthForNonTermWithHint(estimatedBytesAvailable);
            }
            uint8_t* buffer;
            if (readIntoPreBuffer) {
                preBuffer_.ensureCapacityForWrite(bytesToRead);
                buffer = preBuffer_.writeBuffer();
            } else {
                packet.ensureCapacityForAdditionalDataOfLength(bytesToRead);
                buffer = packet.writePosition();
            }

            uint64_t bytesRead = 0;
            if (flags_ & FlagSecure) {
                TlsStatus result = tls::kNoErr;
                // Loops until bytesToRead arrive or the context returns another status.
                // Would-block only means wait. A graceful or aborted close counts as end of stream
                // and is kept in sslErrCode_ for doReadEOF. Any other status is an error.
                do {
                    size_t loopBytesRead = 0;
                    result = sslContext_->read(buffer + bytesRead, bytesToRead - bytesRead, &loopBytesRead);
                    bytesRead += loopBytesRead;
                } while (result == tls::kNoErr && bytesRead < bytesToRead);
                if (result != tls::kNoErr) {
                    if (result == tls::kWouldBlock) {
                        waiting = true;
                    } else if (result == tls::kClosedGraceful || result == tls::kClosedAbort) {
                        socketEOF = true;
                        sslErrCode_ = result;
                    } else {
                        error = sslError(result);
                    }
                }
            } else if (bytesToRead > 0) {
                // A single read call, which may return fewer bytes than asked.
                const ssize_t result = ::read(currentFD(), buffer, bytesToRead);
                if (result < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        waiting = true;
                    } else {
                        error = errnoErrorWithReason("Error in read() function");
                    }
                    // Any failure clears the announced count, so the next step waits for a fresh
                    // one.
                    socketFDBytesAvailable_ = 0;
                } else if (result == 0) {
                    socketEOF = true;
                    socketFDBytesAvailable_ = 0;
                } else {
                    bytesRead = static_cast<uint64_t>(result);
                    // A short read shows the kernel had fewer bytes than announced, so the count
                    // is cleared. Otherwise the count is reduced, never below zero: 100 announced
                    // and 60 read leaves 40.
                    if (bytesRead < bytesToRead) {
                        socketFDBytesAvailable_ = 0;
                    } else {
                        socketFDBytesAvailable_ -= std::min(socketFDBytesAvailable_, bytesRead);
                    }
                    // Nothing is left announced, so this step ends by waiting on the descriptor.
                    if (socketFDBytesAvailable_ == 0) waiting = true;
                }
            } else {
                waiting = true;
            }

            if (bytesRead > 0) {
                if (packet.readLength > 0) {
                    packet.bytesDone += bytesRead;
                    totalBytesReadForCurrentRead += bytesRead;
                    done = packet.bytesDone == packet.readLength;
                } else if (packet.isTermRead()) {
                    // Bytes read into the pre-buffer are committed first, then moved into the
                    // packet up to the terminator. The rest stays for the next read.
                    if (readIntoPreBuffer) {
                        preBuffer_.didWrite(bytesRead);
                        bool found = false;
                        moveFromPreBuffer(&found);
                        done = found;
                    } else {
                        // The bytes went straight into the packet, and overflow counts how many of
                        // them lie past the terminator. 0 means it ends at the last byte, and
                        // negative means not found yet. For example, 100 read with the terminator
                        // ending at byte 70 gives overflow 30: 70 stay in the packet and 30 are
                        // moved to preBuffer_.
                        const int64_t overflow = packet.searchForTermAfterPreBuffering(static_cast<int64_t>(bytesRead));
                        if (overflow == 0) {
                            packet.bytesDone += bytesRead;
                            totalBytesReadForCurrentRead += bytesRead;
                            done = true;
                        } else if (overflow > 0) {
                            const uint64_t underflow = bytesRead - static_cast<uint64_t>(overflow);
                            preBuffer_.ensureCapacityForWrite(static_cast<size_t>(overflow));
                            std::memcpy(preBuffer_.writeBuffer(), packet.writePosition() + underflow, static_cast<size_t>(overflow));
                            preBuffer_.didWrite(static_cast<size_t>(overflow));
                            packet.bytesDone += underflow;
                            totalBytesReadForCurrentRead += underflow;
                            done = true;
                        } else {
                            packet.bytesDone += bytesRead;
                            totalBytesReadForCurrentRead += bytesRead;
                        }
                    }
                } else {
                    // A plain read finishes with the first chunk it gets.
                    packet.bytesDone += bytesRead;
                    totalBytesReadForCurrentRead += bytesRead;
                    done = true;
                }
            }
            // A term read that reached maxLength without its terminator fails with the maxed-out
            // error.
            if (packet.isTermRead() && !done && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength) {
                error = readMaxedOutError();
            }
        }
    }

    // A plain read with no length finishes once any byte moved, including bytes that came only
    // from the pre-buffer.
    if (!done && packet.readLength == 0 && !packet.isTermRead() && totalBytesReadForCurrentRead > 0) done = true;

    if (done) {
        // The read completes before any close, so its data reaches the delegate ahead of the
        // disconnect.
        completeCurrentRead();
        if (error) {
            closeWithError(error);
        } else if (!socketEOF) {
            // The next read runs first and can take what stays in preBuffer_. Only then does this
            // step's would-block lead to waiting.
            maybeDequeueRead();
            if (waiting) waitForReadableDescriptor();
        } else {
            // At end of stream, bytes still read ahead can serve the next read before the end is
            // handled.
            if (preBuffer_.availableBytes() > 0) maybeDequeueRead();
            // The read that was dequeued may have met the end and closed the socket already.
            if (flags_ & FlagStarted) doReadEOF();
        }
    } else {
        // The partial report counts only the bytes added in this step, not bytesDone.
        if (totalBytesReadForCurrentRead > 0) {
            const long tag = packet.tag;
            postDelegate(Call::DidReadPartialData, [tag, n = totalBytesReadForCurrentRead](AsyncSocketDelegate& d, const std::shared_ptr<AsyncSocket>& s) {
                d.didReadPartialData(s, n, tag);
            });
        }
        if (error) {
            closeWithError(error);
        } else if (socketEOF) {
            doReadEOF();
        } else if (waiting) {
            waitForReadableDescriptor();
        } else if (flags_ & FlagSecure) {
            // The read stopped at its estimate, not at a would-block: the TLS layer may still
            // hold bytes that the descriptor has already handed over and will never announce
            // again. Go on with them in a later step; with nothing held, wait for the
            // descriptor.
            size_t buffered = 0;
            if (sslContext_) sslContext_->getBufferedReadSize(&buffered);
            if (buffered > 0 || (sslPreBuffer_ && sslPreBuffer_->availableBytes() > 0) || socketFDBytesAvailable_ > 0) {
                postAsync([this] { doReadData(); });
            } else {
                waitForReadableDescriptor();
            }
        }
    }
}

// Sets FlagReadEOF first, so later steps see the ended stream.
void AsyncSocket::doReadEOF() {
    flags_ |= FlagReadEOF;
    if (flags_ & FlagSecure) flushSSLBuffers();

    bool shouldDisconnect = false;
    std::optional<Error> error;
    if (flags_ & (FlagTLSReadReady | FlagTLSWriteReady)) {
        // The stream ended while the upgrade was pending or under way.
        shouldDisconnect = true;
        error = sslError(tls::kClosedAbort);
    } else if ((flags_ & FlagReadClosed) || preBuffer_.availableBytes() > 0) {
        // Keep the socket until the reads have taken what was read ahead.
        suspendReadSource();
    } else if (config_ & ConfigHalfDuplex) {
        // In half duplex, the socket stays open for writing after the peer's end. A zero-wait poll
        // checks writability: if the descriptor is writable, only the read side is closed and
        // reported; otherwise the socket disconnects.
        pollfd pfd{};
        pfd.fd = currentFD();
        pfd.events = POLLOUT;
        ::poll(&pfd, 1, 0);
        if (pfd.revents & POLLOUT) {
            flags_ |= FlagReadClosed;
            postDelegate(Call::DidCloseReadStream, [](AsyncSocketDelegate& d, const std::shared_ptr<AsyncSocket>& s) {
                d.socketDidCloseReadStream(s);
            });
            suspendReadSource();
        } else {
            shouldDisconnect = true;
        }
    } else {
        shouldDisconnect = true;
    }

    if (shouldDisconnect) {
        if (!error) {
            // Without an earlier error, a TLS status other than none or a graceful close becomes
            // the error. Otherwise the peer is reported as having closed.
            if (sslErrCode_ != tls::kNoErr && sslErrCode_ != tls::kClosedGraceful) {
                error = sslError(sslErrCode_);
            } else {
                error = connectionClosedError();
            }
        }
        closeWithError(error);
    }
}

void AsyncSocket::completeCurrentRead() {
    // The read ends here (endCurrentRead below): the packet moves on to the data it delivers.
    std::shared_ptr<AsyncReadPacket> packet = std::move(currentRead_.packet);
    const long tag = packet->tag;
    AsyncSocketData result;
    // An owned buffer is trimmed to exactly the bytes read; for example, 4096 reserved and 1200
    // read leaves 1200.
    if (packet->bufferOwner()) {
        packet->buffer->resize(packet->bytesDone);
        const uint64_t length = packet->bytesDone;
        const ByteBuffer* bytes = &packet->ownBuffer;
        // The bytes live in the packet, which the data keeps alive.
        result = AsyncSocketData(std::shared_ptr<const ByteBuffer>(std::move(packet), bytes), 0, length);
    } else {
        // A caller's buffer yields the span from startOffset. Growth beyond both its original size
        // and the data read is cut back. For example, original 100, offset 100, 50 read and the
        // buffer grown to 4196 gives readSize 150, so it is resized to 150.
        const uint64_t readSize = packet->startOffset + packet->bytesDone;
        if (packet->buffer->size() > packet->originalBufferLength && packet->buffer->size() > readSize) {
            packet->buffer->resize(std::max(readSize, packet->originalBufferLength));
        }
        result = AsyncSocketData(packet->callerBuffer, packet->startOffset, packet->bytesDone);
    }
    postDelegate(Call::DidReadData, [result = std::move(result), tag](AsyncSocketDelegate& d, const std::shared_ptr<AsyncSocket>& s) {
        d.didReadData(s, result, tag);
    });
    // The current read is cleared only after the post, whose closure already holds the result.
    endCurrentRead();
}

void AsyncSocket::endCurrentRead() {
    stopTimer(readTimer_);
    currentRead_ = QueuedRead{};
}

void AsyncSocket::setupReadTimerWithTimeout(double timeout) {
    // A negative timeout means the read has no timer.
    if (timeout < 0.0) return;
    startTimer(&AsyncSocket::readTimer_, timeout, &AsyncSocket::doReadTimeout);
}

// Reads pause while the delegate decides, so doReadData consumes nothing meanwhile. The delegate
// is asked on its own queue, and its answer returns on the socket queue.
void AsyncSocket::doReadTimeout() {
    if (!currentRead_.packet) return;
    flags_ |= FlagReadsPaused;
    std::shared_ptr<AsyncSocketDelegate> delegate = delegate_.lock();
    if (delegateQueue_ && delegate && delegate->respondsTo(Call::ShouldTimeoutRead)) {
        std::shared_ptr<AsyncReadPacket> packet = currentRead_.packet;
        delegateQueue_->async([self = shared_from_this(), delegate, packet, tag = packet->tag, elapsed = packet->timeout,
                               bytesDone = packet->bytesDone] {
            const double extension = delegate->shouldTimeoutRead(self, tag, elapsed, bytesDone);
            self->socketQueue_->async([self, packet, extension] {
                // The answer is for the read that asked; a later one has its own timer.
                if (self->currentRead_.packet == packet) self->doReadTimeoutWithExtension(extension);
            });
        });
    } else {
        // With no delegate able to answer, the extension is 0.
        doReadTimeoutWithExtension(0.0);
    }
}

void AsyncSocket::doReadTimeoutWithExtension(double extension) {
    if (!currentRead_.packet) return;
    // If extendTimeout reports an extension, reads resume at once; otherwise the socket closes
    // with the timeout error.
    if (extendTimeout(currentRead_.packet->timeout, readTimer_.source, extension)) {
        flags_ &= ~FlagReadsPaused;
        doReadData();
    } else {
        closeWithError(readTimeoutError());
    }
}
