// Stored documents go with their keys. A document can be read back only while its key lives
// (300 s); once the key has expired its file serves no one, so the file is removed from the
// temporary directory as the key leaves the document-key cache, and the cache forgets its
// content type with it. Left in place, every document ever stored would stay on disk (memory,
// where the temporary directory is a tmpfs) and keep its content type in memory.
//
// Keys leave the cache in a purge: at every key lookup (hashdoc, loaddoc) and in a sweep that
// runs kSweepSlack after the oldest stored key has expired, and again for the next, so that
// files go even when no request comes. One sweep takes every key that has expired by then.
//
// Only files of references whose keys this process made are removed. The temporary directory
// may hold documents of another pellix of the same user, or of an earlier run: those are never
// touched, at start-up or later (and are never read, as no key names them).
//
// Threads: any thread may call. The sweep runs on a serial queue of its own; a file is removed
// on the thread that purges its key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Util/SessionKeyCache.h"

class DocumentExpiry : public std::enable_shared_from_this<DocumentExpiry> {
public:
    // How long after the oldest key's expiry its sweep runs, so that keys that expire close
    // together go in one sweep.
    static constexpr std::chrono::seconds kSweepSlack{1};

    // The one instance of the process. The first call makes the shared document-key cache
    // remove the files of the keys it purges; call it before the first document key is made.
    static std::shared_ptr<DocumentExpiry> shared();

    // A document key was made: a sweep is due once the oldest stored key has expired.
    void scheduleSweep();

    // Removes the document files of these references from the temporary directory; a file
    // that is not there is no failure.
    static void removeDocumentFiles(const std::vector<std::uint64_t>& references);

private:
    DocumentExpiry();
    void sweep(std::uint64_t generation);
    void scheduleLocked();

    const std::shared_ptr<SessionKeyCache> cache_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::mutex mutex_;
    // When the sweep that is due runs, and which one it is: a key that expires sooner (when
    // tests lower the lifetime) brings a new sweep forward, and the one it replaces then only
    // purges, without scheduling another.
    std::optional<platform::BootClock::time_point> dueAt_;  // guarded by mutex_
    std::uint64_t generation_ = 0;                         // guarded by mutex_
};
