#include "Platform/Keychain/Subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tools/Eventually.h"

namespace {

using platform::Subprocess;

// Gone, or a zombie: a killed grandchild is not ours to collect, and whoever adopts it may be
// slow to.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(SubprocessTest, RunsProgramsWithInputAndCollectsOutput) {
    auto cat = Subprocess::run({"/bin/cat"}, "hello\n");
    EXPECT_TRUE(cat.started);
    EXPECT_EQ(cat.exitStatus, 0);
    EXPECT_EQ(cat.output, "hello\n");

    // Large input in both directions must not stall on full pipes.
    std::string big(1 << 20, 'x');
    auto large = Subprocess::run({"/bin/cat"}, big);
    EXPECT_EQ(large.exitStatus, 0);
    EXPECT_EQ(large.output.size(), Subprocess::kOutputLimit);

    // A program that exits without reading its input is no harm to us (no SIGPIPE).
    auto early = Subprocess::run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, big);
    EXPECT_EQ(early.exitStatus, 3);
    EXPECT_EQ(early.output, "out\nerr\n");

    auto missing = Subprocess::run({"/nonexistent/program"});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.output.empty());
}

// A child runs in a session of its own (no controlling terminal), with /dev/null as its
// standard input unless it is given bytes.
TEST(SubprocessTest, ChildrenHaveNoTerminalAndNoInput) {
    const std::string probe =
        "readlink /proc/$$/fd/0; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader; "
        "(: </dev/tty) 2>/dev/null && echo terminal; exit 0";
    auto result = Subprocess::run({"/bin/sh", "-c", probe});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "/dev/null\nleader\n");
}

// A child that overruns its time-out is ended, with whatever it started, and reported as such;
// so is one that closes its output and goes on running.
TEST(SubprocessTest, OverrunningChildrenAreEnded) {
    char dir[] = "/tmp/pellix-subprocess-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/pid";
    const struct {
        const char* title;
        std::string script;
    } cases[] = {
        {"sleeps", "sleep 60 & echo $! >" + pidFile + "; wait"},
        {"closes its output first", "exec >/dev/null 2>&1; sleep 60 & echo $! >" + pidFile + "; wait"},
    };
    // The child has 300 ms to start its own and write down its number. On a machine so loaded
    // that it is ended before then, the try shows nothing about that second child, and the
    // case is run again.
    constexpr int kTries = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        pid_t grandchild = 0;
        for (int attempt = 1; attempt <= kTries && grandchild == 0; ++attempt) {
            SCOPED_TRACE("try " + std::to_string(attempt));
            std::filesystem::remove(pidFile);
            const auto start = std::chrono::steady_clock::now();
            auto result = Subprocess::run({"/bin/sh", "-c", c.script}, {}, std::chrono::milliseconds(300));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_TRUE(result.started);
            EXPECT_TRUE(result.timedOut);
            EXPECT_EQ(result.exitStatus, -1);
            std::ifstream in(pidFile);
            if (!(in >> grandchild)) grandchild = 0;
        }
        ASSERT_NE(grandchild, 0) << "in each of " << kTries << " tries the child was ended before it started its own";
        EXPECT_TRUE(testtools::eventually([&] { return ended(grandchild); })) << "the child's own child still runs";
    }
    auto quick = Subprocess::run({"/bin/sh", "-c", "exit 4"}, {}, std::chrono::milliseconds(5000));
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.exitStatus, 4);
    std::filesystem::remove_all(dir);
}

TEST(SubprocessTest, SpawnedChildIsWatchedByPolling) {
    auto quick = Subprocess::spawn({"/bin/sh", "-c", "read x; echo out; echo err >&2; exit \"${x:-7}\""});
    ASSERT_TRUE(quick);
    EXPECT_TRUE(testtools::eventually([&] { return !quick->running(); }));
    EXPECT_EQ(quick->exitStatus(), 7);  // read met the end of /dev/null at once

    auto slow = Subprocess::spawn({"/bin/sleep", "60"});
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->running());
    slow->terminate();
    EXPECT_FALSE(slow->running());
    EXPECT_EQ(slow->exitStatus(), -1);

    EXPECT_FALSE(Subprocess::spawn({"/nonexistent/program"}).has_value());
}

// A file handed to a spawned child is its standard input, open, even once its path is gone,
// from whatever number the caller holds it on (standard input's own included).
TEST(SubprocessTest, SpawnedChildReadsThePassedFile) {
    const std::string path = std::filesystem::temp_directory_path() / ("pellix-passed-" + std::to_string(::getpid()));
    std::ofstream(path) << "passed\n";
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    std::filesystem::remove(path);
    const int ourInput = ::dup(STDIN_FILENO);
    const struct {
        const char* title;
        int descriptor;
    } cases[] = {
        {"a number of its own", opened},
        {"standard input's number", STDIN_FILENO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(::lseek(opened, 0, SEEK_SET), 0);
        if (c.descriptor == STDIN_FILENO) {
            ASSERT_EQ(::dup2(opened, STDIN_FILENO), STDIN_FILENO);
        }
        auto child = Subprocess::spawn({"/bin/sh", "-c", "read line && [ \"$line\" = passed ]"}, c.descriptor);
        if (c.descriptor == STDIN_FILENO) ::dup2(ourInput, STDIN_FILENO);
        ASSERT_TRUE(child);
        EXPECT_TRUE(testtools::eventually([&] { return !child->running(); }));
        EXPECT_EQ(child->exitStatus(), 0);
        EXPECT_GE(::fcntl(opened, F_GETFD), 0) << "the caller keeps its descriptor";
    }
    ::close(ourInput);
    ::close(opened);
}

// A child has its standard streams and nothing else of ours: descriptors that are not
// close-on-exec are closed in it too, at any number.
TEST(SubprocessTest, ChildrenInheritNoOtherDescriptor) {
    char dir[] = "/tmp/pellix-subprocess-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string seen = std::string(dir) + "/seen";
    // Without close-on-exec: the lowest free number, and one far above the others.
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    const int high = ::dup2(low, 900);
    ASSERT_EQ(high, 900) << "the test needs a descriptor limit above 900";
    const std::string probe = "for fd in 0 1 2 " + std::to_string(low) + " " + std::to_string(high) +
                              "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done > " + seen + "; exit 0";
    const struct {
        const char* title;
        std::function<bool()> runIt;
    } cases[] = {
        {"spawned",
         [&] {
             auto child = Subprocess::spawn({"/bin/sh", "-c", probe});
             return child && testtools::eventually([&] { return !child->running(); }) && child->exitStatus() == 0;
         }},
        {"run", [&] { return Subprocess::run({"/bin/sh", "-c", probe}).exitStatus == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove(seen);
        ASSERT_TRUE(c.runIt());
        std::ifstream in(seen);
        std::string open;
        std::getline(in, open);
        EXPECT_EQ(open, "0 1 2 ") << "descriptors " << low << " and " << high << " are ours";
    }
    ::close(low);
    ::close(high);
    std::filesystem::remove_all(dir);
}

// A child given an account runs as its user, with its group and groups and none of ours; one
// whose account cannot be taken on never starts the program.
TEST(SubprocessTest, ChildRunsAsTheAccountGiven) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may run a child as another account";
    char dir[] = "/tmp/pellix-subprocess-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ASSERT_EQ(::chmod(dir, 0777), 0);
    const std::string seen = std::string(dir) + "/seen";
    const struct {
        const char* title;
        Subprocess::Account account;
        bool starts;
        const char* ids;
    } cases[] = {
        {"an account with two groups", {1001, 1001, {1001, 1002}}, true, "1001 1001 1001 1002"},
        {"an account with no other group", {1001, 1003, {}}, true, "1001 1003 1003"},
        {"a group that cannot be taken on", {1001, static_cast<gid_t>(-1), {}}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove(seen);
        auto child = Subprocess::spawn({"/bin/sh", "-c", "echo $(id -u) $(id -g) $(id -G) > " + seen}, -1, c.account);
        ASSERT_EQ(child.has_value(), c.starts);
        if (child) {
            EXPECT_TRUE(testtools::eventually([&] { return !child->running(); }));
            EXPECT_EQ(child->exitStatus(), 0);
        }
        std::ifstream in(seen);
        std::string ids;
        std::getline(in, ids);
        EXPECT_EQ(ids, c.ids);
    }
    std::filesystem::remove_all(dir);
}

// pellix ignores SIGXFSZ and SIGPIPE, so that a write past its file-size limit fails instead of
// ending it. A tool it runs must start as a freshly started program does, with every signal at
// its default: openssl writing a key under a 1,000-byte limit with SIGXFSZ ignored carries on past
// the failed write, exits 0 and leaves a key cut at 1,000 bytes. With the signal at its default it
// is ended, and the run fails. The caller is a process of its own, which alone has the limit and
// ignores the signals; it reports each tool's exit code, the size of the key and the signals the
// child had ignored.
TEST(SubprocessTest, UnderAFileSizeLimitAToolIsEndedInsteadOfCutShort) {
    const auto openssl = Subprocess::findInPath("openssl");
    ASSERT_TRUE(openssl) << "openssl is installed by scripts/install-deps";
    char dir[] = "/tmp/pellix-subprocess-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string key = std::string(dir) + "/key.pem", ignored = std::string(dir) + "/ignored";
    const std::vector<std::string> genrsa = {*openssl, "genrsa", "-out", key, "2048"};
    const std::vector<std::string> probe = {"/bin/sh", "-c", "grep '^SigIgn:' /proc/$$/status > " + ignored};
    const struct {
        const char* title;
        std::function<int(const std::vector<std::string>&)> runIt;  // the exit code, or -1
    } cases[] = {
        {"run",
         [](const std::vector<std::string>& arguments) {
             return Subprocess::run(arguments, {}, std::chrono::seconds(60)).exitStatus;
         }},
        {"spawned",
         [](const std::vector<std::string>& arguments) {
             auto child = Subprocess::spawn(arguments);
             if (!child || !testtools::eventually([&] { return !child->running(); }, std::chrono::seconds(60))) return -2;
             return child->exitStatus();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove(key);
        std::filesystem::remove(ignored);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            ::close(report[0]);
            for (int sig : {SIGXFSZ, SIGPIPE, SIGHUP, SIGUSR1}) ::signal(sig, SIG_IGN);
            const struct rlimit limit {1000, 1000};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
            const std::string line =
                std::to_string(c.runIt(genrsa)) + " " + std::to_string(c.runIt(probe)) + "\n";
            ::_exit(::write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 101);
        }
        ::close(report[1]);
        std::string line;
        char buffer[256];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0) line.append(buffer, static_cast<size_t>(n));
            if (n < 0 && errno != EINTR) break;
        }
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(caller, &status, 0), caller);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the caller's own status " << status;
        int genrsaExit = 0, probeExit = 0;
        std::istringstream(line) >> genrsaExit >> probeExit;
        std::error_code error;
        EXPECT_NE(genrsaExit, 0) << "openssl wrote a key of " << std::filesystem::file_size(key, error)
                                 << " bytes under the limit and was counted as a success";
        EXPECT_EQ(probeExit, 0);
        std::ifstream in(ignored);
        std::string seen;
        std::getline(in, seen);
        ASSERT_EQ(seen.rfind("SigIgn:\t", 0), 0u) << seen;
        // Bit n - 1 stands for signal n. The signals between the standard ones and SIGRTMIN are
        // the C library's own: no program may change them, so they stay as whoever started the
        // tests left them.
        uint64_t mask = std::stoull(seen.substr(8), nullptr, 16);
        for (int sig = 32; sig < SIGRTMIN; ++sig) mask &= ~(uint64_t{1} << (sig - 1));
        EXPECT_EQ(mask, 0u) << seen;
    }
    std::filesystem::remove_all(dir);
}

TEST(SubprocessTest, FindsProgramsInPath) {
    EXPECT_TRUE(Subprocess::findInPath("sh").has_value());
    EXPECT_FALSE(Subprocess::findInPath("pellix-no-such-program").has_value());
}

}  // namespace
