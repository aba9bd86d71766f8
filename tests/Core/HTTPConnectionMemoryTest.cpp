// What a connection of the server holds while it waits, counted through the test tools'
// allocation count, which this program also hands to OpenSSL: the library's state and record
// buffers count beside the connection's and the socket's own blocks.
#include "Core/HTTPConnection.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/HTTPServerTestSupport.h"
#include "Platform/Tls/TestIdentity.h"
#include "tools/AllocationCount.h"
#include "tools/Eventually.h"
#include "tools/OpenSslAllocationCount.h"

namespace {

using namespace server_test;

constexpr int kConnections = 40;

// A blocking TLS client that gives its record buffers back after its last step, so that what
// it keeps is the same small state whatever its connection did: the rest counted is the
// server's.
class LeanClient {
public:
    LeanClient(SSL_CTX* context, uint16_t port) : plain_(port) {
        ssl_ = SSL_new(context);
        SSL_set_fd(ssl_, plain_.fd());
        ok_ = plain_.connected() && SSL_connect(ssl_) == 1;
    }
    ~LeanClient() {
        SSL_free(ssl_);
        ERR_clear_error();
    }
    LeanClient(const LeanClient&) = delete;
    LeanClient& operator=(const LeanClient&) = delete;

    bool send(const std::string& text) {
        size_t written = 0;
        ok_ = ok_ && SSL_write_ex(ssl_, text.data(), text.size(), &written) == 1;
        return ok_;
    }
    // Reads one reply without a body, and nothing after it: the end that may follow is left
    // unread. Its status line, or "" when none came whole.
    std::string readHead() {
        std::string head;
        char buffer[4096];
        while (ok_ && head.find("\r\n\r\n") == std::string::npos) {
            size_t n = 0;
            ok_ = SSL_read_ex(ssl_, buffer, sizeof buffer, &n) == 1;
            head.append(buffer, n);
        }
        return ok_ ? head.substr(0, head.find("\r\n")) : "";
    }
    void freeBuffers() { SSL_free_buffers(ssl_); }

private:
    Client plain_;  // the connection; its own TLS is not used
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// A refusal's lingering close read what the client still sent through the connection queue:
// each read's bytes waited there for their turn, so that with the queue busy every lingering
// connection held a read of the client's body on top of all that an idle one holds, its TLS
// state included (here 100 KiB each against 36 KiB). Now the socket drops the bytes as they
// come and gives up its TLS state: a lingering connection holds less than an idle one, even
// while the connection queue is busy.
TEST(HTTPConnectionMemoryTest, RegressionALingeringConnectionCostsNoMoreThanAnIdleOne) {
    ASSERT_TRUE(testtools::openSslAllocationsCounted()) << "OpenSSL allocated before the counting allocator could be set";
    std::signal(SIGPIPE, SIG_IGN);
    // The refused ones linger through the count.
    ServerFixture f(HTTPConnectionTimeouts{.linger = 60.0, .lingerCeiling = 60.0});
    f.server->setRequestBodyBudget(std::make_shared<RequestBodyBudget>(1 << 20, 256 << 10, 64 << 10));
    f.b().identity = testing_tls::sharedIdentity();
    // A request to /slow holds the connection queue until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    f.b().respond = [released](const std::string&, const std::string& uri, const std::string&) {
        if (uri == "/slow") released.wait();
        return std::make_shared<TestResponse>("hello");
    };
    ASSERT_TRUE(f.start()) << f.error.describe();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    const std::string host = "Host: localhost\r\n";
    // What the server makes once, for its first connection, is not counted.
    {
        LeanClient warm(context, f.port);
        ASSERT_TRUE(warm.send("GET / HTTP/1.1\r\n" + host + "\r\n"));
        ASSERT_EQ(warm.readHead(), "HTTP/1.1 200 OK");
    }
    ASSERT_TRUE(f.waitForConnections(0));
    // kConnections clients, each of which has sent the request and read the reply's head.
    const auto openClients = [&](const std::string& request, const std::string& statusLine) {
        std::vector<std::unique_ptr<LeanClient>> clients;
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(std::make_unique<LeanClient>(context, f.port));
            EXPECT_TRUE(clients.back()->send(request));
            EXPECT_EQ(clients.back()->readHead(), statusLine);
        }
        return clients;
    };

    // Idle: each connection has had its reply and waits for its next request.
    int64_t idle = 0;
    {
        const int64_t before = testtools::liveAllocatedBytes();
        auto clients = openClients("GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK");
        for (auto& client : clients) client->freeBuffers();
        ASSERT_TRUE(testtools::eventually([&] { return f.server->numberOfHTTPConnections() == kConnections; }));
        idle = (testtools::liveAllocatedBytes() - before) / kConnections;
    }
    ASSERT_TRUE(f.waitForConnections(0));

    // Lingering: each has been refused with 503 and goes on sending its body while another
    // request holds the connection queue.
    int64_t lingering = 0;
    {
        LeanClient busy(context, f.port);
        const int64_t before = testtools::liveAllocatedBytes();
        auto clients = openClients("POST /p HTTP/1.1\r\n" + host + "Content-Length: 67108864\r\n\r\n",
                                   "HTTP/1.1 503 Service Unavailable");
        ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\n" + host + "\r\n"));
        ASSERT_TRUE(testtools::eventually([&] {
            auto events = f.record()->snapshot();
            return std::find(events.begin(), events.end(), "reply:GET /slow") != events.end();
        }));
        const std::string piece(63 << 10, 'x');
        for (auto& client : clients) {
            ASSERT_TRUE(client->send(piece));
            client->freeBuffers();
        }
        // What the server does with the bytes it has been sent, it does by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lingering = (testtools::liveAllocatedBytes() - before) / kConnections;
        release.set_value();
        EXPECT_EQ(busy.readHead(), "HTTP/1.1 200 OK");
    }
    ASSERT_TRUE(f.waitForConnections(0));
    SSL_CTX_free(context);

    EXPECT_GT(idle, 0);
    EXPECT_LE(lingering, idle) << "bytes held by a lingering connection: " << lingering << ", by an idle one: " << idle;
}

}  // namespace
