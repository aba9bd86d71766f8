// Reading one HTTP reply from a blocking TLS connection, for the benchmarks that talk to the
// running program with OpenSSL directly.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

namespace testtools {

// Reads one reply, header and "Content-Length" bytes of body (none without the field), and
// answers its status: 0 when the connection ended or failed before the reply was whole, or it
// is no HTTP/1.1 reply. The body goes to `body` and the header (status line and fields, up to
// the empty line) to `head` when given.
inline int readTlsReply(SSL* ssl, std::string* body = nullptr, std::string* head = nullptr) {
    std::string reply;
    char buffer[16384];
    size_t bodyStart = std::string::npos;
    size_t length = 0;
    for (;;) {
        size_t n = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) {
            ERR_clear_error();
            return 0;
        }
        reply.append(buffer, n);
        if (bodyStart == std::string::npos) {
            const size_t end = reply.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            bodyStart = end + 4;
            const size_t at = reply.find("Content-Length: ");
            length = at != std::string::npos && at < end ? std::strtoul(reply.c_str() + at + 16, nullptr, 10) : 0;
        }
        if (reply.size() >= bodyStart + length) break;
    }
    if (body) *body = reply.substr(bodyStart, length);
    if (head) *head = reply.substr(0, bodyStart - 2);
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

}  // namespace testtools
