/*
 * Counts heap use through the replaced global operator new and delete and through countedMalloc,
 * countedRealloc and countedFree, measuring each block by malloc_usable_size rather than by the
 * size asked for. Three relaxed atomics are shared by every thread: live bytes, the peak since the
 * last reset, and the live blocks of at least kBufferBytes. Each counted allocation adds to live
 * bytes and then raises the peak. Each release subtracts the block's usable size again, so a
 * counted block stays in the count until it goes back through one of these release paths.
 */
#include "tools/AllocationCount.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};
std::atomic<int64_t> buffers{0};

// Raises the peak to live unless it is already as high.
void notePeak(int64_t live) {
    int64_t peak = peakBytes.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads peak, so the loop ends once the stored peak is at
    // least live; e.g. live 120 against a stored 100 stores 120, while a stored 130 is kept.
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void noteAllocated(void* p) {
    const auto bytes = static_cast<int64_t>(malloc_usable_size(p));
    notePeak(liveBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
    if (bytes >= static_cast<int64_t>(testtools::kBufferBytes)) buffers.fetch_add(1, std::memory_order_relaxed);
}

void noteReleased(void* p) {
    const auto bytes = static_cast<int64_t>(malloc_usable_size(p));
    liveBytes.fetch_sub(bytes, std::memory_order_relaxed);
    if (bytes >= static_cast<int64_t>(testtools::kBufferBytes)) buffers.fetch_sub(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    // malloc(0) may return null, so asking for one byte lets a null result mean only failure.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    noteAllocated(p);
    return p;
}

void release(void* p) noexcept {
    if (!p) return;
    noteReleased(p);
    std::free(p);
}

}  // namespace

namespace testtools {

int64_t liveAllocatedBytes() { return liveBytes.load(std::memory_order_relaxed); }

int64_t peakAllocatedBytes() { return peakBytes.load(std::memory_order_relaxed); }

// The new peak starts from the bytes live now, not from zero.
int64_t resetPeakAllocatedBytes() {
    const int64_t live = liveBytes.load(std::memory_order_relaxed);
    peakBytes.store(live, std::memory_order_relaxed);
    return live;
}

int64_t liveBuffers() { return buffers.load(std::memory_order_relaxed); }

void* countedMalloc(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p) noteAllocated(p);
    return p;
}

void* countedRealloc(void* p, size_t size) {
    if (!p) return countedMalloc(size);
    // The old block is counted out before the call: afterwards it may be gone.
    noteReleased(p);
    void* moved = std::realloc(p, size ? size : 1);
    // A failed realloc leaves p allocated, so p is counted back in.
    noteAllocated(moved ? moved : p);
    return moved;
}

void countedFree(void* p) { release(p); }

}  // namespace testtools

// The aligned forms are left to the library: they pair with their own deletes.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
