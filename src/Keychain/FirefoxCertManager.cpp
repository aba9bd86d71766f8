#include "Keychain/FirefoxCertManager.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "Keychain/OVKeychain.h"
#include "Platform/Error.h"
#include "Platform/Files/FileManager.h"
#include "Platform/Keychain/Subprocess.h"
#include "Platform/PlainLog.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An open descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes it now; false (errno set) when the close failed.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Where a profile's path leads: every folder the way there looked in, the links it met and
// the profile folder it ends in, each as it was found.
struct Way {
    struct Folder {
        std::string path;  // its real path
        struct stat facts;
    };
    struct Link {
        std::string path;   // the real path of the folder it is in, and its name
        std::size_t folder;  // that folder, in folders
        struct stat facts;
    };
    std::vector<Folder> folders;  // the folders looked in, then the profile folder itself
    std::vector<Link> links;
    const Folder& profile() const { return folders.back(); }
};

// Linux's own limit on the links one path may meet.
constexpr int kMaxLinks = 40;

// Follows path from "/" one name at a time as the kernel would, each folder opened below the
// one before without following a link, each link read from the folder it is in; a link's
// target takes the place of its name ("/" first when it begins with one), and ".." goes back
// to the real folder above. Nothing, with errno set, when a name cannot be found or opened,
// there are more than kMaxLinks links, or the end is no folder.
std::optional<Way> followPath(const std::string& path) {
    std::error_code error;
    const auto full = std::filesystem::absolute(path, error);
    if (error) {
        errno = error.value();
        return std::nullopt;
    }
    struct Open {
        Descriptor descriptor;
        std::size_t folder;  // in way.folders, once something was looked up in it
        std::string path;
        struct stat facts;
    };
    Way way;
    std::vector<Open> chain;  // the real folders from "/" to where the walk is
    auto startAtRoot = [&chain] {
        chain.clear();
        Open root{Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), SIZE_MAX, "/", {}};
        if (root.descriptor.get() < 0 || ::fstat(root.descriptor.get(), &root.facts) != 0) return false;
        chain.push_back(std::move(root));
        return true;
    };
    if (!startAtRoot()) return std::nullopt;
    std::deque<std::string> names;
    for (const auto& part : full.relative_path()) names.push_back(part.string());
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (chain.size() > 1) chain.pop_back();
            continue;
        }
        Open& here = chain.back();
        if (here.folder == SIZE_MAX) {
            here.folder = way.folders.size();
            way.folders.push_back({here.path, here.facts});
        }
        const std::string at = (here.path == "/" ? "" : here.path) + "/" + name;
        struct stat facts {};
        if (::fstatat(here.descriptor.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISLNK(facts.st_mode)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return std::nullopt;
            }
            std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(facts.st_size, 0)) + 2);
            const ssize_t length = ::readlinkat(here.descriptor.get(), name.c_str(), target.data(), target.size());
            if (length < 0) return std::nullopt;
            // A link changed between the two looks: only someone who may write to its folder can
            // have done it, and the judgement of that folder turns the profile down in any case.
            if (static_cast<std::size_t>(length) >= target.size() - 1 || length == 0) {
                errno = length == 0 ? ENOENT : EAGAIN;
                return std::nullopt;
            }
            way.links.push_back({at, here.folder, facts});
            const std::filesystem::path leadsTo(std::string(target.data(), static_cast<std::size_t>(length)));
            std::vector<std::string> parts;
            for (const auto& part : leadsTo.relative_path()) parts.push_back(part.string());
            names.insert(names.begin(), parts.begin(), parts.end());
            if (leadsTo.is_absolute() && !startAtRoot()) return std::nullopt;
            continue;
        }
        Open next{Descriptor(::openat(here.descriptor.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                  SIZE_MAX, at, {}};
        if (next.descriptor.get() < 0 || ::fstat(next.descriptor.get(), &next.facts) != 0) return std::nullopt;
        chain.push_back(std::move(next));
    }
    way.folders.push_back({chain.back().path, chain.back().facts});
    return way;
}

// Looks up an account by its number; nothing when the system has none.
std::optional<std::pair<std::string, gid_t>> accountNamed(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* known = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &known) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (known == nullptr) return std::nullopt;
    return std::pair{std::string(known->pw_name), known->pw_gid};
}

// Whether the group is the owner's own: the owner's primary group, whose member list names
// nobody but the owner and which no other account has as its primary group. A folder such a
// group may write to is one only its owner (and root) may change. No, when the account
// database cannot be read to the end.
bool isPrivateGroupOf(gid_t group, uid_t owner) {
    const auto account = accountNamed(owner);
    if (!account || account->second != group) return false;
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* known = nullptr;
    int error;
    while ((error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &known)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || known == nullptr) return false;
    for (char** member = known->gr_mem; *member != nullptr; ++member) {
        if (account->first != *member) return false;
    }
    // The account list is read in one pass, which the C library keeps one of per process.
    static std::mutex listing;
    std::lock_guard<std::mutex> lock(listing);
    ::setpwent();
    bool alone = true;
    for (;;) {
        struct passwd user {};
        struct passwd* next = nullptr;
        error = ::getpwent_r(&user, buffer.data(), buffer.size(), &next);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == ENOENT && next == nullptr) break;
        if (error != 0 || next == nullptr) {
            alone = false;
            break;
        }
        if (next->pw_gid == group && next->pw_uid != owner) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

// Whether the folder has an access ACL: its group bits are then the ACL's mask, the most that
// any named account or group may do, and no longer what its group alone may do.
bool hasAccessAcl(const std::string& path) {
    if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP;
}

// Who besides the owner and root may change a folder's entries.
enum class Writers {
    None,            // nobody else
    OthersButSticky,  // other accounts may add entries, but change only their own
    Others,          // other accounts may change any entry
};

Writers writersOf(const Way::Folder& folder, uid_t owner) {
    const mode_t mode = folder.facts.st_mode;
    bool others = (mode & S_IWOTH) != 0;
    if ((mode & S_IWGRP) != 0 && !others) {
        others = hasAccessAcl(folder.path) || !isPrivateGroupOf(folder.facts.st_gid, owner);
    }
    if (!others) return Writers::None;
    return (mode & S_ISVTX) != 0 ? Writers::OthersButSticky : Writers::Others;
}

// The account certutil runs as on a profile of uid: its primary group and the groups the
// group database gives it. An owner the system has no account for keeps the profile
// directory's group and no other; nothing when that group is root's.
std::optional<platform::Subprocess::Account> accountOf(uid_t uid, gid_t directoryGroup) {
    platform::Subprocess::Account account{uid, directoryGroup, {}};
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* known = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &known) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (known == nullptr) {
        if (directoryGroup == 0) return std::nullopt;
        account.groups = {directoryGroup};
        return account;
    }
    account.gid = known->pw_gid;
    int count = 32;
    account.groups.resize(static_cast<std::size_t>(count));
    while (::getgrouplist(known->pw_name, known->pw_gid, account.groups.data(), &count) < 0) {
        account.groups.resize(static_cast<std::size_t>(count));
    }
    account.groups.resize(static_cast<std::size_t>(count));
    return account;
}

}  // namespace

// The certificate file of one pass: written through a descriptor of the temporary directory,
// the one its check was made on, and held open for reading, so that the pass hands certutil
// the very file it wrote and removes it from the very directory it wrote it to, wherever
// another account may have moved that directory, and whatever it has put at its path.
class FirefoxCertManager::CertificateFile {
public:
    // Writes the bytes atomically to "certificate.der" in pellix's temporary directory; nothing,
    // after a log line with the reason, when the directory is not private to the user or the
    // file cannot be written.
    static std::optional<CertificateFile> write(const std::vector<std::uint8_t>& der);

    // The path it was written at.
    const std::string& path() const { return path_; }
    // The written file, open for reading.
    int descriptor() const { return file_.get(); }
    // Removes it from the directory it was written to (errors ignored).
    void remove() const { (void)::unlinkat(directory_.get(), kCertificateFileName.c_str(), 0); }

private:
    CertificateFile(Descriptor directory, Descriptor file, std::string path)
        : directory_(std::move(directory)), file_(std::move(file)), path_(std::move(path)) {}

    Descriptor directory_;
    Descriptor file_;
    std::string path_;
};

std::optional<FirefoxCertManager::CertificateFile> FirefoxCertManager::CertificateFile::write(
    const std::vector<std::uint8_t>& der) {
    const auto directoryPath = applicationTemporaryDirectory();
    Descriptor directory;
    if (directoryPath) {
        directory = Descriptor(::open(directoryPath->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // The path was checked, but what it names may have changed since: what counts is the
    // directory this descriptor holds, which stays the one checked here.
    struct stat st {};
    if (directory.get() < 0 || ::fstat(directory.get(), &st) != 0 || st.st_uid != ::getuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        platform::plainLog("The certificate file cannot be written: there is no private temporary directory");
        return std::nullopt;
    }
    const std::string path = *directoryPath + "/" + kCertificateFileName;
    auto fail = [&](int error, const char* reason, const std::string& temporary) {
        if (!temporary.empty()) (void)::unlinkat(directory.get(), temporary.c_str(), 0);
        platform::plainLog("The certificate file %@ cannot be written: %@", path,
                           platform::posixError(error, reason).describe());
        return std::nullopt;
    };

    // A name of its own beside the file, made new (O_EXCL), so that readers of the file see the
    // old one or the whole new one.
    static std::atomic<unsigned> written{0};
    std::string temporary;
    Descriptor out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        temporary = kCertificateFileName + "." + std::to_string(::getpid()) + "." + std::to_string(written++);
        out = Descriptor(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  0600));
        if (out.get() < 0 && errno != EEXIST) break;
    }
    if (out.get() < 0) return fail(errno, "The temporary file could not be created.", "");
    if (::fchmod(out.get(), 0600) != 0) return fail(errno, "The file mode could not be set.", temporary);
    if (!writeAll(out.get(), der)) return fail(errno, "The file could not be written.", temporary);
    if (::fsync(out.get()) != 0) return fail(errno, "The file could not be flushed.", temporary);
    if (!out.close()) return fail(errno, "The file could not be closed.", temporary);
    // Opened again by the name made above, in a directory nobody else may write to: the file
    // just written.
    Descriptor file(::openat(directory.get(), temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return fail(errno, "The file could not be opened again.", temporary);
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), kCertificateFileName.c_str()) != 0)
        return fail(errno, "The file could not be moved into place.", temporary);
    return CertificateFile(std::move(directory), std::move(file), path);
}

FirefoxCertManager& FirefoxCertManager::sharedManager() {
    static FirefoxCertManager manager;
    return manager;
}

FirefoxCertManager::FirefoxCertManager() : FirefoxCertManager(Options{}) {}

FirefoxCertManager::FirefoxCertManager(Options options) : options_(std::move(options)) {}

void FirefoxCertManager::updateFirefoxProfilesWithDer(const std::vector<std::uint8_t>& der, const std::string& certName) {
    std::lock_guard<std::mutex> pass(passMutex_);
    // certutil would add nothing from a file that is not there.
    const auto file = CertificateFile::write(der);
    if (!file) return;
    updateProfilesLocked(CertificateSource{file->path(), file->descriptor()}, certName);
    file->remove();
}

void FirefoxCertManager::updateFirefoxProfiles(const std::string& certificatePath, const std::string& certName) {
    std::lock_guard<std::mutex> pass(passMutex_);
    updateProfilesLocked(CertificateSource{certificatePath}, certName);
}

void FirefoxCertManager::updateProfilesLocked(const CertificateSource& certificate, const std::string& certName) {
    if (profilesUpdated_) return;
    for (const auto& user : getUsers()) {
        const auto profiles = getFirefoxProfileFolders(user);
        if (!profiles) continue;
        for (const auto& profile : *profiles) {
            const auto access = accessTo(profile);
            if (!access || containsCertificateWithName(certName, *access)) continue;
            // Only an add that succeeded counts: after one that failed (no tool, a certificate
            // certutil could not read, a database it could not open) the next pass tries again.
            if (addCertificate(certificate, certName, *access)) profilesUpdated_ = true;
        }
    }
}

bool FirefoxCertManager::addCertificate(const std::string& certificatePath, const std::string& profilePath,
                                        const std::string& certName) {
    if (!certUtilInstalled()) {
        platform::plainLog("Error! Could not found certutil.");
        return false;
    }
    const auto access = accessTo(profilePath);
    return access && addCertificate(CertificateSource{certificatePath}, certName, *access);
}

bool FirefoxCertManager::addCertificate(const CertificateSource& certificate, const std::string& certName,
                                        const ProfileAccess& access) {
    if (!certUtilInstalled()) {
        platform::plainLog("Error! Could not found certutil.");
        return false;
    }
    if (certificate.descriptor < 0) {
        return runTool({options_.certutilPath, "-A", "-n", certName, "-i", certificate.path, "-t", "C,u,u", "-d",
                        access.path},
                       access) == 0;
    }
    // Every add reads the file from its start; the one before read it to its end.
    if (::lseek(certificate.descriptor, 0, SEEK_SET) != 0) return false;
    return runTool({options_.certutilPath, "-A", "-n", certName, "-t", "C,u,u", "-d", access.path}, access,
                   certificate.descriptor) == 0;
}

bool FirefoxCertManager::containsCertificateWithName(const std::string& certName, const std::string& profilePath) {
    if (!certUtilInstalled()) return false;
    const auto access = accessTo(profilePath);
    return access && containsCertificateWithName(certName, *access);
}

bool FirefoxCertManager::containsCertificateWithName(const std::string& certName, const ProfileAccess& access) {
    if (!certUtilInstalled()) return false;
    return runTool({options_.certutilPath, "-L", "-n", certName, "-d", access.path}, access) == 0;
}

bool FirefoxCertManager::profileContainsCertificateWithName(const std::string& certName) {
    // A folder that is not there holds no profile; one that cannot be read may hold profiles
    // that lack it.
    auto absent = [](int error) { return error == ENOENT || error == ENOTDIR; };
    std::error_code rootError;
    const std::filesystem::directory_iterator users(options_.userRoot, rootError);
    if (rootError && !absent(rootError.value())) return false;
    for (const auto& user : getUsers()) {
        int error = 0;
        const auto profiles = profileFolders(user, error);
        if (!profiles && absent(error)) continue;
        if (error != 0) return false;
        for (const auto& profile : *profiles) {
            const auto access = accessTo(profile);
            if (!access || !containsCertificateWithName(certName, *access)) return false;
        }
    }
    return true;
}

std::optional<FirefoxCertManager::ProfileAccess> FirefoxCertManager::accessTo(const std::string& profilePath) {
    const bool root = ::geteuid() == 0;
    const auto way = followPath(profilePath);
    if (!way) {
        // Another account's folders may be closed to an installer that is not root.
        if (root || errno != EACCES) {
            platform::plainLog("The profile %@ is left alone: %@", profilePath,
                               platform::posixError(errno, "It is no folder that can be reached.").describe());
        }
        return std::nullopt;
    }
    const uid_t owner = way->profile().facts.st_uid;
    if (!root && owner != ::geteuid()) return std::nullopt;
    std::vector<Writers> writers;
    for (const auto& folder : way->folders) {
        if (folder.facts.st_uid != 0 && folder.facts.st_uid != owner) {
            platform::plainLog("The profile %@ is left alone: the folder %@ belongs to another account", profilePath,
                               folder.path);
            return std::nullopt;
        }
        writers.push_back(writersOf(folder, owner));
        if (writers.back() == Writers::Others) {
            platform::plainLog("The profile %@ is left alone: other accounts may write to the folder %@", profilePath,
                               folder.path);
            return std::nullopt;
        }
    }
    // Others who may add files to the profile folder could add a pkcs11.txt of their own, sticky
    // bit or not.
    if (writers.back() != Writers::None) {
        platform::plainLog("The profile %@ is left alone: other accounts may write to the folder %@", profilePath,
                           way->profile().path);
        return std::nullopt;
    }
    // In a folder that others may add to but whose sticky bit keeps them from changing what
    // is not theirs, a link is safe only when it is root's or the owner's.
    for (const auto& link : way->links) {
        if (writers[link.folder] != Writers::None && link.facts.st_uid != 0 && link.facts.st_uid != owner) {
            platform::plainLog("The profile %@ is left alone: another account may change the link %@", profilePath,
                               link.path);
            return std::nullopt;
        }
    }
    ProfileAccess access{std::nullopt, way->profile().path};
    if (!root || owner == 0) return access;
    access.account = accountOf(owner, way->profile().facts.st_gid);
    if (!access.account) {
        platform::plainLog("The profile %@ is left alone: its owner %@ has no account and its group is root's", profilePath,
                           std::to_string(owner));
        return std::nullopt;
    }
    return access;
}

std::vector<std::string> FirefoxCertManager::getUsers() const {
    std::vector<std::string> users;
    const auto entries = platform::FileManager::contentsOfDirectoryAtPath(options_.userRoot);
    if (!entries) return users;
    for (const auto& name : *entries) {
        if (name == "Shared" || name.starts_with(".")) continue;
        if (isDirectory((std::filesystem::path(options_.userRoot) / name).string())) users.push_back(name);
    }
    return users;
}

std::optional<std::vector<std::string>> FirefoxCertManager::getFirefoxProfileFolders(const std::string& user) const {
    int error = 0;
    return profileFolders(user, error);
}

std::optional<std::vector<std::string>> FirefoxCertManager::profileFolders(const std::string& user, int& error) const {
    const std::string directory =
        (std::filesystem::path(options_.userRoot) / user / kProfilesDirectory).string();
    std::error_code listing;
    std::filesystem::directory_iterator it(directory, listing);
    if (listing) {
        error = listing.value();
        platform::plainLog("%@", platform::posixError(error, "The folder " + directory + " cannot be listed.").describe());
        return std::nullopt;
    }
    std::vector<std::string> profiles;
    for (; it != std::filesystem::directory_iterator(); it.increment(listing)) {
        const std::string name = it->path().filename().string();
        if (isProfileFolder(name)) profiles.push_back(directory + "/" + name);
    }
    // A listing that broke off still gives the profiles it found.
    if (listing) {
        error = listing.value();
        platform::plainLog("%@", platform::posixError(error, "The folder " + directory + " was not listed to its end.").describe());
    }
    return profiles;
}

bool FirefoxCertManager::isProfileFolder(const std::string& name) {
    return name.ends_with(".default") && name.find('.') != 0;
}

bool FirefoxCertManager::certUtilInstalled() const {
    return platform::FileManager::fileExistsAtPath(options_.certutilPath);
}

std::optional<std::string> FirefoxCertManager::writeCertFile(const std::vector<std::uint8_t>& der) const {
    const auto file = CertificateFile::write(der);
    if (!file) return std::nullopt;
    return file->path();
}

std::optional<std::string> FirefoxCertManager::applicationTemporaryDirectory() {
    return OVKeychain::applicationTemporaryDirectory();
}

std::optional<int> FirefoxCertManager::runTool(const std::vector<std::string>& arguments, const ProfileAccess& access,
                                               int input) const {
    auto child = platform::Subprocess::spawn(arguments, input, access.account);
    if (!child) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + options_.toolTimeout;
    while (child->running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            child->terminate();
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return child->exitStatus();
}
