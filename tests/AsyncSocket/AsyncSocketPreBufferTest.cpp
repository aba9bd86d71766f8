/*
 * Exercises AsyncSocketPreBuffer, a byte block with a read position and a write position that sits
 * past the unread bytes. The put and unread helpers follow the order the buffer expects: reserve
 * room, copy into writeBuffer, commit with didWrite, then view readBuffer for availableBytes. The
 * tests check the return to the start, growth, over-consumption and release.
 */
#include "AsyncSocket/AsyncSocketPreBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

void put(AsyncSocketPreBuffer& buffer, const std::string& text) {
    // Reserving first is needed: writeBuffer may only have availableSpace bytes of room, and
    // growth can move it.
    buffer.ensureCapacityForWrite(text.size());
    std::memcpy(buffer.writeBuffer(), text.data(), text.size());
    // Until didWrite commits them, the copied bytes are not counted in availableBytes.
    buffer.didWrite(text.size());
}

std::string unread(const AsyncSocketPreBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.readBuffer()), buffer.availableBytes());
}

TEST(AsyncSocketPreBuffer, ReadingEverythingGoesBackToTheStart) {
    AsyncSocketPreBuffer buffer(16);
    put(buffer, "abcdef");
    buffer.didRead(2);
    EXPECT_EQ(unread(buffer), "cdef");
    // Reading 2 of 6 frees no space: 16 minus the 6 written leaves 10.
    EXPECT_EQ(buffer.availableSpace(), 10u);
    buffer.didRead(4);
    EXPECT_EQ(buffer.availableBytes(), 0u);
    EXPECT_EQ(buffer.availableSpace(), 16u);
}

TEST(AsyncSocketPreBuffer, GrowthKeepsUnreadBytesAndOnlyAddsWhatIsMissing) {
    AsyncSocketPreBuffer buffer(8);
    put(buffer, "12345678");
    buffer.didRead(3);
    const uint8_t* before = buffer.readBuffer();
    buffer.ensureCapacityForWrite(0);  // enough room already: untouched
    EXPECT_EQ(buffer.readBuffer(), before);
    buffer.ensureCapacityForWrite(5);
    // With 5 unread bytes and no space left, asking for 5 grows 8 by exactly 5, to 13.
    EXPECT_EQ(buffer.capacity(), 13u);
    EXPECT_EQ(unread(buffer), "45678");
    put(buffer, "9ABCD");
    EXPECT_EQ(unread(buffer), "456789ABCD");
}

TEST(AsyncSocketPreBuffer, OutParametersAndReset) {
    AsyncSocketPreBuffer buffer(4);
    put(buffer, "xy");
    const uint8_t* readPtr = nullptr;
    size_t available = 0;
    buffer.getReadBuffer(&readPtr, &available);
    EXPECT_EQ(available, 2u);
    buffer.getReadBuffer(nullptr, &available);  // either may be absent
    uint8_t* writePtr = nullptr;
    size_t space = 0;
    buffer.getWriteBuffer(&writePtr, &space);
    // The write position sits right after the 2 unread bytes.
    EXPECT_EQ(writePtr, readPtr + 2);
    EXPECT_EQ(space, 2u);
    buffer.reset();
    EXPECT_EQ(buffer.availableBytes(), 0u);
    EXPECT_EQ(buffer.capacity(), 4u);
}

TEST(AsyncSocketPreBuffer, ConsumingMoreThanHeldStopsAtTheEnd) {
    AsyncSocketPreBuffer buffer(4);
    put(buffer, "ab");
    // The 10 requested exceeds the 2 held, so only 2 are consumed; the emptied buffer starts over
    // with its full space.
    buffer.didRead(10);
    EXPECT_EQ(buffer.availableBytes(), 0u);
    EXPECT_EQ(buffer.availableSpace(), 4u);
}

// An empty buffer gives its block back and makes a new one of what the next write needs; one
// that still holds bytes keeps them.
TEST(AsyncSocketPreBuffer, ReleaseGivesBackOnlyAnEmptyBlock) {
    AsyncSocketPreBuffer buffer(16);
    put(buffer, "keep");
    buffer.release();
    EXPECT_EQ(buffer.capacity(), 16u);
    EXPECT_EQ(unread(buffer), "keep");

    buffer.didRead(4);
    buffer.release();
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.availableBytes(), 0u);
    EXPECT_EQ(buffer.availableSpace(), 0u);
    buffer.release();  // again: nothing to give
    EXPECT_EQ(buffer.capacity(), 0u);

    put(buffer, "again");
    // After a release to 0 capacity, the next write allocates exactly its own 5 bytes.
    EXPECT_EQ(buffer.capacity(), 5u);
    EXPECT_EQ(unread(buffer), "again");
}

}  // namespace
