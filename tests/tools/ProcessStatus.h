// A figure of a process's status (/proc/PID/status), such as its resident memory, for the
// benchmarks that measure what the running program holds.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testtools {

// The value of a "kB" field of the status ("VmRSS", "VmHWM"), in KiB; 0 when the process or
// the field is not there.
inline double statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
    }
    return 0;
}

}  // namespace testtools
