// The user's persistent cookie store, shared by every URL session of the process.
//
// The cookies live in one file in libcurl's cookie file format, in the program's data
// directory ($XDG_DATA_HOME/pellix, else ~/.local/share/pellix; the directory is made with
// mode 0700, the file is written atomically with mode 0600). The file is read on first use;
// every change rewrites it. Expired cookies are neither sent nor written back.
//
// The store is bounded as browsers bound theirs (RFC 6265 asks for at least 3000 cookies in
// all, 50 per domain and 4096 bytes per cookie): every document download with a cookie stores
// one for its host, and a page in a loop, or any local program, could otherwise grow the file
// (read at every start, rewritten at every change) for as long as it likes. Past a bound the
// cookies stored longest ago go first, first those of the new cookie's domain, then any; a
// cookie stored again counts from then. A cookie whose name and value together are longer
// than 4096 bytes is not stored. A file that holds more (written before) is read with the
// same bounds, keeping its last lines, and is rewritten within them at the next change.
//
// Thread-safe: every call may come from any thread (the connection queue stores, the
// loader threads read); the cookie list is guarded by one mutex. Never throws.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UrlLoading/HTTPCookie.h"

namespace platform {

class HTTPCookieStorage {
public:
    struct Limits {
        std::size_t cookies = 3000;        // in all
        std::size_t cookiesPerDomain = 50;
        std::size_t cookieBytes = 4096;    // of a cookie's name and value together
    };

    // A store kept in the given file (none: in memory only, and setCookie answers false),
    // with the bounds above or others.
    explicit HTTPCookieStorage(std::string filePath);
    HTTPCookieStorage(std::string filePath, Limits limits);

    // The process's shared store in the user's data directory, made on first use.
    static std::shared_ptr<HTTPCookieStorage> shared();
    // Test seam: replaces the shared store (nullptr goes back to the user's own).
    static void setShared(std::shared_ptr<HTTPCookieStorage> storage);
    // The file of the user's own store, or nothing when no home directory is known.
    static std::optional<std::string> defaultFilePath();

    // Stores the cookie, replacing one of the same name, domain and path, lets the oldest go
    // past the bounds, and saves the file. Returns false when the file could not be written
    // (the cookie is kept in memory), and when the cookie is too long to be stored (nothing
    // changes).
    bool setCookie(const HTTPCookie& cookie);

    // The cookies that a request to this host and path carries, unexpired, in storage order.
    std::vector<HTTPCookie> cookiesFor(std::string_view host, std::string_view path, bool secure);

    // The value of a "Cookie" header for such a request ("a=1; b=2"), or nothing when no
    // cookie applies.
    std::optional<std::string> cookieHeaderFor(std::string_view host, std::string_view path, bool secure);

    const std::string& filePath() const { return filePath_; }

private:
    void loadLocked();
    bool saveLocked();
    // Whether the cookie is short enough to be stored.
    bool fitsLocked(const HTTPCookie& cookie) const;
    // Adds the cookie as the newest, then lets the oldest of its domain go past the domain's
    // bound, and the oldest of all past the total.
    void addNewestLocked(HTTPCookie cookie);

    const std::string filePath_;
    const Limits limits_;
    std::mutex mutex_;
    bool loaded_ = false;               // guarded by mutex_
    std::vector<HTTPCookie> cookies_;   // guarded by mutex_
};

}  // namespace platform
