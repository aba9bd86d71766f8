#include "PlxHttp/PlxHTTPConnection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/HTTPServer.h"
#include "Core/HTTPServerTestSupport.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/KeychainTestHome.h"
#include "tools/Eventually.h"

// Failures name the outcome.
inline void PrintTo(HTTPConnection::ServerIdentity::Kind kind, std::ostream* os) {
    using Kind = HTTPConnection::ServerIdentity::Kind;
    *os << (kind == Kind::Found ? "Found" : kind == Kind::None ? "None" : "UnavailableForNow");
}

namespace {

using Kind = HTTPConnection::ServerIdentity::Kind;

// A keychain of its own (a temporary home) holding the identity that the first lookup made.
// breakFile() turns one of its files into one that opens and then fails every read with EIO,
// a link to /proc/self/mem (an address never mapped): a read error that may pass by itself,
// as the files of a process out of descriptors are.
class PlxHTTPConnectionTest : public keychain_test::TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        ASSERT_EQ(platform::Keychain::setSearchList({"login"}), platform::kKeychainSuccess);
        ASSERT_EQ(lookup().kind, Kind::Found);  // made now, on first use
        log_->clear();
    }
    HTTPConnection::ServerIdentity lookup() {
        keychain_test::StdoutCapture out(root_ + "/stdout");  // a new certificate is printed
        return HTTPConnection::create<PlxHTTPConnection>(nullptr, nullptr)->sslIdentityAndCertificates();
    }
    // The store's files, by name: KEY stands for the identity's key file.
    std::string pathOf(const std::string& file) {
        if (file != "KEY") return storeDir() + "/" + file;
        for (const auto& e : std::filesystem::directory_iterator(storeDir() + "/login.keychain")) {
            if (e.path().string().ends_with(".key.pem")) return e.path().string();
        }
        return {};
    }
    void breakFile(const std::string& path) {
        std::filesystem::rename(path, path + ".saved");
        std::filesystem::create_symlink("/proc/self/mem", path);
    }
    void mendFile(const std::string& path) {
        std::filesystem::remove(path);
        std::filesystem::rename(path + ".saved", path);
    }
    // A server of the program's connection class on a free port of 127.0.0.1; nullptr (with
    // the reason added to the test's failures) when it cannot start.
    static std::shared_ptr<HTTPServer> startServer(std::shared_ptr<RequestBodyBudget> bodyBudget = nullptr) {
        auto server = HTTPServer::create();
        server->setConnectionClass<PlxHTTPConnection>();
        if (bodyBudget) server->setRequestBodyBudget(std::move(bodyBudget));
        server->setInterface(std::string("127.0.0.1"));
        server->setPort(0);
        platform::Error error;
        if (!server->start(&error)) {
            ADD_FAILURE() << error.describe();
            return nullptr;
        }
        return server;
    }
};

// A keychain that cannot be read for now is not one without an identity: the lookup says "not
// now", makes no second identity, and finds the stored one once the file reads again.
TEST_F(PlxHTTPConnectionTest, KeychainThatCannotBeReadForNowGivesNoIdentityForNow) {
    const auto stored = lookup();
    ASSERT_EQ(stored.kind, Kind::Found);
    for (const std::string file : {"search-list.json", "login.keychain/items.json", "KEY"}) {
        SCOPED_TRACE(file);
        const std::string path = pathOf(file);
        ASSERT_FALSE(path.empty());
        breakFile(path);
        log_->clear();
        EXPECT_EQ(lookup().kind, Kind::UnavailableForNow);
        EXPECT_EQ(log_->count("Adding new certificate"), 0u);
        mendFile(path);
        const auto again = lookup();
        ASSERT_EQ(again.kind, Kind::Found);
        EXPECT_EQ(X509_cmp(again.identity.certificates().front().get(), stored.identity.certificates().front().get()), 0);
        EXPECT_EQ(log_->count("Adding new certificate"), 0u);
    }
}

// First use with a keychain that reads fine but cannot take the new identity: the lock of the
// keychain's change, or of the trust setting's, cannot be opened. For a reason that may pass
// (EIO: a locked pseudo-terminal in the lock's place) the lookup says "not now", keeps nothing
// of the identity it made, and once the lock opens again the next lookup makes exactly one.
// For a reason that stays (a folder in the lock's place) there is no identity at all when it
// cannot be stored, and an untrusted one that stays when only the trust setting failed.
TEST_F(PlxHTTPConnectionTest, IdentityThatCannotBeStoredForNowGivesNoIdentityForNow) {
    keychain_test::LockedTerminal terminal;
    if (terminal.slavePath().empty()) GTEST_SKIP() << "no pseudo-terminal";
    const std::string keychain = storeDir() + "/login.keychain";
    const auto lockedTerminal = [&](const std::string& lock) {
        std::filesystem::create_symlink(terminal.slavePath(), lock);
    };
    const auto folder = [](const std::string& lock) { std::filesystem::create_directory(lock); };
    struct Case {
        const char* title;
        std::string lock;
        std::function<void(const std::string&)> breakLock;
        Kind expected;
    };
    const Case cases[] = {
        {"keychain lock opens with EIO", keychain + "/.lock", lockedTerminal, Kind::UnavailableForNow},
        {"keychain lock is a folder", keychain + "/.lock", folder, Kind::None},
        {"trust lock opens with EIO", storeDir() + "/.trust-lock", lockedTerminal, Kind::UnavailableForNow},
        {"trust lock is a folder", storeDir() + "/.trust-lock", folder, Kind::Found},
    };
    const auto itemsListed = [&] {
        if (!std::filesystem::exists(keychain + "/items.json")) return size_t{0};
        return nlohmann::json::parse(keychain_test::readFile(keychain + "/items.json"))["items"].size();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove_all(keychain);  // the identity made before
        std::filesystem::create_directories(keychain);
        std::filesystem::remove(c.lock);
        c.breakLock(c.lock);
        log_->clear();
        for (int connection = 0; connection < 2; ++connection) EXPECT_EQ(lookup().kind, c.expected);
        const bool kept = c.expected == Kind::Found;
        EXPECT_EQ(log_->count("Adding new certificate for Pellix"), kept ? 1u : 2u);
        EXPECT_EQ(itemsListed(), kept ? 1u : 0u);

        std::filesystem::remove(c.lock);
        log_->clear();
        ASSERT_EQ(lookup().kind, Kind::Found);
        ASSERT_EQ(lookup().kind, Kind::Found);
        EXPECT_EQ(log_->count("Adding new certificate for Pellix"), kept ? 0u : 1u);
        EXPECT_EQ(itemsListed(), 1u);
        size_t keys = 0;
        for (const auto& e : std::filesystem::directory_iterator(keychain)) keys += e.path().string().ends_with(".key.pem");
        EXPECT_EQ(keys, 1u);
    }
}

// Over the port: while the keychain cannot be read, a client speaking plain HTTP gets nothing
// at all, not even a refusal; once it reads again, the next connection speaks TLS.
TEST_F(PlxHTTPConnectionTest, KeychainThatCannotBeReadForNowNeverServesPlainHttp) {
    auto server = startServer();
    ASSERT_TRUE(server);
    const uint16_t port = server->listeningPort();

    const std::string search = pathOf("search-list.json");
    breakFile(search);
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        server_test::Client plain(port);
        ASSERT_TRUE(plain.connected());
        plain.send("POST /scard/version HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_TRUE(plain.closedByPeer()) << plain.buffer();
        EXPECT_EQ(plain.buffer().find("HTTP/1.1"), std::string::npos);
    }
    mendFile(search);

    server_test::Client secure(port, true);
    ASSERT_TRUE(secure.connected());
    ASSERT_TRUE(secure.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto reply = secure.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, PlxHTTPConnection::kRootPage);
    EXPECT_EQ(log_->count("Adding new certificate"), 0u);
    server->stop();
}

// The gate's own refusals end the way every other reply does: what a reply says of the
// connection is what the connection then does, for HTTP/1.0 and 1.1 and every "Connection"
// a client may send.
TEST_F(PlxHTTPConnectionTest, GateRepliesSayWhetherTheConnectionThenCloses) {
    auto server = startServer();
    ASSERT_TRUE(server);
    const uint16_t port = server->listeningPort();

    struct GateReply {
        const char* title;
        const char* head;  // request line up to the version
        const char* rest;  // the fields after the version's CRLF, before "Connection"
        const char* body;
        int status;
    };
    const GateReply replies[] = {
        {"the page", "GET / ", "Host: localhost\r\n", "", 200},
        {"the page, HEAD", "HEAD / ", "Host: localhost\r\n", "", 200},
        {"Host header refused", "GET / ", "Host: LOCALHOST\r\n", "", 403},
        {"API call without an Origin", "POST /scard/version ", "Host: localhost\r\nContent-Length: 2\r\n", "{}", 403},
        {"host not local", "GET / ", "Host: example.com\r\n", "", 404},
        {"unknown path", "GET /other ", "Host: localhost\r\n", "", 404},
    };
    struct Request {
        const char* version;
        const char* connection;  // "" = no field
        bool kept;
        const char* keptAs;      // "" = no field
    };
    const Request requests[] = {
        {"HTTP/1.1", "", true, ""},
        {"HTTP/1.1", "keep-alive", true, ""},
        {"HTTP/1.1", "close", false, ""},
        {"HTTP/1.1", "keep-alive, close", false, ""},
        {"HTTP/1.1", "Upgrade, close", false, ""},
        {"HTTP/1.0", "", false, ""},
        {"HTTP/1.0", "keep-alive", true, "keep-alive"},
        {"HTTP/1.0", "close", false, ""},
        {"HTTP/1.0", "keep-alive, close", false, ""},
        {"HTTP/1.0", "Upgrade, close", false, ""},
    };
    for (const GateReply& r : replies) {
        for (const Request& c : requests) {
            SCOPED_TRACE(std::string(r.title) + ", " + c.version + " Connection: " + c.connection);
            const std::string field = *c.connection ? std::string("Connection: ") + c.connection + "\r\n" : "";
            server_test::Client client(port, true);
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send(std::string(r.head) + c.version + "\r\n" + r.rest + field + "\r\n" + r.body));
            auto reply = client.readReply(std::string(r.head).starts_with("HEAD"));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, r.status);
            EXPECT_EQ(reply->header("connection"), c.kept ? c.keptAs : "close");
            if (c.kept) {
                ASSERT_TRUE(client.send(std::string("GET / ") + c.version + "\r\nHost: localhost\r\n" + field + "\r\n"));
                auto next = client.readReply();
                ASSERT_TRUE(next) << "the reply said the connection was kept and it closed";
                EXPECT_EQ(next->status, 200);
                EXPECT_EQ(next->body, PlxHTTPConnection::kRootPage);
            } else {
                EXPECT_TRUE(client.closedByPeer()) << "the reply said close and the connection stayed open";
            }
        }
    }
    server->stop();
}

// The program's connection holds an API call's body in its request until the reply has been
// sent, and bodies were held without bound: now they count in the server's budget (1 MiB here,
// 768 KiB of it for bodies over 64 KiB), a storedoc that does not fit is refused with 503
// before a byte of it is read, and meanwhile the API still answers a version and a small
// storedoc.
TEST_F(PlxHTTPConnectionTest, RegressionStoredocBeyondTheBodyBudgetIsRefusedWhileTheApiAnswers) {
    std::filesystem::create_directories(root_ + "/tmp");
    keychain_test::ScopedEnv tmpdir("TMPDIR", root_ + "/tmp");  // where documents are stored
    auto budget = std::make_shared<RequestBodyBudget>(1 << 20, 256 << 10, 64 << 10);
    auto server = startServer(budget);
    ASSERT_TRUE(server);
    const uint16_t port = server->listeningPort();
    const auto storedoc = [](size_t hexDigits) { return R"({"document":")" + std::string(hexDigits, 'a') + R"("})"; };
    const auto head = [](const std::string& path, size_t length) {
        return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nOrigin: https://signer.pellix.com\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    const auto errorcode = [](const server_test::Reply& reply) {
        return nlohmann::json::parse(reply.body, nullptr, false).value("errorcode", -1);
    };

    // Half of a 700 KiB storedoc holds its whole length.
    const std::string held = storedoc(700 << 10);
    server_test::Client holder(port, true);
    ASSERT_TRUE(holder.connected());
    ASSERT_TRUE(holder.send(head("/scard/storedoc", held.size()) + held.substr(0, held.size() / 2)));
    EXPECT_TRUE(testtools::eventually([&] { return budget->used() == held.size(); })) << "held: " << budget->used();

    {
        SCOPED_TRACE("a storedoc beyond what remains, its header alone sent");
        server_test::Client client(port, true);
        ASSERT_TRUE(client.send(head("/scard/storedoc", storedoc(400 << 10).size())));
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(reply->header("retry-after"), "5");
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        SCOPED_TRACE("the version and a 50 KiB storedoc meanwhile");
        server_test::Client client(port, true);
        ASSERT_TRUE(client.send(head("/scard/version", 2) + "{}"));
        auto version = client.readReply();
        ASSERT_TRUE(version);
        EXPECT_EQ(version->status, 200);
        EXPECT_TRUE(nlohmann::json::parse(version->body, nullptr, false).contains("version")) << version->body;
        const std::string small = storedoc(50 << 10);
        ASSERT_TRUE(client.send(head("/scard/storedoc", small.size()) + small));
        auto stored = client.readReply();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, 200);
        EXPECT_EQ(errorcode(*stored), 0) << stored->body;
    }

    ASSERT_TRUE(holder.send(held.substr(held.size() / 2)));
    auto reply = holder.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(errorcode(*reply), 0) << reply->body;
    EXPECT_TRUE(testtools::eventually([&] { return budget->used() == 0; })) << "held: " << budget->used();
    server->stop();
}


// The 503 for want of body memory carried no "Access-Control-Allow-Origin": a page's fetch saw
// a network error and could not read "Retry-After". Now the 503 of a request from an allowed
// origin names that origin, exactly as received; any other origin, or none, gets no such field,
// and the other refusals stay as they were.
TEST_F(PlxHTTPConnectionTest, RegressionA503ForBodyMemoryIsReadableByThePageThatSentIt) {
    auto budget = std::make_shared<RequestBodyBudget>(1 << 20, 256 << 10, 64 << 10);
    auto server = startServer(budget);
    ASSERT_TRUE(server);
    const uint16_t port = server->listeningPort();
    const auto head = [](size_t length, const std::string& origin) {
        return "POST /scard/storedoc HTTP/1.1\r\nHost: localhost\r\n" + origin + "Content-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    const std::string allowed = "Origin: https://signer.pellix.com\r\n";
    // 700 KiB held of the 768 KiB that large bodies may hold.
    server_test::Client holder(port, true);
    ASSERT_TRUE(holder.connected());
    ASSERT_TRUE(holder.send(head(700 << 10, allowed) + "{"));
    ASSERT_TRUE(testtools::eventually([&] { return budget->used() == (700u << 10); })) << "held: " << budget->used();

    struct Case {
        const char* name;
        std::string origin;  // the request's "Origin" line
        uint64_t length;
        int status;
        std::string allowOrigin;  // "": no such field
    };
    const Case cases[] = {
        {"an allowed origin", allowed, 400 << 10, 503, "https://signer.pellix.com"},
        {"an allowed origin in capitals", "Origin: HTTPS://SIGNER.Pellix.COM\r\n", 400 << 10, 503,
         "HTTPS://SIGNER.Pellix.COM"},
        {"no origin", "", 400 << 10, 503, ""},
        {"an origin outside the allowed ones", "Origin: https://signer.example.com\r\n", 400 << 10, 503, ""},
        {"413 from an allowed origin", allowed, HTTPConnection::kMaxRequestBodyLength + 1, 413, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_test::Client client(port, true);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(head(c.length, c.origin)));
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header("access-control-allow-origin"), c.allowOrigin);
        EXPECT_EQ(reply->header("retry-after"), c.status == 503 ? "5" : "");
        EXPECT_TRUE(client.endedInOrder());
    }
    server->stop();
}

}  // namespace
