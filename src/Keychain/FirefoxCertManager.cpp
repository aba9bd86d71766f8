#include "Keychain/FirefoxCertManager.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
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

// The path without "." components, doubled or trailing separators, and with ".." taken back
// where it can be.
std::string standardized(const std::string& path) {
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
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

// One directory on the way to a profile, as it was found.
struct DirectoryFound {
    std::string path;
    struct stat facts;
};

// The directories from "/" down to path, the last one included, each opened below the one
// before without following a symbolic link; nothing, with errno set, when one cannot be opened
// or is no directory.
std::optional<std::vector<DirectoryFound>> directoriesDownTo(const std::string& path) {
    std::error_code error;
    const auto full = std::filesystem::absolute(path, error).lexically_normal();
    if (error) {
        errno = error.value();
        return std::nullopt;
    }
    std::vector<DirectoryFound> found;
    Descriptor current;
    std::string walked;
    for (const auto& part : full) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        const bool top = current.get() < 0;
        Descriptor next(top ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        walked = top ? "/" : (walked == "/" ? "" : walked) + "/" + name;
        DirectoryFound directory{walked, {}};
        if (next.get() < 0 || ::fstat(next.get(), &directory.facts) != 0) return std::nullopt;
        if (!S_ISDIR(directory.facts.st_mode)) {
            errno = ENOTDIR;
            return std::nullopt;
        }
        found.push_back(std::move(directory));
        current = std::move(next);
    }
    return found;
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
            if (!access || containsCertificateWithName(certName, profile, *access)) continue;
            // Only an add that succeeded counts: after one that failed (no tool, a certificate
            // certutil could not read, a database it could not open) the next pass tries again.
            if (addCertificate(certificate, profile, certName, *access)) profilesUpdated_ = true;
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
    return access && addCertificate(CertificateSource{certificatePath}, profilePath, certName, *access);
}

bool FirefoxCertManager::addCertificate(const CertificateSource& certificate, const std::string& profilePath,
                                        const std::string& certName, const ProfileAccess& access) {
    if (!certUtilInstalled()) {
        platform::plainLog("Error! Could not found certutil.");
        return false;
    }
    if (certificate.descriptor < 0) {
        return runTool({options_.certutilPath, "-A", "-n", certName, "-i", certificate.path, "-t", "C,u,u", "-d",
                        profilePath},
                       access) == 0;
    }
    // Every add reads the file from its start; the one before read it to its end.
    if (::lseek(certificate.descriptor, 0, SEEK_SET) != 0) return false;
    return runTool({options_.certutilPath, "-A", "-n", certName, "-t", "C,u,u", "-d", profilePath}, access,
                   certificate.descriptor) == 0;
}

bool FirefoxCertManager::containsCertificateWithName(const std::string& certName, const std::string& profilePath) {
    if (!certUtilInstalled()) return false;
    const auto access = accessTo(profilePath);
    return access && containsCertificateWithName(certName, profilePath, *access);
}

bool FirefoxCertManager::containsCertificateWithName(const std::string& certName, const std::string& profilePath,
                                                     const ProfileAccess& access) {
    if (!certUtilInstalled()) return false;
    return runTool({options_.certutilPath, "-L", "-n", certName, "-d", standardized(profilePath)}, access) == 0;
}

bool FirefoxCertManager::profileContainsCertificateWithName(const std::string& certName) {
    bool all = true;
    for (const auto& user : getUsers()) {
        const auto profiles = getFirefoxProfileFolders(user);
        if (!profiles) continue;
        for (const auto& profile : *profiles) {
            const auto access = accessTo(profile);
            if (access) all = containsCertificateWithName(certName, profile, *access) && all;
        }
    }
    return all;
}

std::optional<FirefoxCertManager::ProfileAccess> FirefoxCertManager::accessTo(const std::string& profilePath) {
    const bool root = ::geteuid() == 0;
    const auto way = directoriesDownTo(profilePath);
    if (!way || way->empty()) {
        // Another account's folders may be closed to an installer that is not root.
        if (root || errno != EACCES) {
            platform::plainLog("The profile %@ is left alone: %@", profilePath,
                               platform::posixError(errno, "It is no folder that can be reached without following a link.")
                                   .describe());
        }
        return std::nullopt;
    }
    const uid_t owner = way->back().facts.st_uid;
    if (!root && owner != ::geteuid()) return std::nullopt;
    for (const auto& directory : *way) {
        const struct stat& facts = directory.facts;
        if (facts.st_uid != 0 && facts.st_uid != owner) {
            platform::plainLog("The profile %@ is left alone: the folder %@ belongs to another account", profilePath,
                               directory.path);
            return std::nullopt;
        }
        if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (facts.st_mode & S_ISVTX) == 0) {
            platform::plainLog("The profile %@ is left alone: other accounts may write to the folder %@", profilePath,
                               directory.path);
            return std::nullopt;
        }
    }
    if (!root || owner == 0) return ProfileAccess{};
    auto account = accountOf(owner, way->back().facts.st_gid);
    if (!account) {
        platform::plainLog("The profile %@ is left alone: its owner %@ has no account and its group is root's", profilePath,
                           std::to_string(owner));
        return std::nullopt;
    }
    return ProfileAccess{std::move(account)};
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
    const std::string directory =
        (std::filesystem::path(options_.userRoot) / user / kProfilesDirectory).string();
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error) {
        platform::plainLog("%@", platform::posixError(error.value(), "The folder " + directory + " cannot be listed.").describe());
        return std::nullopt;
    }
    std::vector<std::string> profiles;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isProfileFolder(name)) profiles.push_back(directory + "/" + name);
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
