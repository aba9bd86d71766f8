/*
 * Keeps HTTP cookies in memory, oldest first, and mirrors them to a Netscape-format text file.
 * Each public call takes mutex_ and loads the file once through loadLocked; the helpers ending in
 * Locked expect that lock to be held already. setCookie replaces any cookie with the same name,
 * domain and path, appends the new one and rewrites the whole file, while cookiesFor and
 * cookieHeaderFor only read. One process-wide instance sits behind shared(), built lazily from
 * defaultFilePath; an empty path keeps cookies in memory only.
 */
#include "Platform/UrlLoading/HTTPCookieStorage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Platform/Files/FileManager.h"

namespace platform {

namespace {

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<HTTPCookieStorage>& sharedSlot() {
    static std::shared_ptr<HTTPCookieStorage> s;
    return s;
}

// Makes every missing directory of the file's parent, each private to the user.
bool makeParentDirectories(const std::string& filePath) {
    size_t slash = filePath.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string dir = filePath.substr(0, slash);
    // For "/a/b/Cookies.txt" dir is "/a/b" and the loop makes "/a" then "/a/b"; a file with no
    // slash or directly under "/" needs none, and directories that already exist keep their own
    // mode.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

HTTPCookieStorage::HTTPCookieStorage(std::string filePath) : HTTPCookieStorage(std::move(filePath), Limits{}) {}

HTTPCookieStorage::HTTPCookieStorage(std::string filePath, Limits limits)
    : filePath_(std::move(filePath)), limits_(limits) {}

std::optional<std::string> HTTPCookieStorage::defaultFilePath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return std::string(data) + "/pellix/Cookies.txt";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::string(home) + "/.local/share/pellix/Cookies.txt";
    return std::nullopt;
}

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::shared() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    // Made on the first call under sharedMutex, so concurrent first callers get one instance;
    // setShared replaces it for later callers only.
    if (!sharedSlot()) {
        // Without a home directory the store still works, for the life of the process.
        sharedSlot() = std::make_shared<HTTPCookieStorage>(defaultFilePath().value_or(""));
    }
    return sharedSlot();
}

void HTTPCookieStorage::setShared(std::shared_ptr<HTTPCookieStorage> storage) {
    std::lock_guard<std::mutex> lock(sharedMutex());
    sharedSlot() = std::move(storage);
}

void HTTPCookieStorage::loadLocked() {
    if (loaded_) return;
    // loaded_ is set before reading, so a missing or unreadable file is not tried again on later
    // calls.
    loaded_ = true;
    if (filePath_.empty()) return;
    auto bytes = FileManager::contentsAtPath(filePath_);
    if (!bytes) return;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto now = HTTPCookie::Clock::now();
    // A last line without a newline is still parsed, and lines go through addNewestLocked in file
    // order, so later lines count as newer when limits evict.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto cookie = HTTPCookie::fromFileLine(line);
        if (cookie && !cookie->isExpired(now) && fitsLocked(*cookie)) addNewestLocked(std::move(*cookie));
    }
}

bool HTTPCookieStorage::fitsLocked(const HTTPCookie& cookie) const {
    return cookie.name().size() + cookie.value().size() <= limits_.cookieBytes;
}

void HTTPCookieStorage::addNewestLocked(HTTPCookie cookie) {
    // The domain is copied before the cookie is moved in. New cookies go to the end, so the
    // per-domain limit drops that domain's oldest, and the total limit trims from the front: with
    // a limit of 3 and 5 stored, the first 2 go.
    const std::string domain = cookie.domain();
    cookies_.push_back(std::move(cookie));
    const auto sameDomain = [&](const HTTPCookie& c) { return c.domain() == domain; };
    if (static_cast<std::size_t>(std::count_if(cookies_.begin(), cookies_.end(), sameDomain)) > limits_.cookiesPerDomain) {
        cookies_.erase(std::find_if(cookies_.begin(), cookies_.end(), sameDomain));
    }
    if (cookies_.size() > limits_.cookies) {
        cookies_.erase(cookies_.begin(), cookies_.begin() + static_cast<std::ptrdiff_t>(cookies_.size() - limits_.cookies));
    }
}

bool HTTPCookieStorage::saveLocked() {
    // With no file path nothing is written and false comes back.
    if (filePath_.empty()) return false;
    if (!makeParentDirectories(filePath_)) return false;
    auto now = HTTPCookie::Clock::now();
    std::string text = "# Netscape HTTP Cookie File\n# Written by pellix; the cookies of document downloads.\n\n";
    // Expired cookies are left out of the file but stay in memory until setCookie sweeps them.
    for (const auto& c : cookies_) {
        if (!c.isExpired(now)) text += c.fileLine() + "\n";
    }
    return !FileManager::writeAtomically(filePath_, std::vector<uint8_t>(text.begin(), text.end()));
}

bool HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    if (!fitsLocked(cookie)) return false;
    auto now = HTTPCookie::Clock::now();
    // Sweeping expired cookies here keeps them from counting against the limits applied next.
    std::erase_if(cookies_, [&](const HTTPCookie& c) {
        return c.isExpired(now) || (c.name() == cookie.name() && c.domain() == cookie.domain() && c.path() == cookie.path());
    });
    addNewestLocked(cookie);
    // The result is the save's, so a store with no file path keeps the cookie yet returns false.
    return saveLocked();
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesFor(std::string_view host, std::string_view path, bool secure) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    auto now = HTTPCookie::Clock::now();
    std::vector<HTTPCookie> out;
    for (const auto& c : cookies_) {
        if (!c.isExpired(now) && c.matches(host, path, secure)) out.push_back(c);
    }
    return out;
}

std::optional<std::string> HTTPCookieStorage::cookieHeaderFor(std::string_view host, std::string_view path, bool secure) {
    // The lock is taken only inside cookiesFor; matches are joined in storage order, e.g. "a=1;
    // b=2".
    auto cookies = cookiesFor(host, path, secure);
    if (cookies.empty()) return std::nullopt;
    std::string header;
    for (const auto& c : cookies) {
        if (!header.empty()) header += "; ";
        header += c.name() + "=" + c.value();
    }
    return header;
}

}  // namespace platform
