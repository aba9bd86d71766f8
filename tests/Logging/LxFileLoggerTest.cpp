#include "Logging/LxFileLogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logging/LogFileTestSupport.h"
#include "Logging/LxLog.h"
#include "Logging/LxLogFileFormatterDefault.h"
#include "Logging/LxLogFileManagerDefault.h"
#include "Platform/Files/ExtendedAttributes.h"
#include "Platform/ThreadInfo.h"
#include "tools/Eventually.h"
#include "tools/LogCapture.h"
#include "tools/ScratchDirectory.h"
#include "tools/ThrowawayAccount.h"

namespace {

using namespace std::chrono_literals;
using logging_test::carriesArchivedMark;
using logging_test::makeLogFile;
using logging_test::readFile;

// The default manager, noting its two optional hooks.
class NotingManager : public LxLogFileManagerDefault {
public:
    using LxLogFileManagerDefault::LxLogFileManagerDefault;

    void didArchiveLogFile(const std::string& path) override { note("archived " + name(path)); }
    void didRollAndArchiveLogFile(const std::string& path) override { note("rolled " + name(path)); }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    static std::string name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
    void note(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;  // guarded by mutex_
};

// Drops every message.
class DroppingFormatter : public LxLogFormatter {
public:
    LxLogText formatLogMessage(const LxLogMessage&) override { return nullptr; }
};

// While it lives, the directory carries the immutable flag (file systems like ext4, and a
// process with CAP_LINUX_IMMUTABLE): nothing can be made in it, not even by root.
class ImmutableDirectory {
public:
    explicit ImmutableDirectory(std::string path) : path_(std::move(path)) { locked_ = setFlag(true); }
    ~ImmutableDirectory() { unlock(); }
    bool isLocked() const { return locked_; }
    void unlock() {
        if (locked_) locked_ = !setFlag(false);
    }

private:
    bool setFlag(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    const std::string path_;
    bool locked_ = false;
};

// Logs synchronously through the hub: every logger has written the text when it returns.
void logText(const std::string& text) {
    LxLog::log(false, LogLevelWarning, LogFlagError, LogContextDefault, __FILE__, __func__, __LINE__, std::nullopt, "%@", text);
}

// A file logger in a scratch directory, registered with the hub. Lines are written without a
// formatter unless a test sets one, so that the files hold exactly the texts.
class FileLoggerFixture {
public:
    explicit FileLoggerFixture(std::string logsDirectory = {}) {
        manager_ = std::make_shared<NotingManager>(logsDirectory.empty() ? dir_.path() : logsDirectory);
        logger_ = std::make_shared<LxFileLogger>(manager_);
        logger_->setLogFormatter(nullptr);
    }
    ~FileLoggerFixture() { stop(); }

    void start() {
        LxLog::addLogger(logger_);
        started_ = true;
    }
    void stop() {
        if (!started_) return;
        started_ = false;
        LxLog::removeLogger(logger_);
        settle();
    }
    // Returns when everything queued with the hub has reached the logger and run there.
    void settle() { logger_->maximumFileSize(); }

    // The log files, newest first, with their contents and marks.
    struct File {
        std::string name;
        std::string content;
        bool archived;
        friend bool operator==(const File&, const File&) = default;
        friend std::ostream& operator<<(std::ostream& out, const File& f) {
            return out << f.name << (f.archived ? " (archived) " : " ") << '"' << f.content << '"';
        }
    };
    std::vector<File> files() {
        std::vector<File> result;
        for (const auto& info : manager_->sortedLogFileInfos())
            result.push_back({info->fileName(), readFile(info->filePath()), carriesArchivedMark(info->filePath())});
        return result;
    }
    std::vector<std::string> contents() {
        std::vector<std::string> result;
        for (const File& f : files()) result.push_back(f.content);
        return result;
    }

    testtools::ScratchDirectory dir_{"pellix-filelogger-test"};
    std::shared_ptr<NotingManager> manager_;
    std::shared_ptr<LxFileLogger> logger_;
    bool started_ = false;
};

class LxFileLoggerTest : public ::testing::Test {
protected:
    void TearDown() override { platform::setExtendedAttributesUnsupportedForTesting(false); }
    testtools::LogCapture log_;
};

TEST_F(LxFileLoggerTest, FirstMessageInAnEmptyDirectoryMakesOneFileWithThatLine) {
    FileLoggerFixture f;
    f.logger_ = std::make_shared<LxFileLogger>(f.manager_);  // with its default formatter
    f.start();
    logText("hello");

    const auto files = f.files();
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(std::regex_match(files[0].name, std::regex("log-[0-9A-F]{6}\\.txt"))) << files[0].name;
    EXPECT_TRUE(std::regex_match(files[0].content, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}  hello\n")))
        << files[0].content;
    EXPECT_FALSE(files[0].archived);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LxFileLoggerTest, EveryTextBecomesOneLine) {
    FileLoggerFixture f;
    f.start();
    for (const char* text : {"a", "b\n", "", "c\n\n", "d"}) logText(text);
    EXPECT_EQ(std::vector<std::string>{"a\nb\n\nc\n\nd\n"}, f.contents());
}

TEST_F(LxFileLoggerTest, DroppedMessageWritesNothing) {
    FileLoggerFixture f;
    f.logger_->setLogFormatter(std::make_shared<DroppingFormatter>());
    f.start();
    logText("dropped");
    EXPECT_TRUE(f.files().empty());  // no file was even made
}

TEST_F(LxFileLoggerTest, AfterARestartTheNewestFileIsReusedOnlyWhileUnderBothLimits) {
    struct Case {
        const char* title;
        bool archived;
        uint64_t maximumFileSize;
        double rollingFrequency;
        bool reused;
    };
    const Case cases[] = {
        {"under both limits", false, 1024 * 1024, 86400, true},
        {"no limits", false, 0, 0, true},
        {"at the size limit", false, 5, 86400, false},
        {"as old as the frequency", false, 1024 * 1024, 0.05, false},
        {"archived", true, 1024 * 1024, 86400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FileLoggerFixture f;
        makeLogFile(f.dir_.join("log-000001.txt"), "older\n", true);
        makeLogFile(f.dir_.join("log-000002.txt"), "old!\n", c.archived);
        std::this_thread::sleep_for(100ms);  // older than 0.05 s
        f.logger_->setMaximumFileSize(c.maximumFileSize);
        f.logger_->setRollingFrequency(c.rollingFrequency);
        f.start();
        logText("new");

        auto files = f.files();
        if (c.reused) {
            ASSERT_EQ(2u, files.size());
            EXPECT_EQ((FileLoggerFixture::File{"log-000002.txt", "old!\nnew\n", false}), files[0]);
            EXPECT_TRUE(f.manager_->events().empty());
        } else {
            ASSERT_EQ(3u, files.size());
            EXPECT_EQ("new\n", files[0].content);
            EXPECT_EQ((FileLoggerFixture::File{"log-000002.txt", "old!\n", true}), files[1]);
            // The hook is for a file the logger itself found too big or too old. (With the
            // short frequency the new file's own timer may have rolled it meanwhile.)
            auto events = f.manager_->events();
            if (c.rollingFrequency < 1 && events.size() == 2) events.pop_back();
            EXPECT_EQ(c.archived ? std::vector<std::string>{} : std::vector<std::string>{"archived log-000002.txt"}, events);
        }
        EXPECT_EQ((FileLoggerFixture::File{"log-000001.txt", "older\n", true}), files.back());
    }
}

TEST_F(LxFileLoggerTest, WriteThatReachesTheSizeLimitRollsTheFile) {
    FileLoggerFixture f;
    f.logger_->setMaximumFileSize(12);
    f.start();
    for (int i = 0; i < 3; ++i) logText("12345");
    const auto files = f.files();
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("12345\n", files[0].content);
    EXPECT_FALSE(files[0].archived);
    EXPECT_EQ("12345\n12345\n", files[1].content);  // whole lines, the last one reaching the limit
    EXPECT_TRUE(files[1].archived);
    EXPECT_EQ(std::vector<std::string>{"rolled " + files[1].name}, f.manager_->events());
}

TEST_F(LxFileLoggerTest, ZeroLimitsNeverRoll) {
    FileLoggerFixture f;
    f.logger_->setMaximumFileSize(0);
    f.logger_->setRollingFrequency(0);
    f.start();
    const std::string text(1000, 'x');
    for (int i = 0; i < 20; ++i) logText(text);
    std::this_thread::sleep_for(50ms);
    logText("last");
    const auto files = f.files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(20u * 1001u + 5u, files[0].content.size());
    EXPECT_FALSE(files[0].archived);
}

TEST_F(LxFileLoggerTest, AgeBeyondTheClocksRangeNeverRolls) {
    FileLoggerFixture f;
    f.logger_->setRollingFrequency(1e300);
    f.start();
    logText("one");
    logText("two");
    EXPECT_EQ(std::vector<std::string>{"one\ntwo\n"}, f.contents());
    EXPECT_FALSE(f.files()[0].archived);
}

TEST_F(LxFileLoggerTest, TimerRollsTheFileWhenItReachesItsAge) {
    FileLoggerFixture f;
    f.logger_->setRollingFrequency(0.3);
    f.start();
    logText("first");
    const auto first = f.files().at(0);
    const auto created = LxLogFileInfo(f.dir_.join(first.name)).creationDate().value();

    // No further message: the timer alone archives the file, not before its age is reached.
    ASSERT_TRUE(testtools::eventually([&] { return carriesArchivedMark(f.dir_.join(first.name)); }));
    EXPECT_GE(std::chrono::system_clock::now() - created, 300ms);
    // The file is marked just before the manager hears of the roll, on the logger's queue.
    ASSERT_TRUE(testtools::eventually([&] { return !f.manager_->events().empty(); }));
    EXPECT_EQ(std::vector<std::string>{"rolled " + first.name}, f.manager_->events());

    logText("second");
    EXPECT_EQ(std::vector<std::string>({"second\n", "first\n"}), f.contents());
}

TEST_F(LxFileLoggerTest, NewLimitsApplyAtOnceToTheFileBeingWritten) {
    FileLoggerFixture f;
    f.start();
    logText("123456789");
    f.logger_->setMaximumFileSize(5);
    EXPECT_EQ(5u, f.logger_->maximumFileSize());  // seen after the setter from the same thread
    ASSERT_EQ(1u, f.files().size());
    EXPECT_TRUE(f.files()[0].archived);

    f.logger_->setMaximumFileSize(0);
    logText("young");
    std::this_thread::sleep_for(20ms);
    f.logger_->setRollingFrequency(0.01);
    EXPECT_EQ(0.01, f.logger_->rollingFrequency());
    auto files = f.files();
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("young\n", files[0].content);
    EXPECT_TRUE(files[0].archived);
}

TEST_F(LxFileLoggerTest, RollLogFileFromAnyThreadAndFromItsOwnQueue) {
    FileLoggerFixture f;
    f.start();
    logText("one");
    std::thread([&] { f.logger_->rollLogFile(); }).join();
    f.settle();
    ASSERT_EQ(1u, f.files().size());
    EXPECT_TRUE(f.files()[0].archived);

    logText("two");
    bool archivedAtOnce = false;
    f.logger_->loggerQueue()->sync([&] {
        f.logger_->rollLogFile();
        archivedAtOnce = f.files()[0].archived;
    });
    EXPECT_TRUE(archivedAtOnce);
    // Rolling with no file open does nothing.
    f.logger_->rollLogFile();
    f.settle();
    EXPECT_EQ(2u, f.files().size());
}

TEST_F(LxFileLoggerTest, LeavingTheHubArchivesTheFile) {
    FileLoggerFixture f;
    f.start();
    logText("bye");
    f.stop();
    ASSERT_EQ(1u, f.files().size());
    EXPECT_TRUE(f.files()[0].archived);
    logText("not for this logger");
    EXPECT_EQ(std::vector<std::string>{"bye\n"}, f.contents());
}

TEST_F(LxFileLoggerTest, FileSystemWithoutExtendedAttributesKeepsTheLoggerWriting) {
    FileLoggerFixture f;
    platform::setExtendedAttributesUnsupportedForTesting(true);
    f.logger_->setMaximumFileSize(12);
    f.start();
    for (int i = 0; i < 3; ++i) logText("12345");
    f.stop();
    platform::setExtendedAttributesUnsupportedForTesting(false);

    // Every line is written; the full file is still replaced by a new one.
    EXPECT_EQ(std::vector<std::string>({"12345\n", "12345\n12345\n"}), f.contents());
    const auto files = f.files();
    for (const auto& file : files) {
        EXPECT_TRUE(log_.contains("LxLogFileInfo: setxattr(log.archived, " + file.name + "): error = -1")) << file.name;
    }
}

TEST_F(LxFileLoggerTest, MissingDirectoryLosesMessagesUntilItCanBeMade) {
    testtools::ScratchDirectory parent("pellix-filelogger-test");
    makeLogFile(parent.join("blocker"), "a plain file where a directory should be", false);
    FileLoggerFixture f(parent.join("blocker/logs"));
    f.start();
    logText("lost");
    logText("lost too");
    // One line, the directory's own, once per run of failures: no file is tried under a
    // directory that is not there.
    const auto lines = log_.lines();
    ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(0u, lines[0].rfind("LxFileLogManagerDefault: Error creating logsDirectory: Error Domain=NSPOSIXErrorDomain Code=20 ", 0)) << lines[0];

    ASSERT_EQ(0, ::unlink(parent.join("blocker").c_str()));
    logText("kept");
    EXPECT_EQ(std::vector<std::string>{"kept\n"}, f.contents());
}

TEST_F(LxFileLoggerTest, RegressionDirectoryOrFileThatCannotBeMadeIsReportedWithItsOwnError) {
    // An immutable directory takes no new entry, not even from root (who passes every
    // permission check): mkdir and creat fail with EPERM, where opening a file that was never
    // made would say ENOENT.
    struct Case {
        const char* title;
        const char* logsDirectory;  // under the immutable directory
        const char* line;           // the one line, as a regular expression
    };
    const Case cases[] = {
        {"the directory cannot be made", "locked/logs",
         "LxFileLogManagerDefault: Error creating logsDirectory: Error Domain=NSPOSIXErrorDomain Code=1 .*"},
        {"the directory is there but takes no file", "locked",
         "LxFileLogManagerDefault: Error creating log file \\(log-[0-9A-F]{6}\\.txt\\): Error Domain=NSPOSIXErrorDomain Code=1 .*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        testtools::ScratchDirectory parent("pellix-filelogger-test");
        ASSERT_EQ(0, ::mkdir(parent.join("locked").c_str(), 0700));
        ImmutableDirectory locked(parent.join("locked"));
        if (!locked.isLocked()) GTEST_SKIP() << "no immutable directories here (file system or capability)";
        FileLoggerFixture f(parent.join(c.logsDirectory));
        f.start();
        logText("lost");
        logText("lost too");
        const auto lines = log_.lines();
        EXPECT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
        if (!lines.empty()) {
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0];
        }

        locked.unlock();
        logText("kept");
        EXPECT_EQ(std::vector<std::string>{"kept\n"}, f.contents());
        f.stop();
    }
}

TEST_F(LxFileLoggerTest, RegressionNewestEntryThatIsNoWritableRegularFileIsPassedOverWithoutWaiting) {
    // The newest entry named like a log file is not archived and under both limits, so it is
    // the one to append to. When it cannot be opened, or is no regular file, the logger goes
    // on in a new file instead of losing every message, and never waits on it: opening a
    // FIFO for writing would wait for a reader, holding the logger's queue, the caller of a
    // synchronous log call and in the end every caller at the hub's window.
    struct Case {
        const char* title;
        // Makes the entry at `path`; `dir` is the logs directory. 0 on success.
        std::function<int(const std::string& path, const std::string& dir)> make;
        const char* fifo;   // the FIFO behind the entry (a name in the directory), or nullptr
        bool withReader;    // the FIFO has a reader while the logger runs
        const char* line;   // the one line, as a regular expression
    };
    const auto makeFifo = [](const std::string& path, const std::string&) { return ::mkfifo(path.c_str(), 0600); };
    const Case cases[] = {
        {"a directory", [](const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0700); },
         nullptr, false, "LxFileLogger: Error opening log file \\(log-AAAAAA\\.txt\\): Error Domain=NSPOSIXErrorDomain Code=21 .*"},
        {"a FIFO without a reader", makeFifo, "log-AAAAAA.txt", false,
         "LxFileLogger: Error opening log file \\(log-AAAAAA\\.txt\\): Error Domain=NSPOSIXErrorDomain Code=6 .*"},
        {"a FIFO with a reader", makeFifo, "log-AAAAAA.txt", true,
         "LxFileLogger: Error opening log file \\(log-AAAAAA\\.txt\\): Error Domain=NSPOSIXErrorDomain Code=6 .*"},
        {"a link to a FIFO",
         [](const std::string& path, const std::string& dir) {
             if (::mkfifo((dir + "/fifo").c_str(), 0600) != 0) return -1;
             return ::symlink((dir + "/fifo").c_str(), path.c_str());
         },
         "fifo", false, "LxFileLogger: Error opening log file \\(log-AAAAAA\\.txt\\): Error Domain=NSPOSIXErrorDomain Code=6 .*"},
        {"a socket",
         [](const std::string& path, const std::string&) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
             std::copy(path.begin(), path.end(), address.sun_path);
             const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
             ::close(fd);  // the socket file stays
             return result;
         },
         nullptr, false, "LxFileLogger: Error opening log file \\(log-AAAAAA\\.txt\\): Error Domain=NSPOSIXErrorDomain Code=6 .*"},
        {"a link to /dev/full", [](const std::string& path, const std::string&) { return ::symlink("/dev/full", path.c_str()); },
         nullptr, false, "LxFileLogger: Error opening log file \\(log-AAAAAA\\.txt\\): Error Domain=NSPOSIXErrorDomain Code=6 .*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        FileLoggerFixture f;
        ASSERT_EQ(0, c.make(f.dir_.join("log-AAAAAA.txt"), f.dir_.path()));
        int reader = -1;
        if (c.withReader) reader = ::open(f.dir_.join(c.fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        f.logger_->setRollingFrequency(0);  // /dev/full is as old as the machine
        f.start();

        // The first message, which finds the entry, on a thread of its own with a time limit.
        auto first = std::async(std::launch::async, [] { logText("line 0"); });
        if (first.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the log call still waits after 5 s";
            // A reader lets the waiting open go on, so that the test can end.
            if (c.fifo && reader < 0) reader = ::open(f.dir_.join(c.fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        first.get();
        std::string written = "line 0\n";
        for (int i = 1; i < 20; ++i) {
            logText("line " + std::to_string(i));
            written += "line " + std::to_string(i) + "\n";
        }
        f.stop();
        if (reader >= 0) ::close(reader);

        const auto lines = log_.lines();
        EXPECT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
        if (!lines.empty()) {
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0];
        }
        // Every line is in the new file (never read the entry: /dev/full reads without end, a
        // FIFO waits for a writer).
        std::vector<std::string> others;
        for (const std::string& name : f.manager_->sortedLogFileNames())
            if (name != "log-AAAAAA.txt") others.push_back(readFile(f.dir_.join(name)));
        EXPECT_EQ(std::vector<std::string>{written}, others);
    }
}

// While it lives, writes to regular files stop at `bytes` (a write that crosses it is cut
// short there, one at or beyond it fails with EFBIG), and SIGXFSZ is ignored so that the
// limit is an error to the writer instead of the end of the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, savedHandler_);
    }
    bool isSet() const { return set_; }

private:
    rlimit saved_{};
    sighandler_t savedHandler_ = SIG_DFL;
    bool set_ = false;
};

TEST_F(LxFileLoggerTest, RegressionLineAtTheFileSizeLimitGoesToANewFile) {
    // A line that would take the file past the process's file-size limit is never cut short
    // there (no fragment for the next message to be glued to): the file is rolled, as a full
    // one is, and the line goes whole into a new file. A line longer than the limit itself
    // fits no file: it is lost and reported, and no file is rolled for it.
    const std::string earlier(99, 'e');  // 100 bytes with its newline
    const std::string cut = "a message the limit would cut short";
    const std::string tooLong(200, 'l');
    struct Case {
        const char* title;
        bool foundAfterARestart;  // the file was there before the logger, else it made it
        bool withoutExtendedAttributes;  // no archived mark sticks to the full file
        const std::string& message;
        bool kept;  // the message is written (to a new file), else lost and reported
    };
    const Case cases[] = {
        {"a file of its own", false, false, cut, true},
        {"a file found after a restart", true, false, cut, true},
        {"a file system without extended attributes", false, true, cut, true},
        {"a message longer than the limit itself", false, false, tooLong, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        platform::setExtendedAttributesUnsupportedForTesting(c.withoutExtendedAttributes);
        FileLoggerFixture f;
        if (c.foundAfterARestart) makeLogFile(f.dir_.join("log-AAAAAA.txt"), earlier + "\n", false);
        f.start();
        if (!c.foundAfterARestart) logText(earlier);
        const std::string first = f.manager_->sortedLogFileNames().at(0);
        {
            // Five bytes of the message would fit.
            FileSizeLimit limit(earlier.size() + 1 + 5);
            ASSERT_TRUE(limit.isSet());
            logText(c.message);
        }
        logText("after");
        const auto events = f.manager_->events();
        f.stop();
        platform::setExtendedAttributesUnsupportedForTesting(false);

        const auto lines = log_.lines();
        if (c.kept) {
            // (Each failed archived mark is a line of its own.)
            EXPECT_EQ(0u, log_.count("LxFileLogger: ")) << ::testing::PrintToString(lines);
            if (!c.withoutExtendedAttributes) {
                EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
            }
            EXPECT_EQ(std::vector<std::string>{"rolled " + first}, events);
            // Without the marks, two files born within one tick of the clock sort either way.
            auto contents = f.contents();
            std::sort(contents.begin(), contents.end());
            EXPECT_EQ(std::vector<std::string>({c.message + "\nafter\n", earlier + "\n"}), contents);
        } else {
            EXPECT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
            if (!lines.empty()) {
                EXPECT_TRUE(std::regex_match(lines[0], std::regex("LxFileLogger: Error writing log file \\(log-[0-9A-F]{6}\\.txt\\): "
                                                                  "Error Domain=NSPOSIXErrorDomain Code=27 .*")))
                    << lines[0];
            }
            EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
            EXPECT_EQ(std::vector<std::string>{earlier + "\nafter\n"}, f.contents());
        }
    }
}

TEST_F(LxFileLoggerTest, AFileSharedWithOtherWritersIsOnlyAppendedTo) {
    // Another writer's bytes are never touched: a fragment it left gets its line ended
    // before ours, and a lock it never lets go of delays our line, never stops it. A line
    // written without the lock, or to a file that has had such lines, is never put after a
    // newline of its own: what looks like a fragment there may be a line in the middle of
    // its write. The writer that gives up waiting marks the file so.
    struct Case {
        const char* title;
        const char* before;  // the file as the other writer left it
        bool markedBefore;   // a writer gave up waiting for the lock before
        bool lockHeld;       // the other writer holds the file's lock throughout
        const char* after;
        bool markedAfter;
    };
    const Case cases[] = {
        {"ending in part of a line", "cut sho", false, false, "cut sho\nline\n", false},
        {"locked for good", "whole\n", false, true, "whole\nline\n", true},
        {"ending in part of a line, locked for good", "cut sho", false, true, "cut sholine\n", true},
        {"ending in part of a line, written to without the lock before", "cut sho", true, false, "cut sholine\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        FileLoggerFixture f;
        const std::string path = f.dir_.join("log-AAAAAA.txt");
        makeLogFile(path, c.before, false);
        if (c.markedBefore) {
            ASSERT_EQ(0, ::setxattr(path.c_str(), "user.log.unlocked", "", 0, 0));
        }
        const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (c.lockHeld) {
            ASSERT_EQ(0, ::flock(holder, LOCK_EX));
        }
        f.start();
        auto logged = std::async(std::launch::async, [] { logText("line"); });
        EXPECT_EQ(std::future_status::ready, logged.wait_for(10s)) << "the log call waits for the lock";
        ::close(holder);
        logged.get();
        f.stop();
        EXPECT_EQ(c.after, readFile(path));
        EXPECT_EQ(c.markedAfter, ::getxattr(path.c_str(), "user.log.unlocked", nullptr, 0) >= 0);
        EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
    }
}

// While it lives, the process's umask is the one given.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    const mode_t saved_;
};

// The permission bits of whatever is at the path, in octal ("0644"); "none" when nothing is
// there.
std::string permissionsOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return "none";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", status.st_mode & 07777);
    return text;
}

TEST_F(LxFileLoggerTest, LogFilesAndTheirDirectoryAreTheOwnersAlone) {
    // Another account that may open a log file may also hold its lock, which every line
    // waits for. Whatever the umask, the files the logger makes are its owner's alone, in
    // directories of the owner's alone.
    for (const mode_t mask : {022, 002, 0, 077}) {
        SCOPED_TRACE("umask 0" + std::to_string(mask / 64) + std::to_string(mask / 8 % 8) + std::to_string(mask % 8));
        testtools::ScratchDirectory parent("pellix-filelogger-test");
        FileLoggerFixture f(parent.join("state/pellix"));
        {
            const Umask umask(mask);
            f.start();
            logText("first file");
            f.logger_->rollLogFile();
            f.settle();
            logText("second file");
        }
        f.stop();
        EXPECT_EQ("0700", permissionsOf(parent.join("state")));
        EXPECT_EQ("0700", permissionsOf(parent.join("state/pellix")));
        const auto names = f.manager_->sortedLogFileNames();
        EXPECT_EQ(2u, names.size());
        for (const std::string& name : names) EXPECT_EQ("0600", permissionsOf(parent.join("state/pellix/" + name))) << name;
    }
}

// A child started by posix_spawn with its standard input a pipe from us and one of its output
// streams (`outputStream`) a pipe to us; pid -1 when it could not be started. `argv` ends with
// nullptr. The caller owns both descriptors and the child.
struct PipedChild {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

PipedChild spawnPiped(const char* program, const std::vector<const char*>& argv, int outputStream) {
    PipedChild child;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return child;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return child;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], outputStream);
    if (::posix_spawn(&child.pid, program, &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) child.pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child.input = in[1];
    child.output = out[0];
    return child;
}

// A process of another account that takes a file's lock as flock(1) does, by opening the
// file for reading, and keeps it until its standard input closes (flock running cat); one
// that cannot open the file ends at once. The destructor ends it.
class ForeignLockHolder {
public:
    ForeignLockHolder(const testtools::ThrowawayAccount& account, const std::string& path) : path_(path) {
        const std::string setpriv = testtools::ThrowawayAccount::tool("setpriv");
        const std::string flock = testtools::ThrowawayAccount::tool("flock");
        const std::string uid = "--reuid=" + std::to_string(account.uid()), gid = "--regid=" + std::to_string(account.gid());
        const PipedChild child =
            spawnPiped(setpriv.c_str(),
                       {setpriv.c_str(), uid.c_str(), gid.c_str(), "--clear-groups", flock.c_str(), "--exclusive",
                        path.c_str(), "cat", nullptr},
                       STDERR_FILENO);
        pid_ = child.pid;
        input_ = child.input;
        errors_ = child.output;
    }
    ~ForeignLockHolder() {
        end();
        if (errors_ >= 0) ::close(errors_);
    }
    ForeignLockHolder(const ForeignLockHolder&) = delete;
    ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

    // Waits until it holds the lock (true) or has ended (false), 10 s at most.
    bool holds() {
        const int probe = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (probe < 0) return false;
        bool held = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!held && pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (::flock(probe, LOCK_EX | LOCK_NB) != 0) {
                held = errno == EWOULDBLOCK;
            } else {
                ::flock(probe, LOCK_UN);  // not taken yet
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
        }
        ::close(probe);
        return held;
    }
    // What it said on standard error; it is ended first.
    std::string errors() {
        end();
        char buffer[1024];
        for (ssize_t n; errors_ >= 0 && (n = ::read(errors_, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<size_t>(n));
        if (errors_ >= 0) ::close(errors_);
        errors_ = -1;
        return text_;
    }

private:
    void end() {
        if (input_ >= 0) ::close(input_);  // cat ends, and flock with it
        input_ = -1;
        if (pid_ <= 0) return;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    const std::string path_;
    pid_t pid_ = -1;
    int input_ = -1;
    int errors_ = -1;
    std::string text_;
};

TEST_F(LxFileLoggerTest, RegressionAnotherAccountCannotSlowEveryLine) {
    // flock needs only a descriptor open for reading, so an account that could read a log
    // file could hold its lock, and every line then waited the full half second for it: 21
    // lines took 10 s. Now no other account can open a file the logger made, and a file it
    // can open (made before, or under another umask) costs one wait while it stays open: the
    // lines after it take the lock only when it is free at once.
    const testtools::ThrowawayAccount account("pxlog");
    if (!account.made()) GTEST_SKIP() << account.problem();
    if (testtools::ThrowawayAccount::tool("setpriv").empty() || testtools::ThrowawayAccount::tool("flock").empty())
        GTEST_SKIP() << "no setpriv or flock here";
    struct Case {
        const char* title;
        bool madeBefore;         // log-AAAAAA.txt was there, mode 0644, before the logger
        bool otherAccountHolds;  // the other account could open the file and holds its lock
        uint64_t waits;          // lock waits that ran out while 21 lines were logged
    };
    const Case cases[] = {
        {"a file the logger made", false, false, 0},
        {"a file made before, readable by every account", true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FileLoggerFixture f;
        // A logs directory that others may enter: only the file's own mode keeps them out.
        ASSERT_EQ(0, ::chmod(f.dir_.path().c_str(), 0755));
        std::string expected;
        if (c.madeBefore) {
            makeLogFile(f.dir_.join("log-AAAAAA.txt"), "earlier\n", false);
            ASSERT_EQ(0, ::chmod(f.dir_.join("log-AAAAAA.txt").c_str(), 0644));
            expected = "earlier\n";
        }
        f.start();
        logText("line 0");
        expected += "line 0\n";
        const auto names = f.manager_->sortedLogFileNames();
        ASSERT_EQ(1u, names.size()) << ::testing::PrintToString(names);
        const std::string path = f.dir_.join(names[0]);

        ForeignLockHolder holder(account, path);
        const bool holds = holder.holds();
        const uint64_t waitsBefore = LxFileLogger::lockWaitsTimedOut();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= 21; ++i) {
            logText("line " + std::to_string(i));
            expected += "line " + std::to_string(i) + "\n";
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(c.waits, LxFileLogger::lockWaitsTimedOut() - waitsBefore) << "21 lines took " << took.count() << " s";
        const std::string errors = holder.errors();
        EXPECT_EQ(c.otherAccountHolds, holds) << errors;
        if (!c.otherAccountHolds) {
            EXPECT_NE(std::string::npos, errors.find("Permission denied")) << "the other account could open the file";
        }
        f.stop();
        EXPECT_EQ(expected, readFile(path));
        EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
    }
}

// One run of pellix-log-file-writer, its standard input and output joined to this process.
// The destructor kills a run that is still going.
class LogFileWriter {
public:
    // `options` follow the four arguments (--maximum-file-size=, --keep=).
    LogFileWriter(const std::string& directory, const std::string& tag, long count, unsigned long long limit,
                  const std::vector<std::string>& options = {}) {
        const std::string countText = std::to_string(count), limitText = std::to_string(limit);
        std::vector<const char*> argv = {LOG_FILE_WRITER, directory.c_str(), tag.c_str(), countText.c_str(), limitText.c_str()};
        for (const std::string& option : options) argv.push_back(option.c_str());
        argv.push_back(nullptr);
        const PipedChild child = spawnPiped(LOG_FILE_WRITER, argv, STDOUT_FILENO);
        pid_ = child.pid;
        input_ = child.input;
        output_ = child.output;
    }
    ~LogFileWriter() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Whether it said "ready" within 10 s.
    bool ready() {
        readUntil([this] { return output().find('\n') != std::string::npos; });
        return output_ != -1 && text_.rfind("ready\n", 0) == 0;
    }
    void go() {
        if (input_ >= 0 && ::write(input_, "g", 1) != 1) ADD_FAILURE() << "the writer cannot be started";
    }
    // Its whole output once it has ended; "killed" when it did not end within 10 s, or the
    // signal that ended it.
    std::string finish() {
        readUntil([] { return false; });
        if (pid_ <= 0) return "not started";
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return "killed";
            std::this_thread::sleep_for(1ms);
        }
        pid_ = -1;
        if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
        if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
        return text_;
    }

private:
    const std::string& output() const { return text_; }
    // Reads its output until the condition holds, it closes, or 10 s have passed.
    void readUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (output_ >= 0 && !done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(output_);
                output_ = -2;  // ended
                return;
            }
            text_.append(buffer, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string text_;
};

// Line `i` of a pellix-log-file-writer run with the tag: 57 bytes with its newline.
std::string writerLine(const std::string& tag, long i) {
    char number[24];
    std::snprintf(number, sizeof number, "%05ld", i);
    return tag + " " + number + " " + std::string(48, 'x');
}

// Expects the files' contents to hold, among them, exactly lines 0 to N - 1 of each tag, each
// once, whole and on a line of its own, and nothing else.
void expectEveryLineOnceAndWhole(const std::vector<std::string>& contents, const std::vector<std::pair<std::string, long>>& written) {
    std::map<std::string, int> seen;
    for (const std::string& content : contents) {
        EXPECT_TRUE(content.empty() || content.back() == '\n') << "a file ends in part of a line";
        std::istringstream in(content);
        for (std::string line; std::getline(in, line);) ++seen[line];
    }
    std::vector<std::string> missing, strange;
    for (const auto& [tag, count] : written) {
        for (long i = 0; i < count; ++i) {
            const auto at = seen.find(writerLine(tag, i));
            if (at == seen.end()) {
                missing.push_back(writerLine(tag, i));
            } else if (--at->second == 0) {
                seen.erase(at);
            }
        }
    }
    for (const auto& [line, times] : seen) strange.push_back(std::to_string(times) + " x " + line);
    EXPECT_TRUE(missing.empty()) << missing.size() << " lines lost: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(strange.empty()) << "lines that are not one whole written line, or written more than once: "
                                 << ::testing::PrintToString(strange);
}

TEST_F(LxFileLoggerTest, RegressionFileSizeLimitBelowTheMaximumFileSizeRollsInsteadOfLosingLines) {
    // A process whose file-size limit is below the logger's maximum file size (1 MiB) lost
    // every line from the limit on: each failed with EFBIG, and the file, no longer growing,
    // never rolled (1052 of 3000 lines of 57 bytes under a 60,000-byte limit). A line that
    // fails for the limit now rolls the file and goes into the new one. The manager keeps
    // every file (--keep=0), so that every line must be found in the directory.
    constexpr long kLines = 3000;
    constexpr unsigned long long kLimit = 60000;
    constexpr size_t kLineLength = 57;
    testtools::ScratchDirectory dir("pellix-filelogger-test");
    LogFileWriter writer(dir.path(), "L", kLines, kLimit, {"--maximum-file-size=1048576", "--keep=0"});
    ASSERT_TRUE(writer.ready()) << writer.finish();
    writer.go();
    EXPECT_EQ("ready\nwritten 3000\nlock waits timed out 0\n", writer.finish());

    // Each file but the last is full: it took lines up to the one that would have crossed
    // the limit, and was rolled.
    const auto infos = LxLogFileManagerDefault(dir.path()).sortedLogFileInfos();
    EXPECT_EQ((kLines + kLimit / kLineLength - 1) / (kLimit / kLineLength), infos.size());
    std::vector<std::string> contents;
    for (size_t i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(infos[i]->fileName());
        contents.push_back(readFile(infos[i]->filePath()));
        EXPECT_LE(contents.back().size(), kLimit);
        if (i > 0) {
            EXPECT_GT(contents.back().size() + kLineLength, kLimit);
            EXPECT_TRUE(infos[i]->isArchived());
        }
    }
    expectEveryLineOnceAndWhole(contents, {{"L", kLines}});
}

TEST_F(LxFileLoggerTest, RegressionProcessAtItsFileSizeLimitKeepsTheOtherWritersLines) {
    // Two processes append numbered lines to one log file; one of them runs under a
    // file-size limit that the file crosses part way, so that now and then one of its lines
    // would straddle the limit. That line is never cut short, nor anything taken back: the
    // limited process rolls to a file of its own and goes on there, while the other keeps
    // appending to the shared one. Nothing is lost: every line of both is in the directory
    // exactly once, each whole and on a line of its own, and every line of the other process
    // in the shared file.
    constexpr long kLines = 300;
    constexpr size_t kLineLength = 57;  // "O 00000 ", 48 bytes of filler and the newline
    constexpr unsigned long long kLimit = kLineLength * 250 + kLineLength / 2;
    constexpr int kRuns = 100;
    const std::regex everyLineWritten("ready\nwritten 300\nlock waits timed out [0-9]+\n");
    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        testtools::ScratchDirectory dir("pellix-filelogger-test");
        // The limited process makes the file, which the other then finds and appends to.
        LogFileWriter limited(dir.path(), "L", kLines, kLimit);
        ASSERT_TRUE(limited.ready()) << limited.finish();
        LogFileWriter other(dir.path(), "O", kLines, 0);
        ASSERT_TRUE(other.ready()) << other.finish();
        limited.go();
        other.go();
        const std::string limitedOutput = limited.finish();
        const std::string otherOutput = other.finish();
        EXPECT_TRUE(std::regex_match(limitedOutput, everyLineWritten)) << limitedOutput;
        EXPECT_TRUE(std::regex_match(otherOutput, everyLineWritten)) << otherOutput;

        const auto infos = LxLogFileManagerDefault(dir.path()).sortedLogFileInfos();
        ASSERT_GE(infos.size(), 2u) << "the limit was never met";
        std::vector<std::string> contents;
        for (const auto& info : infos) contents.push_back(readFile(info->filePath()));
        expectEveryLineOnceAndWhole(contents, {{"O", kLines}, {"L", kLines}});
        // The shared file is the one the limited process made with its first line.
        const auto shared = std::find_if(contents.begin(), contents.end(), [](const std::string& content) {
            return content.rfind(writerLine("L", 0) + "\n", 0) == 0;
        });
        ASSERT_NE(contents.end(), shared) << "no file begins with the limited process's first line";
        for (long i = 0; i < kLines; ++i) {
            if (shared->find(writerLine("O", i) + "\n") == std::string::npos) {
                ADD_FAILURE() << "not in the shared file: " << writerLine("O", i);
                break;
            }
        }
    }
}

TEST_F(LxFileLoggerTest, RegressionLinesWrittenWithoutTheLockGainNoBlankLine) {
    // Four processes append numbered lines to one log file while another process holds the
    // file's lock for a second. Each waits for the lock once, gives up, and from then on
    // writes a line without the lock whenever it is not free at once, also while another of
    // them holds it. Such a line read the file's end while another line was half written and
    // put a newline before its own: 378 to 1,287 blank lines among the 80,000. Now a newline
    // goes before a line only where the file is known to end in part of one: every line is
    // there once, whole and on a line of its own, and no line is blank.
    constexpr long kLines = 20000;
    constexpr int kWriters = 4;
    testtools::ScratchDirectory dir("pellix-filelogger-test");
    std::vector<std::unique_ptr<LogFileWriter>> writers;
    std::vector<std::pair<std::string, long>> written;
    for (int i = 0; i < kWriters; ++i) {
        const std::string tag = "W" + std::to_string(i);
        // The first makes the file with its first line; the others find it and append.
        writers.push_back(std::make_unique<LogFileWriter>(dir.path(), tag, kLines, 0));
        ASSERT_TRUE(writers.back()->ready()) << writers.back()->finish();
        written.emplace_back(tag, kLines);
    }
    const auto names = LxLogFileManagerDefault(dir.path()).sortedLogFileNames();
    ASSERT_EQ(1u, names.size()) << ::testing::PrintToString(names);
    const int holder = ::open(dir.join(names[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, ::flock(holder, LOCK_EX));
    for (auto& writer : writers) writer->go();
    std::this_thread::sleep_for(1s);
    ::close(holder);

    const std::regex output("ready\nwritten 20000\nlock waits timed out ([0-9]+)\n");
    unsigned long waitsTimedOut = 0;
    for (auto& writer : writers) {
        const std::string text = writer->finish();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, output)) << text;
        waitsTimedOut += std::stoul(match[1]);
    }
    EXPECT_LT(0u, waitsTimedOut) << "no writer gave up waiting for the lock";
    std::vector<std::string> contents;
    for (const auto& info : LxLogFileManagerDefault(dir.path()).sortedLogFileInfos()) contents.push_back(readFile(info->filePath()));
    EXPECT_EQ(1u, contents.size());
    expectEveryLineOnceAndWhole(contents, written);
}

TEST_F(LxFileLoggerTest, MessagesThatEachFillAFileLoseNoLine) {
    // Files are made faster than the birth-time clock ticks; the one being written must
    // still never count as old.
    FileLoggerFixture f;
    f.manager_->setMaximumNumberOfLogFiles(1);
    f.logger_->setMaximumFileSize(1);
    f.start();
    for (int i = 0; i < 40; ++i) logText(std::to_string(i));
    EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
    const auto files = f.files();
    ASSERT_GE(files.size(), 1u);
    ASSERT_LE(files.size(), 2u);
    EXPECT_NE(files.end(), std::find_if(files.begin(), files.end(), [](const auto& file) { return file.content == "39\n"; }));
}

TEST_F(LxFileLoggerTest, DefaultsAndTheDefaultDirectory) {
    testtools::ScratchDirectory state("pellix-filelogger-test");
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    auto logger = std::make_shared<LxFileLogger>();
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(state.join(platform::processName()), logger->logFileManager()->logsDirectory());
    EXPECT_EQ(5u, logger->logFileManager()->maximumNumberOfLogFiles());
    EXPECT_EQ(1048576u, logger->maximumFileSize());
    EXPECT_EQ(86400.0, logger->rollingFrequency());
    EXPECT_EQ("log.hub.fileLogger", logger->loggerName());
    EXPECT_EQ("log.hub.fileLogger", logger->loggerQueue()->label());
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<LxLogFileFormatterDefault>(logger->logFormatter()));
}

}  // namespace
