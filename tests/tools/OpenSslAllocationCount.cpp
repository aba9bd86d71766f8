#include "tools/OpenSslAllocationCount.h"

#include <openssl/crypto.h>

#include "tools/AllocationCount.h"

namespace {

bool libraryCounted = false;

}  // namespace

// The platform layer sets the library up at the first load-time priority: this runs at the
// same priority, and first, since a program's own sources are linked ahead of that layer.
extern "C" __attribute__((constructor(101))) void pellix_test_count_openssl_allocations() {
    libraryCounted =
        CRYPTO_set_mem_functions([](size_t n, const char*, int) { return testtools::countedMalloc(n); },
                                 [](void* p, size_t n, const char*, int) { return testtools::countedRealloc(p, n); },
                                 [](void* p, const char*, int) { testtools::countedFree(p); }) == 1;
}

namespace testtools {

bool openSslAllocationsCounted() { return libraryCounted; }

}  // namespace testtools
