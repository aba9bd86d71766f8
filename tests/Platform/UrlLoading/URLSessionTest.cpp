/*
 * Exercises URLRequest parsing and URLSession downloads against LoopbackHttpServer instances on
 * the loopback interface. Each fixture test gets a fresh temporary directory with a cookie store
 * in it. get() builds a request, starts a download whose completion handler fulfils a promise, and
 * blocks for up to 30 s on the Result. Tests then compare that Result with what the server
 * recorded: requests, headers and abandoned replies. A server must exist before get() is called,
 * because get() does not return until the download completes.
 */
#include "Platform/UrlLoading/URLSession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "Platform/UrlLoading/LoopbackHttpServer.h"
#include "tools/Eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix_test::CannedReply;
using pellix_test::LoopbackHttpServer;
using pellix_test::RecordedRequest;
using platform::URLRequest;
using platform::URLSession;
using platform::URLSessionConfiguration;

// Holds the completion handler's three arguments and the id of the thread it ran on, so a test can
// check that the handler ran off the caller's thread; each part is optional so its absence can be
// checked.
struct Result {
    std::optional<std::vector<uint8_t>> data;
    std::optional<platform::URLResponse> response;
    std::optional<platform::Error> error;
    std::thread::id thread;
};

class URLSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // and not a literal; if it fails, the fatal assertion stops SetUp and the test body does
        // not run.
        char templ[] = "/tmp/pellix-urlsession-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        // The cookie file lives inside dir_, so the remove_all in TearDown deletes it along with
        // the directory.
        store_ = std::make_shared<platform::HTTPCookieStorage>(dir_ + "/Cookies.txt");
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result get(const std::string& url, URLSessionConfiguration config = {}) {
        // A store is filled in only when the caller's configuration has none, so every get() in a
        // test shares store_ and cookies set by one call are seen by the next.
        if (!config.cookieStorage) config.cookieStorage = store_;
        auto request = URLRequest::make(url);
        EXPECT_TRUE(request) << url;
        // The promise is held by shared_ptr so the handler's copy keeps it alive for as long as
        // the session holds the handler.
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        URLSession::create(config)->download(*request, [promise](auto data, auto response, auto error) {
            promise->set_value(Result{std::move(data), std::move(response), std::move(error), std::this_thread::get_id()});
        });
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    }

    std::string dir_;
    std::shared_ptr<platform::HTTPCookieStorage> store_;
};

// Scheme matching ignores case and host() comes back lowercased with IPv6 brackets removed. Other
// schemes, scheme-less text, empty text, a missing host, a space in the host and a CR/LF in the
// URL all yield no request.
TEST(URLRequest, AcceptsOnlyAbsoluteHttpAndHttps) {
    struct Case { const char* text; bool ok; const char* host; };
    constexpr Case cases[] = {
        {"http://127.0.0.1:8080/a?b=1", true, "127.0.0.1"},
        {"HTTPS://Example.com/doc.pdf", true, "example.com"},
        {"https://[::1]:9/x", true, "::1"},
        {"ftp://example.com/x", false, ""},
        {"file:///etc/passwd", false, ""},
        {"example.com/x", false, ""},
        {"", false, ""},
        {"http://", false, ""},
        {"http://exa mple.com/", false, ""},
        {"http://example.com/\r\nX: 1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = URLRequest::make(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (r) {
            EXPECT_EQ(r->host(), c.host);
        }
    }
}

// A mixed-case media type with a parameter must come back lowercased and bare, and a body starting
// with a NUL byte must arrive whole. The handler must run on another thread, and an empty cookie
// store must send no Cookie header.
TEST_F(URLSessionTest, DownloadsBodyAndMediaTypeOnALoaderThread) {
    LoopbackHttpServer server(false, [](const RecordedRequest&) {
        // The length is passed explicitly because the literal starts with NUL; without it the body
        // would be an empty string.
        return CannedReply{200, "Application/PDF; charset=binary", std::string("\0%PDF", 5), {}, false};
    });
    Result r = get(server.baseUrl() + "/doc.pdf");
    ASSERT_FALSE(r.error) << r.error->describe();
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, '%', 'P', 'D', 'F'}));
    EXPECT_EQ(r.response->mimeType, "application/pdf");
    EXPECT_EQ(r.response->statusCode, 200);
    EXPECT_NE(r.thread, std::this_thread::get_id());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/doc.pdf");
    EXPECT_EQ(server.requests()[0].count("cookie"), 0u);
}

// A 404 reply is still a completed download: data and response arrive with no error, and an empty
// content type gives an empty mimeType.
TEST_F(URLSessionTest, ErrorPageIsADownloadToo) {
    LoopbackHttpServer server(false, [](const RecordedRequest&) { return CannedReply{404, "", "not here", {}, false}; });
    Result r = get(server.baseUrl() + "/missing");
    ASSERT_FALSE(r.error);
    EXPECT_EQ(std::string(r.data->begin(), r.data->end()), "not here");
    EXPECT_EQ(r.response->statusCode, 404);
    EXPECT_EQ(r.response->mimeType, "");
}

TEST_F(URLSessionTest, CookieFieldOfTheConfigurationWinsOverTheStore) {
    LoopbackHttpServer server(false, [](const RecordedRequest&) { return CannedReply{}; });
    ASSERT_TRUE(store_->setCookie(*platform::HTTPCookie::make("PellixGetDoc", "stored", "127.0.0.1", "/",
                                                               platform::HTTPCookie::Clock::now() + 1h)));
    URLSessionConfiguration config;
    config.additionalHeaders["Cookie"] = "given=1";
    ASSERT_FALSE(get(server.baseUrl() + "/a", config).error);
    ASSERT_FALSE(get(server.baseUrl() + "/b").error);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].count("cookie"), 1u);
    EXPECT_EQ(requests[0].header("cookie"), "given=1");
    EXPECT_EQ(requests[1].header("cookie"), "PellixGetDoc=stored");
}

// A CR/LF in a header value ends the download with an error in kURLErrorDomain and no data, and
// the server records no request, so the value is refused before anything is sent.
TEST_F(URLSessionTest, HeaderValueWithLineBreakFailsWithoutSending) {
    LoopbackHttpServer server(false, [](const RecordedRequest&) { return CannedReply{}; });
    URLSessionConfiguration config;
    config.additionalHeaders["Cookie"] = "a\r\nX-Injected: 1";
    Result r = get(server.baseUrl() + "/", config);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, platform::kURLErrorDomain);
    EXPECT_FALSE(r.data);
    EXPECT_TRUE(server.requests().empty());
}

// The same TLS server is used for both downloads: it succeeds when its certificate file is trusted
// and fails with a non-empty description under the default configuration.
TEST_F(URLSessionTest, HttpsWithTrustedAndUntrustedCertificate) {
    LoopbackHttpServer server(true, [](const RecordedRequest&) { return CannedReply{200, "text/plain", "secret", {}, false}; });
    URLSessionConfiguration trusted;
    trusted.trustedCertificatesFile = server.certificateFile();
    Result ok = get(server.baseUrl() + "/s", trusted);
    ASSERT_FALSE(ok.error) << ok.error->describe();
    EXPECT_EQ(std::string(ok.data->begin(), ok.data->end()), "secret");

    Result refused = get(server.baseUrl() + "/s");
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(refused.error->description.empty());
}

TEST_F(URLSessionTest, ConnectionRefusedHasReadableError) {
    int port;
    {
        // The server is destroyed at the end of this scope, so its port is known but nothing
        // listens on it any more.
        LoopbackHttpServer server(false, [](const RecordedRequest&) { return CannedReply{}; });
        port = server.port();
    }
    Result r = get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, platform::URLErrorCannotConnectToHost);
    EXPECT_EQ(r.error->description, "Could not connect to the server.");
}

// A 5000-byte body against a 4096-byte limit fails with DataLengthExceedsMaximum, and no partial
// data is passed on.
TEST_F(URLSessionTest, BodyBeyondTheLimitFails) {
    LoopbackHttpServer server(false, [](const RecordedRequest&) { return CannedReply{200, "", std::string(5000, 'x'), {}, false}; });
    URLSessionConfiguration config;
    config.maximumBodyBytes = 4096;
    Result r = get(server.baseUrl() + "/big", config);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, platform::URLErrorDataLengthExceedsMaximum);
    EXPECT_FALSE(r.data);
}

TEST_F(URLSessionTest, FollowsRedirects) {
    LoopbackHttpServer server(false, [](const RecordedRequest& req) {
        // A relative Location header is resolved against the request URL, so the second request
        // asks for /new on the same server.
        if (req.target == "/old") return CannedReply{302, "", "", {"Location: /new"}, false};
        return CannedReply{200, "text/plain", "moved", {}, false};
    });
    Result r = get(server.baseUrl() + "/old");
    ASSERT_FALSE(r.error);
    EXPECT_EQ(std::string(r.data->begin(), r.data->end()), "moved");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(URLSessionTest, ReplyThatNeverComesCompletesOnceWhenTheServerGoesAway) {
    // The final true makes the server never answer. The handler counts its calls and fulfils the
    // promise only on the first, passing whether an error came. Completion must not happen within
    // 100 ms, and stopping the server must then complete it exactly once, with an error.
    LoopbackHttpServer server(false, [](const RecordedRequest&) { return CannedReply{200, "", "", {}, true}; });
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    URLSessionConfiguration config;
    config.cookieStorage = store_;
    URLSession::create(config)->download(*URLRequest::make(server.baseUrl() + "/hang"),
                                                            [calls, promise](auto, auto, auto error) {
                                                                if (calls->fetch_add(1) == 0) promise->set_value(error.has_value());
                                                            });
    EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
    server.stop();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(calls->load(), 1);
}

// A cancelled transfer that the server keeps alive with a byte now and then ends at once: it
// completes once, with the "cancelled" error and no bytes, and the server sees it go away. A
// transfer that has completed is not touched by a later cancel.
TEST_F(URLSessionTest, CancelEndsARunningTransferAndCompletesOnceWithCancelled) {
    LoopbackHttpServer server(false, [](const RecordedRequest& r) {
        // The last two fields keep this reply trickling for 1000 × 20 ms = 20 s, far beyond the 5
        // s the test waits after cancelling.
        if (r.target == "/slow") return CannedReply{200, "", std::string(64 * 1024, 'x'), {}, false, 1000, 20ms};
        return CannedReply{200, "", "whole", {}, false};
    });
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    URLSessionConfiguration config;
    config.cookieStorage = store_;
    auto task = URLSession::create(config)->download(*URLRequest::make(server.baseUrl() + "/slow"),
                                                     [calls, promise](auto data, auto response, auto error) {
                                                         if (calls->fetch_add(1) == 0)
                                                             promise->set_value(Result{std::move(data), std::move(response), std::move(error), {}});
                                                     });
    // Waiting until the server has seen the request makes the cancel hit a transfer that is
    // already running.
    ASSERT_TRUE(testtools::eventually([&] { return server.requests().size() == 1; }));
    EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);  // 20 s of trickle to go
    task->cancel();
    // The second cancel must change nothing, which the call counter checked below confirms.
    task->cancel();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    Result r = future.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, platform::URLErrorCancelled);
    EXPECT_EQ(r.error->description, "cancelled");
    EXPECT_FALSE(r.data);
    // abandonedReplies counts replies whose client went away before they ended; the value is
    // polled for up to 5 s because the server notices the loss asynchronously.
    EXPECT_TRUE(testtools::eventually([&] { return server.abandonedReplies() == 1; }, 5s));
    EXPECT_EQ(calls->load(), 1);

    // Here the download has already completed before cancel is called, so the delivered body and
    // its lack of an error must stay as they were.
    auto done = std::make_shared<std::promise<Result>>();
    auto doneFuture = done->get_future();
    auto finished = URLSession::create(config)->download(*URLRequest::make(server.baseUrl() + "/whole"), [done](auto data, auto response, auto error) {
        done->set_value(Result{std::move(data), std::move(response), std::move(error), {}});
    });
    ASSERT_EQ(doneFuture.wait_for(30s), std::future_status::ready);
    finished->cancel();
    Result whole = doneFuture.get();
    ASSERT_FALSE(whole.error);
    EXPECT_EQ(std::string(whole.data->begin(), whole.data->end()), "whole");
}

}  // namespace
