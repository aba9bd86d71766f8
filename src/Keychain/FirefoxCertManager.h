// Installs a certificate into the certificate databases of the Firefox profiles of every user
// account on the machine, with the NSS certutil tool. Nothing in pellix calls it: the server's
// certificate is trusted through the keychain store (OVKeychain).
//
// Users are the directories under the user root ("/home"), except "Shared" and names that
// begin with "."; a user's profiles are the entries of "<root>/<user>/.mozilla/firefox" that
// isProfileFolder accepts. The tool is /usr/bin/certutil (Debian libnss3-tools).
//
// certutil runs on a profile only as the profile's owner: NSS loads every PKCS #11 module that
// the profile's own pkcs11.txt lists, so certutil on another account's profile runs code of
// that account's choosing. A profile's path is followed once, name by name from "/", as the
// kernel would follow it, links included; the profile is the real folder it ends in, its owner
// that folder's owner, and certutil is given that real path. The profile counts only when
// nobody but its owner and root can change where the path leads or what the profile holds:
//   - every folder the way looks in, and the profile folder, belongs to root or to the owner;
//   - none of them may be written to by another account: not by others, and by its group only
//     when that group is the owner's private group (the owner's primary group, which no other
//     account has as its primary group and whose member list names nobody but the owner), and
//     the folder has no access ACL that could let a named account write. A folder others may
//     write to passes when it has the sticky bit (as /tmp has), so that they cannot change
//     entries that are not theirs; a link met in such a folder must then be root's or the
//     owner's, and the profile folder itself may not be such a folder at all;
//   - a link counts as the folder it is in: whoever may change that folder may change the link
//     (a link's own owner matters only in a sticky folder).
// So the owner's own links within the home (~/.mozilla to the snap's folder, a profile linked
// from elsewhere in the home), root's links (/home to /var/home) and folders its private group
// may write to (umask 002) are followed, and a link or a folder that another account may change
// is not. Since nobody else may change any folder of the real path, it still leads where the
// check found it when certutil opens it. An installer that does not run as root leaves the
// profiles of other owners alone; one that runs as root runs certutil on each profile as its
// owner (the owner's groups, group and user, set in the child before it starts certutil), and
// as root only on root's own profiles.
//
// A profile left alone, for whichever reason, is neither listed nor added to, and counts as
// not containing the certificate in profileContainsCertificateWithName; so does a profiles
// folder (or the users' root) that is there but cannot be listed, since it may hold profiles
// that lack it. A user without a profiles folder has no profile.
//
// Every tool run is a child process with no terminal and no standard input, its output and
// errors going to /dev/null; the calling thread sleeps 0.05 s between looks at it until it has
// ended. A child that is still running after the time-out is ended and counts as failed, so a
// tool that would ask for a password never holds up its caller for good.
//
// The certificate file is written to pellix's temporary directory only when that directory is
// the user's own and nobody else may write to it (see OVKeychain::applicationTemporaryDirectory):
// certutil adds the file as a trusted authority, so nobody else may get to swap it first. The
// directory is checked, written to and emptied again through one descriptor, and certutil is
// handed the written file itself, open, as its standard input (the add then has no "-i"):
// $TMPDIR may be a folder in which other accounts may rename entries, and one of them could
// otherwise move the checked directory aside and put its own, with its own certificate, at the
// path certutil opens. Handed this way the file needs no path at all: certutil running as a
// profile's owner could not open pellix's private file by name, nor by /dev/fd where there is
// no /proc. A certificate that cannot be written installs nothing, and the next call tries
// again. Only an add that exits with status 0 counts: one that fails leaves profilesUpdated
// unset, so the next pass tries again.
//
// Everything runs on the caller's thread, which blocks while each child runs. Callable from any
// thread: passes (updateFirefoxProfilesWithDer and updateFirefoxProfiles) run one at a time in
// the process, whichever installer runs them, since every pass writes, hands to certutil and
// removes the same temporary certificate file, and tests profilesUpdated before it sets it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Keychain/Subprocess.h"

class FirefoxCertManager {
public:
    inline static const std::string kUserRoot = "/home";
    inline static const std::string kProfilesDirectory = ".mozilla/firefox";
    inline static const std::string kCertutilPath = "/usr/bin/certutil";
    inline static const std::string kCertificateFileName = "certificate.der";

    struct Options {
        std::string userRoot = kUserRoot;
        std::string certutilPath = kCertutilPath;
        std::chrono::milliseconds toolTimeout{10000};
    };

    // The one installer of the process, made on first use with the fixed paths above.
    static FirefoxCertManager& sharedManager();

    // An installer with the fixed paths, or with a root and a tool of its own (tests).
    FirefoxCertManager();
    explicit FirefoxCertManager(Options options);

    // Whether a pass has installed the certificate somewhere; while set, updateFirefoxProfiles
    // does nothing. Starts unset.
    bool profilesUpdated() const { return profilesUpdated_; }
    void setProfilesUpdated(bool updated) { profilesUpdated_ = updated; }

    // Writes the DER bytes to the temporary certificate file, runs the pass of
    // updateFirefoxProfiles with it (each add reading the written file as its standard input) and
    // removes the file again (errors ignored). When the file cannot be written (the directory
    // is missing, not private or not writable) the reason is logged and nothing is installed or
    // counted.
    void updateFirefoxProfilesWithDer(const std::vector<std::uint8_t>& der, const std::string& certName);
    // Adds the certificate file, under the name, to every profile of ours whose database does
    // not list the name yet; sets profilesUpdated once an add has succeeded. Nothing while
    // profilesUpdated.
    void updateFirefoxProfiles(const std::string& certificatePath, const std::string& certName);
    // certutil -A -n name -i file -t "C,u,u" -d <the profile's real path>, as the profile's owner
    // (who must be able to read the file). Logs "Error! Could not found certutil." when the tool is missing. True
    // when the tool exited with status 0; false when it is missing, could not be started, failed
    // or overran its time-out, or when the profile is not one this installer may handle.
    bool addCertificate(const std::string& certificatePath, const std::string& profilePath, const std::string& certName);
    // certutil -L -n name -d <the profile's real path>, as the profile's owner: whether it exits
    // with status 0. No without the tool, when it overruns, or when the profile is not one
    // this installer may handle.
    bool containsCertificateWithName(const std::string& certName, const std::string& profilePath);
    // Whether every profile of every user lists the name (yes when there is none). A profile
    // this installer leaves alone, and a profiles folder or users' root that is there but cannot
    // be listed, count as not listing it: the answer is yes only when certutil found the name in
    // every profile.
    bool profileContainsCertificateWithName(const std::string& certName);

    // The user names, in the order the directory lists them; empty when it cannot be read.
    std::vector<std::string> getUsers() const;
    // "<profiles directory>/<entry>" for each profile of the user, in listing order; nothing,
    // after a log line with the error, when the profiles directory cannot be read (and those
    // found, after a log line, when the listing broke off).
    std::optional<std::vector<std::string>> getFirefoxProfileFolders(const std::string& user) const;
    // Whether a directory entry names a profile: it ends with ".default" and does not begin
    // with its first ".".
    static bool isProfileFolder(const std::string& name);
    // Whether a file exists at the tool path.
    bool certUtilInstalled() const;
    // Writes the bytes atomically to the temporary certificate file and returns its path; nothing,
    // after a log line with the reason, when the file could not be written. (A pass of
    // updateFirefoxProfilesWithDer hands certutil the file it wrote, not this path.)
    std::optional<std::string> writeCertFile(const std::vector<std::uint8_t>& der) const;
    // pellix's temporary directory plus "Pellix", made when missing; nothing when it cannot be
    // had or is not private to the user.
    static std::optional<std::string> applicationTemporaryDirectory();

private:
    class CertificateFile;

    // How certutil runs on a profile this installer may handle: as this process, or as the
    // profile's owner (an installer that runs as root, on another account's profile); and the
    // real path of the profile, the one that was checked, which certutil is given.
    struct ProfileAccess {
        std::optional<platform::Subprocess::Account> account;
        std::string path;
    };
    // The certificate an add hands certutil: the file at `path` (-i), or, when `descriptor` is
    // an open file, that file as certutil's standard input from its start.
    struct CertificateSource {
        std::string path;
        int descriptor = -1;
    };

    // How certutil may run on the profile; nothing (after a log line, unless the profile is
    // simply another account's and this installer is not root) when it may not.
    static std::optional<ProfileAccess> accessTo(const std::string& profilePath);
    // Runs the tool with the arguments, as the account when one is given, and watches it; its
    // exit status, or nothing when it could not be started or overran its time-out. The tool
    // reads `input`, when given, as its standard input.
    std::optional<int> runTool(const std::vector<std::string>& arguments, const ProfileAccess& access,
                               int input = -1) const;
    // The pass of updateFirefoxProfiles, with passMutex_ held.
    void updateProfilesLocked(const CertificateSource& certificate, const std::string& certName);
    bool addCertificate(const CertificateSource& certificate, const std::string& certName, const ProfileAccess& access);
    bool containsCertificateWithName(const std::string& certName, const ProfileAccess& access);
    // getFirefoxProfileFolders, with the error that stopped the listing, if any: nothing when it
    // could not start, the profiles found so far when it broke off.
    std::optional<std::vector<std::string>> profileFolders(const std::string& user, int& error) const;

    // Held for the whole of a pass, by every installer of the process: the temporary
    // certificate file is one for them all.
    inline static std::mutex passMutex_;

    const Options options_;
    std::atomic<bool> profilesUpdated_{false};
};
