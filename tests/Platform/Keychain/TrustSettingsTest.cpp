/*
 * Tests TrustSettings, which keeps settings per certificate and per domain in a store file and,
 * for the Admin domain, also runs a certutil program on an NSS database. Each test runs inside a
 * TemporaryHome that supplies root_, storeDir() and log_. The certutil program and its time-out
 * are static settings on TrustSettings, so they persist from one call to the next. Each test sets
 * the program before calling setTrustSettings, and the test that changes the time-out restores the
 * default before it can fail.
 */
#include "Platform/Keychain/TrustSettings.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Keychain/KeychainTestHome.h"
#include "Platform/Keychain/Subprocess.h"

namespace {

using keychain_test::makeIdentity;
using keychain_test::modeOf;
using platform::TrustSettings;
using platform::TrustSettingsDomain;
using platform::TrustSettingsEntry;

// Adds nothing of its own; each test gets a fresh temporary home, store directory and log from the
// base class.
class TrustSettingsTest : public keychain_test::TemporaryHome {};

// One-entry settings lists; tests compare what copyTrustSettings reads back against them with ==.
const std::vector<TrustSettingsEntry> kRoot{{{"kSecTrustSettingsResult", 1}}};
const std::vector<TrustSettingsEntry> kDeny{{{"kSecTrustSettingsResult", 3}}};

TEST_F(TrustSettingsTest, SettingsAreKeptPerCertificateAndDomain) {
    auto one = makeIdentity(keychain_test::kNoLabel, "one")->certificate();
    auto two = makeIdentity(keychain_test::kNoLabel, "two")->certificate();
    std::vector<TrustSettingsEntry> read;
    // Before any set, the read reports kKeychainItemNotFound.
    EXPECT_EQ(TrustSettings::copyTrustSettings(*one, TrustSettingsDomain::Admin, read), platform::kKeychainItemNotFound);

    ASSERT_EQ(TrustSettings::setTrustSettings(*one, TrustSettingsDomain::Admin, kRoot), platform::kKeychainSuccess);
    ASSERT_EQ(TrustSettings::setTrustSettings(*two, TrustSettingsDomain::Admin, kRoot), platform::kKeychainSuccess);
    // A second set for the same certificate and domain replaces the earlier list rather than
    // adding to it, and leaves the other certificate's list as it was.
    ASSERT_EQ(TrustSettings::setTrustSettings(*one, TrustSettingsDomain::Admin, kDeny), platform::kKeychainSuccess);
    ASSERT_EQ(TrustSettings::copyTrustSettings(*one, TrustSettingsDomain::Admin, read), platform::kKeychainSuccess);
    EXPECT_EQ(read, kDeny);
    ASSERT_EQ(TrustSettings::copyTrustSettings(*two, TrustSettingsDomain::Admin, read), platform::kKeychainSuccess);
    EXPECT_EQ(read, kRoot);
    // Domains are kept apart: `two` has Admin settings but nothing under User.
    EXPECT_EQ(TrustSettings::copyTrustSettings(*two, TrustSettingsDomain::User, read), platform::kKeychainItemNotFound);
    // The System domain cannot be written and is refused with kKeychainParam.
    EXPECT_EQ(TrustSettings::setTrustSettings(*two, TrustSettingsDomain::System, kRoot), platform::kKeychainParam);
    EXPECT_EQ(modeOf(storeDir() + "/trust-settings-admin.json"), 0600u);
}

TEST_F(TrustSettingsTest, CorruptSettingsFileIsReportedAndKept) {
    auto cert = makeIdentity(keychain_test::kNoLabel)->certificate();
    std::filesystem::create_directories(storeDir());
    const std::string path = storeDir() + "/trust-settings-admin.json";
    { std::ofstream(path) << "garbage"; }
    // An unreadable store file makes the set fail with kKeychainDecode instead of being
    // overwritten.
    EXPECT_EQ(TrustSettings::setTrustSettings(*cert, TrustSettingsDomain::Admin, kRoot), platform::kKeychainDecode);
    EXPECT_EQ(keychain_test::readFile(path), "garbage");
    EXPECT_EQ(log_->count("Keychain store " + path + " is unreadable"), 1u);
}

// What the NSS step does for each certutil: none installed, one that fails, the real one.
TEST_F(TrustSettingsTest, RootTrustGoesToTheNssDatabaseWhereCertutilIsInstalled) {
    // If certutil is not on the PATH, only the first three cases run and the test ends in a skip.
    auto real = platform::Subprocess::findInPath("certutil");
    struct Case {
        const char* title;
        std::string certutil;  // empty: not installed
        const std::vector<TrustSettingsEntry>* settings;
        platform::OSStatus expected;
        bool listed;
    };
    // Cases run in order against one certificate and one database, so each later case sees what
    // the earlier ones left there.
    std::vector<Case> cases{
        {"not installed", "", &kRoot, platform::kKeychainSuccess, false},
        {"certutil fails", "/bin/false", &kRoot, platform::kKeychainToolFailed, false},
        {"certutil missing at its path", "/nonexistent/certutil", &kRoot, platform::kKeychainToolFailed,
         false},
    };
    if (real) {
        // The deny case runs before the root cases, so the nickname is still missing from the
        // database when this case lists it.
        cases.push_back({"deny stays out of NSS", *real, &kDeny, platform::kKeychainSuccess, false});
        cases.push_back({"real certutil", *real, &kRoot, platform::kKeychainSuccess, true});
        // A second root set for a certificate that is already in the database must still succeed.
        cases.push_back({"real certutil twice", *real, &kRoot, platform::kKeychainSuccess, true});
    }
    auto cert = makeIdentity(keychain_test::kNoLabel, "Pellix")->certificate();
    const std::string db = root_ + "/home/.pki/nssdb";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // An empty program means certutil is not installed; that case expects success and skips
        // the NSS step.
        TrustSettings::setCertutilProgram(c.certutil);
        EXPECT_EQ(TrustSettings::setTrustSettings(*cert, TrustSettingsDomain::Admin, *c.settings), c.expected);
        std::vector<TrustSettingsEntry> read;
        ASSERT_EQ(TrustSettings::copyTrustSettings(*cert, TrustSettingsDomain::Admin, read), platform::kKeychainSuccess);
        // The store file is written whatever the NSS step returns.
        EXPECT_EQ(read, *c.settings);  // recorded even when the NSS step failed
        if (c.expected == platform::kKeychainToolFailed) {
            EXPECT_GE(log_->count("certutil failed"), 1u);
        }
        // Without a real certutil there is no way to list the database, so only the return values
        // and the log are checked.
        if (!real) continue;
        auto list = platform::Subprocess::run({*real, "-L", "-d", "sql:" + db});
        const std::string expectedLine = TrustSettings::nssNickname(*cert);
        EXPECT_EQ(list.output.find(expectedLine) != std::string::npos, c.listed) << list.output;
    }
    if (!real) GTEST_SKIP() << "certutil (libnss3-tools) not installed; only the failure paths ran";
    auto list = platform::Subprocess::run({*real, "-L", "-d", "sql:" + db});
    const std::string nickname = TrustSettings::nssNickname(*cert);
    auto at = list.output.find(nickname);
    ASSERT_NE(at, std::string::npos) << list.output;
    std::string flags = list.output.substr(at + nickname.size(), list.output.find('\n', at) - at - nickname.size());
    EXPECT_EQ(flags.substr(flags.find_first_not_of(' '), 4), "P,, ") << flags;
}

// certutil must never wait for an answer: it runs without a terminal (a session of its own)
// and without standard input (the certificate comes in a private file that is removed
// afterwards), and one that overruns its time-out is ended and fails the step.
TEST_F(TrustSettingsTest, CertutilHasNoTerminalNoInputAndATimeOut) {
    const std::string calls = root_ + "/calls";
    const std::string recorder = root_ + "/recording-certutil";
    {
        // The recorder appends, for each call, its first argument, where its standard input
        // points, whether it leads its own session (the session id in /proc/self/stat equals its
        // pid), whether /dev/tty can be opened, and the contents of the file that follows -i.
        std::ofstream(recorder) << "#!/bin/sh\n"
                                   "{\n"
                                   "  echo \"call: $1\"\n"
                                   "  echo \"stdin: $(readlink /proc/$$/fd/0)\"\n"
                                   "  [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo 'session leader'\n"
                                   "  (: </dev/tty) 2>/dev/null && echo 'has a terminal'\n"
                                   "  prev=''; for a in \"$@\"; do [ \"$prev\" = -i ] && cat \"$a\"; prev=$a; done\n"
                                   "} >>" << calls << "\n";
    }
    // Writes its pid and then execs sleep, so the pid on file is the pid of the process that must
    // be ended.
    const std::string hanging = root_ + "/hanging-certutil";
    { std::ofstream(hanging) << "#!/bin/sh\necho $$ >" << root_ << "/pid\nexec sleep 60\n"; }
    for (const auto* tool : {&recorder, &hanging}) {
        // Gives the owner execute permission so both scripts can be run as programs.
        std::filesystem::permissions(*tool, std::filesystem::perms::owner_all);
    }
    auto cert = makeIdentity(keychain_test::kNoLabel, "Pellix")->certificate();

    TrustSettings::setCertutilProgram(recorder);
    ASSERT_EQ(TrustSettings::setTrustSettings(*cert, TrustSettingsDomain::Admin, kRoot), platform::kKeychainSuccess);
    const std::string recorded = keychain_test::readFile(calls);
    // Two calls, -N and then -A, both with /dev/null as input, both as session leaders, neither
    // with a terminal; the -A call's -i file held the certificate PEM.
    EXPECT_EQ(recorded,
              "call: -N\nstdin: /dev/null\nsession leader\n"
              "call: -A\nstdin: /dev/null\nsession leader\n" + cert->pem());
    // The certificate file passed to certutil must be gone afterwards: no name containing
    // ".certutil-" may remain in the store directory.
    for (const auto& entry : std::filesystem::directory_iterator(storeDir())) {
        EXPECT_EQ(entry.path().filename().string().find(".certutil-"), std::string::npos) << entry.path();
    }

    // The hanging certutil has 300 ms to write down its number. On a machine so loaded that it
    // is ended before then, the step still fails, but the try cannot show the process gone,
    // and it is made again.
    TrustSettings::setCertutilProgram(hanging);
    TrustSettings::setCertutilTimeout(std::chrono::milliseconds(300));
    constexpr int kTries = 10;
    pid_t pid = 0;
    // The loop stops at the first try where the script got far enough to write its pid.
    for (int attempt = 1; attempt <= kTries && pid == 0; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        // Removes the pid file left by an earlier try, so a try in which the script never ran
        // reads no pid.
        std::filesystem::remove(root_ + "/pid");
        // Counts the lines logged so far, so that each try must add exactly one.
        const std::size_t linesBefore = log_->count("certutil did not finish within 300 ms and was ended");
        const auto start = std::chrono::steady_clock::now();
        const auto status = TrustSettings::setTrustSettings(*cert, TrustSettingsDomain::Admin, kRoot);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, platform::kKeychainToolFailed);
        // Far below the script's 60-second sleep: the step does not wait for the overrunning
        // process to finish on its own.
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(log_->count("certutil did not finish within 300 ms and was ended"), linesBefore + 1);
        std::ifstream in(root_ + "/pid");
        if (!(in >> pid)) pid = 0;
    }
    // Restored before the asserts below, so a failing assert cannot leave the short time-out in
    // place for later tests.
    TrustSettings::setCertutilTimeout(platform::Subprocess::kDefaultTimeout);
    ASSERT_NE(pid, 0) << "in each of " << kTries << " tries certutil was ended before it started";
    // Signal 0 only checks whether the process exists; a non-zero result means it is gone.
    EXPECT_NE(::kill(pid, 0), 0) << "the overrunning certutil still runs";
}

// A password-protected NSS database: the real certutil would ask on the terminal; without one
// it fails at once, and the step reports the failure.
TEST_F(TrustSettingsTest, PasswordProtectedNssDatabaseFailsWithoutWaiting) {
    auto real = platform::Subprocess::findInPath("certutil");
    // Unlike the test above, this one needs the real certutil and fails rather than skips without
    // it.
    ASSERT_TRUE(real) << "certutil (libnss3-tools) is installed by scripts/install-deps";
    const std::string db = root_ + "/home/.pki/nssdb";
    std::filesystem::create_directories(db);
    { std::ofstream(root_ + "/password") << "secret\n"; }
    // Creates the database with the password from that file, so later certutil calls on it need
    // the password.
    ASSERT_EQ(platform::Subprocess::run({*real, "-N", "-d", "sql:" + db, "-f", root_ + "/password"}).exitStatus, 0);
    TrustSettings::setCertutilProgram(*real);
    auto cert = makeIdentity(keychain_test::kNoLabel, "Pellix")->certificate();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TrustSettings::setTrustSettings(*cert, TrustSettingsDomain::Admin, kRoot), platform::kKeychainToolFailed);
    // Finishing before the default time-out shows that certutil failed on its own and was not
    // ended by the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, platform::Subprocess::kDefaultTimeout);
    EXPECT_EQ(log_->count("certutil failed"), 1u);
}

}  // namespace
