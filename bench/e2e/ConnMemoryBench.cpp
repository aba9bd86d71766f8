// What held connections cost the running program: resident memory of idle HTTPS connections,
// each after its handshake and one API request, against the goals:
//
//   per connection       growth of pellix's resident memory over 3000 held connections,
//                        divided by their number, against 30 KiB
//   a full house         pellix's resident memory with 19500 connections held, run with a
//                        descriptor limit of 20000 (soft and hard), against 300 MiB; pellix
//                        serves as many as its bound lets it, and the rest wait in the
//                        listen backlog (a handshake that gets no answer for 3 seconds
//                        means the bound is reached: the clients then only connect)
//
// Each figure comes from a pellix of its own, run with a scratch home; its identity is made
// by a few warm-up connections before the "before" figure is read. A kept connection that
// stays silent for 30 seconds is closed by pellix, so the clients send a request again on
// every connection that has been idle for 15 seconds while the crowd grows, and on all of
// them right before a figure is read; the figure is read 2 seconds after the last reply,
// once the allocator has handed back what the requests freed.
//
// Usage: conn_memory_bench [--connections N] [--held N] [--threads N] [--linger SECONDS].
// --linger keeps each crowd held that much longer once its figure is read (pellix's pid is
// printed), for a look from outside with a heap profiler or /proc. Port 31505 must be
// free: run it in a network namespace of its own,
//     unshare -n bash -c 'ip link set lo up; build/bench/e2e/conn_memory_bench'
// The clients need descriptors too: it raises its own limit (as root, also the hard one).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd/PellixProcess.h"
#include "tools/DescriptorLimit.h"
#include "tools/LoopbackClient.h"
#include "tools/ProcessStatus.h"
#include "tools/TlsReply.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalKiBPerConnection = 30;
constexpr double kGoalFullHouseMiB = 300;
constexpr unsigned long kFullHouseDescriptors = 20000;
constexpr auto kRefreshAfter = 15s;
constexpr timeval kHandshakeWait = {3, 0};

const std::string& request() {
    static const std::string text = std::string("POST /scard/version HTTP/1.1\r\nHost: localhost:31505\r\nOrigin: ") +
                                    e2e::kAllowedOrigin +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    return text;
}

struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    Clock::time_point lastRequest;
};

// Sends the request and reads its whole reply (header and Content-Length bytes of body).
bool exchange(Connection& c) {
    size_t written = 0;
    if (SSL_write_ex(c.ssl, request().data(), request().size(), &written) != 1) return false;
    if (testtools::readTlsReply(c.ssl) != 200) return false;
    c.lastRequest = Clock::now();
    return true;
}

// One client thread's connections.
class Crowd {
public:
    explicit Crowd(SSL_CTX* context) : context_(context) {}
    ~Crowd() { closeAll(); }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Opens connections until count are held, each with its handshake and one request; the
    // ones idle for a while get a request again on the way. Once a handshake gets no answer
    // (pellix's bound is reached), the rest only connect and wait in the backlog. False on
    // the first that fails otherwise.
    bool grow(size_t count) {
        while (held_.size() + waiting_.size() < count) {
            if (!waiting_.empty()) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                const auto address = testtools::loopbackAddress(AF_INET, e2e::kPort);
                if (fd < 0 || (::connect(fd, address.get(), address.length) != 0 && errno != EINPROGRESS)) {
                    Connection c;
                    c.fd = fd;
                    return fail("connect", c);
                }
                waiting_.push_back(fd);
                continue;
            }
            Connection c;
            c.fd = testtools::connectClient(e2e::kPort);
            if (c.fd < 0) return fail("connect", c);
            ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &kHandshakeWait, sizeof kHandshakeWait);
            c.ssl = SSL_new(context_);
            if (!c.ssl) return fail("SSL_new", c);
            SSL_set_fd(c.ssl, c.fd);
            if (SSL_connect(c.ssl) != 1) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("handshake", c);
                SSL_free(c.ssl);
                ERR_clear_error();
                waiting_.push_back(c.fd);
                continue;
            }
            if (!exchange(c)) return fail("request", c);
            held_.push_back(c);
            if (held_.size() % 100 == 0 && !refresh(Clock::now() - kRefreshAfter)) return false;
        }
        return true;
    }

    // A request again on every connection last used before the time given.
    bool refresh(Clock::time_point before) {
        for (auto& c : held_) {
            if (c.lastRequest < before && !exchange(c)) {
                error_ = "request again on a held connection failed";
                return false;
            }
        }
        return true;
    }

    void closeAll() {
        for (auto& c : held_) {
            SSL_free(c.ssl);
            ::close(c.fd);
        }
        held_.clear();
        for (int fd : waiting_) ::close(fd);
        waiting_.clear();
    }

    size_t held() const { return held_.size(); }
    size_t waiting() const { return waiting_.size(); }
    const std::string& error() const { return error_; }

private:
    bool fail(const char* what, Connection& c) {
        error_ = std::string(what) + " failed after " + std::to_string(held_.size()) + " connections (errno " +
                 std::to_string(errno) + ")";
        if (c.ssl) SSL_free(c.ssl);
        if (c.fd >= 0) ::close(c.fd);
        ERR_clear_error();
        return false;
    }

    SSL_CTX* context_;
    std::vector<Connection> held_;
    std::vector<int> waiting_;  // connected (or connecting) but never taken by pellix
    std::string error_;
};

// Runs body(crowd, index) on each crowd in a thread of its own; true when every one did.
template <class Body>
bool inParallel(std::vector<std::unique_ptr<Crowd>>& crowds, Body body) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < crowds.size(); ++i) {
        threads.emplace_back([&, i] {
            if (!body(*crowds[i], i)) ok = false;
        });
    }
    for (auto& t : threads) t.join();
    for (auto& crowd : crowds) {
        if (!crowd->error().empty()) std::fprintf(stderr, "  %s\n", crowd->error().c_str());
    }
    return ok;
}

struct Figures {
    double before = 0;  // KiB, after the warm-up
    double after = 0;   // KiB, with the crowd held
    size_t held = 0;     // served by pellix
    size_t waiting = 0;  // left in the backlog by pellix's bound
};

// Starts pellix with the descriptor limit, warms it up, then holds count connections from
// threads clients and reads its resident memory before and with them.
bool measure(size_t count, size_t threads, unsigned long descriptors, int lingerSeconds, Figures* figures) {
    e2e::PellixProcess pellix;
    pellix.setDescriptorLimit(descriptors);
    if (!pellix.start()) {
        std::fprintf(stderr, "pellix did not start: %s\n", pellix.error().c_str());
        return false;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // The clients' own buffers go back while they wait, so that a crowd of them fits.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    bool ok = true;
    {
        // The identity is made at the first connection; a few more fill pellix's caches.
        Crowd warmUp(context);
        ok = warmUp.grow(20);
        if (!ok) std::fprintf(stderr, "warm-up: %s\n", warmUp.error().c_str());
    }
    std::this_thread::sleep_for(2s);
    figures->before = testtools::statusKiB(pellix.pid(), "VmRSS");

    std::vector<std::unique_ptr<Crowd>> crowds;
    for (size_t i = 0; i < threads; ++i) crowds.push_back(std::make_unique<Crowd>(context));
    const auto started = Clock::now();
    ok = ok && inParallel(crowds, [&](Crowd& crowd, size_t i) {
             return crowd.grow(count / threads + (i < count % threads ? 1 : 0));
         });
    const auto grown = Clock::now();
    ok = ok && inParallel(crowds, [&](Crowd& crowd, size_t) { return crowd.refresh(grown); });
    std::this_thread::sleep_for(2s);
    figures->after = testtools::statusKiB(pellix.pid(), "VmRSS");
    figures->held = 0;
    figures->waiting = 0;
    for (auto& crowd : crowds) {
        figures->held += crowd->held();
        figures->waiting += crowd->waiting();
    }
    std::fprintf(stderr, "  %zu connections held, %zu waiting, in %.1f s\n", figures->held, figures->waiting,
                 std::chrono::duration<double>(grown - started).count());
    if (lingerSeconds > 0) {
        std::fprintf(stderr, "  held for %d s more; pellix is pid %d\n", lingerSeconds, static_cast<int>(pellix.pid()));
        const auto end = Clock::now() + std::chrono::seconds(lingerSeconds);
        while (ok && Clock::now() < end) {
            std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
            ok = inParallel(crowds, [&](Crowd& crowd, size_t) { return crowd.refresh(Clock::now() - kRefreshAfter); });
        }
    }
    crowds.clear();
    SSL_CTX_free(context);
    pellix.stop();
    return ok && figures->held + figures->waiting == count;
}

}  // namespace

int main(int argc, char** argv) {
    size_t connections = 3000;
    size_t fullHouse = 19500;
    size_t threads = 4;
    int lingerSeconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const size_t value = std::strtoul(argv[i + 1], nullptr, 10);
        if (option == "--connections") {
            connections = value;
        } else if (option == "--held") {
            fullHouse = value;
        } else if (option == "--threads") {
            threads = std::max<size_t>(1, value);
        } else if (option == "--linger") {
            lingerSeconds = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "usage: %s [--connections N] [--held N] [--threads N] [--linger SECONDS]\n", argv[0]);
            return 2;
        }
    }
    // The clients hold one descriptor per connection, and pellix's limit is what ours is
    // unless set: as high as this process may go.
    testtools::raiseOwnDescriptorLimit(fullHouse + connections + 1024);

    int failures = 0;
    Figures per;
    if (!measure(connections, threads, kFullHouseDescriptors, lingerSeconds, &per)) ++failures;
    if (per.waiting > 0) std::fprintf(stderr, "  %zu connections were left waiting: the figure below is not one\n", per.waiting);
    const double kibPerConnection = per.held > 0 ? (per.after - per.before) / static_cast<double>(per.held) : 0;
    std::printf("idle connection         %8.1f KiB per connection (%zu HTTPS connections held, %.0f -> %.0f KiB)"
                "   goal %.0f KiB   ratio %.2f\n",
                kibPerConnection, per.held, per.before, per.after, kGoalKiBPerConnection,
                kibPerConnection / kGoalKiBPerConnection);

    Figures full;
    if (fullHouse > 0) {
        if (!measure(fullHouse, threads, kFullHouseDescriptors, lingerSeconds, &full)) ++failures;
        std::printf("full house              %8.1f MiB resident (%zu connections: %zu HTTPS served, %zu waiting; descriptor limit %lu)"
                    "   goal %.0f MiB   ratio %.2f\n",
                    full.after / 1024, fullHouse, full.held, full.waiting, kFullHouseDescriptors, kGoalFullHouseMiB,
                    full.after / 1024 / kGoalFullHouseMiB);
    }
    return failures == 0 ? 0 : 1;
}
