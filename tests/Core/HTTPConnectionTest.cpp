#include "Core/HTTPConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/time.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Core/HTTPServerTestSupport.h"
#include "Core/RealClients.h"
#include "Logging/LoggingTestSupport.h"
#include "Logging/LxLog.h"
#include "Platform/Tls/TestIdentity.h"
#include "tools/Eventually.h"
#include "tools/ScratchDirectory.h"

namespace {

using namespace server_test;

const std::string kHost = "Host: localhost\r\n";

std::string get(const std::string& path, const std::string& extra = "", const std::string& version = "HTTP/1.1") {
    return "GET " + path + " " + version + "\r\n" + kHost + extra + "\r\n";
}

class HTTPConnectionTest : public ::testing::Test {
protected:
    explicit HTTPConnectionTest(HTTPConnectionTimeouts timeouts = {}, std::shared_ptr<RequestBodyBudget> bodyBudget = nullptr)
        : f(timeouts), budget(std::move(bodyBudget)) {
        if (budget) f.server->setRequestBodyBudget(budget);
    }
    void SetUp() override {
        LxLog::addLogger(logger);
        ASSERT_TRUE(f.start()) << f.error.describe();
    }
    void TearDown() override {
        LxLog::flushLog();
        LxLog::removeLogger(logger);
    }
    std::vector<std::string> logTexts() {
        LxLog::flushLog();
        return logger->texts();
    }
    bool logged(const std::string& text) {
        auto texts = logTexts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
    }
    // Waits until the record holds the event.
    bool waitForEvent(const std::string& event) {
        auto record = f.record();
        std::unique_lock lock(record->mutex);
        return record->cv.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(record->events.begin(), record->events.end(), event) != record->events.end();
        });
    }

    ServerFixture f;
    std::shared_ptr<RequestBodyBudget> budget;  // the server's own, when the test gave it one
    std::shared_ptr<logging_test::RecordingLogger> logger = std::make_shared<logging_test::RecordingLogger>();
};

// ----- Reading requests ------------------------------------------------------------------

struct LengthCase {
    const char* name;
    const char* request;
    int status;           // 0: no reply, the connection is closed
    bool closes;
    const char* events;   // the body hook events joined by "|"
};

constexpr LengthCase kLengthCases[] = {
    {"get with length 0", "GET /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 200, false, "reply:GET /a"},
    {"get with length 3", "GET /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", 400, true, ""},
    {"get with unparseable length", "GET /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n", 400, true, ""},
    {"post length read up to the first non-digit",
     "POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 12ab\r\n\r\nhello world!", 200, false,
     "prepare:12|body:hello world!|finish|reply:POST /p"},
    {"post length -1 is a chunked body",
     "POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, false,
     "prepare:18446744073709551615|body:abc|finish|reply:POST /p"},
    {"post without a length", "POST /p HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, true, ""},
    {"post with length 0", "POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 200, false,
     "prepare:0|finish|reply:POST /p"},
    {"unsupported method with a bad length is 400",
     "PATCH /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: zz\r\n\r\n", 400, true, ""},
    {"unsupported method is 405", "OPTIONS /p HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, true, ""},
    {"malformed request line", "GET /a\r\n\r\n", 400, true, ""},
    {"chunked body with extensions and trailers",
     "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;name=value\r\nhello\r\na\r\n0123456789\r\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n",
     200, false, "prepare:18446744073709551615|body:hello|body:0123456789|finish|reply:POST /p"},
    {"chunked wins over a length", "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n\r\n"
     "2\r\nab\r\n0\r\n\r\n", 200, false, "prepare:18446744073709551615|body:ab|finish|reply:POST /p"},
    {"chunk size without a hex digit", "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
     true, "prepare:18446744073709551615"},
    {"chunk size beyond 64 bits",
     "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", 400, true,
     "prepare:18446744073709551615"},
    {"chunk size line not UTF-8", "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\xff\r\n", 400,
     true, "prepare:18446744073709551615"},
    {"chunk without its CRLF", "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY", 400,
     true, "prepare:18446744073709551615|body:ab"},
    {"declared body beyond the limit is 413", "POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 104857601\r\n\r\n", 413,
     true, ""},
    {"chunk beyond the limit is 413",
     "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n6400001\r\n", 413, true,
     "prepare:18446744073709551615"},
};

TEST_F(HTTPConnectionTest, RequestLengthsBodiesAndRefusals) {
    for (const LengthCase& c : kLengthCases) {
        SCOPED_TRACE(c.name);
        f.record()->clear();
        Client client(f.port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status >= 400) {
            EXPECT_EQ(reply->header("content-length"), "0");
            EXPECT_TRUE(reply->has("date"));
            EXPECT_EQ(reply->header("accept-ranges"), "bytes");
        }
        if (c.closes) {
            EXPECT_EQ(reply->header("connection"), "close");
            EXPECT_TRUE(client.closedByPeer());
        } else {
            // The connection is kept and answers the next request.
            ASSERT_TRUE(client.send(get("/next")));
            auto next = client.readReply();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 200);
        }
        std::vector<std::string> events;
        for (const auto& e : f.record()->snapshot()) {
            if (e != "reply:GET /next") events.push_back(e);
        }
        std::string joined;
        for (size_t i = 0; i < events.size(); ++i) joined += (i ? "|" : "") + events[i];
        EXPECT_EQ(joined, c.events);
    }
}

TEST_F(HTTPConnectionTest, RefusalsAreLogged) {
    struct Case {
        const char* request;
        const char* text;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\n",
         "HTTPConnection[0x%]: Method not expecting request body had non-zero Content-Length"},
        {"POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: q\r\n\r\n",
         "Unable to parse Content-Length header into a valid number"},
        {"POST /p HTTP/1.1\r\nHost: localhost\r\n\r\n", "Method expects request body, but had no specified Content-Length"},
        {"POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n",
         "Method expects chunk size, but received something else"},
        {"POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY", "Method expects chunk trailer, but is missing"},
        {"GET a b c\r\n", "Malformed request"},
        {"OPTIONS /o HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP Server: Error 405 - Method Not Allowed: OPTIONS (/o)"},
        {"GET /q HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\n", "HTTP Server: Error 400 - Bad Request (/q)"},
        {"GET a b c\r\n", "HTTP Server: Error 400 - Bad Request ((null))"},
        {"GET /v HTTP/2.0\r\nHost: localhost\r\n\r\n", "HTTP Server: Error 505 - Version Not Supported: HTTP/2.0 (/v)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Client client(f.port);
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(client.readReply());
        std::string text = c.text;
        const size_t wild = text.find("0x%");
        if (wild != std::string::npos) text = text.substr(0, wild);
        EXPECT_TRUE(logged(text));
    }
    for (const auto& message : logger->messages()) {
        EXPECT_EQ(message->logContext, LogContextHttpServer);
        EXPECT_EQ(message->logFlag, LogFlagWarning);
    }
}

TEST_F(HTTPConnectionTest, HeaderLineLimits) {
    std::string fields99;
    for (int i = 0; i < 98; ++i) fields99 += "X-F" + std::to_string(i) + ": v\r\n";
    {
        SCOPED_TRACE("request line and 99 fields are accepted");
        Client client(f.port);
        ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n" + kHost + fields99 + "\r\n"));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    {
        SCOPED_TRACE("100 fields close the connection without a reply");
        Client client(f.port);
        ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n" + kHost + fields99 + "X-Last: v\r\n\r\n"));
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        SCOPED_TRACE("a header line over 8190 bytes closes without a reply");
        Client client(f.port);
        ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nX-Long: " + std::string(8190, 'a') + "\r\n\r\n"));
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        SCOPED_TRACE("footer lines go on counting from the header");
        std::string footers;
        for (int i = 0; i < 97; ++i) footers += "X-T" + std::to_string(i) + ": v\r\n";
        Client client(f.port);
        ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + footers + "\r\n"));
        EXPECT_TRUE(client.closedByPeer());
    }
}

TEST_F(HTTPConnectionTest, LargeBodyArrivesInPiecesOfAtMostHalfAMebibyte) {
    f.b().recordBody = false;
    Client client(f.port);
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\n" + kHost + "Content-Length: 600000\r\n\r\n" + std::string(600000, 'x')));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(f.record()->snapshot(),
              (std::vector<std::string>{"prepare:600000", "piece:524288", "piece:75712", "finish", "reply:POST /p"}));
}

TEST_F(HTTPConnectionTest, ChunkedBodyBeyondTheLimitIsRefusedWhenItsSumGrowsTooLarge) {
    f.b().recordBody = false;
    Client client(f.port, false, 20000);
    // 64 MiB arrive, then a chunk of 40 MiB is announced: 104 MiB in all.
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n4000000\r\n"));
    ASSERT_TRUE(client.send(std::string(64 << 20, 'x') + "\r\n2800000\r\n"));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
    auto events = f.record()->snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "finish"), 0);
}

// ----- Body memory -----------------------------------------------------------------------------

std::string post(const std::string& path, uint64_t length, const std::string& fields = "") {
    return "POST " + path + " HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(length) + "\r\n" + fields + "\r\n";
}
const std::string kChunkedPost = "POST /c HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
std::string chunkSizeLine(size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return line;
}
std::string chunk(size_t size) { return chunkSizeLine(size) + std::string(size, 'c') + "\r\n"; }

// The body hook events of the record, joined by "|".
std::string joinedEvents(const std::vector<std::string>& events) {
    std::string joined;
    for (size_t i = 0; i < events.size(); ++i) joined += (i ? "|" : "") + events[i];
    return joined;
}

// A server whose bodies share a budget of 1 MiB, of which bodies over 64 KiB may hold 768 KiB
// (and bodies up to apiBodyLength take nothing); a request that sends nothing for 1 s is
// ended, and the close after a refused body lingers until the client sends nothing for 1 s, at
// most 3 s.
class HTTPConnectionBodyBudgetTest : public HTTPConnectionTest {
protected:
    static constexpr uint64_t kLimit = 1 << 20;
    explicit HTTPConnectionBodyBudgetTest(uint64_t apiBodyLength = 0, double read = 1.0)
        : HTTPConnectionTest(HTTPConnectionTimeouts{.read = read, .linger = 1.0, .lingerCeiling = 3.0},
                             std::make_shared<RequestBodyBudget>(kLimit, 256 << 10, 64 << 10, apiBodyLength)) {
        f.b().recordBody = false;
        // A client writing to a connection the server has just ended must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }
    // Waits until the budget holds exactly that many bytes.
    bool budgetHolds(uint64_t bytes) {
        return testtools::eventually([&] { return budget->used() == bytes; }, std::chrono::seconds(5));
    }
    static void expectServiceUnavailable(const Reply& reply) {
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.header("retry-after"), "5");
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.header("content-length"), "0");
    }
};

// A body held in memory for days on as many connections as the bound allows: now a body takes
// its bytes from the budget before it is read, and one that does not fit is refused with 503
// at once - a client that sends only the header gets the reply - while requests without a
// body, and bodies that fit, are answered.
TEST_F(HTTPConnectionBodyBudgetTest, RegressionBodiesBeyondTheBudgetAreRefusedBeforeTheyAreRead) {
    // 10 bytes of a body of 700 KiB hold its whole length.
    Client holder(f.port);
    ASSERT_TRUE(holder.send(post("/hold", 700 << 10) + std::string(10, 'h')));
    EXPECT_TRUE(budgetHolds(700 << 10)) << "held: " << budget->used();

    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string events;
    };
    const std::string chunkedEvents = "prepare:" + std::to_string(HTTPConnection::kChunkedContentLength);
    const Case cases[] = {
        {"a declared body beyond what remains", post("/p", 400 << 10), 503, ""},
        // 324 KiB remain, but large bodies hold 700 KiB of their 768.
        {"a large body beyond the large bodies' part", post("/p", 100 << 10), 503, ""},
        {"a small body in the part kept for small ones", post("/p", 60 << 10) + std::string(60 << 10, 's'), 200,
         "prepare:61440|piece:61440|finish|reply:POST /p"},
        {"a chunked body at the chunk that would cross", kChunkedPost + chunk(40 << 10) + chunkSizeLine(40 << 10), 503,
         chunkedEvents + "|piece:40960"},
        {"a request without a body", get("/g"), 200, "reply:GET /g"},
        {"a body of length 0", post("/z", 0), 200, "prepare:0|finish|reply:POST /z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.record()->clear();
        Client client(f.port);
        ASSERT_TRUE(client.send(c.request));
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << "no reply";
        if (c.status == 503) {
            expectServiceUnavailable(*reply);
            EXPECT_TRUE(client.closedByPeer());
        } else {
            EXPECT_EQ(reply->status, c.status);
        }
        EXPECT_EQ(joinedEvents(f.record()->snapshot()), c.events);
        // What the case took comes back once its reply has been written.
        EXPECT_TRUE(budgetHolds(700 << 10)) << "held: " << budget->used();
    }

    // Once the held body has been answered, its room serves the next one.
    ASSERT_TRUE(holder.send(std::string((700 << 10) - 10, 'h')));
    auto held = holder.readReply();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 200);
    EXPECT_TRUE(budgetHolds(0)) << "held: " << budget->used();
    Client later(f.port);
    ASSERT_TRUE(later.send(post("/p", 400 << 10) + std::string(400 << 10, 'l')));
    auto reply = later.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(logged("HTTP Server: Error 503 - Service Unavailable (/p)"));
}

// A body's bytes go back to the budget once, whichever way its request ends: a reservation
// left behind would make the server refuse every body in the end.
TEST_F(HTTPConnectionBodyBudgetTest, BudgetIsGivenBackAfterEveryEnding) {
    enum class End { Send, SendAndReadLater, Close, Wait };
    struct Case {
        const char* name;
        std::string sent;  // held once sent
        End end;
        std::string rest;  // sent to end it (Send, SendAndReadLater)
        int status;        // 0: no reply
    };
    const std::string half(500, 'b');
    const Case cases[] = {
        {"a reply, the connection kept", post("/p", 1000) + half, End::Send, half, 200},
        {"a reply, the connection closed", post("/p", 1000, "Connection: close\r\n") + half, End::Send, half, 200},
        {"a reply the client reads late", post("/big", 1000) + half, End::SendAndReadLater, half, 200},
        {"413 at a chunk beyond the length limit", kChunkedPost + chunk(1000), End::Send, "6400001\r\n", 413},
        {"400 at a chunk without its CRLF", kChunkedPost + chunkSizeLine(1000) + std::string(1000, 'c'), End::Send, "XY", 400},
        {"503 at a chunk beyond the budget", kChunkedPost + chunk(1000), End::Send, chunkSizeLine(kLimit), 503},
        {"the client gone in a body by length", post("/p", 1000) + half, End::Close, "", 0},
        {"the client gone in a chunk", kChunkedPost + chunkSizeLine(1000) + half, End::Close, "", 0},
        {"a body stalled past its deadline", post("/p", 1000) + half, End::Wait, "", 0},
    };
    // A reply larger than the socket buffers: its last write waits for the client to read.
    const std::string big(16 << 20, 'r');
    f.b().respond = [&big](const std::string&, const std::string& uri, const std::string&) {
        return std::make_shared<TestResponse>(uri == "/big" ? big : "hello");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.record()->clear();
        auto client = std::make_unique<Client>(f.port);
        ASSERT_TRUE(client->send(c.sent));
        EXPECT_TRUE(budgetHolds(1000)) << "held: " << budget->used();
        switch (c.end) {
        case End::Send:
            ASSERT_TRUE(client->send(c.rest));
            break;
        case End::SendAndReadLater:
            ASSERT_TRUE(client->send(c.rest));
            ASSERT_TRUE(waitForEvent("reply:POST /big"));
            break;
        case End::Close:
            client.reset();
            break;
        case End::Wait:
            EXPECT_TRUE(client->closedByPeer());
            break;
        }
        if (c.status != 0) {
            auto reply = client->readReply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status);
        }
        EXPECT_TRUE(budgetHolds(0)) << "held: " << budget->used();
        client.reset();
        EXPECT_TRUE(f.waitForConnections(0));
        EXPECT_EQ(budget->used(), 0u);
    }
}

// A body and its room in the budget went back only once the reply's last byte was written,
// and a reply's body is written without a time-out: two clients that sent 100 MiB with a
// loaddoc and never read its reply held 200 MiB of the budget, and of memory, until they
// closed, and every large body meanwhile got 503. Now both go once the response has been made
// from the request; the client that never reads keeps its connection, as an idle one may.
TEST_F(HTTPConnectionBodyBudgetTest, RegressionABodyIsGivenBackOnceItsResponseIsMadeNotOnceItsReplyIsRead) {
    f.b().bodyInRequest = true;
    f.b().recordBody = false;
    // Larger than the system's buffers take: the last write waits for a read that never comes.
    const std::string big(16 << 20, 'r');
    std::mutex mutex;
    std::shared_ptr<HTTPConnection> answering;  // guarded by mutex
    std::shared_ptr<HTTPMessage> request;       // guarded by mutex; used on the connection's queue
    f.b().respondOnConnection = [&](const std::shared_ptr<HTTPConnection>& connection, const std::string&,
                                    const std::string& uri) -> std::shared_ptr<HTTPResponse> {
        if (uri != "/big") return nullptr;
        std::lock_guard lock(mutex);
        answering = connection;
        request = connection->request();
        return std::make_shared<TestResponse>(big);
    };
    Client reader(f.port);
    ASSERT_TRUE(reader.send(post("/big", 700 << 10) + std::string(700 << 10, 'b')));
    ASSERT_TRUE(testtools::eventually([&] {
        std::lock_guard lock(mutex);
        return answering != nullptr;
    }));
    EXPECT_TRUE(budgetHolds(0)) << "held: " << budget->used();
    size_t bodyBytes = 0;
    {
        std::lock_guard lock(mutex);
        answering->connectionQueue()->sync([&] { bodyBytes = request->body().size(); });
    }
    EXPECT_EQ(bodyBytes, 0u);

    // The room serves the next large body while the reply still waits for its reader.
    Client next(f.port);
    ASSERT_TRUE(next.send(post("/p", 700 << 10) + std::string(700 << 10, 'n')));
    auto reply = next.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reader.eof());
    std::lock_guard lock(mutex);
    answering.reset();
    request.reset();
}

// A server whose budget holds no body of up to 1 KiB, an API call's length; the bodies that
// fill the budget are held without a byte for as long as the test takes.
class HTTPConnectionApiBodyTest : public HTTPConnectionBodyBudgetTest {
protected:
    static constexpr uint64_t kApiBodyLength = 1024;
    HTTPConnectionApiBodyTest() : HTTPConnectionBodyBudgetTest(kApiBodyLength, 30.0) {}
};

// Every API call is a request with a body: once bodies filled the budget - a few large ones
// their part, 32 bodies of 1 MiB the part kept for smaller ones - even a version got 503,
// until the deadlines ended the holders. Now a body of an API call's length takes nothing and
// is read whatever the budget holds; a body past that length, at once or chunk by chunk, is
// still refused.
TEST_F(HTTPConnectionApiBodyTest, RegressionApiCallsAreReadWhileBodiesFillTheBudget) {
    // 700 KiB held by a large body, 320 KiB by five small ones, the last 4 KiB by a sixth.
    std::vector<std::unique_ptr<Client>> holders;
    for (uint64_t length : {uint64_t{700} << 10, uint64_t{64} << 10, uint64_t{64} << 10, uint64_t{64} << 10,
                            uint64_t{64} << 10, uint64_t{64} << 10, uint64_t{4} << 10}) {
        holders.push_back(std::make_unique<Client>(f.port));
        ASSERT_TRUE(holders.back()->send(post("/hold", length) + "h"));
    }
    ASSERT_TRUE(budgetHolds(kLimit)) << "held: " << budget->used();

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"a body of two bytes", post("/api", 2) + "{}", 200},
        {"a body of an API call's whole length", post("/api", kApiBodyLength) + std::string(kApiBodyLength, 'a'), 200},
        {"a chunked body within that length", kChunkedPost + chunk(512) + chunk(512) + "0\r\n\r\n", 200},
        {"a body one byte longer", post("/api", kApiBodyLength + 1), 503},
        {"a chunked body at the chunk that takes it past", kChunkedPost + chunk(512) + chunkSizeLine(513), 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(f.port);
        ASSERT_TRUE(client.send(c.request));
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_EQ(reply->status, c.status);
        // Nothing of it stays in the budget, nor leaves it.
        EXPECT_TRUE(budgetHolds(kLimit)) << "held: " << budget->used();
    }
    holders.clear();
    EXPECT_TRUE(budgetHolds(0)) << "held: " << budget->used();
}

// A refusal that leaves a body unread reached no client still sending it: the close reset the
// connection under the client, which lost the reply (Python: "Connection reset by peer" or
// "Broken pipe" while it sent). Now the connection shuts its sending side and drops what still
// comes until the client closes: Python's http.client, which sends its whole body before it
// reads, and curl, which reads as it sends, get the reply - in the clear and over TLS.
TEST_F(HTTPConnectionBodyBudgetTest, RegressionARefusalReachesAClientStillSendingItsBody) {
    const std::string script = R"(
import http.client, ssl, sys
port, tls = int(sys.argv[1]), sys.argv[2] == "tls"
for title, declared in (("413", 100 * 1024 * 1024 + 1), ("503", 16 * 1024 * 1024)):
    if tls:
        context = ssl._create_unverified_context()
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=20, context=context)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request("POST", "/p", body=b"x" * (16 * 1024 * 1024),
                     headers={"Host": "localhost", "Content-Length": str(declared)})
        reply = conn.getresponse()
        print("%s: %d retry-after %s connection %s" % (title, reply.status, reply.getheader("Retry-After"),
                                                       reply.getheader("Connection")))
    except Exception as error:
        print("%s: %s %s" % (title, type(error).__name__, error))
    conn.close()
)";
    // A connection reads the identity as it starts: it changes only while none is open, and
    // the server's list, which the next accept takes its lock for, orders the change before it.
    const auto setIdentity = [&](std::optional<platform::TlsIdentity> identity) {
        ASSERT_TRUE(f.waitForConnections(0));
        f.b().identity = std::move(identity);
        f.server->numberOfHTTPConnections();
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        if (tls) setIdentity(testing_tls::sharedIdentity());
        else setIdentity(std::nullopt);
        const auto run = real_clients::python(script, {std::to_string(f.port), tls ? "tls" : "plain"});
        EXPECT_EQ(run.exitStatus, 0) << run.output;
        EXPECT_EQ(run.output,
                  "413: 413 retry-after None connection close\n"
                  "503: 503 retry-after 5 connection close\n");
    }

    setIdentity(std::nullopt);
    const testtools::ScratchDirectory scratch("pellix-body-budget");
    const std::string file = scratch.join("body.bin");
    {
        FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_TRUE(out);
        const std::string body(16 << 20, 'x');
        ASSERT_EQ(std::fwrite(body.data(), 1, body.size(), out), body.size());
        std::fclose(out);
    }
    // Without "Expect: 100-continue" curl sends the body at once, as a browser does.
    const auto curl = real_clients::curl({"--include", "--header", "Expect:", "--data-binary", "@" + file, "--write-out",
                                          "%{http_code}", "http://127.0.0.1:" + std::to_string(f.port) + "/p"});
    EXPECT_EQ(curl.exitStatus, 0) << curl.output;
    EXPECT_EQ(real_clients::statusOf(curl), 503) << curl.output;
    EXPECT_NE(curl.output.find("Retry-After: 5\r\n"), std::string::npos) << curl.output;
    EXPECT_TRUE(budgetHolds(0));
}

// The close after a refusal lingers only while the client may still be sending, and never
// long: a client that closes ends it at once, one that goes quiet ends it after the linger
// time (1 s here), and one that goes on sending is closed at the linger ceiling (3 s here).
TEST_F(HTTPConnectionBodyBudgetTest, LingeringCloseEndsWhenTheClientClosesGoesQuietOrAtTheCeiling) {
    using Clock = std::chrono::steady_clock;
    enum class Then { Close, GoQuiet, GoOnSending };
    struct Case {
        const char* name;
        Then then;
        double atLeast, below;  // seconds from the refusal to the close
    };
    const Case cases[] = {
        {"the client closes", Then::Close, 0, 0.8},
        {"the client goes quiet", Then::GoQuiet, 0.9, 2.5},
        {"the client goes on sending", Then::GoOnSending, 2.8, 4.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_unique<Client>(f.port);
        ASSERT_TRUE(client->send(post("/p", 20 << 20)));
        auto reply = client->readReply();
        ASSERT_TRUE(reply);
        expectServiceUnavailable(*reply);
        // The reply is followed by the end at once, whatever the client still does.
        EXPECT_TRUE(client->closedByPeer());
        const auto refused = Clock::now();
        std::atomic<bool> stop{false};
        std::thread sender;
        if (c.then == Then::GoOnSending) {
            sender = std::thread([&] {
                const std::string piece(1024, 'x');
                while (!stop && client->send(piece)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
        } else if (c.then == Then::Close) {
            client.reset();
        }
        EXPECT_TRUE(f.waitForConnections(0));
        const double seconds = std::chrono::duration<double>(Clock::now() - refused).count();
        stop = true;
        if (sender.joinable()) sender.join();
        EXPECT_GE(seconds, c.atLeast);
        EXPECT_LT(seconds, c.below);
    }
}

// The drain of a refused body waited for the one connection queue, which other requests may
// hold for seconds (storing a 100 MiB document takes about two), and the linger time counted
// on meanwhile: the client's body stalled unread until the time was gone, and the close reset
// the connection under a client still sending (20 Python clients with 100 MiB each: 9 got
// SSLEOFError). Now the socket drains the body on its own queue, whatever the connection queue
// does. And a TLS client read an end without close_notify after the refusal, as after no other
// close. Here a request whose reply takes 2.5 s holds the connection queue while the refused
// client sends 32 MiB, more than the system's buffers take: it sends them all, and then reads
// an orderly end - close_notify over TLS.
TEST_F(HTTPConnectionBodyBudgetTest, RegressionARefusedClientIsDrainedWhileTheConnectionQueueIsBusy) {
    f.b().respond = [](const std::string&, const std::string& uri, const std::string&) {
        if (uri == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return std::make_shared<TestResponse>("hello");
    };
    struct Case {
        const char* name;
        bool tls;
        bool queueBusy;
        uint64_t declared;
        int status;
    };
    const Case cases[] = {
        {"503 in the clear, the queue busy", false, true, 32 << 20, 503},
        {"503 over TLS, the queue busy", true, true, 32 << 20, 503},
        {"413 over TLS, the queue busy", true, true, HTTPConnection::kMaxRequestBodyLength + 1, 413},
        {"503 over TLS", true, false, 32 << 20, 503},
        {"413 over TLS", true, false, HTTPConnection::kMaxRequestBodyLength + 1, 413},
    };
    const std::string body(32 << 20, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(f.waitForConnections(0));
        f.b().identity = c.tls ? std::optional(testing_tls::sharedIdentity()) : std::nullopt;
        f.server->numberOfHTTPConnections();  // orders the change before the next accept
        Client refused(f.port, c.tls, 10000);
        ASSERT_TRUE(refused.connected());
        const timeval wait{15, 0};  // a send that gets nowhere fails instead of waiting for ever
        ::setsockopt(refused.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        ASSERT_TRUE(refused.send(post("/p", c.declared)));
        auto reply = refused.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        std::unique_ptr<Client> busy;
        if (c.queueBusy) {
            busy = std::make_unique<Client>(f.port, c.tls, 10000);
            ASSERT_TRUE(busy->send(post("/slow", 2) + "ok"));
            ASSERT_TRUE(waitForEvent("reply:POST /slow"));
        }
        EXPECT_TRUE(refused.send(body)) << "cut while it sent its body";
        EXPECT_TRUE(refused.endedInOrder());
        if (busy) {
            auto slow = busy->readReply();
            ASSERT_TRUE(slow);
            EXPECT_EQ(slow->status, 200);
        }
        f.record()->clear();
    }
}

// ----- Replying and keep-alive -------------------------------------------------------------

// How the connection frames its replies: what a reply says of the connection ("Connection")
// must be what the connection then does. A client that reads the reply's HTTP/1.1 and no
// "close" sends its next request into a connection that closes; one told "close" opens a new
// connection while the old one waits.
struct FramingRequest {
    const char* version;
    const char* fields;   // the request's "Connection" lines
    bool kept;            // after a reply of the keep-alive rule
    const char* keptAs;   // the "Connection" of such a reply when kept; "" = none
};

constexpr FramingRequest kFramingRequests[] = {
    {"HTTP/1.1", "", true, ""},
    {"HTTP/1.1", "Connection: keep-alive\r\n", true, ""},
    {"HTTP/1.1", "Connection: close\r\n", false, ""},
    {"HTTP/1.1", "Connection: CLOSE\r\n", false, ""},
    {"HTTP/1.1", "Connection: keep-alive, close\r\n", false, ""},
    {"HTTP/1.1", "Connection: Upgrade, close\r\n", false, ""},
    {"HTTP/1.1", "Connection: keep-alive\r\nConnection: Close\r\n", false, ""},
    {"HTTP/1.1", "Connection: closed\r\n", true, ""},  // a token is taken whole
    {"HTTP/1.0", "", false, ""},
    {"HTTP/1.0", "Connection: keep-alive\r\n", true, "keep-alive"},
    {"HTTP/1.0", "Connection: Keep-Alive\r\n", true, "keep-alive"},
    {"HTTP/1.0", "Connection: Upgrade,\tkeep-alive\r\n", true, "keep-alive"},
    {"HTTP/1.0", "Connection: close\r\n", false, ""},
    {"HTTP/1.0", "Connection: keep-alive, close\r\n", false, ""},
    {"HTTP/1.0", "Connection: Upgrade, close\r\n", false, ""},
    {"HTTP/1.0", "Connection: keep-alive-ish\r\n", false, ""},
    // Another version gets 505, after which the next request is read unless this one asked to
    // close.
    {"HTTP/2.0", "", true, ""},
    {"HTTP/2.0", "Connection: keep-alive\r\n", true, ""},
    {"HTTP/2.0", "Connection: close\r\n", false, ""},
    {"HTTP/2.0", "Connection: keep-alive, close\r\n", false, ""},
    {"HTTP/2.0", "Connection: Upgrade, close\r\n", false, ""},
};

struct FramingReply {
    int status;          // for HTTP/1.0 and 1.1; another version gets 505 unless refused
    const char* method;
    const char* path;
    const char* extra;   // fields and body after the "Connection" lines
    bool refusal;        // refused while reading: always closes
};

constexpr FramingReply kFramingReplies[] = {
    {200, "GET", "/k", "\r\n", false},
    {403, "GET", "/forbidden", "\r\n", false},  // the gate answers itself
    {404, "GET", "/missing", "\r\n", false},
    {400, "GET", "/k", "Content-Length: 3\r\n\r\nabc", true},
    {405, "OPTIONS", "/k", "\r\n", true},
    {413, "POST", "/k", "Content-Length: 104857601\r\n\r\n", true},
};

// Sends the request on a connection of its own and checks the reply's status and "Connection"
// field ("" = none), then whether the connection is open as the reply said: a kept one answers
// the next request, with the field nextAnnounced, a closed one reads the end of the stream.
void expectFraming(uint16_t port, const std::string& request, bool headOnly, int status, bool kept,
                   const std::string& announced, const std::string& next, const std::string& nextAnnounced) {
    Client client(port);
    ASSERT_TRUE(client.send(request));
    auto reply = client.readReply(headOnly);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_TRUE(reply->statusLine.rfind("HTTP/1.1 ", 0) == 0) << reply->statusLine;
    EXPECT_EQ(reply->has("connection"), !announced.empty());
    EXPECT_EQ(reply->header("connection"), announced);
    if (!kept) {
        EXPECT_TRUE(client.closedByPeer()) << "the reply said close and the connection stayed open";
        return;
    }
    ASSERT_TRUE(client.send(next));
    auto again = client.readReply();
    ASSERT_TRUE(again) << "the reply said the connection was kept and it closed";
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->header("connection"), nextAnnounced);
}

std::string shown(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.replace(at, 2, " | ");
    return text;
}

TEST_F(HTTPConnectionTest, EveryReplySaysWhetherTheConnectionThenCloses) {
    f.b().respond = [](const std::string&, const std::string& uri, const std::string&) -> std::shared_ptr<HTTPResponse> {
        if (uri == "/missing") return nullptr;
        return std::make_shared<TestResponse>("hello");
    };
    for (const FramingReply& r : kFramingReplies) {
        for (const FramingRequest& c : kFramingRequests) {
            const bool knownVersion = std::string(c.version) != "HTTP/2.0";
            const int status = knownVersion || r.refusal ? r.status : 505;
            const bool kept = c.kept && !r.refusal;
            const std::string request =
                std::string(r.method) + " " + r.path + " " + c.version + "\r\n" + kHost + c.fields + r.extra;
            SCOPED_TRACE(shown(request) + " -> " + std::to_string(status));
            expectFraming(f.port, request, false, status, kept, kept ? c.keptAs : "close",
                          get("/again", c.fields, knownVersion ? c.version : "HTTP/1.1"), c.keptAs);
        }
    }
}

// Every shape of reply - a header alone, a body written with its header, in pieces, chunked or
// in ranges - ends the same way, and a response's own "Connection" field may end the
// connection but never keep one that ends.
TEST_F(HTTPConnectionTest, EveryShapeOfReplySaysWhetherTheConnectionThenCloses) {
    f.b().respond = [](const std::string&, const std::string& uri, const std::string&) -> std::shared_ptr<HTTPResponse> {
        using Fields = std::map<std::string, std::string>;
        if (uri == "/empty") return std::make_shared<TestResponse>("");
        if (uri == "/large") return std::make_shared<TestResponse>(std::string(600000, 'l'));
        if (uri == "/chunked") return std::make_shared<TestResponse>("chunky", 200, Fields{}, true);
        if (uri == "/own-close") return std::make_shared<TestResponse>("c", 200, Fields{{"Connection", "close"}});
        if (uri == "/own-keep-alive") return std::make_shared<TestResponse>("k", 200, Fields{{"Connection", "keep-alive"}});
        return std::make_shared<TestResponse>(std::string(1000, 't'));
    };
    struct Shape {
        const char* method;
        const char* path;
        const char* fields;
        int status;
        bool closes;         // whatever the request asked
        const char* keptAs;  // the "Connection" of the reply when kept; nullptr = the request's
    };
    const Shape shapes[] = {
        {"HEAD", "/thousand", "", 200, false, nullptr},
        {"GET", "/empty", "", 200, false, nullptr},
        {"GET", "/large", "", 200, false, nullptr},
        {"GET", "/chunked", "", 200, false, nullptr},
        {"GET", "/thousand", "Range: bytes=10-19\r\n", 206, false, nullptr},
        {"GET", "/thousand", "Range: bytes=0-1,5-6\r\n", 206, false, nullptr},
        {"GET", "/own-close", "", 200, true, nullptr},
        {"GET", "/own-keep-alive", "", 200, false, "keep-alive"},
    };
    const FramingRequest requests[] = {
        {"HTTP/1.1", "", true, ""},
        {"HTTP/1.1", "Connection: keep-alive, close\r\n", false, ""},
        {"HTTP/1.0", "", false, ""},
        {"HTTP/1.0", "Connection: keep-alive\r\n", true, "keep-alive"},
    };
    for (const Shape& s : shapes) {
        for (const FramingRequest& c : requests) {
            const bool kept = c.kept && !s.closes;
            const std::string request =
                std::string(s.method) + " " + s.path + " " + c.version + "\r\n" + kHost + s.fields + c.fields + "\r\n";
            SCOPED_TRACE(shown(request));
            expectFraming(f.port, request, std::string(s.method) == "HEAD", s.status, kept,
                          kept ? (s.keptAs ? s.keptAs : c.keptAs) : "close", get("/again", c.fields, c.version), c.keptAs);
        }
    }
}

// Real clients take a reply's HTTP/1.1 for a connection that persists unless the reply says
// "close": Python's http.client then sends its next request on the same connection, and curl
// re-uses it. Four requests on one http.client connection all succeed - on a new connection
// each when the connection closes, on one when it is kept - and curl closes each connection of
// an HTTP/1.0 command with two URLs after its reply.
TEST_F(HTTPConnectionTest, RealClientsSendNoRequestIntoAConnectionThatCloses) {
    const std::string script = R"(
import http.client, sys
port = int(sys.argv[1])
for title, version, headers in (("1.0", 10, {}), ("1.0 keep-alive", 10, {"Connection": "keep-alive"}),
                                ("1.1 close", 11, {"Connection": "close"}), ("1.1", 11, {})):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn._http_vsn, conn._http_vsn_str = version, "HTTP/1.%d" % (version - 10)
    failed, connections, last = 0, 0, None
    for i in range(4):
        try:
            conn.request("GET", "/k", headers=dict(headers, Host="localhost"))
            if conn.sock is not last:
                connections, last = connections + 1, conn.sock
            conn.getresponse().read()
        except Exception as error:
            failed += 1
            print("#", title, type(error).__name__, error)
            conn.close()
    print("%s: %d failed, %d connections" % (title, failed, connections))
)";
    const auto run = real_clients::python(script, {std::to_string(f.port)});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    // The lines of the outcome; those that begin with "# " tell what failed.
    std::string result;
    for (size_t start = 0; start < run.output.size();) {
        const size_t end = std::min(run.output.find('\n', start), run.output.size());
        if (run.output.compare(start, 2, "# ") != 0) result += run.output.substr(start, end - start) + "\n";
        start = end + 1;
    }
    EXPECT_EQ(result,
              "1.0: 0 failed, 4 connections\n"
              "1.0 keep-alive: 0 failed, 1 connections\n"
              "1.1 close: 0 failed, 4 connections\n"
              "1.1: 0 failed, 1 connections\n")
        << run.output;

    const std::string base = "http://127.0.0.1:" + std::to_string(f.port);
    const auto curl = real_clients::curl({"--http1.0", "--verbose", "--output", "/dev/null", "--output", "/dev/null",
                                          "--write-out", "%{http_code}\n", base + "/one", base + "/two"});
    EXPECT_EQ(curl.exitStatus, 0) << curl.output;
    // Before, curl kept each connection ("left intact") and found it dead, or sent its next
    // request into it ("Re-using existing connection", then "Connection died").
    EXPECT_EQ(curl.output.find("left intact"), std::string::npos) << curl.output;
    EXPECT_EQ(curl.output.find("Re-using existing connection"), std::string::npos) << curl.output;
    EXPECT_NE(curl.output.find("200\n200"), std::string::npos) << curl.output;
}

TEST_F(HTTPConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
    f.b().respond = [](const std::string&, const std::string& uri, const std::string& body) {
        return std::make_shared<TestResponse>(uri + body);
    };
    Client client(f.port);
    std::string all;
    for (int i = 0; i < 20; ++i) {
        if (i % 3 == 0) all += "POST /p" + std::to_string(i) + " HTTP/1.1\r\n" + kHost + "Content-Length: 2\r\n\r\n#" + std::to_string(i % 10);
        else all += get("/g" + std::to_string(i));
    }
    ASSERT_TRUE(client.send(all));
    for (int i = 0; i < 20; ++i) {
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << i;
        const std::string expected = i % 3 == 0 ? "/p" + std::to_string(i) + "#" + std::to_string(i % 10) : "/g" + std::to_string(i);
        EXPECT_EQ(reply->body, expected);
    }
}

TEST_F(HTTPConnectionTest, ReplyShapes) {
    f.b().respond = [](const std::string&, const std::string& uri, const std::string&) -> std::shared_ptr<HTTPResponse> {
        if (uri == "/thousand") return std::make_shared<TestResponse>(std::string(1000, 'k'));
        if (uri == "/empty") return std::make_shared<TestResponse>("");
        if (uri == "/status") return std::make_shared<TestResponse>("made", 201);
        if (uri == "/fields")
            return std::make_shared<TestResponse>("f", 200, std::map<std::string, std::string>{{"Accept-Ranges", "none"}, {"X-Own", "1"}});
        if (uri == "/chunked") return std::make_shared<TestResponse>("chunky", 200, std::map<std::string, std::string>{}, true);
        return nullptr;
    };
    Client client(f.port);
    {
        SCOPED_TRACE("HEAD gets the length and no body");
        ASSERT_TRUE(client.send("HEAD /thousand HTTP/1.1\r\n" + kHost + "\r\n"));
        auto reply = client.readReply(true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("content-length"), "1000");
    }
    {
        SCOPED_TRACE("an empty response is its header alone");
        ASSERT_TRUE(client.send(get("/empty")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("content-length"), "0");
        EXPECT_TRUE(client.buffer().empty());  // no body bytes of the HEAD reply came after all
    }
    {
        SCOPED_TRACE("the response's status");
        ASSERT_TRUE(client.send(get("/status")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 201);
        EXPECT_EQ(reply->body, "made");
    }
    {
        SCOPED_TRACE("the response's fields replace the base ones");
        ASSERT_TRUE(client.send(get("/fields")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("accept-ranges"), "none");
        EXPECT_EQ(reply->header("x-own"), "1");
        EXPECT_TRUE(reply->has("date"));
    }
    {
        SCOPED_TRACE("a small chunked response");
        ASSERT_TRUE(client.send(get("/chunked", "Range: bytes=0-1\r\n")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);  // ranges are ignored for a chunked reply
        EXPECT_EQ(reply->header("transfer-encoding"), "chunked");
        EXPECT_EQ(reply->raw.substr(reply->raw.find("\r\n\r\n") + 4), "6\r\nchunky\r\n0\r\n\r\n");
    }
    {
        SCOPED_TRACE("no response: 404, and HTTP/1.1 stays open");
        ASSERT_TRUE(client.send(get("/missing")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
        EXPECT_EQ(reply->header("content-length"), "0");
        EXPECT_FALSE(reply->has("connection"));
        EXPECT_TRUE(logged("HTTPConnection[0x"));
        EXPECT_TRUE(logged("]: No configured document root"));
    }
    {
        SCOPED_TRACE("a gate's 403 is the only reply");
        ASSERT_TRUE(client.send(get("/forbidden/x") + get("/status")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 403);
        EXPECT_EQ(reply->header("content-length"), "0");
        auto next = client.readReply();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 201);
    }
    {
        SCOPED_TRACE("an upgrade request finds no web socket: 404");
        ASSERT_TRUE(client.send(get("/ws", "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
    }
}

TEST_F(HTTPConnectionTest, LargeChunkedResponseIsFramedInPiecesOfHalfAMebibyte) {
    std::string body(600000, 'c');
    for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    f.b().respond = [body](const std::string&, const std::string&, const std::string&) {
        return std::make_shared<TestResponse>(body, 200, std::map<std::string, std::string>{}, true);
    };
    Client client(f.port);
    ASSERT_TRUE(client.send(get("/big")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
    const std::string framed = reply->raw.substr(reply->raw.find("\r\n\r\n") + 4);
    const std::string expected = "80000\r\n" + body.substr(0, 524288) + "\r\n127c0\r\n" + body.substr(524288) + "\r\n0\r\n\r\n";
    EXPECT_TRUE(framed == expected);
}

TEST_F(HTTPConnectionTest, LargeResponseArrivesWhole) {
    std::string body(3 * 524288 + 17, 'b');
    for (size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
    f.b().respond = [body](const std::string&, const std::string&, const std::string&) { return std::make_shared<TestResponse>(body); };
    Client client(f.port);
    ASSERT_TRUE(client.send(get("/big")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body == body);
}

TEST_F(HTTPConnectionTest, ResponseCallbacksFromAStaleSenderAreLoggedAndIgnored) {
    Client client(f.port);
    ASSERT_TRUE(client.send(get("/a")));
    ASSERT_TRUE(client.readReply());
    TestResponse stranger("x");
    struct Probe : HTTPConnection {
        using HTTPConnection::HTTPConnection;
    };
    auto probe = HTTPConnection::create<Probe>(AsyncSocket::create(), nullptr);
    probe->responseHasAvailableData(&stranger);
    probe->responseDidAbort(&stranger);
    probe->connectionQueue()->sync([] {});
    EXPECT_TRUE(logged("]: responseHasAvailableData: - Sender is not current httpResponse"));
    EXPECT_TRUE(logged("]: responseDidAbort: - Sender is not current httpResponse"));
    // Nothing else changed: the served connection goes on as before.
    ASSERT_TRUE(client.send(get("/b")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// ----- Responses that produce their body later ---------------------------------------------

// A response whose body a test hands over from its own thread, as a response that reads a file
// or a stream does: it returns what it has (at most maxPiece bytes a read), tells its
// connection when there is more, when its header may go, or that it gives up. It cannot be
// rewound: setOffset only counts the calls.
class ScriptedResponse : public HTTPResponse {
public:
    struct Options {
        uint64_t length = 0;
        bool chunked = false;
        bool delayHeaders = false;
        size_t maxPiece = SIZE_MAX;
    };
    explicit ScriptedResponse(Options options) : options_(options), delay_(options.delayHeaders) {}

    unsigned implementedOperations() const override { return kDelayResponseHeaders | kIsChunked; }
    uint64_t contentLength() override { return options_.length; }
    uint64_t offset() override {
        std::lock_guard lock(mutex_);
        return offset_;
    }
    void setOffset(uint64_t) override {
        std::lock_guard lock(mutex_);
        ++setOffsetCalls_;
    }
    DataSlice readDataOfLength(uint64_t length) override {
        std::lock_guard lock(mutex_);
        const size_t count = std::min<uint64_t>({length, options_.maxPiece, pending_.size()});
        if (count == 0) return {};
        auto piece = std::make_shared<const DataSlice::Buffer>(pending_.begin(), pending_.begin() + static_cast<long>(count));
        pending_.erase(0, count);
        offset_ += count;
        return DataSlice(piece, 0, count);
    }
    bool isDone() override {
        std::lock_guard lock(mutex_);
        return finished_ && pending_.empty();
    }
    bool delayResponseHeaders() override {
        std::lock_guard lock(mutex_);
        return delay_;
    }
    bool isChunked() override { return options_.chunked; }

    // Connection queue: the connection that serves it.
    void attach(const std::shared_ptr<HTTPConnection>& connection) {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    // Test thread.
    bool attached() {
        std::lock_guard lock(mutex_);
        return !connection_.expired();
    }
    void add(const std::string& bytes, bool last = false) {
        std::lock_guard lock(mutex_);
        pending_ += bytes;
        finished_ = finished_ || last;
    }
    void releaseHeaders() {
        std::lock_guard lock(mutex_);
        delay_ = false;
    }
    void announce() {
        if (auto connection = connectionRef()) connection->responseHasAvailableData(this);
    }
    void giveUp() {
        if (auto connection = connectionRef()) connection->responseDidAbort(this);
    }
    int setOffsetCalls() {
        std::lock_guard lock(mutex_);
        return setOffsetCalls_;
    }

private:
    std::shared_ptr<HTTPConnection> connectionRef() {
        std::lock_guard lock(mutex_);
        return connection_.lock();
    }

    const Options options_;
    std::mutex mutex_;
    std::weak_ptr<HTTPConnection> connection_;  // guarded by mutex_
    std::string pending_;                       // guarded by mutex_
    uint64_t offset_ = 0;                       // guarded by mutex_
    bool finished_ = false;                     // guarded by mutex_
    bool delay_;                                // guarded by mutex_
    int setOffsetCalls_ = 0;                    // guarded by mutex_
};

class HTTPConnectionLaterBodyTest : public HTTPConnectionTest {
protected:
    // Every request gets the response made by `make`, served on its connection.
    void serve(std::function<std::shared_ptr<ScriptedResponse>()> make) {
        f.b().respondOnConnection = [make](const std::shared_ptr<HTTPConnection>& connection, const std::string&,
                                           const std::string&) -> std::shared_ptr<HTTPResponse> {
            auto response = make();
            response->attach(connection);
            return response;
        };
    }
    // Serves `response` to the next request and waits until its connection has it.
    void serveOnce(const std::shared_ptr<ScriptedResponse>& response, Client& client, const std::string& request) {
        serve([response] { return response; });
        ASSERT_TRUE(client.send(request));
        ASSERT_TRUE(testtools::eventually([&] { return response->attached(); }));
    }
    // True when nothing arrives within the time.
    static bool silentFor(Client& client, int ms) {
        pollfd p{client.fd(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
};

struct PiecewiseCase {
    size_t length;
    size_t maxPiece;
};

// A small body whose first read is short once made the connection rewind it with setOffset
// and read again: a response that cannot rewind lost its first piece and the client waited
// for bytes that never came.
TEST_F(HTTPConnectionLaterBodyTest, ShortFirstReadOfASmallBodyIsSentNotRewound) {
    constexpr PiecewiseCase cases[] = {{10, 5}, {3, 1}, {16384, 1000}, {16384, 16383}, {16385, 4096}, {20000, 7}};
    Client client(f.port);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, at most " + std::to_string(c.maxPiece) + " a read");
        std::string body(c.length, 'p');
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
        auto response = std::make_shared<ScriptedResponse>(ScriptedResponse::Options{c.length, false, false, c.maxPiece});
        response->add(body, true);
        serve([response] { return response; });
        ASSERT_TRUE(client.send(get("/piecewise")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("content-length"), std::to_string(c.length));
        EXPECT_TRUE(reply->body == body);
        EXPECT_EQ(response->setOffsetCalls(), 0);
    }
}

TEST_F(HTTPConnectionLaterBodyTest, BodyThatComesLaterIsSentWhenAnnounced) {
    Client client(f.port);
    auto response = std::make_shared<ScriptedResponse>(ScriptedResponse::Options{10});
    serveOnce(response, client, get("/later"));
    response->add("01234");
    response->announce();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    response->add("56789", true);
    response->announce();
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "0123456789");
    EXPECT_EQ(response->setOffsetCalls(), 0);
    // The connection is kept and answers the next request.
    serve([] {
        auto next = std::make_shared<ScriptedResponse>(ScriptedResponse::Options{2});
        next->add("ok", true);
        return next;
    });
    ASSERT_TRUE(client.send(get("/next")));
    auto next = client.readReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
}

TEST_F(HTTPConnectionLaterBodyTest, DelayedHeadersWaitForTheResponse) {
    Client client(f.port);
    auto response = std::make_shared<ScriptedResponse>(ScriptedResponse::Options{5, false, true});
    response->add("ready", true);
    serveOnce(response, client, get("/delayed"));
    EXPECT_TRUE(silentFor(client, 200));  // not even the header
    response->releaseHeaders();
    response->announce();
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ready");
}

TEST_F(HTTPConnectionLaterBodyTest, AbortClosesAfterWhatWasQueued) {
    Client client(f.port);
    auto response = std::make_shared<ScriptedResponse>(ScriptedResponse::Options{10});
    serveOnce(response, client, get("/abort"));
    response->add("0123");
    response->announce();
    response->giveUp();  // after the announcement: its piece is queued before the close
    EXPECT_FALSE(client.readReply());  // the body stops short of its length...
    EXPECT_TRUE(client.eof());         // ...and the connection is closed
    const std::string& received = client.buffer();
    ASSERT_NE(received.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), "0123");
    EXPECT_TRUE(f.waitForConnections(0));
}

TEST_F(HTTPConnectionLaterBodyTest, ChunkedReplyThatLearnsLateItIsDoneGetsItsClosingChunk) {
    Client client(f.port);
    {
        SCOPED_TRACE("done only after its last piece has gone");
        auto response = std::make_shared<ScriptedResponse>(ScriptedResponse::Options{0, true});
        serveOnce(response, client, get("/late"));
        response->add("abc");
        response->announce();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        response->add("", true);
        response->announce();
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("transfer-encoding"), "chunked");
        EXPECT_EQ(reply->raw.substr(reply->raw.find("\r\n\r\n") + 4), "3\r\nabc\r\n0\r\n\r\n");
    }
    {
        SCOPED_TRACE("no body at all");
        auto response = std::make_shared<ScriptedResponse>(ScriptedResponse::Options{0, true});
        serveOnce(response, client, get("/none"));
        response->add("", true);
        response->announce();
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->raw.substr(reply->raw.find("\r\n\r\n") + 4), "0\r\n\r\n");
    }
}

// ----- Byte ranges ---------------------------------------------------------------------------

struct RangeCase {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
};

constexpr RangeCase kRangeCases[] = {
    {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
    {"bytes=-3", 206, "789", "bytes 7-9/10"},
    {"bytes=7-", 206, "789", "bytes 7-9/10"},
    {"bytes=4", 206, "4", "bytes 4-4/10"},
    {"BYTES = 0-1", 206, "01", "bytes 0-1/10"},
    {"bytes=0-9", 206, "0123456789", "bytes 0-9/10"},
    {"bytes=5-20", 200, "0123456789", ""},
    {"bytes=10-", 200, "0123456789", ""},
    {"bytes=-11", 200, "0123456789", ""},
    {"bytes=-0", 200, "0123456789", ""},
    {"items=0-1", 200, "0123456789", ""},
    {"bytes=0-5,3-7", 200, "0123456789", ""},
    {"bytes=x", 200, "0123456789", ""},
    {"bytes 0-1", 200, "0123456789", ""},
    {"bytes=3-2", 200, "0123456789", ""},
    {"bytes=", 200, "0123456789", ""},
};

TEST_F(HTTPConnectionTest, SingleRangesAndIgnoredRanges) {
    f.b().respond = [](const std::string&, const std::string&, const std::string&) { return std::make_shared<TestResponse>("0123456789"); };
    Client client(f.port);
    for (const auto& c : kRangeCases) {
        SCOPED_TRACE(c.range);
        ASSERT_TRUE(client.send(get("/r", std::string("Range: ") + c.range + "\r\n")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_EQ(reply->header("content-range"), c.contentRange);
        EXPECT_EQ(reply->header("content-length"), std::to_string(std::string(c.body).size()));
    }
    {
        SCOPED_TRACE("HEAD with a valid range gets the 206 header alone");
        ASSERT_TRUE(client.send("HEAD /r HTTP/1.1\r\n" + kHost + "Range: bytes=2-3\r\n\r\n"));
        auto reply = client.readReply(true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 206);
        EXPECT_EQ(reply->header("content-range"), "bytes 2-3/10");
        ASSERT_TRUE(client.send(get("/r")));
        auto next = client.readReply();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "0123456789");
    }
}

TEST_F(HTTPConnectionTest, MultipleRangesAreSentAsByteranges) {
    f.b().respond = [](const std::string&, const std::string&, const std::string&) { return std::make_shared<TestResponse>("0123456789"); };
    Client client(f.port);
    ASSERT_TRUE(client.send(get("/r", "Range: bytes=6-7,0-1,3-4\r\n")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206);
    const std::string type = reply->header("content-type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    const std::string boundary = type.substr(std::string("multipart/byteranges; boundary=").size());
    EXPECT_EQ(boundary.size(), 36u);
    const std::string expected = "\r\n--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n\r\n01" + "\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 3-4/10\r\n\r\n34" + "\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 6-7/10\r\n\r\n67" + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(reply->body, expected);  // "Content-Length" equals the bytes actually sent
    ASSERT_TRUE(client.send(get("/r")));
    auto next = client.readReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "0123456789");
}

TEST_F(HTTPConnectionTest, RangesOfALargeBodyCrossPieceBoundaries) {
    std::string body(2 * 524288 + 100, 'z');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    f.b().respond = [body](const std::string&, const std::string&, const std::string&) { return std::make_shared<TestResponse>(body); };
    Client client(f.port);
    ASSERT_TRUE(client.send(get("/r", "Range: bytes=10-1048586\r\n")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206);
    EXPECT_TRUE(reply->body == body.substr(10, 1048577));
    ASSERT_TRUE(client.send(get("/r", "Range: bytes=0-600000,700000-\r\n")));
    auto multi = client.readReply();
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->status, 206);
    EXPECT_NE(multi->body.find(body.substr(0, 600001)), std::string::npos);
    EXPECT_NE(multi->body.find(body.substr(700000)), std::string::npos);
}

// ----- Formatting ------------------------------------------------------------------------------

TEST(HTTPConnectionFormat, DatesAndChunkFraming) {
    EXPECT_EQ(HTTPConnection::dateAsString(1796802624), "Wed, 09 Dec 2026 07:50:24 GMT");
    EXPECT_EQ(HTTPConnection::dateAsString(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    const auto line = HTTPConnection::chunkedTransferSizeLineForLength(524288);
    EXPECT_EQ(std::string(line.begin(), line.end()), "80000\r\n");
    const auto footer = HTTPConnection::chunkedTransferFooter();
    EXPECT_EQ(std::string(footer.begin(), footer.end()), "\r\n0\r\n\r\n");
}

TEST(HTTPConnectionFormat, QueryParameters) {
    auto params = HTTPConnection::parseParams("a=1&b=x%20y&&=skip&novalue&c=%zz&a=2&d=");
    EXPECT_EQ(params.size(), 4u);
    EXPECT_EQ(params["a"], std::optional<std::string>("2"));
    EXPECT_EQ(params["b"], std::optional<std::string>("x y"));
    EXPECT_EQ(params["c"], std::nullopt);
    EXPECT_EQ(params["d"], std::optional<std::string>(""));
}

// ----- Time-outs -------------------------------------------------------------------------------

class HTTPConnectionTimeoutTest : public HTTPConnectionTest {
protected:
    HTTPConnectionTimeoutTest() : HTTPConnectionTest(HTTPConnectionTimeouts{0.3, 0.3}) {}
};

// The kept connection's read time-out starts once the request has come, so its close comes no
// sooner than 0.3 s after the client began to send: that holds whatever held the test thread.
// It shows that the close waited for the time-out after the reply only when the reply came
// soon after the send; a try whose reply came late, or whose first send a loaded machine held
// past the first request's own 0.3 s (the server then rightly closes without a reply, no sooner
// than 0.3 s after the connect), is made again on a new connection, up to a bound.
TEST_F(HTTPConnectionTimeoutTest, IdleConnectionClosesAfterTheReadTimeout) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    constexpr milliseconds kReadTimeout(300);
    constexpr milliseconds kPromptReply(100);
    constexpr int kTries = 10;
    bool judged = false;
    for (int attempt = 1; attempt <= kTries && !judged; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        const auto connecting = Clock::now();
        Client client(f.port);
        const auto sending = Clock::now();
        const bool sent = client.send(get("/a"));
        const bool replied = sent && client.readReply().has_value();
        const auto repliedAt = Clock::now();
        if (!replied) {
            EXPECT_TRUE(client.closedByPeer());
            EXPECT_GE(Clock::now() - connecting, kReadTimeout) << "closed without a reply before the read time-out";
            continue;
        }
        EXPECT_TRUE(client.closedByPeer());
        const auto closedAt = Clock::now();
        EXPECT_GE(closedAt - sending, kReadTimeout);
        judged = repliedAt - sending < kPromptReply;
    }
    EXPECT_TRUE(judged) << "in each of " << kTries << " tries the reply, or the first send, came late";
    EXPECT_TRUE(f.waitForConnections(0));
}

TEST_F(HTTPConnectionTimeoutTest, StalledBodiesCloseAfterTheReadTimeout) {
    const char* stalls[] = {
        "POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc",
        "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
        "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab",
        "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
        "GET /a HTTP/1.1\r\nHost: loc",
    };
    for (const char* stall : stalls) {
        SCOPED_TRACE(stall);
        Client client(f.port);
        ASSERT_TRUE(client.send(stall));
        EXPECT_TRUE(client.closedByPeer());
    }
    EXPECT_TRUE(f.waitForConnections(0));
}

// ----- Slow clients ----------------------------------------------------------------------------

// Short deadlines: 0.8 s of silence ends a request (and an idle kept connection), a header must be
// whole 2 s after its first byte, and a body may take 0.4 s plus 1 ms for every byte that arrived.
class HTTPConnectionSlowClientTest : public HTTPConnectionTest {
protected:
    explicit HTTPConnectionSlowClientTest(
        HTTPConnectionTimeouts timeouts = {.read = 0.8, .write = 5, .header = 2.0, .bodyGrace = 0.4, .bodyMinRate = 1000})
        : HTTPConnectionTest(timeouts) {
        // A TLS client writing to a connection the server has just ended must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // What a client met that sends its request in pieces, `gap` apart: the reply, or the
    // server's close without a byte of reply, and when (seconds after the first piece).
    struct SlowSend {
        std::optional<Reply> reply;
        bool closedWithoutReply = false;
        double seconds = 0;
    };
    static SlowSend sendSlowly(Client& client, const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
        SlowSend outcome;
        const auto start = std::chrono::steady_clock::now();
        auto closed = [&] {
            outcome.closedWithoutReply = client.eof() && client.buffer().empty();
            outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return outcome;
        };
        client.setTimeoutMs(static_cast<int>(gap.count()));
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0 && client.closedByPeer()) return closed();  // waits one gap
            if (!client.send(pieces[i])) {
                client.closedByPeer();
                return closed();
            }
        }
        client.setTimeoutMs(5000);
        outcome.reply = client.readReply();
        if (!outcome.reply) return closed();
        return outcome;
    }

    // Sends the pieces 300 ms apart on a new connection, over TLS or plain, with the record of
    // the server's calls cleared first.
    SlowSend trickle(bool tls, const std::vector<std::string>& pieces) {
        if (tls) f.b().identity = testing_tls::sharedIdentity();
        else f.b().identity.reset();
        f.record()->clear();
        Client client(f.port, tls);
        if (!client.connected()) {
            ADD_FAILURE() << "no connection";
            return {};
        }
        return sendSlowly(client, pieces, std::chrono::milliseconds(300));
    }

    // The server ended the request without a byte of reply, between `earliest` and `latest`
    // seconds after its first piece, and the connection went without its body finishing.
    void expectEndedWithoutReply(const SlowSend& outcome, double earliest, double latest) {
        EXPECT_FALSE(outcome.reply) << outcome.reply->statusLine;
        EXPECT_TRUE(outcome.closedWithoutReply) << outcome.seconds;
        EXPECT_GE(outcome.seconds, earliest);
        EXPECT_LE(outcome.seconds, latest);
        EXPECT_TRUE(f.waitForConnections(0));
        for (const std::string& e : f.record()->snapshot()) EXPECT_NE(e, "finish");
    }

    static std::vector<std::string> repeated(std::string first, const std::string& piece, int count, std::string last = "") {
        std::vector<std::string> pieces{std::move(first)};
        for (int i = 0; i < count; ++i) pieces.push_back(piece);
        if (!last.empty()) pieces.push_back(std::move(last));
        return pieces;
    }
};

TEST_F(HTTPConnectionSlowClientTest, RegressionATrickleThatNeverStallsIsEndedWithoutAReply) {
    struct Case {
        const char* name;
        bool tls;
        std::vector<std::string> pieces;
        double earliest, latest;  // seconds after the first piece
    };
    const std::string chunkedPost = "POST /p HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
    // Each piece comes well within the 0.8 s of silence that ends a request, for 4.2 s.
    const Case cases[] = {
        // The header deadline, 2 s from the request line, whatever the pace of the lines.
        {"header a line at a time", false, repeated("GET /a HTTP/1.1\r\n", "X-Slow: 1\r\n", 14), 1.8, 3.2},
        // The body's grace of 0.4 s, plus 1 ms for each byte.
        {"chunked body a chunk at a time", false, repeated(chunkedPost, "5\r\nhello\r\n", 14), 0.35, 1.6},
        {"chunked body a chunk at a time over TLS", true, repeated(chunkedPost, "5\r\nhello\r\n", 14), 0.35, 1.6},
        {"body by length a few bytes at a time", false,
         repeated("POST /p HTTP/1.1\r\n" + kHost + "Content-Length: 100000\r\n\r\n", "0123456789", 14), 0.35, 1.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectEndedWithoutReply(trickle(c.tls, c.pieces), c.earliest, c.latest);
    }
}

TEST_F(HTTPConnectionSlowClientTest, RequestsThatKeepUpAreAnswered) {
    struct Case {
        const char* name;
        bool tls;
        std::chrono::milliseconds idleBefore;  // on a kept connection, after a first reply
        std::vector<std::string> pieces;
        std::chrono::milliseconds gap;
        size_t bodyLength;
    };
    const std::string bigBody(3 * 524288 + 5, 'b');
    const std::string chunk300 = "12c\r\n" + std::string(300, 'c') + "\r\n";
    const Case cases[] = {
        {"header lines within the header deadline", false, {},
         repeated("GET /a HTTP/1.1\r\n", "X-Slow: 1\r\n", 4, kHost + "\r\n"), std::chrono::milliseconds(300), 0},
        // Neither the idle wait before the request (0.6 s) nor its header (1.5 s) alone passes
        // a deadline, though together they pass both the idle and the header one.
        {"header after an idle wait", false, std::chrono::milliseconds(600),
         repeated("GET /a HTTP/1.1\r\n", "X-Slow: 1\r\n", 4, kHost + "\r\n"), std::chrono::milliseconds(300), 0},
        // 2000 bytes a second for 3 s: above the rate, though a piece of 6000 bytes takes 3 s.
        {"body by length above the rate", false, {},
         repeated("POST /p HTTP/1.1\r\n" + kHost + "Content-Length: 6000\r\n\r\n", std::string(200, 'l'), 30),
         std::chrono::milliseconds(100), 6000},
        {"chunked body above the rate", false, {},
         repeated("POST /p HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n", chunk300, 20, "0\r\n\r\n"),
         std::chrono::milliseconds(100), 6000},
        {"chunked body above the rate over TLS", true, {},
         repeated("POST /p HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n", chunk300, 20, "0\r\n\r\n"),
         std::chrono::milliseconds(100), 6000},
        {"body at full speed", false, {},
         {"POST /p HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody},
         std::chrono::milliseconds(0), bigBody.size()},
        {"body at full speed over TLS", true, {},
         {"POST /p HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody},
         std::chrono::milliseconds(0), bigBody.size()},
    };
    // The body length the reply saw; set on the connection queue.
    auto received = std::make_shared<std::atomic<size_t>>(0);
    f.b().respond = [received](const std::string&, const std::string&, const std::string& body) {
        *received = body.size();
        return std::make_shared<TestResponse>("hello");
    };
    f.b().recordBody = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tls) f.b().identity = testing_tls::sharedIdentity();
        else f.b().identity.reset();
        Client client(f.port, c.tls);
        ASSERT_TRUE(client.connected());
        if (c.idleBefore.count() > 0) {
            ASSERT_TRUE(client.send(get("/first")));
            ASSERT_TRUE(client.readReply());
            std::this_thread::sleep_for(c.idleBefore);
        }
        *received = 0;
        const SlowSend outcome = sendSlowly(client, c.pieces, c.gap);
        ASSERT_TRUE(outcome.reply) << "closed after " << outcome.seconds << " s";
        EXPECT_EQ(outcome.reply->status, 200);
        EXPECT_EQ(*received, c.bodyLength);
    }
}

// The deadlines of the slow clients, with a body ceiling of 1.5 s after the header's end.
class HTTPConnectionBodyCeilingTest : public HTTPConnectionSlowClientTest {
protected:
    HTTPConnectionBodyCeilingTest()
        : HTTPConnectionSlowClientTest(
              {.read = 0.8, .write = 5, .header = 2.0, .bodyGrace = 0.4, .bodyMinRate = 1000, .bodyCeiling = 1.5}) {}
};

// A body earned a second for every bodyMinRate bytes without end: 99 MiB at loopback speed
// bought some 58 hours of a byte every 25 s. Now, however much came early, a body is ended at
// the ceiling after its header, without a reply; a body that keeps up within it is answered.
TEST_F(HTTPConnectionBodyCeilingTest, RegressionAnEarlyBurstBuysNoMoreThanTheCeiling) {
    struct Case {
        const char* name;
        bool tls;
        std::vector<std::string> pieces;
        bool answered;
    };
    // 100,000 bytes at once earn 100 s at 1000 bytes a second; then a byte every 0.3 s, for
    // 3 s, well within the 0.8 s of silence that ends a request.
    const std::string burst(100000, 'b');
    const std::string byLength = "POST /p HTTP/1.1\r\n" + kHost + "Content-Length: 200000\r\n\r\n";
    const std::string chunked = "POST /p HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"body by length", false, repeated(byLength + burst, "x", 10), false},
        {"chunked body", false, repeated(chunked + "186a0\r\n" + burst + "\r\n", "1\r\nx\r\n", 10), false},
        {"chunked body over TLS", true, repeated(chunked + "186a0\r\n" + burst + "\r\n", "1\r\nx\r\n", 10), false},
        // The same burst and three bytes: whole within the ceiling.
        {"body that ends within the ceiling", false,
         repeated("POST /p HTTP/1.1\r\n" + kHost + "Content-Length: 100003\r\n\r\n" + burst, "x", 3), true},
    };
    f.b().recordBody = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SlowSend outcome = trickle(c.tls, c.pieces);
        if (c.answered) {
            ASSERT_TRUE(outcome.reply) << "closed after " << outcome.seconds << " s";
            EXPECT_EQ(outcome.reply->status, 200);
            continue;
        }
        expectEndedWithoutReply(outcome, 1.4, 2.3);
    }
}

TEST_F(HTTPConnectionSlowClientTest, KeptConnectionThatSendsNothingClosesAtTheIdleDeadline) {
    Client client(f.port);
    ASSERT_TRUE(client.send(get("/a")));
    ASSERT_TRUE(client.readReply());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closedByPeer());
    const auto waited = std::chrono::steady_clock::now() - start;
    // The idle deadline (0.8 s), not the header's (2 s).
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::milliseconds(1800));
}

// ----- TLS -------------------------------------------------------------------------------------

TEST_F(HTTPConnectionTest, SecureServerSpeaksTlsWithItsIdentity) {
    f.b().identity = testing_tls::sharedIdentity();
    Client client(f.port, true);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(get("/t") + (i == 2 ? "POST /p HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nxyz" : "")));
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "hello");
    }
    auto last = client.readReply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    EXPECT_TRUE(waitForEvent("body:xyz"));
}

TEST_F(HTTPConnectionTest, SecureServerWithoutIdentityServesPlainHttp) {
    f.b().identity = platform::TlsIdentity();  // present but empty: no usable identity
    Client client(f.port);
    ASSERT_TRUE(client.send(get("/plain")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// ----- Start: the identity lookup, and clients that have gone ------------------------------

// The identity lookups of ScriptedIdentityConnection: counted, held (with the connection queue
// they run on) while the test holds them, and each given the answer set at the time.
struct IdentityScript {
    std::mutex mutex;
    std::condition_variable cv;
    int lookups = 0;
    bool held = false;
    HTTPConnection::ServerIdentity answer;

    HTTPConnection::ServerIdentity lookup() {
        std::unique_lock lock(mutex);
        ++lookups;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
        return answer;
    }
    void setAnswer(HTTPConnection::ServerIdentity value) {
        std::lock_guard lock(mutex);
        answer = std::move(value);
    }
    void setHeld(bool value) {
        std::lock_guard lock(mutex);
        held = value;
        cv.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex);
        return lookups;
    }
    bool waitForLookups(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return lookups >= n; });
    }
};

std::shared_ptr<IdentityScript>& identityScript() {
    static std::shared_ptr<IdentityScript> script;
    return script;
}

class ScriptedIdentityConnection : public TestConnection {
public:
    using TestConnection::TestConnection;
    bool isSecureServer() override { return true; }
    ServerIdentity sslIdentityAndCertificates() override { return script_->lookup(); }

private:
    std::shared_ptr<IdentityScript> script_ = identityScript();
};

class HTTPConnectionStartTest : public HTTPConnectionTest {
protected:
    void SetUp() override {
        identityScript() = std::make_shared<IdentityScript>();
        f.server->setConnectionClass<ScriptedIdentityConnection>();
        HTTPConnectionTest::SetUp();
    }
    void TearDown() override {
        script().setHeld(false);
        HTTPConnectionTest::TearDown();
    }
    IdentityScript& script() { return *identityScript(); }
    size_t logCount(const std::string& text) {
        auto texts = logTexts();
        return static_cast<size_t>(
            std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }));
    }
};

// An identity that cannot be had for now must never turn the port into plain HTTP: the client
// that speaks plain HTTP gets nothing at all, not even a refusal, and the next connection
// looks again and speaks TLS.
TEST_F(HTTPConnectionStartTest, IdentityUnavailableForNowClosesTheConnectionUnread) {
    script().setAnswer(HTTPConnection::ServerIdentity::unavailableForNow());
    {
        Client plain(f.port);
        ASSERT_TRUE(plain.connected());
        plain.send(get("/") + get("/again"));
        EXPECT_TRUE(plain.closedByPeer()) << plain.buffer();
        EXPECT_EQ(plain.buffer().find("HTTP/1.1"), std::string::npos);
    }
    EXPECT_TRUE(f.waitForConnections(0));
    EXPECT_EQ(script().count(), 1);
    EXPECT_TRUE(f.record()->snapshot().empty());  // nothing was read, so nothing was asked
    EXPECT_EQ(logCount("HTTPConnection["), 1u);
    EXPECT_EQ(logCount("]: No server identity for now; connection closed unread"), 1u);

    script().setAnswer(HTTPConnection::ServerIdentity::found(testing_tls::sharedIdentity()));
    Client secure(f.port, true);
    ASSERT_TRUE(secure.connected());
    ASSERT_TRUE(secure.send(get("/t")));
    auto reply = secure.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(script().count(), 2);
}

// While the shared connection queue is busy (here: with another connection's identity lookup),
// a client connects and goes away again. Its connection must cost no identity lookup when its
// turn comes, and leave the server's list; a client that sent its request before it shut its
// side down has not gone: its request is read and answered.
TEST_F(HTTPConnectionStartTest, ClientThatHasGoneBeforeTheStartCostsNoIdentityLookup) {
    enum class Leave { Reset, Close, RequestThenHalfClose };
    struct Case {
        const char* title;
        Leave leave;
        bool gone;
    };
    const Case cases[] = {
        {"reset (SO_LINGER 0)", Leave::Reset, true},
        {"closed without a request", Leave::Close, true},
        {"request, then its side shut down", Leave::RequestThenHalfClose, false},
    };
    script().setAnswer(HTTPConnection::ServerIdentity::none());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(f.waitForConnections(0));
        const int before = script().count();
        script().setHeld(true);
        Client busy(f.port);
        ASSERT_TRUE(busy.connected());
        ASSERT_TRUE(script().waitForLookups(before + 1));

        auto leaving = std::make_unique<Client>(f.port);
        ASSERT_TRUE(leaving->connected());
        ASSERT_TRUE(f.waitForConnections(2));
        switch (c.leave) {
            case Leave::Reset: {
                const linger abort{1, 0};
                ASSERT_EQ(::setsockopt(leaving->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
                leaving.reset();
                break;
            }
            case Leave::Close:
                leaving.reset();
                break;
            case Leave::RequestThenHalfClose:
                ASSERT_TRUE(leaving->send(get("/leaving")));
                ASSERT_EQ(::shutdown(leaving->fd(), SHUT_WR), 0);
                break;
        }
        script().setHeld(false);

        // The busy connection's request is read only after every start queued before it.
        ASSERT_TRUE(busy.send(get("/busy")));
        auto reply = busy.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        if (c.gone) {
            EXPECT_EQ(script().count(), before + 1);
            EXPECT_TRUE(f.waitForConnections(1));
        } else {
            EXPECT_EQ(script().count(), before + 2);
            EXPECT_TRUE(waitForEvent("reply:GET /leaving"));
        }
        leaving.reset();
    }
}

}  // namespace
