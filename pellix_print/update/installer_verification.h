#pragma once

#include "pellix_print/update/version.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace pellix::update {

// The native form of the arguments of "verify" and "installUpdate".
struct InstallerRequest {
    std::string path;   // UTF-8
    std::string sha256; // as announced; checked by the verification
    std::int64_t byteSize = 0;
    std::string version; // major.minor.patch+build
};

// An installer (or program) opened for verification: its bytes copied once, when it was opened,
// into a private copy that nobody can change, which every read goes through, never the path
// again. The file it was copied from stays open too, shared with other readers only.
class InstallerFile {
public:
    virtual ~InstallerFile() = default;
    // What a start goes through: the sealed copy that was verified, and the opened file it was
    // copied from (the same file whatever is renamed over its path since); -1 when there is none.
    virtual int sealedCopyDescriptor() const { return -1; }
    virtual int openedFileDescriptor() const { return -1; }
    // Whether the sealed copy may be started: not where the system forbids starting programs
    // from memory.
    virtual bool startable() const { return true; }
    // The file's size in bytes, when the system knows it.
    virtual std::optional<std::int64_t> size() = 0;
    // Moves to the start of the file for `read`.
    virtual bool rewind() = 0;
    // Reads the next bytes; 0 at the end; none when the read failed.
    virtual std::optional<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // Reads at an offset without moving; fewer bytes only at the end; none when the read failed.
    virtual std::optional<std::size_t> readAt(std::int64_t offset,
                                              std::span<std::uint8_t> buffer) = 0;
};

// A SHA-256 computation.
class Sha256Hasher {
public:
    virtual ~Sha256Hasher() = default;
    virtual bool update(std::span<const std::uint8_t> bytes) = 0;
    virtual std::optional<std::array<std::uint8_t, 32>> finish() = 0;
};

// The names of the certificate that signed a file whose signature the system trusts, and the
// signing time the signature claims (seconds since 1970, UTC).
struct SignerNames {
    std::string commonName;
    std::string organisation;
    std::int64_t signingTime = 0;
};

// What the verification needs of the operating system. Failures are OperationError with the
// texts named here.
class VerificationSystem {
public:
    virtual ~VerificationSystem() = default;
    // The per-user update folder; fails with "Dossier utilisateur indisponible.".
    virtual std::string updateFolder() = 0;
    // Every prefix of the path, from the root, exists and none is a link; otherwise fails with
    // "Lien ou chemin de mise a jour refuse.".
    virtual void rejectLinks(const std::string& path) = 0;
    // Opens a regular file for reading, sharing it with readers only, and copies at most
    // `limit` + 1 of its bytes (so a longer file shows as longer) into a sealed copy; fails with
    // "Fichier de mise a jour inaccessible.".
    virtual std::unique_ptr<InstallerFile> openInstaller(const std::string& path,
                                                         std::int64_t limit) = 0;
    // A new SHA-256 computation; none when the system offers none.
    virtual std::unique_ptr<Sha256Hasher> newSha256() = 0;
    // The signer of the file when its signature verifies against the trusted anchors; none
    // otherwise. Reads through `file` when there is one, else opens the path itself.
    virtual std::optional<SignerNames> trustedSigner(const std::string& path,
                                                     InstallerFile* file) = 0;
    // The four-number file version the opened file carries. Fails with "Version de fichier
    // absente.", "Version illisible." or "Version de fichier invalide.".
    virtual VersionNumbers readFileVersion(InstallerFile& file) = 0;
    // The path of the program that runs, whose own signature bounds the signing time of what
    // it installs; empty when there is none to read.
    virtual std::string runningProgram() { return {}; }
};

// The name of the installer inside its staging folder (the download's name, which the update
// channel's "prepare" answers in its path; kept as releases and staged downloads know it), and
// the largest installer accepted.
inline constexpr const char* kInstallerFileName = "installer.exe";
inline constexpr std::int64_t kMaxInstallerBytes = 100 * 1024 * 1024;
inline constexpr std::size_t kDigestBlockBytes = 65536;
// The largest installed program opened for verification.
inline constexpr std::int64_t kMaxProgramBytes = 1024 * 1024 * 1024;

// Proves that a staged installer is the one the release feed announced and that it comes from
// the program's own maker, and keeps it open so that nobody can change it afterwards.
class InstallerVerifier {
public:
    // `ownVersion` is the running program's version (major.minor.patch+build); `publisher` the
    // name that both the signer's common name and organisation must carry.
    InstallerVerifier(VerificationSystem& system, std::string ownVersion, std::string publisher)
        : system_(system)
        , ownVersion_(std::move(ownVersion))
        , publisher_(std::move(publisher)) {}

    // Checks the request and the file in a fixed order; answers the file, opened.
    std::unique_ptr<InstallerFile> verifyInstaller(const InstallerRequest& request);
    // A trusted signature by the publisher, whose signing time is not earlier than that of the
    // running program's own signature (when it carries one).
    void checkPublisher(const std::string& path, InstallerFile* file);
    void checkFileVersion(InstallerFile& file, const std::string& version);
    // An installed program opened for its checks and its start: no link on its path, and opened
    // as an installer is.
    std::unique_ptr<InstallerFile> openProgram(const std::string& path);
    void rejectLinks(const std::string& path) { system_.rejectLinks(path); }
    std::string fileSha256(InstallerFile& file);

    const std::string& publisher() const { return publisher_; }

private:
    // The signing time of the running program's own trusted signature; none when it carries
    // none (such a build installs nothing: the hand-over checks its signature first).
    std::optional<std::int64_t> runningSigningTime();

    VerificationSystem& system_;
    std::string ownVersion_;
    std::string publisher_;
    // Read once: the running program's file does not change while it runs.
    std::optional<std::int64_t> runningSigningTime_;
};

} // namespace pellix::update
