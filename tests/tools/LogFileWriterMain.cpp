// pellix-log-file-writer: a process that logs numbered lines to a logs directory through a
// file logger, for the file logger's tests across processes: several writing one log file,
// one under a file-size limit of its own.
//
//     pellix-log-file-writer DIRECTORY TAG COUNT LIMIT [--maximum-file-size=BYTES] [--keep=FILES]
//
// Runs under a file-size limit of LIMIT bytes (0: none of its own; it may have been started
// under one) and ignores SIGXFSZ, as pellix does. The logger rolls by size only when
// --maximum-file-size is given (its maximumFileSize, 0 for none), never by age; --keep sets
// the manager's maximumNumberOfLogFiles (default 5, 0 keeps every file). Each line is
// "TAG NNNNN " and filler, all of one length, logged by a synchronous call. The program
// writes line 0 (so that a first writer makes the file), says "ready" on standard output and
// waits for one byte on standard input; then it writes lines 1 to COUNT - 1 and reports on
// standard output "written N", N being the lines before the first one whose failure the
// logger reported (COUNT when none failed), then "lock waits timed out N"
// (LxFileLogger::lockWaitsTimedOut() at the end), then each plain log line as "log TEXT".
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Logging/LxFileLogger.h"
#include "Logging/LxLog.h"
#include "Logging/LxLogFileManagerDefault.h"
#include "Platform/PlainLog.h"

namespace {

std::mutex plainLinesMutex;
std::vector<std::string> plainLines;  // guarded by plainLinesMutex

size_t plainLineCount() {
    std::lock_guard<std::mutex> lock(plainLinesMutex);
    return plainLines.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<unsigned long long> maximumFileSize, keep;
    bool understood = argc >= 5;
    for (int i = 5; i < argc && understood; ++i) {
        const std::string_view option = argv[i];
        constexpr std::string_view kMaximumFileSize = "--maximum-file-size=", kKeep = "--keep=";
        if (option.starts_with(kMaximumFileSize)) {
            maximumFileSize = std::strtoull(argv[i] + kMaximumFileSize.size(), nullptr, 10);
        } else if (option.starts_with(kKeep)) {
            keep = std::strtoull(argv[i] + kKeep.size(), nullptr, 10);
        } else {
            understood = false;
        }
    }
    if (!understood) {
        std::fprintf(stderr, "usage: %s DIRECTORY TAG COUNT LIMIT [--maximum-file-size=BYTES] [--keep=FILES]\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    const std::string tag = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    const unsigned long long limit = std::strtoull(argv[4], nullptr, 10);

    ::signal(SIGXFSZ, SIG_IGN);
    if (limit != 0) {
        rlimit fileSize{};
        ::getrlimit(RLIMIT_FSIZE, &fileSize);
        fileSize.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return 3;
    }
    platform::setPlainLogOutputEnabled(false);
    platform::setPlainLogCapture([](const std::string& line) {
        std::lock_guard<std::mutex> lock(plainLinesMutex);
        plainLines.push_back(line);
    });

    auto manager = std::make_shared<LxLogFileManagerDefault>(directory);
    if (keep) manager->setMaximumNumberOfLogFiles(*keep);
    auto logger = std::make_shared<LxFileLogger>(manager);
    logger->setLogFormatter(nullptr);
    logger->setMaximumFileSize(maximumFileSize.value_or(0));
    logger->setRollingFrequency(0);
    LxLog::addLogger(logger);

    long written = -1;
    const auto logLine = [&](long i) {
        char number[24];
        std::snprintf(number, sizeof number, "%05ld", i);
        const std::string line = tag + " " + number + " " + std::string(48, 'x');
        LxLog::log(false, LogLevelWarning, LogFlagError, LogContextDefault, __FILE__, __func__, __LINE__, std::nullopt,
                   "%@", line);
        if (written < 0 && plainLineCount() > 0) written = i;
    };
    logLine(0);
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 4;
    for (long i = 1; i < count; ++i) logLine(i);
    LxLog::removeLogger(logger);

    std::printf("written %ld\n", written < 0 ? count : written);
    std::printf("lock waits timed out %llu\n", static_cast<unsigned long long>(LxFileLogger::lockWaitsTimedOut()));
    std::lock_guard<std::mutex> lock(plainLinesMutex);
    for (const std::string& line : plainLines) std::printf("log %s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}
