// The rolling file logger: every message of the hub as one line of UTF-8 text appended to the
// current log file of a logs directory (LxLogFileManager).
//
// - Lines: the formatter's text (LxLogFileFormatterDefault from the start), or the message's
//   own text without one; a formatter giving nullptr drops the message. A text that does not
//   end in "\n" gets one. The size check follows each write, so a file holds whole lines and
//   ends with the one that crossed the limit.
// - The current file: the newest log file when it is not archived and under both limits
//   (after a restart the logger goes on appending to it); otherwise that file is archived and
//   a new one is made. An archived file is never written again. The files the manager makes
//   are their owner's alone (LxLogFileManagerDefault: mode 0600 in a directory of mode 0700,
//   whatever the umask), so that no other account can open one and hold its lock.
// - Rolling: when a write takes the file to maximumFileSize() (0: no size limit), when the
//   file is rollingFrequency() seconds old (0 or less: no age limit; a one-shot timer, armed
//   when the file is opened), on rollLogFile(), and when the logger leaves the hub. A rolled
//   file is closed, synced and marked archived; the next message opens a new file. A file is
//   also rolled when a line would take it past the process's file-size limit (RLIMIT_FSIZE,
//   which may lie below maximumFileSize()) or the file system's largest file (EFBIG): that
//   line then goes whole into the new file, and the full file is never chosen again. A line
//   longer than the file-size limit itself fits no file: it is lost and reported (EFBIG),
//   and nothing is rolled for it.
// - Failures never stop the logging. A file found in the directory (the newest, after a
//   restart) that cannot be opened or written, or is no regular file (a FIFO, a device, a
//   socket: opening one never waits), is passed over: left as it is, never chosen again, and
//   the line goes to a new file. A file the logger made itself that fails tells of the disk
//   or the directory: the message is lost and the next one tries again. Each run of failures
//   is one plain log line; a directory or file that cannot be made is reported by the
//   manager, with its own error. A file system without extended attributes keeps the logger
//   writing (each failed mark is logged by LxLogFileInfo).
// - Sharing a file: other processes (or other loggers) may append to the same file, and no
//   byte that another writer put there is ever removed. Every file logger holds the file's
//   advisory lock (flock) while it looks at the file's end and writes one line, so that
//   among them a line goes out whole, never inside another. A lock that some other holder
//   keeps for more than half a second is waited for no longer, and on that open file never
//   again: its later lines take the lock only when it is free at once and are otherwise
//   written without it, so that a holder that never lets go (another account that can read
//   a file made before, a stuck process) costs one wait per file opened, not one per line.
//   A line that would take the file past the process's file-size limit is not written there
//   at all, instead of being cut short at the limit: it goes to a new file (above), and
//   other processes may go on appending to the full one. Every line goes out in one append,
//   so that with the lock or without it no line lands inside another. A write still cut
//   short (a full disk, a writer that does not lock) leaves its fragment in the file; the
//   next line written there with the lock begins with a newline whenever the file does not
//   end one, so a fragment stays a line of its own and no file logger's message is glued
//   to it. Only the lock's holder can tell a fragment from a line that another writer is
//   writing without the lock at that moment: a line written without the lock never begins
//   with a newline, and a writer that gives up waiting marks the file first (the extended
//   attribute "log.unlocked"), after which no fragment in that file is ended, as what looks
//   like one may be a line half written. A blank line is never written; the price is that a
//   line may follow a fragment on the same line in a file that has had lines without the
//   lock. Where the mark cannot be set (no extended attributes) the lines still go out. A
//   process that runs under a file-size limit must ignore SIGXFSZ, as pellix does, or the
//   limit ends it.
//
// Threads: the hub calls logMessage() and willRemoveLogger() on the logger's queue
// "log.hub.fileLogger", where all its file state lives. The property getters wait for the
// hub's queue and then the logger's queue, so never call them from either; the setters return
// at once and take effect on the logger's queue after every message already queued with the
// hub, each followed by its check (a file too big or too old is rolled at once). rollLogFile()
// may be called from any thread. The operations marked "logger's queue" are for that queue
// alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Logging/LxAbstractLogger.h"
#include "Logging/LxLogFileInfo.h"
#include "Logging/LxLogFileManager.h"
#include "Platform/Dispatch/DispatchSource.h"

class LxFileLogger : public LxAbstractLogger {
public:
    // With a default manager (LxLogFileManagerDefault of the default directory).
    LxFileLogger();
    explicit LxFileLogger(std::shared_ptr<LxLogFileManager> logFileManager);
    // Syncs and closes the file being written and stops the timer.
    ~LxFileLogger() override;

    const std::shared_ptr<LxLogFileManager>& logFileManager() const { return logFileManager_; }

    // Bytes; default 1048576 (1 MiB).
    uint64_t maximumFileSize();
    void setMaximumFileSize(uint64_t maximumFileSize);
    // Seconds; default 86400 (24 hours).
    double rollingFrequency();
    void setRollingFrequency(double rollingFrequency);

    // Rolls the current file now: at once on the logger's queue, else after every message
    // already queued with the hub.
    void rollLogFile();

    // How many times, in this process, a file logger waited for a file's lock until it gave
    // up and wrote without it: what a holder that never lets go has cost. Any thread.
    static uint64_t lockWaitsTimedOut();

    void logMessage(const std::shared_ptr<const LxLogMessage>& message) override;
    // A logger that leaves the hub archives its file.
    void willRemoveLogger() override;

    // Logger's queue: the file being written, chosen or made when there is none; nullptr when
    // no file can be had.
    std::shared_ptr<LxLogFileInfo> currentLogFileInfo();
    // Logger's queue: the open descriptor of the current file (opened when needed, which arms
    // the age timer); -1 when it cannot be opened.
    int currentLogFileHandle();
    // Logger's queue.
    void rollLogFileNow();
    void maybeRollLogFileDueToSize();
    void maybeRollLogFileDueToAge();
    void scheduleTimerToRollLogFileDueToAge();

private:
    enum class Write { written, lost, passedOver, rolled };
    // Writes the line to the current file (opened, chosen or made when needed). passedOver
    // and rolled leave the line to a new file; on the last try a file is never rolled.
    Write writeLine(const std::string& line, bool lastTry);
    // currentLogFileHandle(); *passedOver (when given) tells whether a file that failed to
    // open was passed over.
    int openCurrentLogFile(bool* passedOver);
    // Passes over the current file when the logger did not make it: closed, its timer
    // stopped, dropped and never chosen again. False (nothing done) for a file of its own.
    bool passOverCurrentFile();
    // Rolls the current file, whose next line would cross the process's file-size limit, and
    // never chooses it again.
    void rollLogFileForFileSizeLimit();
    // A failed open or write is logged once until a write succeeds again.
    void reportFailure(const char* what, int errnoValue);
    void closeCurrentFile();

    const std::shared_ptr<LxLogFileManager> logFileManager_;
    // On the logger's queue only:
    std::shared_ptr<LxLogFileInfo> currentLogFileInfo_;
    bool currentLogFileMadeHere_ = false;  // made by createNewLogFile(), not found
    // The last file passed over, or rolled for the file-size limit: never chosen again. Only
    // the newest file is ever chosen, and a new file follows every such one, so one is enough.
    std::string passedOverFilePath_;
    int currentLogFileHandle_ = -1;
    std::shared_ptr<platform::DispatchSource> rollingTimer_;
    uint64_t maximumFileSize_ = 1024 * 1024;
    double rollingFrequency_ = 60 * 60 * 24;
    bool failureReported_ = false;
    // Our last write to the current file was cut short, leaving part of a line: what tells a
    // file that cannot be read whether it ends a line.
    bool tornLine_ = false;
    // A wait for the current file's lock ran out since it was opened: its lock is no longer
    // waited for.
    bool lockWaitTimedOut_ = false;
};
