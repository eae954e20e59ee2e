#include "pellix_print/platform/linux/update_setup.h"

#include "pellix/build_config.h"
#include "pellix_print/platform/linux/posix_durable_files.h"
#include "pellix_print/update/update_operations.h"
#include "pellix_print/update/update_paths.h"
#include "pellix_print/update/update_texts.h"

#include <openssl/rand.h>
#include <unistd.h>
#include <vector>

namespace pellix::platform {
namespace {

using printing::OperationError;
namespace text = update::text;

bool opensslRandom(std::span<std::uint8_t> buffer) {
    return RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) == 1;
}

std::string runningExecutable() {
    std::vector<char> buffer(32768);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        throw OperationError(text::kExecutableNotFound);
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

class LinuxUpdateOperations : public printing::OperationGroup {
public:
    explicit LinuxUpdateOperations(const UpdateSetup& setup)
        : dataFolder_(setup.dataFolder)
        , signatures_(setup.trustAnchorsPem)
        , system_(signatures_, setup.dataFolder)
        , verifier_(system_, build::kAppVersion, build::kInstallerPublisher)
        , operations_(update::UpdateServices{
              system_, verifier_, opensslRandom,
              [this](const update::InstallerRequest& request) { startUpdateHelper(request); },
              updatePlatformName(), updateArchName(), build::kAppVersion}) {}

    void addTo(printing::OperationTable& table) override { operations_.addTo(table); }

private:
    // The hand-over to the update helper comes with the helper itself; until then only an
    // installation managed by the installer could take it, and none is.
    void startUpdateHelper(const update::InstallerRequest& request) {
        const std::unique_ptr<update::InstallerFile> installer = verifier_.verifyInstaller(request);
        const std::string executable = runningExecutable();
        const std::filesystem::path managed = dataFolder_() / "Programs" / "Pellix Print";
        if (!update::samePath(update::parentPath(update::parentPath(executable)),
                              managed.string())) {
            throw OperationError(text::kNotManaged);
        }
        throw OperationError(text::kInstallNotStarted);
    }

    FolderLookup dataFolder_;
    AppendedSignatureVerifier signatures_;
    LinuxVerificationSystem system_;
    update::InstallerVerifier verifier_;
    update::UpdateOperations operations_;
};

} // namespace

UpdateSetup defaultUpdateSetup() {
    return UpdateSetup{build::kInstallerTrustAnchorsPem, [] { return localDataFolder(); }};
}

const char* updatePlatformName() {
    return "linux";
}

const char* updateArchName() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

std::unique_ptr<printing::OperationGroup> makeUpdateOperations(const UpdateSetup& setup) {
    return std::make_unique<LinuxUpdateOperations>(setup);
}

} // namespace pellix::platform
