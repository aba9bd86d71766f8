#include "Platform/Keychain/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

extern char** environ;

namespace platform {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A program that exits before reading all its input must not kill us with SIGPIPE. The signal is
// blocked in this thread only (the process's disposition is left alone) and a pending one is
// consumed before the mask is restored.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, previous;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE) {
        struct timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return n;
}

// The child's standard input, output and error: an open descriptor of ours each, or -1 for
// /dev/null.
struct Streams {
    int input = -1;
    int output = -1;
    int error = -1;
};

// Closes every descriptor from `first` up, but `keep`: close_range where the kernel has it, a
// loop to the highest number the process may have open where it does not.
void closeAllFrom(int first, int keep, int highest) {
    auto closeRange = [highest](int from, int to) {
        if (from > to) return;
        if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
        for (int fd = from; fd <= std::min(to, highest); ++fd) ::close(fd);
    };
    closeRange(first, keep - 1);
    closeRange(keep + 1, std::numeric_limits<int>::max());
}

// The forked child: from here to the exec it makes system calls only (another thread of ours
// may have held any lock when it was forked). A step that fails writes its error to `report`
// and ends the child without starting the program.
[[noreturn]] void runChild(char* const argv[], const int sources[3], int report, int highest,
                           const Subprocess::Account* account) {
    auto fail = [report](int error) {
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    };
    // Every signal back to its default, as a freshly started program has it: our handlers must
    // not run in the child, and a signal we ignore would stay ignored across exec. We ignore
    // SIGXFSZ, so that a write past a file-size limit fails instead of ending us; a tool that
    // inherited that would carry on past its failed write and may exit 0 with its output cut
    // short, where at the default it is ended and its run fails. (SIGKILL, SIGSTOP and the
    // signals the C library keeps for itself refuse the call, and are left as they are.)
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &plain, nullptr);
    if (::setsid() < 0) fail(errno);
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::dup2(sources[stream], stream) < 0) fail(errno);
    }
    closeAllFrom(STDERR_FILENO + 1, report, highest);
    // Groups first: once the user has changed, the child may no longer change them.
    if (account) {
        if (::setgroups(account->groups.size(), account->groups.data()) != 0) fail(errno);
        if (::setgid(account->gid) != 0) fail(errno);
        if (::setuid(account->uid) != 0) fail(errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    fail(errno);
    ::_exit(127);
}

// Starts arguments[0] in a session of its own (no controlling terminal), with every signal at
// its default and none blocked, the given streams and no other descriptor, as the account when one is given. 0, or
// the error of the step that failed; a child that failed before it started the program has
// been collected.
int startChild(const std::vector<std::string>& arguments, const Streams& streams, const Subprocess::Account* account,
               pid_t& pid) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Whatever the child needs is made here. Each stream comes from a number above the standard
    // ones, so that setting up one stream never overwrites the source of another.
    std::vector<int> made;
    auto cleanUp = [&made] {
        for (int fd : made) ::close(fd);
    };
    auto above = [&made](int fd) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved >= 0) made.push_back(moved);
        return moved;
    };
    int null = -1;
    auto source = [&](int fd) {
        if (fd < 0) {
            if (null < 0) {
                null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (null >= 0) made.push_back(null);
                if (null >= 0 && null <= STDERR_FILENO) null = above(null);
            }
            return null;
        }
        return fd > STDERR_FILENO ? fd : above(fd);
    };
    const int sources[3] = {source(streams.input), source(streams.output), source(streams.error)};
    int report[2] = {-1, -1};
    if (sources[0] < 0 || sources[1] < 0 || sources[2] < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        cleanUp();
        return error;
    }
    made.push_back(report[0]);
    made.push_back(report[1]);
    int reportEnd = report[1];
    if (reportEnd <= STDERR_FILENO && (reportEnd = above(reportEnd)) < 0) {
        const int error = errno;
        cleanUp();
        return error;
    }
    struct rlimit limit {};
    int highest = 65535;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max()));
    }

    // No handler of ours may run in the child before it has set its signals to their defaults.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = ::fork();
    if (pid == 0) runChild(argv.data(), sources, reportEnd, highest, account);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::erase(made, report[0]);
    cleanUp();
    if (pid < 0) {
        ::close(report[0]);
        return forkError;
    }
    // The report's end closes when the program starts; a step that failed writes first.
    int childError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == 0) return 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return n == sizeof childError && childError != 0 ? childError : EIO;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Ends the child's whole process group (the child leads it) and collects the child.
int killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exitCodeOf(status);
}

// Collects the child if it has ended; its exit code, or none while it runs.
std::optional<int> tryReap(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;
    return r == pid ? exitCodeOf(status) : -1;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

}  // namespace

Subprocess::Result Subprocess::run(const std::vector<std::string>& arguments, const std::string& input,
                                   std::chrono::milliseconds timeout) {
    Result result;
    if (arguments.empty()) {
        result.output = "no program given";
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((!input.empty() && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0) {
        result.output = std::string("cannot make a pipe: ") + std::strerror(errno);
        closeFd(in[0]);
        closeFd(in[1]);
        return result;
    }
    pid_t pid = -1;
    const int rc = startChild(arguments, Streams{in[0], out[1], out[1]}, nullptr, pid);
    closeFd(in[0]);
    closeFd(out[1]);
    if (rc != 0) {
        result.output = "cannot run " + arguments[0] + ": " + std::strerror(rc);
        closeFd(in[1]);
        closeFd(out[0]);
        return result;
    }
    result.started = true;
    // Our end of the input pipe must not block: a blocking write of more than the pipe holds
    // would wait for a child that is itself waiting for us to read its output.
    if (in[1] >= 0) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);

    // Feed the input and drain the output together, so neither side can fill a pipe and stall.
    size_t written = 0;
    while (out[0] >= 0) {
        const int wait = remainingMs(deadline);
        if (wait == 0) {
            result.timedOut = true;
            break;
        }
        struct pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {out[0], POLLIN, 0};
        if (in[1] >= 0) fds[count++] = {in[1], POLLOUT, 0};
        if (::poll(fds, count, wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = writeWithoutSigpipe(in[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) closeFd(in[1]);
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            char buffer[4096];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closeFd(out[0]);
            } else if (result.output.size() < kOutputLimit) {
                result.output.append(buffer, std::min(static_cast<size_t>(n), kOutputLimit - result.output.size()));
            }
        }
    }
    closeFd(in[1]);
    closeFd(out[0]);
    // The output has ended; the child may still be on its way out (or have closed its output
    // and gone on running).
    std::optional<int> exit;
    while (!result.timedOut && !(exit = tryReap(pid))) {
        if (remainingMs(deadline) == 0) {
            result.timedOut = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (result.timedOut) {
        killAndReap(pid);
        result.exitStatus = -1;
    } else {
        result.exitStatus = *exit;
    }
    return result;
}

std::optional<Subprocess::Child> Subprocess::spawn(const std::vector<std::string>& arguments, int input,
                                                   const std::optional<Account>& account) {
    if (arguments.empty()) return std::nullopt;
    pid_t pid = -1;
    if (startChild(arguments, Streams{input, -1, -1}, account ? &*account : nullptr, pid) != 0) return std::nullopt;
    return Child(pid);
}

Subprocess::Child::Child(Child&& other) noexcept : pid_(other.pid_), exitStatus_(other.exitStatus_) {
    other.pid_ = -1;
}

Subprocess::Child& Subprocess::Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = other.pid_;
        exitStatus_ = other.exitStatus_;
        other.pid_ = -1;
    }
    return *this;
}

Subprocess::Child::~Child() { terminate(); }

bool Subprocess::Child::running() {
    if (pid_ < 0) return false;
    auto exit = tryReap(pid_);
    if (!exit) return true;
    exitStatus_ = *exit;
    pid_ = -1;
    return false;
}

void Subprocess::Child::terminate() {
    if (pid_ < 0) return;
    if (running()) {
        killAndReap(pid_);
        exitStatus_ = -1;
        pid_ = -1;
    }
}

std::optional<std::string> Subprocess::findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace platform
