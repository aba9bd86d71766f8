// Raising a process's own descriptor limit, for the benchmarks whose clients hold thousands of
// connections (and whose pellix inherits the limit unless it is given one).
#pragma once

#include <sys/resource.h>

namespace testtools {

// Raises the limit to `wanted`, soft and hard, where this process may raise the hard one (as
// root); otherwise the soft limit goes as high as the hard one allows.
inline void raiseOwnDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < wanted) {
        const rlimit raised{wanted, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace testtools
