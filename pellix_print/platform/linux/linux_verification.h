#pragma once

#include "pellix_print/platform/linux/appended_signature.h"
#include "pellix_print/update/installer_verification.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pellix::platform {

// The per-user folders the update uses, looked up when needed (tests give their own).
using FolderLookup = std::function<std::filesystem::path()>;

// The update folder: "PellixPrint/updates" in the per-user data folder. Fails with
// "Dossier utilisateur indisponible.".
std::string updateFolderIn(const FolderLookup& dataFolder);

// Walks every prefix of the absolute path from the root with lstat: a missing element or a
// symbolic link fails with "Lien ou chemin de mise a jour refuse.". A mount point passes: it is
// no link, and refusing a change of file system would refuse a home folder on its own disk.
void rejectLinksPosix(const std::string& path);

// An installer opened with O_NOFOLLOW | O_CLOEXEC, a regular file, holding a shared flock for
// as long as it is open, its first `limit` + 1 bytes copied into a sealed memory file that every
// read and a start go through. Fails with "Fichier de mise a jour inaccessible.".
std::unique_ptr<update::InstallerFile> openInstallerPosix(const std::string& path,
                                                          std::int64_t limit);

// Whether the file opened by openInstallerPosix holds, now, exactly the bytes of its sealed copy:
// the same size, and every byte read through the opened file's own descriptor (the inode that a
// start from it runs, whatever is renamed over its path). False when either cannot be read.
bool openedFileMatchesSealedCopy(const update::InstallerFile& file);

// Verification on Linux: lstat walks, O_NOFOLLOW opens with shared locks and sealed copies,
// SHA-256 of OpenSSL, appended CMS signatures against the given anchors, and the ELF version
// note, all read from the same sealed copy.
class LinuxVerificationSystem : public update::VerificationSystem {
public:
    // `runningProgram`: the path of the program that runs (none: no such program).
    LinuxVerificationSystem(const AppendedSignatureVerifier& signatures, FolderLookup dataFolder,
                            std::function<std::string()> runningProgram = {});

    std::string updateFolder() override;
    void rejectLinks(const std::string& path) override;
    std::unique_ptr<update::InstallerFile> openInstaller(const std::string& path,
                                                         std::int64_t limit) override;
    std::unique_ptr<update::Sha256Hasher> newSha256() override;
    std::optional<update::SignerNames> trustedSigner(const std::string& path,
                                                     update::InstallerFile* file) override;
    update::VersionNumbers readFileVersion(update::InstallerFile& file) override;
    std::string runningProgram() override;

private:
    const AppendedSignatureVerifier& signatures_;
    FolderLookup dataFolder_;
    std::function<std::string()> runningProgram_;
};

} // namespace pellix::platform
