/*
 * Thin wrappers over the Linux xattr calls: each puts "user." before the given name and passes the
 * kernel's result straight through, -1 with errno on failure. A process-wide switch, checked first
 * by every wrapper, makes them fail with ENOTSUP before the file system is touched.
 */
#include "Platform/Files/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <atomic>

namespace platform {

namespace {

// Atomic, so a test may flip it on one thread while other threads are calling.
std::atomic<bool> unsupportedForTesting{false};

std::string userNamespaced(std::string_view name) {
    std::string full = "user.";
    full += name;
    return full;
}

bool failAsUnsupported() {
    if (!unsupportedForTesting.load()) return false;
    errno = ENOTSUP;
    return true;
}

}  // namespace

long getExtendedAttributeSize(const std::string& path, std::string_view name) {
    if (failAsUnsupported()) return -1;
    // A null buffer of size 0 asks only for the value's length; no value is copied out.
    return static_cast<long>(::getxattr(path.c_str(), userNamespaced(name).c_str(), nullptr, 0));
}

int setExtendedAttribute(const std::string& path, std::string_view name, std::string_view value) {
    if (failAsUnsupported()) return -1;
    // Flags 0: the attribute is created when absent and replaced when present.
    return ::setxattr(path.c_str(), userNamespaced(name).c_str(), value.data(), value.size(), 0);
}

int removeExtendedAttribute(const std::string& path, std::string_view name) {
    if (failAsUnsupported()) return -1;
    return ::removexattr(path.c_str(), userNamespaced(name).c_str());
}

long getExtendedAttributeSize(int fd, std::string_view name) {
    if (failAsUnsupported()) return -1;
    return static_cast<long>(::fgetxattr(fd, userNamespaced(name).c_str(), nullptr, 0));
}

int setExtendedAttribute(int fd, std::string_view name, std::string_view value) {
    if (failAsUnsupported()) return -1;
    return ::fsetxattr(fd, userNamespaced(name).c_str(), value.data(), value.size(), 0);
}

void setExtendedAttributesUnsupportedForTesting(bool unsupported) { unsupportedForTesting.store(unsupported); }

}  // namespace platform
