/*
 * Checks update installers on Linux: each is opened without following links, shared-locked, and
 * its first bytes are copied into a sealed memory file that later reads, hashing, signature checks
 * and version reading go through. openInstallerPosix builds a PosixInstallerFile that owns both
 * descriptors, and openedFileMatchesSealedCopy later compares the opened file with that copy byte
 * for byte. LinuxVerificationSystem forwards its operations to these functions, to OpenSSL's
 * SHA-256, to the appended-signature verifier and to the ELF version note reader. The data folder
 * and the running program are looked up through the functions given at construction.
 */
#include "pellix_print/platform/linux/linux_verification.h"

#include "pellix_print/platform/linux/elf_version_note.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_paths.h"
#include "pellix_print/update/update_texts.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Linux 6.3 added executable flags for memory files; older C library headers lack them.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace pellix::platform {
namespace {

namespace text = update::text;
using printing::OperationError;

// Fills `buffer` from `offset` on, without moving the descriptor's offset; fewer bytes only at
// the end of the file; none when a read fails.
std::optional<std::size_t> readFullyAt(int descriptor, std::span<std::uint8_t> buffer,
                                       off_t offset) {
    // `done` counts the bytes filled so far, and each pread asks only for the rest at `offset +
    // done`. So a 1 MiB buffer filled by reads of 300000 and then 748576 bytes ends with done =
    // 1048576.
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t read = ::pread(descriptor, buffer.data() + done, buffer.size() - done,
                                     offset + static_cast<off_t>(done));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return std::nullopt;
        }
        // Zero bytes means end of file, so the count returned falls short of the buffer's size;
        // callers read that shortfall as the end.
        if (read == 0) {
            break;
        }
        done += static_cast<std::size_t>(read);
    }
    return done;
}

// Reads go to the sealed copy; the opened file stays open beside it, shared-locked.
class PosixInstallerFile : public update::InstallerFile {
public:
    // Takes ownership of the opened descriptor, which the destructor closes; the sealed copy is
    // attached later through sealedCopy.
    explicit PosixInstallerFile(int opened) : opened_(opened) {}
    ~PosixInstallerFile() override {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        ::close(opened_); // closing drops the lock
    }
    PosixInstallerFile(const PosixInstallerFile&) = delete;
    PosixInstallerFile& operator=(const PosixInstallerFile&) = delete;

    // openInstallerPosix calls this even when copying failed, so the destructor still closes
    // whatever memory file was made; -1 means none was.
    void sealedCopy(int descriptor, bool startable) {
        descriptor_ = descriptor;
        startable_ = startable;
    }
    int sealedCopyDescriptor() const override { return descriptor_; }
    bool startable() const override { return startable_; }
    int openedFileDescriptor() const override { return opened_; }

    std::optional<std::int64_t> size() override {
        struct stat status {};
        if (::fstat(descriptor_, &status) != 0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(status.st_size);
    }

    // Sequential reads share the sealed copy's own offset, and rewind puts it back to 0 for a new
    // pass; readAt never moves it.
    bool rewind() override { return ::lseek(descriptor_, 0, SEEK_SET) == 0; }

    std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            const ssize_t read = ::read(descriptor_, buffer.data(), buffer.size());
            if (read >= 0) {
                return static_cast<std::size_t>(read);
            }
            if (errno != EINTR) {
                return std::nullopt;
            }
        }
    }

    std::optional<std::size_t> readAt(std::int64_t offset,
                                      std::span<std::uint8_t> buffer) override {
        // An empty buffer answers 0 before the offset is checked, so an empty read at a negative
        // offset succeeds.
        if (buffer.empty()) {
            return 0;
        }
        if (offset < 0) {
            return std::nullopt;
        }
        return readFullyAt(descriptor_, buffer, static_cast<off_t>(offset));
    }

private:
    int opened_;
    int descriptor_ = -1;
    bool startable_ = false;
};

// A new memory file that may be started. Where the kernel knows executable flags it is asked
// for one (with vm.memfd_noexec at 1 a file is otherwise not executable); a kernel without them
// makes every memory file executable. Where the system forbids executable memory files
// (vm.memfd_noexec at 2) the file is made all the same, for reading, and `startable` is false.
int executableMemoryFile(bool& startable) {
    // MFD_ALLOW_SEALING is what lets copySealed add its seals later; MFD_CLOEXEC keeps the
    // descriptor from being inherited across an exec.
    constexpr unsigned int kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    startable = true;
    int descriptor = ::memfd_create("pellix-verified", kFlags | MFD_EXEC);
    // EINVAL means the kernel does not know MFD_EXEC, so the file is made without it. EACCES means
    // executable memory files are forbidden, so a plain one is made for reading only.
    if (descriptor < 0 && errno == EINVAL) {
        descriptor = ::memfd_create("pellix-verified", kFlags); // a kernel before the flags
    } else if (descriptor < 0 && errno == EACCES) {
        startable = false;
        descriptor = ::memfd_create("pellix-verified", kFlags);
    }
    return descriptor;
}

// Copies at most `limit` bytes of the opened file into a new memory file, then seals it against
// every change: what was verified is what runs. False when any step fails.
bool copySealed(int source, std::int64_t limit, int& copy, bool& startable) {
    copy = executableMemoryFile(startable);
    if (copy < 0) {
        return false;
    }
    // Each read asks for at most min(limit - copied, 1 MiB), so the copy never exceeds `limit`.
    // With a limit of 2.5 MiB the reads ask for 1 MiB, 1 MiB and then 0.5 MiB.
    std::vector<std::uint8_t> block(1024 * 1024);
    std::int64_t copied = 0;
    while (copied < limit) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(limit - copied, block.size()));
        const ssize_t read = ::read(source, block.data(), wanted);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return false;
        }
        if (read == 0) {
            break;
        }
        std::size_t written = 0;
        // Partial writes are resumed from `written`; a write of zero bytes counts as failure, so
        // the loop cannot spin forever.
        while (written < static_cast<std::size_t>(read)) {
            const ssize_t step =
                ::write(copy, block.data() + written, static_cast<std::size_t>(read) - written);
            if (step < 0 && errno == EINTR) {
                continue;
            }
            if (step <= 0) {
                return false;
            }
            written += static_cast<std::size_t>(step);
        }
        copied += read;
    }
    // Once sealed, the copy can no longer be written, grown, shrunk or have its seals changed. The
    // offset then returns to 0 so the first sequential read starts at the first byte.
    return ::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) ==
               0 &&
           ::lseek(copy, 0, SEEK_SET) == 0;
}

class OpensslSha256 : public update::Sha256Hasher {
public:
    OpensslSha256() : context_(EVP_MD_CTX_new()) {
        // If the digest cannot be set up, the context is freed and nulled; ready() then reports
        // false and newSha256 hands out nothing.
        if (context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context_);
            context_ = nullptr;
        }
    }
    ~OpensslSha256() override { EVP_MD_CTX_free(context_); }
    OpensslSha256(const OpensslSha256&) = delete;
    OpensslSha256& operator=(const OpensslSha256&) = delete;

    bool ready() const { return context_ != nullptr; }

    bool update(std::span<const std::uint8_t> bytes) override {
        return EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1;
    }

    std::optional<std::array<std::uint8_t, 32>> finish() override {
        std::array<std::uint8_t, 32> digest{};
        unsigned int length = 0;
        // The length is checked as well, so only a full 32-byte digest is returned.
        if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
            return std::nullopt;
        }
        return digest;
    }

private:
    EVP_MD_CTX* context_;
};

} // namespace

std::string updateFolderIn(const FolderLookup& dataFolder) {
    try {
        const std::filesystem::path data = dataFolder();
        // An empty or relative data folder is refused with the same text as a lookup that throws
        // system_error.
        if (data.empty() || !data.is_absolute()) {
            throw OperationError(text::kUserFolderUnavailable);
        }
        return (data / "PellixPrint" / "updates").string();
    } catch (const std::system_error&) {
        throw OperationError(text::kUserFolderUnavailable);
    }
}

void rejectLinksPosix(const std::string& path) {
    std::error_code error;
    // A relative path is resolved against the current working directory before the walk.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        throw OperationError(text::kLinkRefused);
    }
    std::filesystem::path prefix;
    for (const std::string& element : update::pathElements(absolute.string())) {
        if (element.empty()) {
            continue; // a trailing separator names the same file
        }
        prefix /= element; // the root first, then one element more each time
        struct stat status {};
        // lstat does not follow a link, so a link anywhere on the path is seen; an element that
        // cannot be examined is refused the same way.
        if (::lstat(prefix.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
            throw OperationError(text::kLinkRefused);
        }
    }
}

std::unique_ptr<update::InstallerFile> openInstallerPosix(const std::string& path,
                                                          std::int64_t limit) {
    // O_NONBLOCK: opening a FIFO placed there must not wait for a writer.
    const int descriptor =
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        throw OperationError(text::kFileInaccessible);
    }
    // The file object is made before the checks below, so its destructor closes the descriptor if
    // any of them throws.
    auto file = std::make_unique<PosixInstallerFile>(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        ::flock(descriptor, LOCK_SH | LOCK_NB) != 0) {
        throw OperationError(text::kFileInaccessible);
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    // Once the file is known to be regular, non-blocking mode is cleared so that the copy's reads
    // behave normally.
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw OperationError(text::kFileInaccessible);
    }
    int copy = -1;
    bool startable = false;
    // One byte more than the limit is copied, so a file that is too long shows up as a copy of
    // limit + 1 bytes. With a limit of 100, up to 101 bytes are copied; a negative limit counts as
    // 0.
    const bool sealed =
        copySealed(descriptor, std::max<std::int64_t>(limit, 0) + 1, copy, startable);
    // The copy is handed over before the failure check, so the file object owns it either way.
    file->sealedCopy(copy, startable);
    if (!sealed) {
        throw OperationError(text::kFileInaccessible);
    }
    return file;
}

bool openedFileMatchesSealedCopy(const update::InstallerFile& file) {
    const int opened = file.openedFileDescriptor();
    const int copy = file.sealedCopyDescriptor();
    struct stat openedStatus {};
    struct stat copyStatus {};
    // Different sizes fail before any byte is read.
    if (opened < 0 || copy < 0 || ::fstat(opened, &openedStatus) != 0 ||
        ::fstat(copy, &copyStatus) != 0 || openedStatus.st_size != copyStatus.st_size) {
        return false;
    }
    std::vector<std::uint8_t> left(1024 * 1024);
    std::vector<std::uint8_t> right(left.size());
    off_t offset = 0;
    for (;;) {
        // Both sides are read at the same offset with pread, which leaves the copy's sequential
        // offset untouched.
        const std::optional<std::size_t> read = readFullyAt(opened, left, offset);
        const std::optional<std::size_t> copied = readFullyAt(copy, right, offset);
        if (!read || !copied || *read != *copied ||
            !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(*read),
                        right.begin())) {
            return false;
        }
        // A short read marks the end of both files. For a file of exactly 2 MiB, the third round
        // reads 0 and 0 bytes and returns true here.
        if (*read < left.size()) {
            return true; // both ended at the same byte
        }
        offset += static_cast<off_t>(*read);
    }
}

LinuxVerificationSystem::LinuxVerificationSystem(const AppendedSignatureVerifier& signatures,
                                                 FolderLookup dataFolder,
                                                 std::function<std::string()> runningProgram)
    : signatures_(signatures)
    , dataFolder_(std::move(dataFolder))
    , runningProgram_(std::move(runningProgram)) {}

std::string LinuxVerificationSystem::runningProgram() {
    // Without a function given, the answer is an empty string.
    return runningProgram_ ? runningProgram_() : std::string();
}

std::string LinuxVerificationSystem::updateFolder() {
    return updateFolderIn(dataFolder_);
}

void LinuxVerificationSystem::rejectLinks(const std::string& path) {
    rejectLinksPosix(path);
}

std::unique_ptr<update::InstallerFile>
LinuxVerificationSystem::openInstaller(const std::string& path, std::int64_t limit) {
    return openInstallerPosix(path, limit);
}

std::unique_ptr<update::Sha256Hasher> LinuxVerificationSystem::newSha256() {
    // A hasher whose OpenSSL context could not be set up is replaced by nullptr.
    auto hasher = std::make_unique<OpensslSha256>();
    if (!hasher->ready()) {
        return nullptr;
    }
    return hasher;
}

std::optional<update::SignerNames>
LinuxVerificationSystem::trustedSigner(const std::string& path, update::InstallerFile* file) {
    // A file that is already open is verified through its sealed copy; otherwise the path is
    // opened with the largest program size as its limit.
    if (file != nullptr) {
        return signatures_.verify(*file);
    }
    std::unique_ptr<update::InstallerFile> opened;
    try {
        opened = openInstallerPosix(path, update::kMaxProgramBytes);
    } catch (const OperationError&) {
        return std::nullopt; // a file that cannot be read has no signature to trust
    }
    return signatures_.verify(*opened);
}

update::VersionNumbers LinuxVerificationSystem::readFileVersion(update::InstallerFile& file) {
    // The version note is read from the same file object, and so from its sealed copy.
    return readVersionNote(file);
}

} // namespace pellix::platform
