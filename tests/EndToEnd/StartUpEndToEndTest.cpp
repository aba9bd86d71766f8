// Start-up and first-use provisioning of the running program: nothing but listening happens
// before the first connection; the first connection makes the identity (store, NSS database,
// the PEM blocks on standard output), later connections and later runs use it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EndToEnd/E2eFixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int countOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(StartUpTest, TheFirstConnectionProvisionsTheIdentityAndLaterOnesDoNot) {
    PellixProcess pellix;
    ASSERT_TRUE(pellix.start()) << pellix.error();
    EXPECT_TRUE(eventually([&] { return pellix.standardError().find("Running pellix version: 1.4.0") != std::string::npos; }))
        << pellix.standardError();
    std::cout << "start to listening: " << pellix.startToListening().count() << " us\n";

    // Listening alone makes nothing.
    EXPECT_EQ(pellix.certificatesInStore(), 0);
    EXPECT_EQ(pellix.certificatesWritten(), 0);
    EXPECT_FALSE(fs::exists(pellix.home() + "/.pki/nssdb"));

    HttpsClient first(HttpsClient::Options::anyCertificate());
    const HttpReply page = first.get("/");
    ASSERT_EQ(page.status, 200) << page.error << "\n" << pellix.standardError();
    EXPECT_EQ(pellix.certificatesInStore(), 1);
    EXPECT_TRUE(eventually([&] { return pellix.certificatesWritten() == 1; }))
        << "standard output:\n" << pellix.standardOutput();
    // The certificate only: the private key never leaves the keychain store.
    EXPECT_EQ(pellix.standardOutput().find("PRIVATE KEY-----"), std::string::npos);
    EXPECT_TRUE(fs::exists(pellix.home() + "/.pki/nssdb")) << "the certificate was not trusted for the browsers";

    // The certificate served is the one stored: a client that trusts only that file verifies.
    const auto file = pellix.certificateFile();
    ASSERT_TRUE(file);
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        HttpsClient verified(HttpsClient::Options::trusting(*file, address));
        const HttpReply again = verified.get("/");
        EXPECT_EQ(again.status, 200) << again.error;
    }
    EXPECT_EQ(pellix.certificatesInStore(), 1);
    EXPECT_EQ(pellix.certificatesWritten(), 1);

    // A later run with the same home finds the identity.
    pellix.stop();
    ASSERT_TRUE(pellix.start()) << pellix.error();
    HttpsClient later(HttpsClient::Options::trusting(*file));
    const HttpReply reply = later.get("/");
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(pellix.certificatesInStore(), 1);
    EXPECT_EQ(pellix.certificatesWritten(), 0);
}

// Under a file-size limit a write past the limit fails instead of ending the process: a
// document larger than the limit gets the store's failure reply and leaves no file, standard
// error (a file here) fills up to the limit with the loggers' lines and no further, and
// pellix serves on in either case.
TEST(StartUpTest, AFileSizeLimitFailsTheWriteAndPellixServesOn) {
    using nlohmann::json;
    constexpr unsigned long kLimit = 1000000;
    const auto storeDocument = [](HttpsClient& client, const std::string& hexText) {
        const HttpReply reply = client.post("/scard/storedoc", json({{"document", hexText}}).dump());
        EXPECT_EQ(reply.status, 200) << reply.error;
        const json parsed = json::parse(reply.body, nullptr, false);
        return parsed.is_object() ? parsed : json::object();
    };
    struct Case {
        const char* title;
        std::function<void(HttpsClient&, PellixProcess&)> pushPastTheLimit;
    };
    const Case cases[] = {
        {"a document larger than the limit",
         [&](HttpsClient& client, PellixProcess& pellix) {
             const json stored = storeDocument(client, std::string(2 * 2000000, 'A'));  // 2 MB
             EXPECT_EQ(stored.value("errorcode", -1), 501) << stored.dump();
             EXPECT_EQ(stored.value("errormessage", ""), "File creation failed.") << stored.dump();
             EXPECT_TRUE(fs::is_empty(pellix.tmpDir())) << "a part of the document was left behind";
         }},
        {"log lines that fill standard error",
         [&](HttpsClient& client, PellixProcess& pellix) {
             // Each unknown path is a warning line of some 8 KB, the path in it; the
             // requests go on until a few lines have met the limit.
             const std::string path = "/" + std::string(8000, 'p');
             int pastTheLimit = 0;
             for (int i = 0; i < 300 && pastTheLimit < 5; ++i) {
                 const HttpReply reply = client.get(path);
                 ASSERT_EQ(reply.status, 404) << reply.error;
                 if (fs::file_size(pellix.root() + "/stderr.log") + 9000 > kLimit) ++pastTheLimit;
             }
             EXPECT_EQ(pastTheLimit, 5) << "standard error never came near the limit";
             EXPECT_LE(fs::file_size(pellix.root() + "/stderr.log"), kLimit);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        PellixProcess pellix;
        pellix.setFileSizeLimit(kLimit);
        ASSERT_TRUE(pellix.start()) << pellix.error();
        HttpsClient client(HttpsClient::Options::anyCertificate());
        ASSERT_EQ(client.get("/").status, 200) << pellix.standardError();

        c.pushPastTheLimit(client, pellix);
        if (!pellix.running()) {
            ADD_FAILURE() << "pellix ended; standard error:\n" << pellix.standardError().substr(0, 2000);
            continue;
        }
        // The same connection and a new one are served, and a document that fits is stored.
        EXPECT_EQ(client.get("/").status, 200);
        HttpsClient later(HttpsClient::Options::anyCertificate());
        const json small = storeDocument(later, "0A0B0C");
        EXPECT_EQ(small.value("errorcode", -1), 0) << small.dump();
        EXPECT_TRUE(pellix.running());
    }
}

// A damaged keychain store (the identity's key file gone) costs one new identity: HTTPS is back
// from the next connection on, and later connections find the new identity instead of making
// one each.
TEST(StartUpTest, ADamagedStoreMakesOneNewIdentityAndHttpsComesBack) {
    PellixProcess pellix;
    ASSERT_TRUE(pellix.start()) << pellix.error();
    HttpsClient first(HttpsClient::Options::anyCertificate());
    ASSERT_EQ(first.get("/").status, 200) << pellix.standardError();
    ASSERT_TRUE(eventually([&] { return pellix.certificatesWritten() == 1; }));

    int removed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(pellix.dataHome())) {
        if (entry.path().filename().string().ends_with(".key.pem")) removed += fs::remove(entry.path()) ? 1 : 0;
    }
    ASSERT_EQ(removed, 1);

    for (int connection = 1; connection <= 4; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        HttpsClient client(HttpsClient::Options::anyCertificate());
        const HttpReply page = client.get("/");
        EXPECT_EQ(page.status, 200) << page.error << "\n" << pellix.standardError();
    }
    EXPECT_EQ(pellix.certificatesWritten(), 2) << "standard output:\n" << pellix.standardOutput();
    EXPECT_EQ(pellix.certificatesInStore(), 2);
    // The new identity is the one served.
    const auto file = pellix.certificateFile();
    ASSERT_TRUE(file);
    HttpsClient verified(HttpsClient::Options::trusting(*file));
    EXPECT_EQ(verified.get("/").status, 200);
    EXPECT_NE(pellix.standardError().find("is unreadable: missing"), std::string::npos) << pellix.standardError();
}

// A crowd of connections that uses up pellix's descriptors leaves it unable to open its
// keychain store ("Too many open files"). That is not an empty store: no second identity is
// made while it lasts, and once the crowd has gone HTTPS comes back with the identity pellix had.
TEST(StartUpTest, RunningOutOfDescriptorsMakesNoSecondIdentity) {
    PellixProcess pellix;
    pellix.letTypeCheckReportsPass();
    ASSERT_TRUE(pellix.start()) << pellix.error();
    HttpsClient first(HttpsClient::Options::anyCertificate());
    ASSERT_EQ(first.get("/").status, 200) << pellix.standardError();
    ASSERT_TRUE(eventually([&] { return pellix.certificatesWritten() == 1; }));
    const auto written = pellix.certificateFile();
    ASSERT_TRUE(written);
    const std::string original = pellix.root() + "/original.pem";
    ASSERT_TRUE(writeFile(original, readFile(*written)));

    const rlimit few{64, 64};
    ASSERT_EQ(::prlimit(pellix.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
    std::vector<int> crowd;
    for (int i = 0; i < 100; ++i) {
        if (const int fd = rawConnection(); fd >= 0) crowd.push_back(fd);
    }
    // The crowd stays until an identity lookup has met the shortage. "Too many open files" alone
    // is not enough: the listener's pause says it too, and the lookups may all have found a
    // descriptor before the last accept failed, so that the case would test nothing.
    const std::string kUnreadable = "The keychain cannot be read for now; no new certificate for Pellix is made";
    EXPECT_TRUE(eventually([&] { return pellix.standardError().find(kUnreadable) != std::string::npos; }, 60s))
        << pellix.standardError();
    for (int fd : crowd) ::close(fd);

    // HTTPS with the identity pellix had, once descriptors are free again.
    EXPECT_TRUE(eventually(
        [&] {
            HttpsClient::Options options = HttpsClient::Options::trusting(original);
            options.timeoutMs = 5000;
            HttpsClient client(options);
            return client.get("/").status == 200;
        },
        60s))
        << pellix.standardError();
    const std::string errors = pellix.standardError();
    EXPECT_EQ(countOf(errors, "Adding new certificate for Pellix"), 1) << errors;
    EXPECT_GE(countOf(errors, kUnreadable), 1);
    EXPECT_EQ(pellix.certificatesWritten(), 1);
    EXPECT_EQ(pellix.certificatesInStore(), 1);
    EXPECT_TRUE(pellix.running());
    // The only sanitizer findings allowed: type checks of virtual calls, which fail for sound
    // objects while there is no descriptor to read them with. Their note says "invalid vptr", or,
    // when it could read the object after all, names a type that is the one expected.
    EXPECT_EQ(countOf(errors, "runtime error:"), countOf(errors, "which does not point to an object of type"))
        << errors;
}

// The same crowd, each connection sending an API request in the clear. While the keychain
// cannot be read the port stays a secure one: such connections are closed unread, and not one
// of them is answered in the clear. The requests go once the crowd has met the shortage: sent
// with each connect, pellix can close every connection (its handshake fails on them) faster
// than the next one comes, and never run short at all.
TEST(StartUpTest, RunningOutOfDescriptorsNeverServesPlainHttp) {
    PellixProcess pellix;
    pellix.letTypeCheckReportsPass();
    ASSERT_TRUE(pellix.start()) << pellix.error();
    HttpsClient first(HttpsClient::Options::anyCertificate());
    ASSERT_EQ(first.get("/").status, 200) << pellix.standardError();

    const rlimit few{64, 64};
    ASSERT_EQ(::prlimit(pellix.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
    std::vector<pollfd> crowd;
    for (int i = 0; i < 150; ++i) {
        if (const int fd = rawConnection(); fd >= 0) crowd.push_back({fd, POLLIN, 0});
    }
    ASSERT_FALSE(crowd.empty());
    const std::string kClosedUnread = "No server identity for now; connection closed unread";
    EXPECT_TRUE(eventually([&] { return pellix.standardError().find(kClosedUnread) != std::string::npos; }, 60s))
        << pellix.standardError();

    // A connection pellix has closed already takes the request or not; either way it must not
    // be answered.
    const std::string request = std::string("POST /scard/version HTTP/1.1\r\nHost: localhost\r\nOrigin: ") +
                                kAllowedOrigin + "\r\nContent-Length: 2\r\n\r\n{}";
    for (const auto& entry : crowd) ::send(entry.fd, request.data(), request.size(), MSG_NOSIGNAL);

    // What each connection gets, until it is closed or 20 seconds have passed.
    std::vector<std::string> received(crowd.size());
    size_t open = crowd.size();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(crowd.data(), crowd.size(), 500) <= 0) continue;
        for (size_t i = 0; i < crowd.size(); ++i) {
            if (crowd[i].fd < 0 || crowd[i].revents == 0) continue;
            char bytes[4096];
            const ssize_t n = ::recv(crowd[i].fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) {
                received[i].append(bytes, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(crowd[i].fd);
                crowd[i].fd = -1;
                --open;
            }
        }
    }
    int inTheClear = 0;
    for (const auto& bytes : received) inTheClear += bytes.find("HTTP/1.1") != std::string::npos;
    for (const auto& entry : crowd) {
        if (entry.fd >= 0) ::close(entry.fd);
    }
    std::cout << crowd.size() << " connections, " << crowd.size() - open << " closed, " << inTheClear
              << " answered in the clear\n";
    EXPECT_EQ(inTheClear, 0) << pellix.standardError();

    EXPECT_TRUE(eventually(
        [&] {
            HttpsClient::Options options = HttpsClient::Options::anyCertificate();
            options.timeoutMs = 5000;
            HttpsClient client(options);
            return client.get("/").status == 200;
        },
        60s))
        << pellix.standardError();
    EXPECT_EQ(pellix.certificatesWritten(), 1);
    EXPECT_TRUE(pellix.running());
}

}  // namespace
}  // namespace e2e
