// HTTPConnection: reading requests - header lines, bodies by length or in chunks, footers -
// and the request's target and query.
#include "Core/HTTPConnection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "Core/Categories/LxNumber.h"
#include "Platform/Text/StringEncoding.h"

#include "Core/detail/HTTPConnectionInternal.h"

using core_detail::equalsIgnoringCase;
using core_detail::trimmed;

namespace {

using ReadClock = std::chrono::steady_clock;

bool isRequestRead(long tag) {
    return tag >= HTTPConnection::TagRequestHeader && tag <= HTTPConnection::TagRequestChunkFooter;
}

double secondsSince(ReadClock::time_point then, ReadClock::time_point now) {
    return std::chrono::duration<double>(now - then).count();
}

}  // namespace

void HTTPConnection::startReadingRequest() {
    requestFirstByteTime_.reset();
    bodyBytesRead_ = 0;
    currentReadBytes_ = 0;
    readHeaderLine();
}

// ---------------------------------------------------------------------------------------------
// Read deadlines
//
// Every read of a request starts with the time its deadline leaves. When the socket's timer
// fires, the socket asks shouldTimeoutRead, which looks again with the bytes that have come
// meanwhile: a read that keeps up is extended, one past its deadline ends the connection.
// A per-read time-out alone let a client hold its connection for ever by sending one header
// line or one small chunk just before each read's time-out, and cut a large body piece that
// filled slowly but steadily.

void HTTPConnection::noteRequestBytes(long tag, uint64_t count) {
    if (count == 0) return;
    const ReadClock::time_point now = ReadClock::now();
    lastRequestByteTime_ = now;
    if (tag == TagRequestHeader && !requestFirstByteTime_) requestFirstByteTime_ = now;
    currentReadBytes_ += count;
}

double HTTPConnection::secondsLeftForRequestRead(long tag) const {
    const HTTPConnectionTimeouts& timeouts = config_->timeouts();
    const ReadClock::time_point now = ReadClock::now();
    // Waiting for a request's first byte: the idle deadline, which the read's own timer keeps.
    if (tag == TagRequestHeader && !requestFirstByteTime_) return 0;
    double left = timeouts.read - secondsSince(lastRequestByteTime_, now);
    if (tag == TagRequestHeader) {
        left = std::min(left, timeouts.header - secondsSince(*requestFirstByteTime_, now));
    } else {
        // The rate earns time for every byte, so a burst of 99 MiB would earn days; the
        // ceiling ends the body whatever it earned.
        left = std::min(left, timeouts.bodyCeiling - secondsSince(bodyStartTime_, now));
        if (timeouts.bodyMinRate > 0) {
            const double allowed =
                timeouts.bodyGrace + static_cast<double>(bodyBytesRead_ + currentReadBytes_) / timeouts.bodyMinRate;
            left = std::min(left, allowed - secondsSince(bodyStartTime_, now));
        }
    }
    return left;
}

double HTTPConnection::requestReadTimeout(long tag) const {
    if (tag == TagRequestHeader && !requestFirstByteTime_) return readTimeout();
    // A deadline already passed still lets the read take what has arrived in the same turn
    // (a time-out of 0 fires after it); a negative one would mean no time-out at all.
    return std::max(0.0, secondsLeftForRequestRead(tag));
}

void HTTPConnection::didReadPartialData(const std::shared_ptr<AsyncSocket>& sock, uint64_t partialLength, long tag) {
    if (sock != asyncSocket_ || !request_ || !isRequestRead(tag)) return;
    noteRequestBytes(tag, partialLength);
}

double HTTPConnection::shouldTimeoutRead(const std::shared_ptr<AsyncSocket>& sock, long tag, double, uint64_t bytesDone) {
    if (sock != asyncSocket_ || !request_ || !isRequestRead(tag)) return 0;
    if (bytesDone > currentReadBytes_) noteRequestBytes(tag, bytesDone - currentReadBytes_);
    const double left = secondsLeftForRequestRead(tag);
    return left > 0 ? left : 0;
}

// ---------------------------------------------------------------------------------------------
// Reading requests

void HTTPConnection::readHeaderLine() {
    if (asyncSocket_) {
        asyncSocket_->readDataToData(AsyncSocket::CRLFData(), requestReadTimeout(TagRequestHeader), kMaxHeaderLineLength,
                                     TagRequestHeader);
    }
}

void HTTPConnection::readBodyPiece() {
    const uint64_t rest = requestContentLength_ - requestContentLengthReceived_;
    if (asyncSocket_) {
        asyncSocket_->readDataToLength(std::min(rest, kRequestBodyPieceLength), requestReadTimeout(TagRequestBody),
                                       TagRequestBody);
    }
}

void HTTPConnection::readChunkSizeLine() {
    if (asyncSocket_) {
        asyncSocket_->readDataToData(AsyncSocket::CRLFData(), requestReadTimeout(TagRequestChunkSize), kMaxChunkLineLength,
                                     TagRequestChunkSize);
    }
}

void HTTPConnection::readFooterLine() {
    if (asyncSocket_) {
        asyncSocket_->readDataToData(AsyncSocket::CRLFData(), requestReadTimeout(TagRequestChunkFooter),
                                     kMaxHeaderLineLength, TagRequestChunkFooter);
    }
}

bool HTTPConnection::takeBodyBytes(uint64_t bytes) { return bodyReservation_.take(bytes); }

void HTTPConnection::didReadData(const std::shared_ptr<AsyncSocket>& sock, const AsyncSocketData& data, long tag) {
    if (sock != asyncSocket_ || !request_) return;
    const std::span<const uint8_t> bytes(data.data(), data.size());
    if (isRequestRead(tag)) {
        noteRequestBytes(tag, data.size() > currentReadBytes_ ? data.size() - currentReadBytes_ : 0);
        if (tag != TagRequestHeader) bodyBytesRead_ += data.size();
        currentReadBytes_ = 0;
    }
    switch (tag) {
    case TagRequestHeader:
        processHeaderLine(data);
        break;
    case TagRequestBody:
        requestContentLengthReceived_ += data.size();
        processBodyData(bytes);
        if (requestContentLength_ <= requestContentLengthReceived_) {
            finishBody();
            replyToHTTPRequest();
        } else {
            readBodyPiece();
        }
        break;
    case TagRequestChunkSize:
        processChunkSizeLine(data);
        break;
    case TagRequestChunkData:
        requestContentLengthReceived_ += data.size();
        requestChunkSizeReceived_ += data.size();
        processBodyData(bytes);
        if (requestChunkSizeReceived_ < requestChunkSize_) {
            const uint64_t rest = requestChunkSize_ - requestChunkSizeReceived_;
            asyncSocket_->readDataToLength(std::min(rest, kRequestBodyPieceLength), requestReadTimeout(TagRequestChunkData),
                                           TagRequestChunkData);
        } else {
            asyncSocket_->readDataToLength(2, requestReadTimeout(TagRequestChunkTrailer), TagRequestChunkTrailer);
        }
        break;
    case TagRequestChunkTrailer:
        if (data.size() != 2 || data.data()[0] != '\r' || data.data()[1] != '\n') {
            LX_LOG_WARN(LogContextHttpServer, "%@[%p]: Method expects chunk trailer, but is missing", THIS_FILE,
                        static_cast<const void*>(this));
            handleInvalidRequest(bytes);
            break;
        }
        readChunkSizeLine();
        break;
    case TagRequestChunkFooter:
        processFooterLine(data);
        break;
    default:
        break;
    }
}

void HTTPConnection::processHeaderLine(const AsyncSocketData& data) {
    const std::span<const uint8_t> bytes(data.data(), data.size());
    if (!request_->appendData(bytes)) {
        LX_LOG_WARN(LogContextHttpServer, "%@[%p]: Malformed request", THIS_FILE, static_cast<const void*>(this));
        handleInvalidRequest(bytes);
        return;
    }
    if (!request_->isHeaderComplete()) {
        // At most kMaxHeaderLines lines, the request line included, may precede the empty line.
        if (++numHeaderLines_ > kMaxHeaderLines) {
            asyncSocket_->disconnect();
        } else {
            readHeaderLine();
        }
        return;
    }

    const std::string method = request_->method();
    const std::string uri = requestURI().value_or("");
    const std::optional<std::string> transferEncoding = request_->headerField("Transfer-Encoding");
    const std::optional<std::string> contentLength = request_->headerField("Content-Length");
    const bool expectsBody = expectsRequestBodyFromMethod(method, uri);

    if (expectsBody) {
        if (transferEncoding && equalsIgnoringCase(*transferEncoding, "Chunked")) {
            requestContentLength_ = kChunkedContentLength;
        } else if (contentLength) {
            if (!LxNumber::parseStringIntoUInt64(*contentLength, &requestContentLength_)) {
                LX_LOG_WARN(LogContextHttpServer, "%@[%p]: Unable to parse Content-Length header into a valid number",
                            THIS_FILE, static_cast<const void*>(this));
                handleInvalidRequest(bytes);
                return;
            }
        } else {
            LX_LOG_WARN(LogContextHttpServer, "%@[%p]: Method expects request body, but had no specified Content-Length",
                        THIS_FILE, static_cast<const void*>(this));
            handleInvalidRequest(bytes);
            return;
        }
    } else {
        if (!contentLength) {
            requestContentLength_ = 0;
            requestContentLengthReceived_ = 0;
        } else {
            uint64_t length = 0;
            if (!LxNumber::parseStringIntoUInt64(*contentLength, &length)) {
                LX_LOG_WARN(LogContextHttpServer, "%@[%p]: Unable to parse Content-Length header into a valid number",
                            THIS_FILE, static_cast<const void*>(this));
                handleInvalidRequest(bytes);
                return;
            }
            if (length != 0) {
                LX_LOG_WARN(LogContextHttpServer, "%@[%p]: Method not expecting request body had non-zero Content-Length",
                            THIS_FILE, static_cast<const void*>(this));
                handleInvalidRequest(bytes);
                return;
            }
            requestContentLength_ = 0;
            requestContentLengthReceived_ = 0;
        }
    }

    if (!supportsMethod(method, uri)) {
        handleUnknownMethod(method);
        return;
    }

    if (expectsBody) {
        // The body is refused before it is read: a declared length beyond the limit never
        // reaches the body hooks.
        if (requestContentLength_ != kChunkedContentLength && requestContentLength_ > kMaxRequestBodyLength) {
            handleRequestTooLarge();
            return;
        }
        // The whole declared length is taken before the first read: the pieces, and the reads
        // that fill them, never hold more than it.
        if (requestContentLength_ != kChunkedContentLength && !takeBodyBytes(requestContentLength_)) {
            handleServiceUnavailable();
            return;
        }
        requestContentLengthReceived_ = 0;
        // The body's grace and rate count from the end of the header.
        bodyStartTime_ = ReadClock::now();
        bodyBytesRead_ = 0;
        prepareForBodyWithSize(requestContentLength_);
        if (requestContentLength_ == kChunkedContentLength) {
            readChunkSizeLine();
            return;
        }
        if (requestContentLength_ > 0) {
            readBodyPiece();
            return;
        }
        finishBody();
    }
    replyToHTTPRequest();
}

void HTTPConnection::processChunkSizeLine(const AsyncSocketData& data) {
    const std::span<const uint8_t> bytes(data.data(), data.size());
    bool valid = platform::isValidUTF8(bytes);
    uint64_t size = 0;
    if (valid) {
        const std::string text = data.str();  // NUL-terminated for the conversion
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
        valid = errno == 0 && end != text.c_str();
        size = value;
    }
    if (!valid) {
        LX_LOG_WARN(LogContextHttpServer, "%@[%p]: Method expects chunk size, but received something else", THIS_FILE,
                    static_cast<const void*>(this));
        handleInvalidRequest(bytes);
        return;
    }
    requestChunkSize_ = size;
    requestChunkSizeReceived_ = 0;
    if (size == 0) {
        readFooterLine();
        return;
    }
    if (size > kMaxRequestBodyLength || requestContentLengthReceived_ > kMaxRequestBodyLength - size) {
        handleRequestTooLarge();
        return;
    }
    // The chunk's whole size is taken before its first read, as a declared length is.
    if (!takeBodyBytes(size)) {
        handleServiceUnavailable();
        return;
    }
    asyncSocket_->readDataToLength(std::min(size, kRequestBodyPieceLength), requestReadTimeout(TagRequestChunkData),
                                   TagRequestChunkData);
}

void HTTPConnection::processFooterLine(const AsyncSocketData& data) {
    if (++numHeaderLines_ > kMaxHeaderLines) {
        asyncSocket_->disconnect();
        return;
    }
    if (data.size() < 3) {
        finishBody();
        replyToHTTPRequest();
        return;
    }
    readFooterLine();
}

std::optional<std::string> HTTPConnection::requestURI() const {
    if (!request_) return std::nullopt;
    const std::optional<platform::Url>& url = request_->url();
    if (!url) return std::nullopt;
    return url->relativeString();
}

std::map<std::string, std::optional<std::string>> HTTPConnection::parseParams(const std::string& query) {
    std::map<std::string, std::optional<std::string>> result;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view component(query.data() + start, end - start);
        start = end + 1;
        const size_t eq = component.find('=');
        if (component.empty() || eq == std::string_view::npos || eq == 0) continue;
        const std::optional<std::string> key = platform::Url::percentDecode(component.substr(0, eq));
        if (!key) continue;
        result[*key] = platform::Url::percentDecode(component.substr(eq + 1));
    }
    return result;
}

std::optional<std::map<std::string, std::optional<std::string>>> HTTPConnection::parseGetParams() const {
    if (!request_ || !request_->isHeaderComplete()) return std::nullopt;
    const std::optional<platform::Url>& url = request_->url();
    if (!url || !url->query()) return std::nullopt;
    return parseParams(*url->query());
}
