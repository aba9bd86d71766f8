/*
 * Tests that fileAttributesAtPath reports a file's size, directory flag and dates, and gives an
 * empty result for a missing path. It also tests the extended-attribute helpers, which set, size
 * and remove a named mark by path or by open descriptor and report failure as -1 with errno. A
 * testing switch makes every one of these calls fail with ENOTSUP. Each test works inside its own
 * ScratchDirectory.
 */
#include "Platform/Files/FileAttributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "Platform/Files/ExtendedAttributes.h"
#include "tools/ScratchDirectory.h"

namespace {

using namespace std::chrono;

TEST(FileAttributesTest, SizeAndDatesOfAFile) {
    testtools::ScratchDirectory dir;
    const std::string path = dir.join("f");
    // One second of slack, so that a birth time kept more coarsely than the clock still counts as
    // not earlier.
    const auto before = system_clock::now() - seconds(1);
    std::ofstream(path) << "12345";
    // A modification time far in the past: the creation date is the birth time, which the
    // change does not move; without a birth time it is this modification time.
    const timeval old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(0, ::utimes(path.c_str(), old));

    auto attributes = platform::fileAttributesAtPath(path);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(5u, attributes->size);
    EXPECT_FALSE(attributes->isDirectory);
    EXPECT_EQ(system_clock::time_point(seconds(1000)), attributes->modificationDate);
    EXPECT_TRUE(attributes->creationDate >= before ||
                attributes->creationDate == attributes->modificationDate);

    auto directory = platform::fileAttributesAtPath(dir.path());
    ASSERT_TRUE(directory);
    EXPECT_TRUE(directory->isDirectory);
    // A missing path yields an empty result, not an error value.
    EXPECT_FALSE(platform::fileAttributesAtPath(dir.join("missing")));
}

TEST(ExtendedAttributesTest, MarkIsSetReadAndRemovedByPathOrDescriptor) {
    testtools::ScratchDirectory dir;
    const std::string path = dir.join("f");
    std::ofstream(path) << "x";
    // The file (a path or a descriptor) lacks the mark, takes it, and then carries it.
    const auto expectMarkSet = [](const auto& file, std::string_view name) {
        // Cleared so that the errno check below reflects only this call.
        errno = 0;
        EXPECT_EQ(-1, platform::getExtendedAttributeSize(file, name));
        EXPECT_EQ(platform::kNoAttributeError, errno);
        // An empty value: a size of 0 afterwards tells a present mark from an absent one (-1).
        EXPECT_EQ(0, platform::setExtendedAttribute(file, name, ""));
        EXPECT_EQ(0, platform::getExtendedAttributeSize(file, name));
    };

    expectMarkSet(path, "log.archived");
    // Kept in the user namespace, where other tools see it.
    EXPECT_EQ(0, ::getxattr(path.c_str(), "user.log.archived", nullptr, 0));

    EXPECT_EQ(0, platform::removeExtendedAttribute(path, "log.archived"));
    errno = 0;
    // A second removal finds nothing and fails with the same error as a missing mark.
    EXPECT_EQ(-1, platform::removeExtendedAttribute(path, "log.archived"));
    EXPECT_EQ(platform::kNoAttributeError, errno);
    // A missing file fails with ENOENT, not with the missing-attribute error.
    EXPECT_EQ(-1, platform::setExtendedAttribute(dir.join("missing"), "log.archived", ""));
    EXPECT_EQ(ENOENT, errno);

    // On an open descriptor: the file it has open, whatever its path names by now.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // After the rename and the new file written at the old path, the path and the descriptor name
    // two different files.
    ASSERT_EQ(0, ::rename(path.c_str(), dir.join("moved").c_str()));
    std::ofstream(path) << "another file";
    expectMarkSet(fd, "log.unlocked");
    EXPECT_EQ(0, platform::getExtendedAttributeSize(dir.join("moved"), "log.unlocked"));
    EXPECT_EQ(-1, platform::getExtendedAttributeSize(path, "log.unlocked"));
    ::close(fd);
}

TEST(ExtendedAttributesTest, UnsupportedFileSystemFailsEveryCall) {
    testtools::ScratchDirectory dir;
    const std::string path = dir.join("f");
    std::ofstream(path) << "x";
    // A process-wide switch, so it must be turned off again before the test ends or later tests
    // would see every call fail.
    platform::setExtendedAttributesUnsupportedForTesting(true);
    EXPECT_EQ(-1, platform::setExtendedAttribute(path, "log.archived", ""));
    EXPECT_EQ(ENOTSUP, errno);
    EXPECT_EQ(-1, platform::getExtendedAttributeSize(path, "log.archived"));
    EXPECT_EQ(-1, platform::removeExtendedAttribute(path, "log.archived"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, platform::setExtendedAttribute(fd, "log.archived", ""));
    EXPECT_EQ(ENOTSUP, errno);
    EXPECT_EQ(-1, platform::getExtendedAttributeSize(fd, "log.archived"));
    ::close(fd);
    // Once turned off, calls reach the file system again and succeed.
    platform::setExtendedAttributesUnsupportedForTesting(false);
    EXPECT_EQ(0, platform::setExtendedAttribute(path, "log.archived", ""));
}

}  // namespace
