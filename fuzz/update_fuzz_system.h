#pragma once

// A verification and installation system for the update path's fuzz targets: the update folder
// is fixed, nothing on disk is touched, and opening a file records what was asked and refuses.

#include "fuzz/fuzz_support.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_helper.h"
#include "pellix_print/update/update_paths.h"
#include "pellix_print/update/update_texts.h"

#include <cstdio>
#include <cstdlib>

namespace pellix::fuzz {

inline constexpr const char* kUpdateFolder = "/home/p/.local/share/PellixPrint/updates";

class RefusingVerificationSystem : public update::VerificationSystem {
public:
    std::optional<std::string> opened; // the last path the verification went on to open

    std::string updateFolder() override { return kUpdateFolder; }
    void rejectLinks(const std::string&) override {}
    std::unique_ptr<update::InstallerFile> openInstaller(const std::string& path,
                                                         std::int64_t) override {
        opened = path;
        throw printing::OperationError(update::text::kFileInaccessible);
    }
    std::unique_ptr<update::Sha256Hasher> newSha256() override { return nullptr; }
    std::optional<update::SignerNames> trustedSigner(const std::string&,
                                                     update::InstallerFile*) override {
        return std::nullopt;
    }
    update::VersionNumbers readFileVersion(update::InstallerFile&) override {
        throw printing::OperationError(update::text::kFileVersionMissing);
    }
};

// Nothing in the helper may reach the installation before the installer verified.
class UnreachableInstallation : public update::InstallationSystem {
public:
    [[noreturn]] static void reached() {
        std::fprintf(stderr, "fuzz property broken: the installation was reached\n");
        std::abort();
    }
    std::string runningExecutable() override { reached(); }
    std::uint32_t processId() override { reached(); }
    std::string managedInstallFolder() override { reached(); }
    std::string shortcutPath() override { reached(); }
    std::string readInstallLocation() override { reached(); }
    void copyRegistrationTree(const std::string&, const std::string&) override { reached(); }
    void deleteRegistrationTree(const std::string&) override { reached(); }
    std::unique_ptr<update::ApplicationSignals> createSignals(const std::string&) override {
        reached();
    }
    std::unique_ptr<update::HelperSignals> openSignals(const std::string&) override { reached(); }
    std::unique_ptr<update::Process> launchProcess(const std::string&,
                                                   const std::vector<std::string>&) override {
        reached();
    }
    std::unique_ptr<update::Process> launchVerified(const update::InstallerFile&, bool,
                                                    const std::string&,
                                                    const std::vector<std::string>&) override {
        reached();
    }
    bool runsVerifiedBytes(update::Process&, const update::InstallerFile&) override { reached(); }
    std::unique_ptr<update::ParentProcess> openParent(std::uint32_t) override { reached(); }
};

// A path the verification may go on to open: absolute, lexically normal, "installer.exe" in a
// folder right below the update folder, no NUL, well-formed UTF-8.
inline bool acceptablePath(const std::string& path) {
    return path.find('\0') == std::string::npos && isWholeUtf8(path) &&
           update::isAbsolutePath(path) && update::isLexicallyNormal(path) &&
           update::lastElement(path) == update::kInstallerFileName &&
           update::samePath(update::parentPath(update::parentPath(path)), kUpdateFolder);
}

} // namespace pellix::fuzz
