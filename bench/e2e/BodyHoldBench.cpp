// What request bodies held open cost the running program, against the goals:
//
//   hold       8 connections each send 99 MiB of a 100 MiB storedoc at once, then a byte every
//              25 s; pellix's peak resident memory (VmHWM) stays under 512 MiB, and a list, a
//              version and a 50 KiB storedoc, sent every 5 s during a 60 s hold, each get
//              their normal reply within 2 s
//   many       with a descriptor limit of 20000, 10000 connections each send 63 KiB of a
//              64 KiB storedoc, then a byte every 20 s; peak resident memory under 512 MiB
//   ceiling    2 MiB of a 4 MiB storedoc at once, then a byte every 25 s: pellix closes the
//              connection within 310 s of its start
//   ordinary   nothing hostile: one 100 MiB storedoc at loopback speed, two at once, and 20
//              connections each storing ten 1 MiB documents are all stored ("errorcode" 0)
//   unread     two connections with a 4 KiB receive buffer each send a loaddoc of an 8 MiB
//              document with a 100 MiB body and never read the reply: a 30 MiB storedoc 15 s
//              later and a 100 MiB storedoc 75 s later are both stored, and pellix's resident
//              memory 70 s later (VmRSS) is under 120 MiB
//   crowd      20 connections at once each send a whole 100 MiB storedoc before they read:
//              every one gets its 200 or a readable 503 with "Retry-After", none is cut, and
//              at least two are stored
//   lockout    with a descriptor limit of 1024 (a bound of 768), 700 connections each send all
//              but the last 16 bytes of a body (3 of 100 MiB, 350 of 1 MiB, 347 of 64 KiB),
//              then a byte every 12 s: a version and a list are answered 200 within 2 s at
//              once and again 30 s later, and the peak resident memory stays under 512 MiB
//   refusal    with two 99 MiB bodies held, a whole 30 MiB storedoc from the allowed origin
//              gets 503 with "Access-Control-Allow-Origin" and "Retry-After"; after a 413 and
//              after that 503 the client reads TLS close_notify
//
// Usage: body_hold_bench [hold|many|ceiling|ordinary|unread|crowd|lockout|refusal|all] (hold
// when none is named). Each
// scenario runs a pellix of its own with a scratch home. Port 31505 must be free: run it in a
// network namespace of its own,
//     unshare -n bash -c 'ip link set lo up; build/bench/e2e/body_hold_bench all'
// Every connection goes to 127.0.0.1; every loop is bounded in count and time.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "EndToEnd/PellixProcess.h"
#include "tools/DescriptorLimit.h"
#include "tools/LoopbackClient.h"
#include "tools/ProcessStatus.h"
#include "tools/TlsReply.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalPeakMiB = 512;
constexpr double kGoalProbeSeconds = 2;
constexpr double kGoalCeilingSeconds = 310;
constexpr uint64_t kMiB = 1024 * 1024;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The header of a request to path with a body of the given length.
std::string requestHeader(const std::string& path, uint64_t contentLength) {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost:31505\r\nOrigin: " + e2e::kAllowedOrigin +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// A storedoc body of exactly `length` bytes: {"document":"<hex digits>"}.
std::string storedocBody(uint64_t length) {
    const std::string prefix = "{\"document\":\"";
    const std::string suffix = "\"}";
    uint64_t digits = length - prefix.size() - suffix.size();
    std::string body = prefix;
    body.reserve(length);
    for (uint64_t i = 0; i < digits; ++i) body.push_back("0123456789ABCDEF"[i % 16]);
    if (digits % 2) body.back() = 'A';  // an odd count is still exactly `length` bytes
    return body + suffix;
}

// One blocking TLS client connection to 127.0.0.1:31505.
class Client {
public:
    explicit Client(SSL_CTX* context) : context_(context) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // waitSeconds: how long a send or read may get nowhere before it fails; receiveBuffer:
    // the socket's receive buffer, set before the connect (0: the system's).
    bool connect(long waitSeconds = 10, int receiveBuffer = 0) {
        if (receiveBuffer > 0) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) return false;
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            const testtools::LoopbackAddress address = testtools::loopbackAddress(AF_INET, e2e::kPort);
            if (::connect(fd_, address.get(), address.length) != 0) return false;
        } else {
            fd_ = testtools::connectClient(e2e::kPort);
        }
        if (fd_ < 0) return false;
        // No wait of ours may outlast the scenario: a send or read that gets nowhere fails.
        const timeval wait{waitSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssl_ = SSL_new(context_);
        if (!ssl_) return false;
        SSL_set_fd(ssl_, fd_);
        const bool ok = SSL_connect(ssl_) == 1;
        ERR_clear_error();
        return ok;
    }

    bool send(const char* data, size_t length) {
        while (length > 0) {
            size_t written = 0;
            if (SSL_write_ex(ssl_, data, length, &written) != 1) {
                ERR_clear_error();
                return false;
            }
            data += written;
            length -= written;
        }
        return true;
    }
    bool send(const std::string& text) { return send(text.data(), text.size()); }

    // Whether pellix has sent something (a reply) or closed, within the wait. Records that
    // carry no data (a TLS 1.3 session ticket after the handshake) are taken and do not count.
    bool readable(int waitMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            if (SSL_pending(ssl_) > 0) return true;
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left))) <= 0) return false;
            char byte;
            size_t n = 0;
            const int flags = ::fcntl(fd_, F_GETFL);
            ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
            const int peeked = SSL_peek_ex(ssl_, &byte, 1, &n);
            const int error = peeked == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, peeked);
            ::fcntl(fd_, F_SETFL, flags);
            if (peeked == 1) return true;
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ) return true;  // closed or failed: a read now ends at once
            if (Clock::now() >= end) return false;
        }
    }

    // Reads one reply: its status (0 when none came whole), its body and its header.
    int readReply(std::string* body = nullptr, std::string* head = nullptr) {
        return testtools::readTlsReply(ssl_, body, head);
    }

    // After a reply that ends the connection: whether what follows is TLS close_notify (an
    // orderly end) rather than the bare end of the stream or a reset.
    bool readsCloseNotify() {
        char byte;
        size_t n = 0;
        const int result = SSL_read_ex(ssl_, &byte, 1, &n);
        const bool closeNotify = result != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return closeNotify;
    }

    // Whether pellix has closed the connection: a read that ends (or fails) rather than
    // waiting. Only for a connection that expects no reply.
    bool closedByPeer(int waitMs) {
        if (!readable(waitMs)) return false;
        char byte;
        size_t n = 0;
        const bool got = SSL_read_ex(ssl_, &byte, 1, &n) == 1;
        ERR_clear_error();
        return !got;
    }

    void close() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        ssl_ = nullptr;
        fd_ = -1;
    }

private:
    SSL_CTX* context_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// The "errorcode" of a JSON reply; -1 when it has none.
long errorcodeOf(const std::string& reply) {
    const nlohmann::json json = nlohmann::json::parse(reply, nullptr, false);
    return json.is_object() && json.contains("errorcode") && json["errorcode"].is_number_integer()
               ? json["errorcode"].get<long>()
               : -1;
}

// An ordinary request on a connection of its own: status, "errorcode" 0 in the reply, seconds.
struct Exchange {
    int status = 0;
    bool errorcodeZero = false;
    double seconds = 0;
};

Exchange exchange(SSL_CTX* context, const std::string& path, const std::string& body) {
    const auto start = Clock::now();
    Exchange result;
    Client client(context);
    std::string reply;
    if (client.connect() && client.send(requestHeader(path, body.size()) + body)) result.status = client.readReply(&reply);
    result.errorcodeZero = errorcodeOf(reply) == 0;
    result.seconds = secondsSince(start);
    return result;
}

// A pellix of its own, started and warmed up (its identity is made at the first connection).
bool startPellix(e2e::PellixProcess& pellix, SSL_CTX* context) {
    if (!pellix.start()) {
        std::fprintf(stderr, "pellix did not start: %s\n", pellix.error().c_str());
        return false;
    }
    const Exchange warm = exchange(context, "/scard/version", "{}");
    if (warm.status != 200) std::fprintf(stderr, "pellix did not answer its first request\n");
    return warm.status == 200;
}

double peakMiB(const e2e::PellixProcess& pellix) { return testtools::statusKiB(pellix.pid(), "VmHWM") / 1024; }

// What a connection that holds a body open ended as.
struct Holder {
    enum class Outcome { Held, Refused, Closed, Failed } outcome = Outcome::Failed;
    int status = 0;  // of a reply that came
};

const char* outcomeName(Holder::Outcome outcome) {
    switch (outcome) {
        case Holder::Outcome::Held: return "held";
        case Holder::Outcome::Refused: return "refused";
        case Holder::Outcome::Closed: return "closed";
        case Holder::Outcome::Failed: return "failed";
    }
    return "?";
}

// Sends the header of a storedoc of `declared` bytes and `sent` bytes of its body in pieces,
// watching for a reply between them (a refusal before or during the body).
Holder::Outcome sendBurst(Client& client, uint64_t declared, const std::string& body, uint64_t sent, int* status) {
    if (!client.send(requestHeader("/scard/storedoc", declared))) return Holder::Outcome::Failed;
    constexpr size_t kPiece = 256 * 1024;
    bool cut = false;
    for (uint64_t at = 0; at < sent && !cut; at += kPiece) {
        cut = client.readable(0) || !client.send(body.data() + at, std::min<uint64_t>(kPiece, sent - at));
    }
    if (!cut && !client.readable(0)) return Holder::Outcome::Held;
    *status = client.readReply();
    return *status != 0 ? Holder::Outcome::Refused : Holder::Outcome::Closed;
}

// Sends the next byte of the body on every connection still held, one every interval, until
// the end; a connection that pellix closes or answers meanwhile leaves the crowd.
void trickle(std::vector<std::unique_ptr<Client>>& clients, std::vector<Holder>& holders, const std::string& body,
             uint64_t sent, std::chrono::seconds interval, Clock::time_point end) {
    uint64_t next = sent;
    while (Clock::now() < end) {
        const auto due = std::min(end, Clock::now() + interval);
        while (Clock::now() < due) std::this_thread::sleep_for(std::min<Clock::duration>(200ms, due - Clock::now()));
        if (Clock::now() >= end) break;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (holders[i].outcome != Holder::Outcome::Held) continue;
            if (clients[i]->readable(0) || !clients[i]->send(body.data() + next, 1)) {
                holders[i].status = clients[i]->readReply();
                holders[i].outcome = holders[i].status != 0 ? Holder::Outcome::Refused : Holder::Outcome::Closed;
            }
        }
        ++next;
    }
}

void printOutcomes(const std::vector<Holder>& holders) {
    size_t counts[4] = {};
    for (const auto& h : holders) ++counts[static_cast<int>(h.outcome)];
    std::fprintf(stderr, "  connections:");
    for (int o = 0; o < 4; ++o) {
        if (counts[o]) std::fprintf(stderr, " %zu %s", counts[o], outcomeName(static_cast<Holder::Outcome>(o)));
    }
    int refusedStatus = 0;
    for (const auto& h : holders) {
        if (h.outcome == Holder::Outcome::Refused) refusedStatus = h.status;
    }
    if (refusedStatus) std::fprintf(stderr, " (refused with %d)", refusedStatus);
    std::fprintf(stderr, "\n");
}

bool hold(SSL_CTX* context) {
    constexpr size_t kConnections = 8;
    constexpr uint64_t kDeclared = 100 * kMiB;
    constexpr uint64_t kSent = 99 * kMiB;
    constexpr auto kHold = 60s;
    e2e::PellixProcess pellix;
    if (!startPellix(pellix, context)) return false;
    const std::string body = storedocBody(kDeclared);

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Holder> holders(kConnections);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(context));
    const auto burstStart = Clock::now();
    for (size_t i = 0; i < kConnections; ++i) {
        senders.emplace_back([&, i] {
            holders[i].outcome = clients[i]->connect()
                                     ? sendBurst(*clients[i], kDeclared, body, kSent, &holders[i].status)
                                     : Holder::Outcome::Failed;
        });
    }
    for (auto& t : senders) t.join();
    std::fprintf(stderr, "  bursts sent in %.1f s\n", secondsSince(burstStart));

    // Ordinary requests every 5 s while the bodies are held.
    std::vector<Exchange> probes;
    std::mutex probesMutex;
    const auto holdStart = Clock::now();
    const auto holdEnd = holdStart + kHold;
    std::thread prober([&] {
        const std::string smallDoc = storedocBody(50 * 1024);
        for (auto due = holdStart; due < holdEnd; due += 5s) {
            std::this_thread::sleep_until(due);
            for (const auto& [path, request] : {std::pair<std::string, std::string>{"/scard/list", "{}"},
                                                {"/scard/version", "{}"},
                                                {"/scard/storedoc", smallDoc}}) {
                Exchange e = exchange(context, path, request);
                // A list without a card service has its own errorcode; only the storedoc must be 0.
                if (path != "/scard/storedoc") e.errorcodeZero = true;
                std::lock_guard lock(probesMutex);
                probes.push_back(e);
            }
        }
    });
    trickle(clients, holders, body, kSent, 25s, holdEnd);
    prober.join();

    const double peak = peakMiB(pellix);
    printOutcomes(holders);
    size_t answered = 0;
    double longest = 0;
    for (const auto& e : probes) {
        if (e.status == 200 && e.errorcodeZero && e.seconds <= kGoalProbeSeconds) ++answered;
        longest = std::max(longest, e.seconds);
    }
    std::printf("hold      peak %7.1f MiB resident (8 x 99 of 100 MiB held 60 s)   goal %.0f MiB   ratio %.2f\n", peak,
                kGoalPeakMiB, peak / kGoalPeakMiB);
    std::printf("hold      ordinary requests: %zu of %zu answered within %.0f s, longest %.2f s\n", answered,
                probes.size(), kGoalProbeSeconds, longest);
    for (auto& c : clients) c->close();
    return peak < kGoalPeakMiB && answered == probes.size() && !probes.empty();
}

bool many(SSL_CTX* context) {
    constexpr size_t kConnections = 10000;
    constexpr size_t kThreads = 8;
    constexpr uint64_t kDeclared = 64 * 1024;
    constexpr uint64_t kSent = 63 * 1024;
    constexpr auto kHold = 60s;
    e2e::PellixProcess pellix;
    pellix.setDescriptorLimit(20000);
    if (!startPellix(pellix, context)) return false;
    const std::string body = storedocBody(kDeclared);

    std::vector<std::vector<std::unique_ptr<Client>>> clients(kThreads);
    std::vector<std::vector<Holder>> holders(kThreads);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    std::atomic<Clock::time_point::rep> grownAt{0};
    std::atomic<size_t> grown{0};
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const size_t count = kConnections / kThreads + (t < kConnections % kThreads ? 1 : 0);
            for (size_t i = 0; i < count; ++i) {
                clients[t].push_back(std::make_unique<Client>(context));
                Holder h;
                h.outcome = clients[t].back()->connect() ? sendBurst(*clients[t].back(), kDeclared, body, kSent, &h.status)
                                                         : Holder::Outcome::Failed;
                if (h.outcome != Holder::Outcome::Held) clients[t].back()->close();
                holders[t].push_back(h);
                // A held connection must send within 30 s or pellix ends it: keep the early
                // ones alive while the crowd grows.
                if (i % 200 == 199) {
                    for (size_t k = 0; k + 1 < clients[t].size(); ++k) {
                        if (holders[t][k].outcome == Holder::Outcome::Held && !clients[t][k]->send(body.data() + kSent, 1)) {
                            holders[t][k].outcome = Holder::Outcome::Closed;
                        }
                    }
                }
            }
            if (++grown == kThreads) grownAt = Clock::now().time_since_epoch().count();
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    std::fprintf(stderr, "  %zu connections opened in %.1f s\n", kConnections, secondsSince(start));
    const auto end = Clock::now() + kHold;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { trickle(clients[t], holders[t], body, kSent + 1, 20s, end); });
    }
    for (auto& t : threads) t.join();
    const double peak = peakMiB(pellix);
    std::vector<Holder> all;
    for (auto& h : holders) all.insert(all.end(), h.begin(), h.end());
    printOutcomes(all);
    std::printf("many      peak %7.1f MiB resident (10000 x 63 of 64 KiB, descriptor limit 20000)   goal %.0f MiB   ratio %.2f\n",
                peak, kGoalPeakMiB, peak / kGoalPeakMiB);
    return peak < kGoalPeakMiB;
}

bool ceiling(SSL_CTX* context) {
    constexpr uint64_t kDeclared = 4 * kMiB;
    constexpr uint64_t kSent = 2 * kMiB;
    constexpr auto kGiveUp = 330s;
    e2e::PellixProcess pellix;
    if (!startPellix(pellix, context)) return false;
    const std::string body = storedocBody(kDeclared);
    Client client(context);
    const auto start = Clock::now();
    int status = 0;
    if (!client.connect() || sendBurst(client, kDeclared, body, kSent, &status) != Holder::Outcome::Held) {
        std::fprintf(stderr, "  the burst was not taken (status %d)\n", status);
        return false;
    }
    uint64_t next = kSent;
    auto due = Clock::now() + 25s;
    double closedAfter = -1;
    while (Clock::now() - start < kGiveUp) {
        if (client.closedByPeer(200)) {
            closedAfter = secondsSince(start);
            break;
        }
        if (Clock::now() >= due) {
            client.send(body.data() + next++, 1);
            due += 25s;
        }
    }
    if (closedAfter < 0) {
        std::printf("ceiling   still open after %.0f s   goal %.0f s\n", secondsSince(start), kGoalCeilingSeconds);
        return false;
    }
    std::printf("ceiling   closed %.1f s after its start (2 of 4 MiB, then a byte every 25 s)   goal %.0f s   ratio %.2f\n",
                closedAfter, kGoalCeilingSeconds, closedAfter / kGoalCeilingSeconds);
    return closedAfter <= kGoalCeilingSeconds;
}

bool ordinary(SSL_CTX* context) {
    e2e::PellixProcess pellix;
    if (!startPellix(pellix, context)) return false;
    struct Run {
        const char* name;
        size_t connections;
        size_t perConnection;
        uint64_t length;
    };
    bool ok = true;
    for (const Run& run : {Run{"one 100 MiB", 1, 1, 100 * kMiB}, Run{"two 100 MiB at once", 2, 1, 100 * kMiB},
                           Run{"20 x ten 1 MiB", 20, 10, kMiB}}) {
        const std::string body = storedocBody(run.length);
        std::atomic<size_t> stored{0};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (size_t c = 0; c < run.connections; ++c) {
            threads.emplace_back([&] {
                Client client(context);
                if (!client.connect()) return;
                for (size_t i = 0; i < run.perConnection; ++i) {
                    std::string reply;
                    if (!client.send(requestHeader("/scard/storedoc", body.size()) + body)) return;
                    if (client.readReply(&reply) != 200 || errorcodeOf(reply) != 0) return;
                    ++stored;
                }
            });
        }
        for (auto& t : threads) t.join();
        const size_t wanted = run.connections * run.perConnection;
        std::printf("ordinary  %-22s %zu of %zu stored in %.1f s\n", run.name, stored.load(), wanted, secondsSince(start));
        ok = ok && stored == wanted;
    }
    std::printf("ordinary  peak %7.1f MiB resident\n", peakMiB(pellix));
    return ok;
}

// The value of a field of a reply's header ("" when it has none); the name as pellix writes it.
std::string headerField(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// "200 in 0.3 s"; a storedoc that was answered but not stored says so.
std::string describe(const Exchange& e, bool stored = false) {
    char text[96];
    std::snprintf(text, sizeof text, "%d%s in %.1f s", e.status,
                  stored && e.status == 200 && !e.errorcodeZero ? " (errorcode not 0)" : "", e.seconds);
    return text;
}

bool unread(SSL_CTX* context) {
    constexpr uint64_t kBody = 100 * kMiB;
    constexpr int kReceiveBuffer = 4096;
    constexpr double kGoalResidentMiB = 120;
    e2e::PellixProcess pellix;
    if (!startPellix(pellix, context)) return false;
    // An 8 MiB document: 16 Mi hexadecimal digits.
    std::string reference;
    {
        const std::string document = storedocBody(16 * kMiB + 15);
        Client client(context);
        std::string reply;
        if (client.connect() && client.send(requestHeader("/scard/storedoc", document.size()) + document) &&
            client.readReply(&reply) == 200) {
            const nlohmann::json json = nlohmann::json::parse(reply, nullptr, false);
            if (json.is_object() && json.contains("sessionref")) reference = json["sessionref"].get<std::string>();
        }
    }
    if (reference.empty()) {
        std::fprintf(stderr, "  the 8 MiB document was not stored\n");
        return false;
    }
    const std::string body(kBody, 'x');
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 2; ++i) {
        readers.push_back(std::make_unique<Client>(context));
        if (!readers.back()->connect(10, kReceiveBuffer) ||
            !readers.back()->send(requestHeader("/scard/loaddoc?sessionref=" + reference, kBody) + body)) {
            std::fprintf(stderr, "  a loaddoc with a 100 MiB body could not be sent\n");
            return false;
        }
    }
    const auto sent = Clock::now();
    std::this_thread::sleep_until(sent + 15s);
    const Exchange first = exchange(context, "/scard/storedoc", storedocBody(30 * kMiB));
    std::this_thread::sleep_until(sent + 70s);
    const double residentMiB = testtools::statusKiB(pellix.pid(), "VmRSS") / 1024;
    std::this_thread::sleep_until(sent + 75s);
    const Exchange second = exchange(context, "/scard/storedoc", storedocBody(100 * kMiB));
    std::printf("unread    30 MiB storedoc 15 s after two unread loaddocs of 100 MiB: %s   goal 200\n", describe(first, true).c_str());
    std::printf("unread    100 MiB storedoc 75 s after: %s   goal 200\n", describe(second, true).c_str());
    std::printf("unread    resident 70 s after %7.1f MiB   goal %.0f MiB   ratio %.2f\n", residentMiB, kGoalResidentMiB,
                residentMiB / kGoalResidentMiB);
    return first.status == 200 && first.errorcodeZero && second.status == 200 && second.errorcodeZero &&
           residentMiB < kGoalResidentMiB;
}

bool crowd(SSL_CTX* context) {
    constexpr size_t kClients = 20;
    e2e::PellixProcess pellix;
    if (!startPellix(pellix, context)) return false;
    const std::string body = storedocBody(100 * kMiB);
    const std::string header = requestHeader("/scard/storedoc", body.size());
    struct Outcome {
        int status = 0;
        bool errorcodeZero = false;
        bool retryAfter = false;
    };
    std::vector<Outcome> outcomes(kClients);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (size_t i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            // As Python's http.client does: the whole body, then the reply; a send that waits
            // for pellix is not given up.
            Client client(context);
            if (!client.connect(120) || !client.send(header) || !client.send(body)) return;
            std::string reply, head;
            outcomes[i].status = client.readReply(&reply, &head);
            outcomes[i].errorcodeZero = errorcodeOf(reply) == 0;
            outcomes[i].retryAfter = !headerField(head, "Retry-After").empty();
        });
    }
    for (auto& t : threads) t.join();
    size_t stored = 0, refused = 0, cut = 0;
    for (const Outcome& o : outcomes) {
        if (o.status == 200 && o.errorcodeZero) ++stored;
        else if (o.status == 503 && o.retryAfter) ++refused;
        else ++cut;
    }
    std::printf("crowd     20 x 100 MiB storedoc at once: %zu stored, %zu refused with a readable 503 and Retry-After, %zu cut"
                " (%.1f s)   goal none cut, at least 2 stored\n",
                stored, refused, cut, secondsSince(start));
    std::printf("crowd     peak %7.1f MiB resident\n", peakMiB(pellix));
    return cut == 0 && stored >= 2;
}

bool lockout(SSL_CTX* context) {
    constexpr size_t kThreads = 8;
    constexpr uint64_t kUnsent = 16;
    constexpr auto kAgain = 30s;
    struct Group {
        size_t count;
        uint64_t declared;
    };
    constexpr Group kGroups[] = {{3, 100 * kMiB}, {350, kMiB}, {347, 64 * 1024}};
    e2e::PellixProcess pellix;
    pellix.setDescriptorLimit(1024);
    if (!startPellix(pellix, context)) return false;
    const std::string body = storedocBody(100 * kMiB);
    std::vector<uint64_t> declared;
    for (const Group& g : kGroups) declared.insert(declared.end(), g.count, g.declared);

    std::vector<std::vector<std::unique_ptr<Client>>> clients(kThreads);
    std::vector<std::vector<Holder>> holders(kThreads);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = t; i < declared.size(); i += kThreads) {
                clients[t].push_back(std::make_unique<Client>(context));
                Holder h;
                h.outcome = clients[t].back()->connect()
                                ? sendBurst(*clients[t].back(), declared[i], body, declared[i] - kUnsent, &h.status)
                                : Holder::Outcome::Failed;
                if (h.outcome != Holder::Outcome::Held) clients[t].back()->close();
                holders[t].push_back(h);
                // A held connection must send within 30 s or pellix ends it.
                if (clients[t].size() % 20 == 0) {
                    for (size_t k = 0; k + 1 < clients[t].size(); ++k) {
                        if (holders[t][k].outcome == Holder::Outcome::Held && !clients[t][k]->send(body.data(), 1)) {
                            holders[t][k].outcome = Holder::Outcome::Closed;
                        }
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    std::fprintf(stderr, "  %zu connections set up in %.1f s\n", declared.size(), secondsSince(start));
    const auto setUp = Clock::now();
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { trickle(clients[t], holders[t], body, 0, 12s, setUp + kAgain + 5s); });
    }
    std::vector<std::pair<std::string, Exchange>> probes;
    const auto probe = [&](const char* when) {
        for (const char* path : {"/scard/version", "/scard/list"}) {
            probes.emplace_back(std::string(when) + " " + path, exchange(context, path, "{}"));
        }
    };
    probe("at once");
    std::this_thread::sleep_until(setUp + kAgain);
    probe("30 s later");
    for (auto& t : threads) t.join();
    const double peak = peakMiB(pellix);
    std::vector<Holder> all;
    for (auto& h : holders) all.insert(all.end(), h.begin(), h.end());
    printOutcomes(all);
    size_t answered = 0;
    for (const auto& [name, e] : probes) {
        std::printf("lockout   %-27s %s   goal 200 within %.0f s\n", name.c_str(), describe(e).c_str(), kGoalProbeSeconds);
        if (e.status == 200 && e.seconds <= kGoalProbeSeconds) ++answered;
    }
    std::printf("lockout   peak %7.1f MiB resident (700 bodies held in part, descriptor limit 1024)   goal %.0f MiB   ratio %.2f\n",
                peak, kGoalPeakMiB, peak / kGoalPeakMiB);
    return answered == probes.size() && peak < kGoalPeakMiB;
}

bool refusal(SSL_CTX* context) {
    e2e::PellixProcess pellix;
    if (!startPellix(pellix, context)) return false;
    const std::string body = storedocBody(100 * kMiB);
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<Client>(context));
        int status = 0;
        if (!holders.back()->connect() ||
            sendBurst(*holders.back(), 100 * kMiB, body, 99 * kMiB, &status) != Holder::Outcome::Held) {
            std::fprintf(stderr, "  a 99 MiB body was not held (status %d)\n", status);
            return false;
        }
    }
    // A page's storedoc, sent whole as a browser sends it.
    Client page(context);
    const std::string document = storedocBody(30 * kMiB);
    std::string head;
    const int status = page.connect() && page.send(requestHeader("/scard/storedoc", document.size()) + document)
                           ? page.readReply(nullptr, &head)
                           : 0;
    const std::string allowOrigin = headerField(head, "Access-Control-Allow-Origin");
    const std::string retryAfter = headerField(head, "Retry-After");
    const bool closeNotifyAfter503 = status != 0 && page.readsCloseNotify();
    Client tooLarge(context);
    const int status413 = tooLarge.connect() && tooLarge.send(requestHeader("/scard/storedoc", 100 * kMiB + 1))
                              ? tooLarge.readReply()
                              : 0;
    const bool closeNotifyAfter413 = status413 != 0 && tooLarge.readsCloseNotify();
    std::printf("refusal   30 MiB storedoc with two 99 MiB bodies held: %d, Access-Control-Allow-Origin \"%s\", Retry-After \"%s\"\n",
                status, allowOrigin.c_str(), retryAfter.c_str());
    std::printf("refusal   close_notify after the 503: %s, after a 413 (%d): %s\n", closeNotifyAfter503 ? "yes" : "no",
                status413, closeNotifyAfter413 ? "yes" : "no");
    return status == 503 && allowOrigin == e2e::kAllowedOrigin && retryAfter == "5" && closeNotifyAfter503 &&
           status413 == 413 && closeNotifyAfter413;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "hold";
    using Scenario = bool (*)(SSL_CTX*);
    const std::pair<const char*, Scenario> scenarios[] = {
        {"hold", hold},   {"many", many},   {"ceiling", ceiling}, {"ordinary", ordinary},
        {"unread", unread}, {"crowd", crowd}, {"lockout", lockout}, {"refusal", refusal},
    };
    if (which != "all" && std::none_of(std::begin(scenarios), std::end(scenarios),
                                       [&](const auto& scenario) { return which == scenario.first; })) {
        std::fprintf(stderr, "usage: %s [hold|many|ceiling|ordinary|unread|crowd|lockout|refusal|all]\n", argv[0]);
        return 2;
    }
    testtools::raiseOwnDescriptorLimit(12000);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // The clients' own buffers go back while they wait, so that a crowd of them fits.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    int failures = 0;
    for (const auto& [name, scenario] : scenarios) {
        if ((which == name || which == "all") && !scenario(context)) ++failures;
    }
    SSL_CTX_free(context);
    return failures == 0 ? 0 : 1;
}
