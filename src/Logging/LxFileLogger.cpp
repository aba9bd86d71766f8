#include "Logging/LxFileLogger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "Logging/LxLogFileFormatterDefault.h"
#include "Logging/LxLogFileManagerDefault.h"
#include "Platform/Error.h"
#include "Platform/Files/ExtendedAttributes.h"
#include "Platform/PlainLog.h"

namespace {

std::atomic<uint64_t> lockWaitsTimedOutCount{0};

// How long a line waits for its file's lock: far longer than any write of a line takes.
constexpr std::chrono::milliseconds kLockPatience{500};

// Writes all of the bytes, going on after a write cut short by a signal. Returns 0, or the
// errno of the failure; *written tells how many bytes went out before it.
int writeAll(int fd, const char* bytes, size_t length, size_t* written) {
    *written = 0;
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
        *written += static_cast<size_t>(n);
    }
    return 0;
}

// Opens an existing log file for appending, or gives the errno of the refusal. Only a regular
// file is written: a FIFO would hold the open (and with it the logger's queue, the caller of
// a synchronous log call and then every caller at the hub's window) until some reader came,
// and a device or socket is no log. The open never waits (O_NONBLOCK), and the type is asked
// of the descriptor, as a look at the path first could be answered by another file than the
// one opened.
int openRegularFileForAppending(const std::string& path, int* fd) {
    // Read as well, to see whether the file ends a line; a file that may be written but not
    // read is still written.
    constexpr int kFlags = O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int opened = ::open(path.c_str(), O_RDWR | kFlags);
    if (opened < 0 && errno == EACCES) opened = ::open(path.c_str(), O_WRONLY | kFlags);
    if (opened < 0) return errno;
    struct stat status {};
    const bool statted = ::fstat(opened, &status) == 0;
    if (!statted || !S_ISREG(status.st_mode)) {
        // A directory never opens for writing. ENXIO is what the open itself says of a FIFO
        // without a reader and of a socket, so that every such entry is reported alike.
        const int error = statted ? ENXIO : errno;
        ::close(opened);
        return error;
    }
    // Blocking again for the writes: no wait is left to avoid on a regular file, and a write
    // must never end early with EAGAIN.
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0) ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    *fd = opened;
    return 0;
}

// Holds the advisory lock of a log file for as long as it lives. Every file logger takes it
// around the look at the file's end and the write of a line, so that among them (in this
// process or another) the end cannot move in between. A holder that keeps it longer than
// any write takes (a stuck or foreign process) costs the wait, then the line goes out
// unlocked: logging never stops for it. A file system without the locks is written unlocked.
class FileLock {
public:
    // Waits up to `patience` for the lock; with none, takes it only when it is free at once.
    FileLock(int fd, std::chrono::milliseconds patience) {
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + patience;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || patience <= milliseconds::zero()) return;
            if (steady_clock::now() >= deadline) {
                timedOut_ = true;
                lockWaitsTimedOutCount.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            std::this_thread::sleep_for(microseconds(200));
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Whether the lock is held, and whether the whole patience went by without it.
    bool held() const { return fd_ >= 0; }
    bool timedOut() const { return timedOut_; }

private:
    int fd_ = -1;
    bool timedOut_ = false;
};

// Whether `length` more bytes at the end `size` would cross the process's file-size limit.
// Such a write would be cut short at the limit, leaving part of a line that only a cut of
// the file could take back, and a cut can take other writers' lines with it.
bool crossesFileSizeLimit(off_t size, size_t length) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    const auto end = static_cast<unsigned long long>(size);
    return end > limit.rlim_cur || length > limit.rlim_cur - end;
}

// Whether the file of `size` bytes ends a line: true for an empty file, false when it ends
// in part of one, nothing when it cannot be read (a file opened for writing only).
std::optional<bool> endsALine(int fd, off_t size) {
    if (size == 0) return true;
    char last = 0;
    ssize_t n;
    do n = ::pread(fd, &last, 1, size - 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return std::nullopt;
    return last == '\n';
}

// The mark of a file that lines are written to without its lock: set on the open file by a
// writer that gave up waiting for the lock, before its first such line.
constexpr std::string_view kUnlockedAttributeName = "log.unlocked";

}  // namespace

LxFileLogger::LxFileLogger() : LxFileLogger(nullptr) {}

uint64_t LxFileLogger::lockWaitsTimedOut() { return lockWaitsTimedOutCount.load(std::memory_order_relaxed); }

LxFileLogger::LxFileLogger(std::shared_ptr<LxLogFileManager> logFileManager)
    : LxAbstractLogger("log.hub.fileLogger"),
      logFileManager_(logFileManager ? std::move(logFileManager) : std::make_shared<LxLogFileManagerDefault>()) {
    formatter_ = std::make_shared<LxLogFileFormatterDefault>();
}

LxFileLogger::~LxFileLogger() {
    closeCurrentFile();
    if (rollingTimer_) rollingTimer_->cancel();
}

uint64_t LxFileLogger::maximumFileSize() {
    return readThroughHub([this] { return maximumFileSize_; });
}

void LxFileLogger::setMaximumFileSize(uint64_t maximumFileSize) {
    enqueueThroughHub([this, maximumFileSize] {
        maximumFileSize_ = maximumFileSize;
        maybeRollLogFileDueToSize();
    });
}

double LxFileLogger::rollingFrequency() {
    return readThroughHub([this] { return rollingFrequency_; });
}

void LxFileLogger::setRollingFrequency(double rollingFrequency) {
    enqueueThroughHub([this, rollingFrequency] {
        rollingFrequency_ = rollingFrequency;
        maybeRollLogFileDueToAge();
    });
}

void LxFileLogger::rollLogFile() {
    performOrEnqueueThroughHub([this] { rollLogFileNow(); });
}

void LxFileLogger::logMessage(const std::shared_ptr<const LxLogMessage>& message) {
    LxLogText text = message->logMsg;
    if (formatter_) text = formatter_->formatLogMessage(*message);
    if (!text) return;

    std::string line = *text;
    if (line.empty() || line.back() != '\n') line += '\n';
    // A file passed over, or rolled because the line would take it past the file-size limit,
    // leaves the line to a new one, which this logger makes itself: one more try at most, so
    // that no line can roll file after file.
    const Write outcome = writeLine(line, false);
    if (outcome == Write::passedOver || outcome == Write::rolled) writeLine(line, true);
    maybeRollLogFileDueToSize();
}

LxFileLogger::Write LxFileLogger::writeLine(const std::string& line, bool lastTry) {
    bool passedOver = false;
    const int fd = openCurrentLogFile(&passedOver);
    if (fd < 0) return passedOver ? Write::passedOver : Write::lost;

    int error = 0;
    size_t written = 0;
    off_t size = 0;
    {
        // A lock that was held past our patience once is not waited for again on this open
        // file: whoever holds it (another account that can read the file, a stuck process)
        // would otherwise cost every line the whole wait.
        const FileLock lock(fd, lockWaitTimedOut_ ? std::chrono::milliseconds::zero() : kLockPatience);
        if (lock.timedOut() && !lockWaitTimedOut_) {
            lockWaitTimedOut_ = true;
            // Told before the first line written without the lock, so that a writer who
            // holds the lock and sees the file end in part of a line knows it may be this
            // one's line, half written. Where the mark cannot be set (no extended
            // attributes), the lines still go out.
            platform::setExtendedAttribute(fd, kUnlockedAttributeName, "");
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            error = errno;
        } else {
            size = status.st_size;
            std::string_view bytes = line;
            std::string joined;
            if (lock.held() && !endsALine(fd, status.st_size).value_or(!tornLine_) &&
                platform::getExtendedAttributeSize(fd, kUnlockedAttributeName) < 0) {
                // A file that ends in part of a line (a write of ours or of another writer cut
                // short by a full disk) has it ended first, so that this message begins a line
                // of its own and nobody's line is glued to the fragment. When the file cannot
                // be read, our own last tear is all that is known. Only the holder of the lock
                // can tell: the end that a line written without it sees may be another line
                // in the middle of its write, which ends it the moment after. The mark is
                // asked after the end was read, as a writer sets it before any line it writes
                // unlocked: a half-written line seen at the end is always found marked, and
                // the file's fragments are left as they are from then on.
                joined = "\n" + line;
                bytes = joined;
            }
            if (crossesFileSizeLimit(status.st_size, bytes.size())) {
                error = EFBIG;
            } else {
                error = writeAll(fd, bytes.data(), bytes.size(), &written);
            }
        }
    }
    if (error != 0) {
        // Bytes are never taken back: whatever follows them at the end of the file may
        // already be another writer's. The fragment stays, and the next message ends it.
        if (written > 0) tornLine_ = true;
        if (error == EFBIG) {
            // A line longer than the file-size limit itself fits no file: the file is not to
            // blame, and stays.
            if (crossesFileSizeLimit(0, line.size())) {
                reportFailure("writing", error);
                return Write::lost;
            }
            // The file is full for this process, whose file-size limit lies below
            // maximumFileSize (or the file system's own largest file was reached): it is
            // rolled as a full file is, and the line goes to a new one. Otherwise every line
            // would fail from here on, the file no longer growing to its roll.
            if (!lastTry && size > 0) {
                rollLogFileForFileSizeLimit();
                return Write::rolled;
            }
        }
        reportFailure("writing", error);
        // A file of our own making that fails tells of the disk or the directory, where a
        // new file would fail alike: it stays, and the next message tries it again.
        return passOverCurrentFile() ? Write::passedOver : Write::lost;
    }
    tornLine_ = false;
    failureReported_ = false;
    return Write::written;
}

void LxFileLogger::willRemoveLogger() { rollLogFileNow(); }

std::shared_ptr<LxLogFileInfo> LxFileLogger::currentLogFileInfo() {
    if (currentLogFileInfo_) return currentLogFileInfo_;

    const auto infos = logFileManager_->sortedLogFileInfos();
    if (!infos.empty() && !infos.front()->isArchived() && infos.front()->filePath() != passedOverFilePath_) {
        const auto& newest = infos.front();
        const bool tooBig = maximumFileSize_ > 0 && newest->fileSize() >= maximumFileSize_;
        const bool tooOld = !tooBig && rollingFrequency_ > 0 && newest->age() >= rollingFrequency_;
        if (tooBig || tooOld) {
            newest->setIsArchived(true);
            logFileManager_->didArchiveLogFile(newest->filePath());
        } else {
            currentLogFileInfo_ = newest;
            currentLogFileMadeHere_ = false;
        }
    }
    if (!currentLogFileInfo_) {
        if (auto path = logFileManager_->createNewLogFile()) {
            currentLogFileInfo_ = LxLogFileInfo::logFileWithPath(std::move(*path));
            currentLogFileMadeHere_ = true;
        }
    }
    return currentLogFileInfo_;
}

int LxFileLogger::currentLogFileHandle() { return openCurrentLogFile(nullptr); }

int LxFileLogger::openCurrentLogFile(bool* passedOver) {
    if (currentLogFileHandle_ >= 0) return currentLogFileHandle_;
    const auto info = currentLogFileInfo();
    if (!info) return -1;

    // The file exists already (chosen or made above); it is never created here. Appending
    // keeps every line whole at the end, also after someone else has cut the file short.
    int fd = -1;
    if (const int error = openRegularFileForAppending(info->filePath(), &fd); error != 0) {
        reportFailure("opening", error);
        const bool passed = passOverCurrentFile();
        if (passedOver != nullptr) *passedOver = passed;
        // The next message chooses (or makes) its file anew instead of trying this path
        // for ever.
        currentLogFileInfo_.reset();
        return -1;
    }
    ::lseek(fd, 0, SEEK_END);
    currentLogFileHandle_ = fd;
    scheduleTimerToRollLogFileDueToAge();
    return currentLogFileHandle_;
}

bool LxFileLogger::passOverCurrentFile() {
    if (!currentLogFileInfo_ || currentLogFileMadeHere_) return false;
    // Not archived: the mark may not stick to what failed (a directory, a link to a device),
    // and a file that cannot be written would only fail once more. Remembered instead, for
    // as long as it could be the newest file.
    passedOverFilePath_ = currentLogFileInfo_->filePath();
    closeCurrentFile();
    currentLogFileInfo_.reset();
    if (rollingTimer_) {
        rollingTimer_->cancel();
        rollingTimer_.reset();
    }
    return true;
}

void LxFileLogger::rollLogFileForFileSizeLimit() {
    const std::string path = currentLogFileInfo_->filePath();
    rollLogFileNow();
    // Never chosen again, also where its archived mark does not stick (a file system without
    // extended attributes): under maximumFileSize, it would otherwise be the newest file to
    // append to, and full again.
    passedOverFilePath_ = path;
}

void LxFileLogger::rollLogFileNow() {
    if (currentLogFileHandle_ < 0) return;
    closeCurrentFile();

    currentLogFileInfo_->setIsArchived(true);
    logFileManager_->didRollAndArchiveLogFile(currentLogFileInfo_->filePath());
    currentLogFileInfo_.reset();

    if (rollingTimer_) {
        rollingTimer_->cancel();
        rollingTimer_.reset();
    }
}

void LxFileLogger::maybeRollLogFileDueToSize() {
    if (maximumFileSize_ == 0 || currentLogFileHandle_ < 0) return;
    const off_t offset = ::lseek(currentLogFileHandle_, 0, SEEK_CUR);
    if (offset >= 0 && static_cast<uint64_t>(offset) >= maximumFileSize_) rollLogFileNow();
}

void LxFileLogger::maybeRollLogFileDueToAge() {
    if (rollingFrequency_ > 0 && currentLogFileInfo_ && currentLogFileInfo_->age() >= rollingFrequency_) {
        rollLogFileNow();
    } else {
        scheduleTimerToRollLogFileDueToAge();
    }
}

void LxFileLogger::scheduleTimerToRollLogFileDueToAge() {
    if (rollingTimer_) {
        rollingTimer_->cancel();
        rollingTimer_.reset();
    }
    if (!currentLogFileInfo_ || rollingFrequency_ <= 0) return;
    // A file whose creation date cannot be read has no known age: a timer due at once would
    // find it young and re-arm itself at once, for ever.
    const auto created = currentLogFileInfo_->creationDate();
    if (!created) return;

    using namespace std::chrono;
    // An age the clock cannot reach is never reached: no timer.
    const double reachable = duration<double>(system_clock::time_point::max().time_since_epoch()).count() -
                             duration<double>(created->time_since_epoch()).count() - 1;
    if (!(rollingFrequency_ < reachable)) return;
    // Rounded up, so that the timer never fires a hair before the age is reached and then
    // finds the file still young.
    const auto due = *created + ceil<system_clock::duration>(duration<double>(rollingFrequency_));
    const auto delay = std::max(nanoseconds::zero(), duration_cast<nanoseconds>(due - system_clock::now()));
    auto timer = platform::DispatchSource::makeTimer(loggerQueue());
    std::weak_ptr<LxAbstractLogger> weakSelf = weak_from_this();
    timer->setEventHandler([weakSelf, this] {
        if (auto self = weakSelf.lock()) maybeRollLogFileDueToAge();
    });
    timer->setTimer(delay, platform::DispatchSource::kForever, nanoseconds(1));
    timer->resume();
    rollingTimer_ = std::move(timer);
}

void LxFileLogger::reportFailure(const char* what, int errnoValue) {
    if (failureReported_) return;
    failureReported_ = true;
    const std::string name = currentLogFileInfo_ ? currentLogFileInfo_->fileName() : std::string();
    platform::plainLog("LxFileLogger: Error %@ log file (%@): %@", what, name,
                       platform::posixError(errnoValue, "").describe());
}

void LxFileLogger::closeCurrentFile() {
    if (currentLogFileHandle_ < 0) return;
    ::fsync(currentLogFileHandle_);
    ::close(currentLogFileHandle_);
    currentLogFileHandle_ = -1;
    tornLine_ = false;  // the next file begins clean
    lockWaitTimedOut_ = false;
}
