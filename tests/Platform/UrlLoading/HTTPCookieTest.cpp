#include "Platform/UrlLoading/HTTPCookieStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Platform/UrlLoading/HTTPCookie.h"

namespace {

namespace fs = std::filesystem;
using platform::HTTPCookie;
using platform::HTTPCookieStorage;
using namespace std::chrono_literals;

HTTPCookie cookie(std::string name, std::string value, std::string domain, std::string path = "/",
                  HTTPCookie::Clock::duration life = 24h) {
    auto c = HTTPCookie::make(std::move(name), std::move(value), std::move(domain), std::move(path), HTTPCookie::Clock::now() + life);
    EXPECT_TRUE(c);
    return *c;
}

TEST(HTTPCookie, RefusesWhatCannotTravelInAHeader) {
    auto later = HTTPCookie::Clock::now() + 1h;
    struct Case { const char* name; const char* value; const char* domain; };
    constexpr Case refused[] = {
        {"", "v", "h"}, {"n", "v", ""}, {"a=b", "v", "h"}, {"n", "line\r\nX-Evil: 1", "h"},
        {"n", "tab\there", "h"}, {"n", "v", "h/x"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.name) + "|" + c.value + "|" + c.domain);
        EXPECT_FALSE(HTTPCookie::make(c.name, c.value, c.domain, "/", later));
    }
    EXPECT_TRUE(HTTPCookie::make("PellixGetDoc", "a=b; c d", "Example.COM", "/", later));
}

TEST(HTTPCookie, MatchesHostOnlyAndPathPrefix) {
    HTTPCookie c = cookie("n", "v", "Example.com", "/docs");
    EXPECT_TRUE(c.matches("example.COM", "/docs", false));
    EXPECT_TRUE(c.matches("example.com", "/docs/a.pdf", false));
    EXPECT_FALSE(c.matches("example.com", "/docsx", false));
    EXPECT_FALSE(c.matches("www.example.com", "/docs", false));
    EXPECT_FALSE(c.matches("example.org", "/docs", false));
}

TEST(HTTPCookie, FileLineRoundTrip) {
    HTTPCookie c = cookie("PellixGetDoc", "abc=1", "127.0.0.1");
    auto back = HTTPCookie::fromFileLine(c.fileLine() + "\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "PellixGetDoc");
    EXPECT_EQ(back->value(), "abc=1");
    EXPECT_EQ(back->domain(), "127.0.0.1");
    EXPECT_EQ(back->path(), "/");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(back->expiresAt().time_since_epoch()),
              std::chrono::duration_cast<std::chrono::seconds>(c.expiresAt().time_since_epoch()));
    for (const char* bad : {"", "# comment", "a\tb\tc", "h\tFALSE\t/\tFALSE\tsoon\tn\tv"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(HTTPCookie::fromFileLine(bad));
    }
    // curl writes HttpOnly cookies with a prefix; they still load.
    EXPECT_TRUE(HTTPCookie::fromFileLine("#HttpOnly_.h.example\tTRUE\t/\tFALSE\t4102444800\tn\tv"));
}

class HTTPCookieStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/pellix-cookies-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        file_ = dir_ + "/data/pellix/Cookies.txt";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_, file_;
};

TEST_F(HTTPCookieStorageTest, PersistsPrivatelyAndReplacesByName) {
    {
        HTTPCookieStorage store(file_);
        ASSERT_TRUE(store.setCookie(cookie("PellixGetDoc", "one", "127.0.0.1")));
        ASSERT_TRUE(store.setCookie(cookie("PellixGetDoc", "two", "127.0.0.1")));
        ASSERT_TRUE(store.setCookie(cookie("Other", "x", "example.com")));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/data/pellix").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    HTTPCookieStorage reread(file_);
    EXPECT_EQ(reread.cookieHeaderFor("127.0.0.1", "/doc", false), "PellixGetDoc=two");
    EXPECT_EQ(reread.cookieHeaderFor("example.com", "/", true), "Other=x");
    EXPECT_FALSE(reread.cookieHeaderFor("example.org", "/", false));
}

TEST_F(HTTPCookieStorageTest, ExpiredCookiesAreNeitherSentNorLoaded) {
    fs::create_directories(fs::path(file_).parent_path());
    std::ofstream(file_) << "# Netscape HTTP Cookie File\n"
                         << "h.example\tFALSE\t/\tFALSE\t1000\told\tv\n"
                         << "h.example\tFALSE\t/\tFALSE\t4102444800\tfresh\tv\n"
                         << "garbage line\n";
    HTTPCookieStorage store(file_);
    EXPECT_EQ(store.cookieHeaderFor("h.example", "/", false), "fresh=v");
}

TEST_F(HTTPCookieStorageTest, RegressionStoreKeepsTheNewestCookiesWithinItsBounds) {
    // Every download with a cookie stored one more, for 30 days, and nothing bounded them:
    // 10,000 downloads with a cookie for 10,000 hosts left a 2.4 MB file, read at every start
    // and rewritten whole at every change. The store now keeps 3000 cookies in all and 50 per
    // domain, letting the ones stored longest ago go first: of 3500 hosts, the last 3000.
    HTTPCookieStorage store("");  // in memory: the bounds alone
    const auto host = [](int i) { return "h" + std::to_string(i) + ".example"; };
    const auto kept = [&](int i) { return store.cookieHeaderFor(host(i), "/", false).has_value(); };
    for (int i = 0; i < 3500; ++i) store.setCookie(cookie("PellixGetDoc", "v", host(i)));
    EXPECT_FALSE(kept(0));
    EXPECT_FALSE(kept(499));
    EXPECT_TRUE(kept(500));
    EXPECT_TRUE(kept(3499));

    for (int i = 0; i < 60; ++i) store.setCookie(cookie("c" + std::to_string(i), "v", "one.example"));
    const auto cookies = store.cookiesFor("one.example", "/", false);
    ASSERT_EQ(50u, cookies.size());
    EXPECT_EQ("c10", cookies.front().name());
    EXPECT_EQ("c59", cookies.back().name());
    // The first 50 took the places of the 50 oldest hosts' cookies, so that there were 3000 in
    // all; past its own bound the domain gave up its oldest instead.
    EXPECT_FALSE(kept(549));
    EXPECT_TRUE(kept(550));
}

TEST_F(HTTPCookieStorageTest, BoundsHoldInTheFileAndWhenItIsRead) {
    const HTTPCookieStorage::Limits limits{.cookies = 4, .cookiesPerDomain = 2, .cookieBytes = 4096};
    {
        HTTPCookieStorage store(file_, limits);
        for (const char* host : {"a", "b", "c", "d"}) ASSERT_TRUE(store.setCookie(cookie("n", host, host)));
        // Stored again, "a" counts as the newest: "b" is the oldest now.
        ASSERT_TRUE(store.setCookie(cookie("n", "a again", "a")));
        ASSERT_TRUE(store.setCookie(cookie("n", "e", "e")));
        ASSERT_TRUE(store.setCookie(cookie("m", "e2", "e")));
        ASSERT_TRUE(store.setCookie(cookie("o", "e3", "e")));
        // Too long to be stored: nothing changes, the earlier cookie of that name stays.
        EXPECT_FALSE(store.setCookie(cookie("n", std::string(4096, 'x'), "e")));
        EXPECT_TRUE(store.setCookie(cookie("n", std::string(4095, 'x'), "f")));
    }
    // host=name and the value's first 7 characters, of every cookie, host by host.
    auto describe = [](HTTPCookieStorage& store) {
        std::string text;
        for (const char* host : {"a", "b", "c", "d", "e", "f"}) {
            for (const auto& c : store.cookiesFor(host, "/", false)) text += std::string(host) + "=" + c.name() + " " + c.value().substr(0, 7) + "; ";
        }
        return text;
    };
    HTTPCookieStorage reread(file_, limits);
    EXPECT_EQ("a=n a again; e=m e2; e=o e3; f=n xxxxxxx; ", describe(reread));

    // A file written under wider bounds is read within these: its last lines are kept.
    HTTPCookieStorage narrower(file_, {.cookies = 2, .cookiesPerDomain = 1, .cookieBytes = 4096});
    EXPECT_EQ("e=o e3; f=n xxxxxxx; ", describe(narrower));
}

}  // namespace
