#include "Keychain/FirefoxCertManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "Platform/Keychain/KeychainTestHome.h"
#include "Platform/Keychain/Subprocess.h"
#include "tools/ThrowawayAccount.h"

namespace {

namespace fs = std::filesystem;
using keychain_test::ScopedEnv;

// A machine of its own under a temporary root, with real NSS databases made by the real
// certutil:
//     alice/.mozilla/firefox/abc.default     a profile
//     alice/.mozilla/firefox/.default        not a profile (nothing before ".default")
//     alice/.mozilla/firefox/abc.default-x   not a profile (goes on after ".default")
//     bob/.mozilla/firefox/xyz.default       a profile
//     carol/                                 no profiles directory
//     .hidden/, Shared/, notes.txt           not users
class FirefoxCertManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        certutil_ = platform::Subprocess::findInPath("certutil").value_or("");
        ASSERT_FALSE(certutil_.empty()) << "certutil (libnss3-tools) is installed by scripts/install-deps";
        char pattern[] = "/tmp/pellix-firefox-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", root_ + "/tmp");
        fs::create_directories(root_ + "/tmp");
        for (const char* profile : {"alice/.mozilla/firefox/abc.default", "alice/.mozilla/firefox/.default",
                                    "alice/.mozilla/firefox/abc.default-x", "bob/.mozilla/firefox/xyz.default"}) {
            makeProfile(users() + "/" + profile);
        }
        for (const char* other : {"carol", ".hidden", "Shared"}) fs::create_directories(users() + "/" + other);
        std::ofstream(users() + "/notes.txt") << "not a user\n";
        der_ = keychain_test::makeIdentity(keychain_test::kNoLabel, "Pellix")->certificate()->der();
        log_ = std::make_unique<testtools::LogCapture>();
    }
    void TearDown() override {
        log_.reset();
        tmpdir_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string users() const { return root_ + "/users"; }
    std::string profile(const std::string& relative) const { return users() + "/" + relative; }
    FirefoxCertManager::Options options(const std::string& tool) const {
        FirefoxCertManager::Options o;
        o.userRoot = users();
        o.certutilPath = tool;
        o.toolTimeout = std::chrono::seconds(20);
        return o;
    }

    void makeProfile(const std::string& path) {
        fs::create_directories(path);
        auto made = platform::Subprocess::run({certutil_, "-N", "-d", path, "--empty-password"});
        ASSERT_EQ(made.exitStatus, 0) << made.output;
    }

    // The trust attributes the profile's database lists for the name, or "" when it lists none.
    std::string trustOf(const std::string& path, const std::string& name = "Pellix") {
        auto list = platform::Subprocess::run({certutil_, "-L", "-d", path});
        EXPECT_EQ(list.exitStatus, 0) << list.output;
        std::istringstream lines(list.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with(name + " ")) continue;
            const auto end = line.find_last_not_of(' ');
            return line.substr(line.find_last_of(' ', end) + 1, end - line.find_last_of(' ', end));
        }
        return "";
    }

    std::string certutil_;
    std::string root_;
    std::unique_ptr<ScopedEnv> tmpdir_;
    std::vector<std::uint8_t> der_;
    std::unique_ptr<testtools::LogCapture> log_;
};

TEST(FirefoxCertManagerNames, ProfileFoldersEndWithDotDefaultAfterAName) {
    const struct {
        const char* name;
        bool profile;
    } cases[] = {
        {"abc.default", true}, {"a.b.default", true}, {".default", false}, {"abc.default-x", false},
        {"abc.default-release", false}, {"default", false}, {"abcdefault", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FirefoxCertManager::isProfileFolder(c.name), c.profile);
    }
}

TEST_F(FirefoxCertManagerTest, UsersAndTheirProfiles) {
    FirefoxCertManager manager(options(certutil_));
    auto listed = manager.getUsers();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"alice", "bob", "carol"}));
    EXPECT_EQ(manager.getFirefoxProfileFolders("alice"),
              (std::vector<std::string>{users() + "/alice/.mozilla/firefox/abc.default"}));
    EXPECT_FALSE(manager.getFirefoxProfileFolders("carol").has_value());
    EXPECT_EQ(log_->count("Error Domain=NSPOSIXErrorDomain Code=2 "), 1u);
    EXPECT_TRUE(FirefoxCertManager({.userRoot = root_ + "/nowhere"}).getUsers().empty());
}

// One pass installs the certificate, trusted as an authority for TLS, into every profile that
// lacks it and leaves every other database alone; later calls do nothing.
TEST_F(FirefoxCertManagerTest, OnePassInstallsIntoEveryProfileThatLacksIt) {
    FirefoxCertManager manager(options(certutil_));
    EXPECT_FALSE(manager.profileContainsCertificateWithName("Pellix"));
    EXPECT_FALSE(manager.profilesUpdated());

    manager.updateFirefoxProfilesWithDer(der_, "Pellix");
    EXPECT_TRUE(manager.profilesUpdated());
    // certutil was told "C,u,u"; NSS keeps the "u" flags only for a certificate with its
    // private key, so the database lists "C,,".
    EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default")), "C,,");
    EXPECT_EQ(trustOf(profile("bob/.mozilla/firefox/xyz.default")), "C,,");
    EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/.default")), "");
    EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default-x")), "");
    EXPECT_GE(log_->count("Error Domain=NSPOSIXErrorDomain Code=2 "), 1u);  // carol has no profiles
    EXPECT_TRUE(manager.profileContainsCertificateWithName("Pellix"));
    EXPECT_FALSE(manager.profileContainsCertificateWithName("Other"));
    EXPECT_FALSE(fs::exists(root_ + "/tmp/Pellix/certificate.der"));

    // A pass in which every profile already has it changes nothing.
    FirefoxCertManager again(options(certutil_));
    again.updateFirefoxProfilesWithDer(der_, "Pellix");
    EXPECT_FALSE(again.profilesUpdated());

    // Once a pass has installed it, later calls do nothing, not even for a new profile.
    makeProfile(profile("bob/.mozilla/firefox/new.default"));
    manager.updateFirefoxProfilesWithDer(der_, "Pellix");
    EXPECT_EQ(trustOf(profile("bob/.mozilla/firefox/new.default")), "");
}

// Without the tool the list answers no and the add only logs, so every call tries again.
TEST_F(FirefoxCertManagerTest, WithoutTheToolTheAddOnlyLogs) {
    FirefoxCertManager manager(options(root_ + "/no-certutil"));
    EXPECT_FALSE(manager.certUtilInstalled());
    EXPECT_FALSE(manager.containsCertificateWithName("Pellix", profile("alice/.mozilla/firefox/abc.default")));
    log_->clear();
    manager.updateFirefoxProfilesWithDer(der_, "Pellix");
    EXPECT_EQ(log_->count("Error! Could not found certutil."), 2u);  // one per profile
    EXPECT_FALSE(manager.profilesUpdated());
    manager.updateFirefoxProfilesWithDer(der_, "Pellix");
    EXPECT_EQ(log_->count("Error! Could not found certutil."), 4u);
    EXPECT_FALSE(manager.profileContainsCertificateWithName("Pellix"));
    EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default")), "");
}

// A tool that never finishes (one asking for a password would) is ended after the time-out
// and counts as failed.
TEST_F(FirefoxCertManagerTest, AToolThatHangsIsEndedAndFails) {
    const std::string tool = root_ + "/certutil";
    std::ofstream(tool) << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(tool, fs::perms::owner_all);
    auto o = options(tool);
    o.toolTimeout = std::chrono::milliseconds(300);
    FirefoxCertManager manager(o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager.containsCertificateWithName("Pellix", profile("alice/.mozilla/firefox/abc.default")));
    EXPECT_FALSE(manager.addCertificate(root_ + "/x.der", profile("alice/.mozilla/firefox/abc.default"), "Pellix"));
    manager.updateFirefoxProfiles(root_ + "/x.der", "Pellix");
    EXPECT_FALSE(manager.profilesUpdated());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A certificate file that cannot be written installs nothing and counts nothing, so the next
// pass, once the file can be written, installs it.
TEST_F(FirefoxCertManagerTest, ACertificateThatCannotBeWrittenInstallsNothing) {
    struct Case {
        const char* title;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
        std::function<std::string()> logged;  // the beginning of the line that tells why
    };
    std::unique_ptr<ScopedEnv> elsewhere;
    const Case cases[] = {
        {"temporary directory below a file",
         [&] {
             std::ofstream(root_ + "/file") << "not a folder\n";
             elsewhere = std::make_unique<ScopedEnv>("TMPDIR", root_ + "/file/tmp");
         },
         [&] { elsewhere.reset(); },
         [] { return std::string("The certificate file cannot be written: there is no private temporary directory"); }},
        {"certificate file taken by a folder",
         [&] { fs::create_directories(root_ + "/tmp/Pellix/certificate.der/inside"); },
         [&] { fs::remove_all(root_ + "/tmp/Pellix/certificate.der"); },
         [&] { return "The certificate file " + root_ + "/tmp/Pellix/certificate.der cannot be written: "; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TearDown();
        SetUp();
        FirefoxCertManager manager(options(certutil_));
        c.breakIt();
        manager.updateFirefoxProfilesWithDer(der_, "Pellix");
        EXPECT_FALSE(manager.profilesUpdated());
        EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default")), "");
        EXPECT_EQ(trustOf(profile("bob/.mozilla/firefox/xyz.default")), "");
        EXPECT_EQ(log_->count(c.logged()), 1u);

        c.mendIt();
        manager.updateFirefoxProfilesWithDer(der_, "Pellix");
        EXPECT_TRUE(manager.profilesUpdated());
        EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default")), "C,,");
        EXPECT_EQ(trustOf(profile("bob/.mozilla/firefox/xyz.default")), "C,,");
    }
}

// $TMPDIR may name a folder that other accounts share. Its "Pellix" folder takes the
// certificate only when it is the user's own and nobody else may write to it.
TEST_F(FirefoxCertManagerTest, ASharedTemporaryFolderIsUsedOnlyWhenItIsPrivate) {
    struct Case {
        const char* title;
        uid_t owner;  // 0: the user running the test
        fs::perms mode;
        bool link;  // "Pellix" is a symbolic link to a folder made as the others are
        bool used;
    };
    constexpr uid_t kOtherAccount = 65534;
    const Case cases[] = {
        {"another account's, writable by all", kOtherAccount, fs::perms::all, false, false},
        {"another account's, private to it", kOtherAccount, fs::perms::owner_all, false, false},
        {"ours, writable by all", 0, fs::perms::all, false, false},
        {"ours, writable by the group", 0, fs::perms::owner_all | fs::perms::group_all, false, false},
        {"a link to a private folder of ours", 0, fs::perms::owner_all, true, false},
        {"ours, private", 0, fs::perms::owner_all, false, true},
        {"ours, readable by all", 0, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TearDown();
        SetUp();
        const std::string folder = root_ + (c.link ? "/target" : "/tmp/Pellix");
        fs::create_directories(folder);
        fs::permissions(folder, c.mode);
        const uid_t owner = c.owner == 0 ? ::getuid() : c.owner;
        if (owner != ::getuid()) {
            ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0) << "the test runs as root";
        }
        if (c.link) fs::create_directory_symlink(folder, root_ + "/tmp/Pellix");

        EXPECT_EQ(FirefoxCertManager::applicationTemporaryDirectory().has_value(), c.used);
        FirefoxCertManager manager(options(certutil_));
        manager.updateFirefoxProfilesWithDer(der_, "Pellix");
        EXPECT_EQ(manager.profilesUpdated(), c.used);
        EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default")), c.used ? "C,," : "");
        EXPECT_TRUE(fs::is_empty(folder));  // nothing written into a folder that is not used, nothing left behind
        if (!c.used) {
            EXPECT_EQ(log_->count("The certificate file cannot be written"), 1u);
        }
    }
}

// Two passes at once, each with its own certificate, from two installers: they run one after
// the other, and each profile receives each pass's own file. The stand-in tool notes a pass
// that starts while another one's add runs, and which certificate each add was given.
TEST_F(FirefoxCertManagerTest, PassesRunOneAtATime) {
    const std::string tool = root_ + "/certutil";
    const std::string a = root_ + "/a.der", b = root_ + "/b.der";
    const std::string events = root_ + "/events";
    const auto derB = keychain_test::makeIdentity(keychain_test::kNoLabel, "Pellix")->certificate()->der();
    std::ofstream(a, std::ios::binary).write(reinterpret_cast<const char*>(der_.data()), static_cast<std::streamsize>(der_.size()));
    std::ofstream(b, std::ios::binary).write(reinterpret_cast<const char*>(derB.data()), static_cast<std::streamsize>(derB.size()));
    std::ofstream(tool) << "#!/bin/sh\n"
                           "[ \"$1\" = -A ] || exit 1\n"
                           "mkdir '" << root_ << "/inside' 2>/dev/null || echo overlap >> '" << events << "'\n"
                           "cat > '" << root_ << "/added.der'\n"
                           "if cmp -s '" << root_ << "/added.der' '" << a << "'; then echo a >> '" << events << "';\n"
                           "elif cmp -s '" << root_ << "/added.der' '" << b << "'; then echo b >> '" << events << "';\n"
                           "else echo other >> '" << events << "'; fi\n"
                           "sleep 0.2\n"
                           "rmdir '" << root_ << "/inside'\n";
    fs::permissions(tool, fs::perms::owner_all);

    FirefoxCertManager first(options(tool)), second(options(tool));
    std::thread one([&] { first.updateFirefoxProfilesWithDer(der_, "Pellix"); });
    std::thread two([&] { second.updateFirefoxProfilesWithDer(derB, "Pellix"); });
    one.join();
    two.join();
    EXPECT_TRUE(first.profilesUpdated());
    EXPECT_TRUE(second.profilesUpdated());
    // Two profiles each: "a" twice and "b" twice, one pass after the other.
    std::string seen;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) seen += line + " ";
    EXPECT_TRUE(seen == "a a b b " || seen == "b b a a ") << seen;
    EXPECT_FALSE(fs::exists(root_ + "/tmp/Pellix/certificate.der"));
}

// Runs body in a child process as the account uid (and its group); the child's exit code is
// what body returns.
pid_t runAs(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
}

// The exit code of the child, or -1 when it has not ended within the limit (it is ended then).
int exitCodeWithin(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// $TMPDIR may be a folder in which every account may rename entries (mode 0777, no sticky
// bit). Another account may then move pellix's checked "Pellix" folder aside and put one of
// its own, with its own certificate, in its place while the installer runs; whatever it does,
// certutil must add the certificate pellix wrote. The installer runs as one account and a
// second account swaps the folder at the worst moment: the stand-in tool, listing the first
// profile, waits until the swap is done. The tool notes whose certificate each add read.
TEST_F(FirefoxCertManagerTest, AnotherAccountSwappingTheFolderCannotHandCertutilItsCertificate) {
    if (::geteuid() != 0) GTEST_SKIP() << "the two accounts are set up by root";
    constexpr uid_t kInstaller = 1000, kOther = 1001;
    const std::string shared = root_ + "/shared", race = root_ + "/race", tool = root_ + "/certutil";
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const auto& folder : {shared, race}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);  // no sticky bit
    }
    const auto derOther = keychain_test::makeIdentity(keychain_test::kNoLabel, "Pellix")->certificate()->der();
    auto writeDer = [](const std::string& path, const std::vector<std::uint8_t>& der) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        return fs::exists(path);
    };
    // The installer's own profiles: it leaves other accounts' alone.
    for (const auto& entry : fs::recursive_directory_iterator(users())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kInstaller, kInstaller), 0);
    }
    ASSERT_TRUE(writeDer(race + "/ours.der", der_));
    ASSERT_TRUE(writeDer(race + "/theirs.der", derOther));
    std::ofstream(tool) << "#!/bin/sh\n"
                           "race='" << race << "'\n"
                           "case \"$1\" in\n"
                           "-L) touch \"$race/listing\"\n"
                           "    i=0; while [ ! -e \"$race/swapped\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                           "    exit 1 ;;\n"
                           "-A) cat > \"$race/added.der\"\n"
                           "    if cmp -s \"$race/added.der\" \"$race/ours.der\"; then echo ours;\n"
                           "    elif cmp -s \"$race/added.der\" \"$race/theirs.der\"; then echo theirs;\n"
                           "    else echo other; fi >> \"$race/added\" ;;\n"
                           "esac\n";
    fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

    const pid_t other = runAs(kOther, [&] {
        for (int i = 0; i < 400 && !fs::exists(race + "/listing"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (::rename((shared + "/Pellix").c_str(), (shared + "/moved").c_str()) != 0) return 2;
        if (::mkdir((shared + "/Pellix").c_str(), 0755) != 0) return 3;
        if (!writeDer(shared + "/Pellix/certificate.der", derOther)) return 4;
        std::ofstream(race + "/swapped") << "done\n";
        return 0;
    });
    const pid_t installer = runAs(kInstaller, [&] {
        ::setenv("TMPDIR", shared.c_str(), 1);
        FirefoxCertManager manager(options(tool));
        manager.updateFirefoxProfilesWithDer(der_, "Pellix");
        return manager.profilesUpdated() ? 0 : 1;
    });
    EXPECT_EQ(exitCodeWithin(installer, std::chrono::seconds(60)), 0);
    EXPECT_EQ(exitCodeWithin(other, std::chrono::seconds(30)), 0) << "the other account's swap";

    std::string added;
    std::ifstream in(race + "/added");
    for (std::string line; std::getline(in, line);) added += line + " ";
    EXPECT_EQ(added, "ours ours ");  // one add per profile
    // Ours is removed from our folder, wherever it was moved; theirs is not ours to remove.
    EXPECT_FALSE(fs::exists(shared + "/moved/certificate.der"));
    EXPECT_TRUE(fs::exists(shared + "/Pellix/certificate.der"));
}

// Two accounts, each with its own profile: alice's (uid 1000) and bob's (uid 1001), the
// folders of each user handed to that user with the user's number as their group. The
// machine's own folders are left to root, open to all for reading.
class FirefoxCertManagerAccountsTest : public FirefoxCertManagerTest {
protected:
    static constexpr uid_t kAlice = 1000, kBob = 1001;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the two accounts are set up by root";
        FirefoxCertManagerTest::SetUp();
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        handTo("alice", kAlice);
        handTo("bob", kBob);
        fs::create_directories(notes());
        fs::permissions(notes(), fs::perms::all);
    }

    // A folder every account may write its notes to.
    std::string notes() const { return root_ + "/notes"; }
    // An empty file of notes that every account may add to.
    std::string notesFile(const std::string& name) const {
        const std::string path = notes() + "/" + name;
        std::ofstream{path};
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        return path;
    }

    void handTo(const std::string& user, uid_t uid) {
        ASSERT_EQ(::lchown(profile(user).c_str(), uid, uid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(profile(user))) {
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
        }
    }

    // The group certutil is to run with as uid: the account's own, or for a number the system
    // has no account for, the group of its profile (here the same number).
    static gid_t groupOf(uid_t uid) {
        const struct passwd* account = ::getpwuid(uid);
        return account ? account->pw_gid : uid;
    }

    // A descriptor the recording tool looks for.
    static constexpr int kHeld = 900;

    // A certutil stand-in that notes, for each run, the command, the profile's user (alice, bob
    // or other), its own user and group, whether root's group is among its groups ("root") or
    // not ("own"), and which of the descriptors 0, 1, 2 and kHeld are open, in notes()/calls.
    // A list finds nothing; an add succeeds.
    std::string recordingTool() const {
        const std::string tool = root_ + "/certutil";
        std::ofstream(tool) << "#!/bin/sh\n"
                               "eval profile=\\${$#}\n"
                               "case \"$profile\" in */alice/*) user=alice ;; */bob/*) user=bob ;; *) user=other ;; esac\n"
                               "groups=own; for g in $(id -G); do [ \"$g\" = 0 ] && groups=root; done\n"
                               "fds=; for fd in 0 1 2 " << kHeld << "; do [ -e /proc/$$/fd/$fd ] && fds=\"$fds$fd \"; done\n"
                               "echo \"$1 $user $(id -u) $(id -g) $groups $fds\" >> '" << notes() << "/calls'\n"
                               "[ \"$1\" = -A ]\n";
        fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return tool;
    }
    // The line the recording tool notes for a run as uid on that user's profile.
    static std::string call(const char* command, const char* user, uid_t uid) {
        return std::string(command) + " " + user + " " + std::to_string(uid) + " " + std::to_string(groupOf(uid)) +
               " own 0 1 2 ";
    }

    static std::vector<std::string> linesOf(const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

// certutil runs on a profile only as the profile's owner: a root installer runs it as alice on
// alice's profile and as bob on bob's, with their groups and none of root's; alice's own
// installer never touches bob's profile. It has its standard streams open and nothing else,
// not even a descriptor the installer holds without close-on-exec. The stand-in tool notes,
// for each run, who it runs as and what it has open.
TEST_F(FirefoxCertManagerAccountsTest, CertutilRunsOnAProfileOnlyAsItsOwner) {
    const int held = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(held, 0);
    ASSERT_EQ(::dup2(held, kHeld), kHeld);
    ::close(held);
    const std::string tool = recordingTool();
    const struct {
        const char* title;
        std::optional<uid_t> installer;  // none: root
        std::vector<std::string> expected;
    } cases[] = {
        {"installer run by root", std::nullopt,
         {call("-A", "alice", kAlice), call("-A", "bob", kBob), call("-L", "alice", kAlice), call("-L", "bob", kBob)}},
        {"installer run by alice", kAlice, {call("-A", "alice", kAlice), call("-L", "alice", kAlice)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string calls = notesFile("calls");
        if (!c.installer) {
            FirefoxCertManager manager(options(tool));
            manager.updateFirefoxProfilesWithDer(der_, "Pellix");
            EXPECT_TRUE(manager.profilesUpdated());
        } else {
            const std::string own = root_ + "/tmp-" + std::to_string(*c.installer);
            fs::create_directories(own);
            ASSERT_EQ(::chown(own.c_str(), *c.installer, *c.installer), 0);
            const pid_t installer = runAs(*c.installer, [&] {
                ::setenv("TMPDIR", own.c_str(), 1);
                FirefoxCertManager manager(options(tool));
                manager.updateFirefoxProfilesWithDer(der_, "Pellix");
                return manager.profilesUpdated() ? 0 : 1;
            });
            EXPECT_EQ(exitCodeWithin(installer, std::chrono::seconds(60)), 0);
        }
        EXPECT_EQ(linesOf(calls), c.expected);
    }
    ::close(kHeld);
}

// A profile whose path another account can change is left alone, whoever owns the profile
// itself: certutil would open whatever that account put at the path by then, as the owner the
// check found. The root installer still handles alice's own profile as alice.
TEST_F(FirefoxCertManagerAccountsTest, AProfileWhosePathAnotherAccountCanChangeIsLeftAlone) {
    // Each case has a machine of its own.
    auto bobs = [&] { return profile("bob/.mozilla/firefox"); };
    const struct {
        const char* title;
        std::function<void()> makeIt;
        const char* logged;
        bool bobsOwnToo = true;  // bob's own profile is still handled
    } cases[] = {
        {"bob's link to alice's profile",
         [&] {
             fs::create_directory_symlink(profile("alice/.mozilla/firefox/abc.default"), bobs() + "/link.default");
             ASSERT_EQ(::lchown((bobs() + "/link.default").c_str(), kBob, kBob), 0);
         },
         "belongs to another account"},
        {"alice's profile in bob's folder",
         [&] {
             fs::create_directories(bobs() + "/given.default");
             ASSERT_EQ(::chown((bobs() + "/given.default").c_str(), kAlice, kAlice), 0);
         },
         "belongs to another account"},
        {"root's profile in bob's folder",
         [&] { fs::create_directories(bobs() + "/roots.default"); },
         "belongs to another account"},
        {"bob's profile below a folder anyone may write to",
         [&] { fs::permissions(profile("bob/.mozilla"), fs::perms::all); },
         "other accounts may write to the folder", false},
        {"bob's profile a folder anyone may add files to (sticky)",
         [&] { fs::permissions(profile("bob/.mozilla/firefox/xyz.default"), fs::perms::all | fs::perms::sticky_bit); },
         "other accounts may write to the folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TearDown();
        SetUp();
        c.makeIt();
        const std::string tool = recordingTool(), calls = notesFile("calls");
        log_->clear();
        FirefoxCertManager manager(options(tool));
        manager.updateFirefoxProfilesWithDer(der_, "Pellix");
        std::vector<std::string> expected = {call("-A", "alice", kAlice), call("-L", "alice", kAlice)};
        if (c.bobsOwnToo) expected = {call("-A", "alice", kAlice), call("-A", "bob", kBob), call("-L", "alice", kAlice), call("-L", "bob", kBob)};
        EXPECT_EQ(linesOf(calls), expected);
        const auto lines = log_->lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.starts_with("The profile ") && line.find(c.logged) != std::string::npos;
                                }),
                  1)
            << ::testing::PrintToString(lines);
    }
}

// An add that fails leaves profilesUpdated unset and the profiles as they were, so that the
// next pass, once the fault is mended, installs the certificate.
TEST_F(FirefoxCertManagerTest, AFailedAddIsTriedAgainByTheNextPass) {
    // Both name files of the case's own machine, made again for each case.
    std::string tool, certificate;
    struct Case {
        const char* title;
        std::function<void()> breakIt;
        std::function<void(FirefoxCertManager&)> pass;
        std::function<void()> mendIt;
    };
    const Case cases[] = {
        {"certutil exits with status 1",
         [&] { std::ofstream(tool) << "#!/bin/sh\nexit 1\n"; },
         [&](FirefoxCertManager& manager) { manager.updateFirefoxProfilesWithDer(der_, "Pellix"); },
         [&] {
             fs::remove(tool);
             fs::create_symlink(certutil_, tool);
         }},
        {"a certificate file certutil cannot read",
         [&] { fs::copy_file(certutil_, tool); },
         [&](FirefoxCertManager& manager) { manager.updateFirefoxProfiles(certificate, "Pellix"); },
         [&] {
             std::ofstream(certificate, std::ios::binary)
                 .write(reinterpret_cast<const char*>(der_.data()), static_cast<std::streamsize>(der_.size()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TearDown();
        SetUp();
        tool = root_ + "/certutil";
        certificate = root_ + "/certificate.der";
        c.breakIt();
        fs::permissions(tool, fs::perms::owner_all, fs::perm_options::add);
        FirefoxCertManager manager(options(tool));
        c.pass(manager);
        EXPECT_FALSE(manager.profilesUpdated());
        EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default")), "");
        EXPECT_EQ(trustOf(profile("bob/.mozilla/firefox/xyz.default")), "");

        c.mendIt();
        c.pass(manager);
        EXPECT_TRUE(manager.profilesUpdated());
        EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default")), "C,,");
        EXPECT_EQ(trustOf(profile("bob/.mozilla/firefox/xyz.default")), "C,,");
    }
}

// Where there is no /proc, and so no /dev/fd, certutil still reads the certificate the pass
// wrote, and the pass counts only because it was added. The pass runs in a child process with a
// mount namespace of its own, in which an empty file system hides /proc.
TEST_F(FirefoxCertManagerTest, WithoutProcTheCertificateStillReachesCertutil) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc takes root";
    const pid_t pass = ::fork();
    if (pass == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            ::_exit(100);
        }
        if (::access("/dev/fd/0", F_OK) == 0) ::_exit(101);
        FirefoxCertManager manager(options(certutil_));
        manager.updateFirefoxProfilesWithDer(der_, "Pellix");
        ::_exit(manager.profilesUpdated() ? 0 : 1);
    }
    ASSERT_GT(pass, 0);
    EXPECT_EQ(exitCodeWithin(pass, std::chrono::seconds(60)), 0);
    EXPECT_EQ(trustOf(profile("alice/.mozilla/firefox/abc.default")), "C,,");
    EXPECT_EQ(trustOf(profile("bob/.mozilla/firefox/xyz.default")), "C,,");
}

// The whole with the real certutil: a root installer adds the certificate to alice's and
// bob's databases as their owners, whose files stay theirs; a PKCS #11 module that bob's
// pkcs11.txt lists is loaded by bob's certutil as bob, never as root.
TEST_F(FirefoxCertManagerAccountsTest, TheRealCertutilInstallsIntoEachProfileAsItsOwner) {
    const std::string module = root_ + "/recorder.so", loads = notesFile("loads");
    fs::copy_file(PELLIX_TEST_LOAD_RECORDER, module);
    fs::permissions(module, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const std::string alices = profile("alice/.mozilla/firefox/abc.default"), bobs = profile("bob/.mozilla/firefox/xyz.default");
    std::ofstream(bobs + "/pkcs11.txt", std::ios::app) << "\nlibrary=" << module << "\nname=Bob's module\n";
    {
        ScopedEnv record("PELLIX_TEST_LOAD_RECORD", loads);
        FirefoxCertManager manager(options(certutil_));
        manager.updateFirefoxProfilesWithDer(der_, "Pellix");
        EXPECT_TRUE(manager.profilesUpdated());
    }
    const auto bobsGroup = std::to_string(groupOf(kBob)), bob = std::to_string(kBob);
    const auto loaded = linesOf(loads);
    EXPECT_FALSE(loaded.empty()) << "certutil did not load bob's module at all";
    EXPECT_EQ(loaded, std::vector<std::string>(loaded.size(), bob + " " + bob + " " + bobsGroup + " " + bobsGroup));

    EXPECT_EQ(trustOf(alices), "C,,");
    EXPECT_EQ(trustOf(bobs), "C,,");
    for (const auto& [folder, owner] : {std::pair{alices, kAlice}, std::pair{bobs, kBob}}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            struct stat facts {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &facts), 0);
            EXPECT_EQ(facts.st_uid, owner) << entry.path();
        }
    }
}

// Accounts of the test's own, which only the processes it starts in a mount namespace of their
// own know (the lists below are bound over /etc/passwd and /etc/group there), so that nothing is
// added to the machine's accounts:
//     dana  41001, group dana 41001, which lists only dana: her private group
//     erin  41002, group users 41100, which dana is in too: a shared group
//     fred  41003, group fred 41003, which lists erin as well
//     gail  41004, group gail 41004, which is hank's (41005) primary group as well
// Each case lays out one account's home in a machine of its own, whose users' root is
// "<machine>/home", with a real NSS database made by the real certutil.
class FirefoxCertManagerLayoutTest : public FirefoxCertManagerTest {
protected:
    static constexpr uid_t kDana = 41001, kErin = 41002, kFred = 41003, kGail = 41004;
    static constexpr gid_t kUsers = 41100;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the accounts are set up by root";
        // The installers run with the accounts below laid over the system's; no other test may
        // replace the system's account files meanwhile.
        accountFiles_.emplace();
        FirefoxCertManagerTest::SetUp();
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(root_ + "/accounts");
        std::ofstream(root_ + "/accounts/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                                     "dana:x:41001:41001::/home/dana:/bin/sh\n"
                                                     "erin:x:41002:41100::/home/erin:/bin/sh\n"
                                                     "fred:x:41003:41003::/home/fred:/bin/sh\n"
                                                     "gail:x:41004:41004::/home/gail:/bin/sh\n"
                                                     "hank:x:41005:41004::/home/hank:/bin/sh\n"
                                                     "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";
        std::ofstream(root_ + "/accounts/group") << "root:x:0:\n"
                                                    "dana:x:41001:dana\n"
                                                    "fred:x:41003:erin\n"
                                                    "gail:x:41004:\n"
                                                    "users:x:41100:dana,erin\n"
                                                    "nogroup:x:65534:\n";
    }

    // Runs body in a child process that knows only the accounts above, as the account uid (its
    // groups, its group and its user) or, without one, as root. Its exit code is body's, or 100
    // and up when it could not be set up.
    pid_t runWithAccounts(std::optional<uid_t> as, const std::function<int()>& body) const {
        const std::string passwd = root_ + "/accounts/passwd", group = root_ + "/accounts/group";
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(100);
        }
        if (as) {
            const struct passwd* account = ::getpwuid(*as);
            if (account == nullptr || ::initgroups(account->pw_name, account->pw_gid) != 0 ||
                ::setgid(account->pw_gid) != 0 || ::setuid(*as) != 0) {
                ::_exit(101);
            }
        }
        ::_exit(body());
    }

    // A folder made with this mode, owner and group; its parent must be there.
    static void folder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    static void link(const std::string& path, const std::string& target, uid_t owner, gid_t group) {
        fs::create_symlink(target, path);
        ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
    }
    // A profile folder with a database made by certutil, all of it the owner's.
    void profileAt(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
        folder(path, mode, owner, group);
        makeProfile(path);
        for (const auto& entry : fs::directory_iterator(path)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), owner, group), 0);
        }
    }
    // "<home>/.mozilla/firefox/abc.default", its three folders with the modes and groups given.
    void mozillaIn(const std::string& home, mode_t mode, uid_t owner, gid_t group, gid_t mozillaGroup) {
        folder(home + "/.mozilla", mode, owner, mozillaGroup);
        folder(home + "/.mozilla/firefox", mode, owner, group);
        profileAt(home + "/.mozilla/firefox/abc.default", mode, owner, group);
    }

    // Gives the account rwx on the folder through an access ACL (user::rwx, user:<uid>:rwx,
    // group::rwx, mask::rwx, other::r-x), which shows in its mode as 0775. On a file system
    // without ACLs there is nothing to lay out: noAcls_ is set.
    void letWrite(const std::string& path, uid_t account) {
        struct Entry {
            std::uint16_t tag, permissions;
            std::uint32_t id;
        };
        constexpr std::uint32_t kNone = 0xffffffff;
        const std::uint32_t version = 2;
        const Entry entries[] = {{0x01, 7, kNone}, {0x02, 7, account}, {0x04, 7, kNone}, {0x10, 7, kNone}, {0x20, 5, kNone}};
        std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
        acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
        if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 && errno == ENOTSUP) {
            noAcls_ = true;
            return;
        }
        ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << std::strerror(errno);
        struct stat facts {};
        ASSERT_EQ(::stat(path.c_str(), &facts), 0);
        ASSERT_EQ(facts.st_mode & 07777, 0775u);
    }

    // Every entry below path, not following links, with its owner and group.
    static std::map<std::string, std::pair<uid_t, gid_t>> ownersBelow(const std::string& path) {
        std::map<std::string, std::pair<uid_t, gid_t>> owners;
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            struct stat facts {};
            if (::lstat(entry.path().c_str(), &facts) == 0) owners[entry.path().string()] = {facts.st_uid, facts.st_gid};
        }
        return owners;
    }

    bool noAcls_ = false;
    std::optional<testtools::AccountFilesLock> accountFiles_;
};

// The layouts users really have get the certificate, from an installer run by the profile's
// owner and from one run by root: folders the owner's private group may write to (umask 002),
// the users' root reached through a link root owns (Fedora's atomic desktops: /home ->
// /var/home), ~/.mozilla a link to the snap's folder, the profile a link within the home, a
// link of the owner's in a folder anyone may add to but only the owner may change. A profile
// that another account could change is left alone: below a folder a shared group may write
// to, or a group that is not the owner's alone, or one an ACL lets another account write to,
// or through a link of another account's. A profile left alone, and a profiles folder or users'
// root that is there but cannot be listed, count as not containing the certificate. Every file
// stays with its owner. The installer runs in a child process, which reports in its exit code
// whether the pass installed (1), whether "contains" answered yes after it (2) and before it
// (4), and whether the expected line was logged (8).
TEST_F(FirefoxCertManagerLayoutTest, OrdinaryLayoutsGetTheCertificateAndOthersCountAsLacking) {
    const struct Layout {
        const char* title;
        const char* user;  // the profile's owner
        uid_t owner;
        gid_t group;
        std::function<void(const std::string& machine, const std::string& home)> build;
        const char* profile;  // where the database really is, below the machine
        bool installed;
        const char* logged = nullptr;  // part of the line that tells why the profile was left alone
        bool forRootOnly = false;      // the owner's installer cannot list the users' root
    } layouts[] = {
        {"home 0750; ~/.mozilla, firefox/ and the profile 0700", "dana", kDana, kDana,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kDana, kDana);
             mozillaIn(home, 0700, kDana, kDana, kDana);
         },
         "home/dana/.mozilla/firefox/abc.default", true},
        {"~/.mozilla, firefox/ and the profile 0775, their group the owner's private group (umask 002)", "dana", kDana, kDana,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kDana, kDana);
             mozillaIn(home, 0775, kDana, kDana, kDana);
         },
         "home/dana/.mozilla/firefox/abc.default", true},
        {"home 0775, its group the owner's private group", "dana", kDana, kDana,
         [&](const std::string&, const std::string& home) {
             folder(home, 0775, kDana, kDana);
             mozillaIn(home, 0700, kDana, kDana, kDana);
         },
         "home/dana/.mozilla/firefox/abc.default", true},
        {"the users' root a link root owns, /home -> var/home", "dana", kDana, kDana,
         [&](const std::string& machine, const std::string&) {
             ASSERT_TRUE(fs::remove(machine + "/home"));
             folder(machine + "/var", 0755, 0, 0);
             folder(machine + "/var/home", 0755, 0, 0);
             link(machine + "/home", "var/home", 0, 0);
             folder(machine + "/var/home/dana", 0750, kDana, kDana);
             mozillaIn(machine + "/var/home/dana", 0700, kDana, kDana, kDana);
         },
         "var/home/dana/.mozilla/firefox/abc.default", true},
        {"~/.mozilla a link of the owner's to snap/firefox/common/.mozilla", "dana", kDana, kDana,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kDana, kDana);
             folder(home + "/snap", 0700, kDana, kDana);
             folder(home + "/snap/firefox", 0755, kDana, kDana);
             folder(home + "/snap/firefox/common", 0755, kDana, kDana);
             mozillaIn(home + "/snap/firefox/common", 0700, kDana, kDana, kDana);
             link(home + "/.mozilla", "snap/firefox/common/.mozilla", kDana, kDana);
         },
         "home/dana/snap/firefox/common/.mozilla/firefox/abc.default", true},
        {"the profile a link of the owner's to a folder in the home", "dana", kDana, kDana,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kDana, kDana);
             folder(home + "/.mozilla", 0700, kDana, kDana);
             folder(home + "/.mozilla/firefox", 0700, kDana, kDana);
             folder(home + "/profiles", 0700, kDana, kDana);
             profileAt(home + "/profiles/abc", 0700, kDana, kDana);
             link(home + "/.mozilla/firefox/abc.default", home + "/profiles/abc", kDana, kDana);
         },
         "home/dana/profiles/abc", true},
        {"a link of the owner's in a folder anyone may add to (sticky)", "dana", kDana, kDana,
         [&](const std::string& machine, const std::string& home) {
             folder(machine + "/shared", 01777, 0, 0);
             folder(home, 0750, kDana, kDana);
             folder(home + "/ff", 0700, kDana, kDana);
             mozillaIn(home + "/ff", 0700, kDana, kDana, kDana);
             link(machine + "/shared/dana", home + "/ff/.mozilla", kDana, kDana);
             link(home + "/.mozilla", machine + "/shared/dana", kDana, kDana);
         },
         "home/dana/ff/.mozilla/firefox/abc.default", true},
        {"~/.mozilla 0775, its group the shared group users", "dana", kDana, kDana,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kDana, kDana);
             mozillaIn(home, 0700, kDana, kDana, kUsers);
             ASSERT_EQ(::chmod((home + "/.mozilla").c_str(), 0775), 0);
         },
         "home/dana/.mozilla/firefox/abc.default", false, "other accounts may write to the folder"},
        {"~/.mozilla 0775, its group the owner's primary group, which lists another account", "fred", kFred, kFred,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kFred, kFred);
             mozillaIn(home, 0775, kFred, kFred, kFred);
         },
         "home/fred/.mozilla/firefox/abc.default", false, "other accounts may write to the folder"},
        {"~/.mozilla 0775, its group the owner's primary group, which is another account's too", "gail", kGail, kGail,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kGail, kGail);
             mozillaIn(home, 0775, kGail, kGail, kGail);
         },
         "home/gail/.mozilla/firefox/abc.default", false, "other accounts may write to the folder"},
        {"~/.mozilla 0775, its group the owner's private group, with an ACL that lets another account write",
         "dana", kDana, kDana,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kDana, kDana);
             mozillaIn(home, 0700, kDana, kDana, kDana);
             ASSERT_NO_FATAL_FAILURE(letWrite(home + "/.mozilla", kErin));
         },
         "home/dana/.mozilla/firefox/abc.default", false, "other accounts may write to the folder"},
        {"a link of another account's in a folder anyone may add to (sticky)", "dana", kDana, kDana,
         [&](const std::string& machine, const std::string& home) {
             folder(machine + "/shared", 01777, 0, 0);
             folder(home, 0750, kDana, kDana);
             folder(home + "/ff", 0700, kDana, kDana);
             mozillaIn(home + "/ff", 0700, kDana, kDana, kDana);
             link(machine + "/shared/dana", home + "/ff/.mozilla", kErin, kUsers);
             link(home + "/.mozilla", machine + "/shared/dana", kDana, kDana);
         },
         "home/dana/ff/.mozilla/firefox/abc.default", false, "another account may change the link"},
        {"a profiles folder nobody but root may list (mode 0)", "dana", kDana, kDana,
         [&](const std::string&, const std::string& home) {
             folder(home, 0750, kDana, kDana);
             mozillaIn(home, 0700, kDana, kDana, kDana);
             ASSERT_EQ(::chmod((home + "/.mozilla/firefox").c_str(), 0), 0);
         },
         "home/dana/.mozilla/firefox/abc.default", false},
        {"a users' root nobody but root may list (mode 0711)", "dana", kDana, kDana,
         [&](const std::string& machine, const std::string& home) {
             ASSERT_EQ(::chmod((machine + "/home").c_str(), 0711), 0);
             folder(home, 0750, kDana, kDana);
             mozillaIn(home, 0700, kDana, kDana, kDana);
         },
         "home/dana/.mozilla/firefox/abc.default", true, nullptr, true},
    };
    auto outcome = [](int code) {
        if (code < 0 || code >= 100) return "no outcome (" + std::to_string(code) + ": not ended, or not set up)";
        return std::string(code & 1 ? "installed" : "not installed") + ", contains " + (code & 4 ? "yes" : "no") +
               " before and " + (code & 2 ? "yes" : "no") + " after" + (code & 8 ? ", the reason logged" : "");
    };
    int made = 0;
    for (const auto& layout : layouts) {
        for (const bool asRoot : {false, true}) {
            SCOPED_TRACE(std::string(layout.title) + (asRoot ? "; installer run by root" : "; installer run by the owner"));
            const std::string machine = root_ + "/machine" + std::to_string(++made);
            const std::string home = machine + "/home/" + layout.user;
            folder(machine, 0755, 0, 0);
            folder(machine + "/home", 0755, 0, 0);
            noAcls_ = false;
            ASSERT_NO_FATAL_FAILURE(layout.build(machine, home));
            if (noAcls_) {
                std::cout << "[ SKIPPED  ] " << layout.title << ": the file system of " << root_ << " has no ACLs\n";
                continue;
            }
            const std::string own = root_ + "/tmp-" + std::to_string(made);
            folder(own, 0700, asRoot ? 0 : layout.owner, asRoot ? 0 : layout.group);
            const auto owners = ownersBelow(machine);

            const pid_t installer = runWithAccounts(asRoot ? std::nullopt : std::optional<uid_t>(layout.owner), [&] {
                ::setenv("TMPDIR", own.c_str(), 1);
                auto o = options(certutil_);
                o.userRoot = machine + "/home";
                FirefoxCertManager manager(o);
                log_->clear();
                const bool before = manager.profileContainsCertificateWithName("Pellix");
                manager.updateFirefoxProfilesWithDer(der_, "Pellix");
                const bool after = manager.profileContainsCertificateWithName("Pellix");
                const auto lines = log_->lines();
                const bool logged = layout.logged && std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                                        return line.starts_with("The profile ") && line.find(layout.logged) != std::string::npos;
                                    });
                return (manager.profilesUpdated() ? 1 : 0) | (after ? 2 : 0) | (before ? 4 : 0) | (logged ? 8 : 0);
            });
            const bool installed = layout.installed && (asRoot || !layout.forRootOnly);
            EXPECT_EQ(outcome(exitCodeWithin(installer, std::chrono::seconds(60))),
                      outcome(installed ? 1 | 2 : layout.logged ? 8 : 0));

            // Nothing changed hands, and whatever is new is the owner's.
            for (const auto& [path, owner] : ownersBelow(machine)) {
                const auto was = owners.find(path);
                const std::pair<uid_t, gid_t> expected =
                    was != owners.end() ? was->second : std::pair{layout.owner, layout.group};
                EXPECT_EQ(owner, expected) << path;
            }
            EXPECT_EQ(trustOf(machine + "/" + layout.profile), installed ? "C,," : "");
        }
    }
}

TEST_F(FirefoxCertManagerTest, SharedManagerUsesTheFixedPaths) {
    auto& shared = FirefoxCertManager::sharedManager();
    EXPECT_EQ(&shared, &FirefoxCertManager::sharedManager());
    EXPECT_EQ(shared.certUtilInstalled(), fs::exists("/usr/bin/certutil"));
    EXPECT_EQ(FirefoxCertManager::applicationTemporaryDirectory(), root_ + "/tmp/Pellix");
}

}  // namespace
