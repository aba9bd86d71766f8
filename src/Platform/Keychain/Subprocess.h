// Runs external programs without a shell: the NSS certutil tool and the openssl tool.
//
// Every child runs in a session of its own, so it has no controlling terminal: a tool that
// would ask for a password on the terminal fails instead of waiting for an answer that never
// comes. It starts with every signal at its default and none blocked, as a freshly started
// program does, whatever this process ignores or handles: pellix ignores SIGPIPE and SIGXFSZ,
// and a tool that inherited SIGXFSZ ignored would carry on past a write that a file-size limit
// refused and could exit 0 with its output cut short; at the default the signal ends it and its
// run fails. Its standard input is /dev/null unless it is given bytes or a file for it. It has
// its standard input, output and error open and nothing else: every other descriptor of ours is
// closed in the child before it starts the program, whether or not it is close-on-exec, since
// any thread may have one open without the flag (a library's, or one made before the flag
// could be set) and a tool must neither use nor keep it. A child that is still running when
// its time-out has passed is ended (SIGKILL to its process group) and counts as failed.
//
// The calls block the calling thread until the child has ended or been ended; callable from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Subprocess {
public:
    struct Result {
        bool started = false;   // false: the program could not be run at all (see output)
        int exitStatus = -1;    // the exit code, or -1 when it ended by a signal
        bool timedOut = false;  // it overran its time-out and was ended
        std::string output;     // standard output and error, at most kOutputLimit bytes
    };
    static constexpr size_t kOutputLimit = 64 * 1024;
    // Far longer than any tool run takes, short enough that a child that hangs holds up its
    // caller (the connection queue, during first-use provisioning) only briefly.
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    // Runs the program to completion. arguments[0] is the program's path. Standard output and
    // error are collected together; input, when not empty, is the child's standard input.
    static Result run(const std::vector<std::string>& arguments, const std::string& input = {},
                      std::chrono::milliseconds timeout = kDefaultTimeout);

    // An account a child runs as: its user, its primary group and its supplementary groups.
    struct Account {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
    };

    // A started child whose standard output and error are /dev/null, for a caller that
    // watches it by polling. The owner ends a child that still runs when it lets go of it.
    class Child {
    public:
        Child(Child&& other) noexcept;
        Child& operator=(Child&& other) noexcept;
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;
        ~Child();

        // Whether it still runs; collects its exit status once it has ended.
        bool running();
        // The exit code once it has ended, -1 when it ended by a signal or still runs.
        int exitStatus() const { return exitStatus_; }
        // Ends it (and whatever it started) and waits for it.
        void terminate();

    private:
        friend class Subprocess;
        explicit Child(pid_t pid) : pid_(pid) {}
        pid_t pid_ = -1;  // -1 once collected
        int exitStatus_ = -1;
    };

    // std::nullopt when the program cannot be started. When `input` is an open descriptor the
    // child reads that file as its standard input, from the file's offset, which it shares with
    // the caller: a file handed over this way reaches the child as the very file the caller
    // holds, whatever has happened to the path it was made at, and without the child having to
    // open anything. When `account` is given (the caller runs as root) the child sets its
    // groups, then its group, then its user to the account's before it starts the program, and
    // ends without starting it when any of the three fails.
    static std::optional<Child> spawn(const std::vector<std::string>& arguments, int input = -1,
                                      const std::optional<Account>& account = std::nullopt);

    // The first executable file named program in the directories of $PATH, or none.
    static std::optional<std::string> findInPath(const std::string& program);
};

}  // namespace platform
