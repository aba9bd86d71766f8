/*
 * Runs the loopback test server on a single background thread. The constructor binds an ephemeral
 * port, builds the TLS context and certificate if asked, and starts the thread last. run() accepts
 * one connection at a time and hands it to serve(), which reads the request head, records it, asks
 * the handler and writes the reply. mutex_ guards the stop flag, the recorded requests, the open
 * sockets and the abandoned-reply count. stop() sets the flag, shuts the sockets down so blocking
 * calls return, wakes waiting replies through stopped_ and joins the thread.
 */
#include "Platform/UrlLoading/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Platform/Tls/TestIdentity.h"

namespace pellix_test {

namespace {

// A fresh authority identity for 127.0.0.1: the server's certificate and key, and the
// certificate written to pemPath for the clients to trust.
void makeCertificate(SSL_CTX* ctx, const std::string& pemPath) {
    const testing_tls::PemPair pems = testing_tls::makeSelfSigned("ec", 24 * 3600, true);
    // The certificate goes to a file because it is loaded from that path, and clients use the same
    // file as their trust.
    if (!(std::ofstream(pemPath) << pems.certificatePem)) throw std::runtime_error("pem");
    if (SSL_CTX_use_certificate_file(ctx, pemPath.c_str(), SSL_FILETYPE_PEM) != 1) throw std::runtime_error("certificate");
    // The key is parsed from memory, and the BIO is freed as soon as it has been read.
    BIO* bio = BIO_new_mem_buf(pems.keyPem.data(), static_cast<int>(pems.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool used = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // SSL_CTX_use_PrivateKey takes its own reference, so freeing the local one here is needed in
    // both the success and the failure case.
    EVP_PKEY_free(key);
    if (!used) throw std::runtime_error("key");
}

std::string lower(std::string s) {
    // Goes through unsigned char so bytes above 127 never reach tolower as negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(bool tls, Handler handler) : tls_(tls), handler_(std::move(handler)) {
    // If socket fails, fd -1 makes bind fail as well and the constructor throws.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads the chosen number into
    // port_.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (tls_) {
        char templ[] = "/tmp/pellix-test-cert-XXXXXX";
        if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
        tempDir_ = templ;
        certFile_ = tempDir_ + "/cert.pem";
        ctx_ = SSL_CTX_new(TLS_server_method());
        makeCertificate(ctx_, certFile_);
    }
    // Started only after every member the thread reads has been set.
    thread_ = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The thread is stopped and joined before the TLS context it may be using is freed.
    stop();
    if (ctx_) SSL_CTX_free(ctx_);
    if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_);
}

std::string LoopbackHttpServer::baseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int LoopbackHttpServer::abandonedReplies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandonedReplies_;
}

void LoopbackHttpServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Uses shutdown rather than close: the serving thread still owns these descriptors and
        // closes them itself, but its blocking reads and writes return at once.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    // Shutting the listening socket makes the blocking accept4 fail, which ends run().
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    // With the descriptor at -1, a second stop() from the destructor after an explicit stop() does
    // nothing more.
    listenFd_ = -1;
}

void LoopbackHttpServer::run() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Any error except an interrupted call ends the loop; that is how stop() ends it.
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A connection accepted after stop() began is closed without being served.
            if (stopping_) {
                ::close(fd);
                return;
            }
            openFds_.push_back(fd);
        }
        // Connections are served one after another, so a reply that hangs holds back every later
        // connection until stop().
        serve(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::erase(openFds_, fd);
        }
        ::close(fd);
    }
}

void LoopbackHttpServer::serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A failed handshake drops the connection without recording a request.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    auto readSome = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, static_cast<size_t>(n))); };
    // A client that has gone away fails the write (without SIGPIPE on plain connections).
    auto writeAll = [&](const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            int w = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                        : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        return true;
    };
    std::string in;
    char buf[4096];
    // Reads until the blank line that ends the head or until at least 64 KiB have arrived;
    // anything after the head is never parsed.
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
        int r = readSome(buf, sizeof buf);
        if (r <= 0) break;
        in.append(buf, static_cast<size_t>(r));
    }
    size_t end = in.find("\r\n\r\n");
    // Without a complete head nothing is recorded and no reply is sent.
    if (end != std::string::npos) {
        RecordedRequest req;
        std::string head = in.substr(0, end);
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // The target is the text between the first and the last space, so "GET /a b HTTP/1.1"
        // gives "/a b"; with a single space sp2 equals sp1 and the target stays empty.
        size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
        req.method = requestLine.substr(0, sp1);
        if (sp1 != std::string::npos && sp2 > sp1) req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // Only leading spaces are removed; repeated names collect their values in order
                // under the lower-cased name.
                value.erase(0, value.find_first_not_of(' '));
                req.headers[lower(line.substr(0, colon))].push_back(value);
            }
            pos = e + 2;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the handler runs, so requests() shows it even while its reply hangs.
            requests_.push_back(req);
        }
        CannedReply reply = handler_(req);
        if (reply.hang) {
            std::unique_lock<std::mutex> lock(mutex_);
            stopped_.wait(lock, [&] { return stopping_; });
        } else {
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
            if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
            for (const auto& h : reply.extraHeaders) out += h + "\r\n";
            // The length counts the trickle bytes as well: a 3-byte body with 5 trickle bytes
            // announces 8.
            out += "Content-Length: " + std::to_string(reply.body.size() + reply.trickleBytes) + "\r\nConnection: close\r\n\r\n" + reply.body;
            bool clientThere = writeAll(out);
            for (size_t sent = 0; clientThere && sent < reply.trickleBytes; ++sent) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // If stop() begins during the wait, the loop ends without counting the reply
                    // as abandoned.
                    if (stopped_.wait_for(lock, reply.trickleEvery, [&] { return stopping_; })) break;
                }
                clientThere = writeAll("x");
            }
            // Any failed write counts, the head and body included, but only for replies with
            // trickle bytes.
            if (!clientThere && reply.trickleBytes > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++abandonedReplies_;
            }
        }
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace pellix_test
