// A system account made for one test and removed with it, for tests of what another account
// on the machine can and cannot do (useradd and userdel; the tests run as root in CI), and the
// lock that keeps such changes of the account files away from tests that lay files of their
// own over them.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testtools {

// Held, across processes, while a test changes the system's account files (useradd and userdel
// replace /etc/passwd and /etc/group), and for as long as a test bind-mounts files of its own
// over them in a mount namespace of its own: the kernel detaches a mount whose mount point is
// replaced in another namespace, and that test would then read the system's accounts halfway.
class AccountFilesLock {
public:
    AccountFilesLock() : fd_(::open("/tmp/pellix-test-account-files.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~AccountFilesLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    AccountFilesLock(const AccountFilesLock&) = delete;
    AccountFilesLock& operator=(const AccountFilesLock&) = delete;

private:
    int fd_;
};

class ThrowawayAccount {
public:
    // Makes an account named after the prefix and this process (a user and its own group, no
    // home, no login shell).
    explicit ThrowawayAccount(std::string_view prefix) {
        if (::geteuid() != 0) {
            problem_ = "making an account needs root";
            return;
        }
        const std::string useradd = tool("useradd");
        if (useradd.empty()) {
            problem_ = "no useradd here";
            return;
        }
        name_ = std::string(prefix) + std::to_string(::getpid());
        const AccountFilesLock lock;
        // An account of the same name left by a run of this process's number that was killed.
        if (::getpwnam(name_.c_str()) != nullptr) run({tool("userdel"), name_});
        // Another program may hold the account files' lock for a moment (status 1 or 10).
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int status = run({useradd, "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
            if (status == 0) break;
            if (status != 1 && status != 10) {
                problem_ = "useradd ended with status " + std::to_string(status);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (const passwd* entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
            made_ = true;
        } else {
            problem_ = "the account " + name_ + " could not be made";
        }
    }
    ~ThrowawayAccount() {
        if (!made_) return;
        const AccountFilesLock lock;
        for (int attempt = 0; attempt < 50 && run({tool("userdel"), name_}) != 0 && ::getpwnam(name_.c_str()) != nullptr; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ThrowawayAccount(const ThrowawayAccount&) = delete;
    ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

    bool made() const { return made_; }
    // Why it was not made.
    const std::string& problem() const { return problem_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // The full path of a system program, or "" when it is not installed.
    static std::string tool(std::string_view name) {
        for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
            const std::string path = dir + std::string(name);
            if (::access(path.c_str(), X_OK) == 0) return path;
        }
        return {};
    }

private:
    // Runs the program with its output dropped; its exit status, or -1 when it did not run or
    // end normally.
    static int run(const std::vector<std::string>& args) {
        if (args.empty() || args[0].empty()) return -1;
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    std::string name_;
    std::string problem_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

}  // namespace testtools
