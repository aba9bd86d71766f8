/*
 * Tests how HTTPConfig stores its document root, time-outs and request-body budget, and how
 * HTTPConnection maps request URIs to files under that root. The root is standardized only when a
 * queue is given, and a relative root stays relative. The FileLookup fixture builds a temporary
 * tree per test process and records the log through LxLog. Its tests check which URIs resolve,
 * fall back to an index file or are refused, and how many refusals are logged.
 */
#include "Core/HTTPConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Core/HTTPConnection.h"
#include "Core/HTTPServer.h"
#include "Logging/LoggingTestSupport.h"
#include "Logging/LxLog.h"

namespace {

TEST(HTTPConfig, DocumentRootIsStandardizedWhenAQueueIsGiven) {
    // Each case pairs a given root with what documentRoot() must return: "/srv/./a/../www//" loses
    // ".", "a/.." and trailing slashes to become "/srv/www", while "/" and "/.." both come back as
    // "//".
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {"/srv/www", "/srv/www"},   {"/srv/www/", "/srv/www"},     {"/srv/./a/../www//", "/srv/www"},
        {"/", "//"},                {"/..", "//"},                 {"rel/../x/", "x"},
    };
    // One queue serves every case, so queue() is compared by pointer identity.
    auto queue = platform::DispatchQueue::createSerial("HTTPConnection");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto config = HTTPConfig::initWithServer({}, std::string(c.given), queue);
        EXPECT_EQ(config->documentRoot(), std::optional<std::string>(c.stored));
        EXPECT_EQ(config->queue(), queue);
    }
    // Without a queue the root is kept as given, and there are no time-outs to lower.
    auto plain = HTTPConfig::initWithServer({}, std::string("/srv/./www/"));
    EXPECT_EQ(plain->documentRoot(), std::optional<std::string>("/srv/./www/"));
    EXPECT_EQ(plain->queue(), nullptr);
    EXPECT_EQ(plain->timeouts().read, 30.0);
    EXPECT_EQ(plain->timeouts().write, 30.0);
    EXPECT_EQ(plain->timeouts().header, 20.0);
    EXPECT_EQ(plain->timeouts().bodyGrace, 20.0);
    EXPECT_EQ(plain->timeouts().bodyMinRate, 500.0);
    EXPECT_EQ(plain->timeouts().bodyCeiling, 300.0);
    EXPECT_EQ(plain->timeouts().linger, 5.0);
    EXPECT_EQ(plain->timeouts().lingerCeiling, 30.0);
    // A missing root stays missing even when a queue is given.
    EXPECT_EQ(HTTPConfig::initWithServer({}, std::nullopt, queue)->documentRoot(), std::nullopt);
    // Bodies are held in the process's budget unless a budget of their own is given.
    EXPECT_EQ(plain->requestBodyBudget(), HTTPServer::processRequestBodyBudget());
    EXPECT_EQ(HTTPConfig::initWithServer({}, std::nullopt, queue)->requestBodyBudget(), HTTPServer::processRequestBodyBudget());
    // A budget passed as the fifth argument replaces the process-wide one for this configuration
    // only.
    auto own = std::make_shared<RequestBodyBudget>(1000, 0, 100);
    EXPECT_EQ(HTTPConfig::initWithServer({}, std::nullopt, queue, {}, own)->requestBodyBudget(), own);
    EXPECT_EQ(HTTPServer::processRequestBodyBudget()->limit(), HTTPServer::kRequestBodyMemoryBudget);
}

class FileLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at once from sharing one tree.
        root = std::filesystem::temp_directory_path() / ("pellix-lookup-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "dir");
        // "bare" has no index file, so a plain lookup of it fails while "dir" resolves to its
        // index.htm.
        std::filesystem::create_directories(root / "bare");
        std::ofstream(root / "file.txt") << "x";
        std::ofstream(root / "dir" / "index.htm") << "x";
        // A file beside the root whose name starts with the root's own name, so a path check by
        // string prefix alone would take it as inside.
        std::ofstream(root.string() + "-sibling") << "x";
        LxLog::addLogger(logger);
    }
    void TearDown() override {
        // Flushing before the logger is removed lets messages still queued from the test reach it.
        LxLog::flushLog();
        LxLog::removeLogger(logger);
        std::filesystem::remove_all(root);
        std::filesystem::remove(root.string() + "-sibling");
    }
    std::shared_ptr<HTTPConnection> connection(std::optional<std::string> documentRoot) {
        // A queue is passed so the root is standardized, as in the first test.
        auto config = HTTPConfig::initWithServer({}, std::move(documentRoot), platform::DispatchQueue::createSerial("c"));
        return HTTPConnection::create(AsyncSocket::create(), config);
    }
    std::filesystem::path root;
    std::shared_ptr<logging_test::RecordingLogger> logger = std::make_shared<logging_test::RecordingLogger>();
};

TEST_F(FileLookup, PathsUnderTheRootOnly) {
    auto c = connection(root.string());
    const std::string r = root.string();
    EXPECT_EQ(c->filePathForURI("/file.txt"), std::optional<std::string>(r + "/file.txt"));
    EXPECT_EQ(c->filePathForURI("/file.txt?x=1"), std::optional<std::string>(r + "/file.txt"));
    EXPECT_EQ(c->filePathForURI("/fi%6Ce.txt"), std::optional<std::string>(r + "/file.txt"));
    EXPECT_EQ(c->filePathForURI("/dir"), std::optional<std::string>(r + "/dir/index.htm"));
    EXPECT_EQ(c->filePathForURI("/bare"), std::nullopt);
    // With true, a directory without an index file resolves to itself.
    EXPECT_EQ(c->filePathForURI("/bare", true), std::optional<std::string>(r + "/bare"));
    EXPECT_EQ(c->filePathForURI("/"), std::nullopt);  // no index file in the root
    EXPECT_EQ(c->filePathForURI("/../" + root.filename().string() + "-sibling"), std::nullopt);
    // "%2e%2e" decodes to "..", so this and the sibling lookup above are the two refusals counted
    // below.
    EXPECT_EQ(c->filePathForURI("/%2e%2e/etc/passwd"), std::nullopt);
    LxLog::flushLog();
    auto texts = logger->texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("]: Request for file outside document root") != std::string::npos; }),
              2);
}

TEST_F(FileLookup, NoDocumentRoot) {
    auto c = connection(std::nullopt);
    EXPECT_EQ(c->filePathForURI("/file.txt"), std::nullopt);
    EXPECT_EQ(c->httpResponseForMethod("GET", "/file.txt"), nullptr);
    LxLog::flushLog();
    auto texts = logger->texts();
    // The first of the two lines names the connection by a hex pointer, then gives the reason.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("HTTPConnection[0x", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("]: No configured document root"), std::string::npos);
}

}  // namespace
