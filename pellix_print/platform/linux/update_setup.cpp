/*
 * Assembles the Linux station's update operations and its update helper mode from the same
 * services. LinuxUpdate builds them in member order, from the trust anchors through the signature
 * checker and installer verifier to the helper. LinuxUpdateOperations exposes them as channel
 * operations, and LinuxHelperMode runs the helper. A program installed by the system package
 * refuses both installing and helper mode, and it marks its update info with the system-updates
 * key.
 */
#include "pellix_print/platform/linux/update_setup.h"

#include "pellix/build_config.h"
#include "pellix_print/platform/linux/system_package.h"
#include "pellix_print/update/update_operations.h"
#include "protocol/update_channel.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <openssl/rand.h>

namespace pellix::platform {
namespace {

// Returns true only when RAND_bytes reports 1; the buffer size is cast to int to fit its
// interface.
bool opensslRandom(std::span<std::uint8_t> buffer) {
    return RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) == 1;
}

// Verification and installation with the Linux services, as both the station and its helper
// use them.
class LinuxUpdate {
public:
    // dataFolder_ is declared before helper_, whose folder lambda reads it each time the helper
    // needs its update folder.
    explicit LinuxUpdate(const UpdateSetup& setup)
        : dataFolder_(setup.folders.dataFolder)
        , signatures_(setup.trustAnchorsPem)
        , system_(signatures_, setup.folders.dataFolder, setup.folders.executable)
        , verifier_(system_, build::kAppVersion, build::kInstallerPublisher)
        , installation_(setup.folders)
        , helper_(
              installation_, verifier_, [this] { return updateFolderIn(dataFolder_); },
              opensslRandom, setup.limits, setup.helperStepHook) {}

protected:
    FolderLookup dataFolder_;
    AppendedSignatureVerifier signatures_;
    LinuxVerificationSystem system_;
    update::InstallerVerifier verifier_;
    LinuxInstallation installation_;
    update::UpdateHelper helper_;
};

// The private base is built first, so system_, verifier_ and helper_ exist when operations_ is
// given references to them.
class LinuxUpdateOperations : public printing::OperationGroup, private LinuxUpdate {
public:
    explicit LinuxUpdateOperations(const UpdateSetup& setup)
        : LinuxUpdate(setup)
        , systemPackage_(setup.systemPackage)
        , operations_(
              update::UpdateServices{system_, verifier_, opensslRandom,
                                     [this](const update::InstallerRequest& request) {
                                         // The package manager alone replaces a packaged program's
                                         // files.
                                         if (systemPackage_) {
                                             throw printing::OperationError(kSystemUpdatesOnly);
                                         }
                                         helper_.startUpdateHelper(request);
                                     },
                                     updatePlatformName(), updateArchName(), build::kAppVersion}) {}

    // updateInfo is set after operations_.addTo so that it is the entry left in the table. It
    // answers the usual info with the system-updates key set to true.
    void addTo(printing::OperationTable& table) override {
        operations_.addTo(table);
        if (systemPackage_) {
            table.updateInfo = [this] {
                engine::ValueMap answer = operations_.info().asMap();
                answer.set(protocol::update::key::kSystemUpdates, engine::Value(true));
                return engine::Value(std::move(answer));
            };
        }
    }

private:
    bool systemPackage_;
    update::UpdateOperations operations_;
};

class LinuxHelperMode : private LinuxUpdate {
public:
    using LinuxUpdate::LinuxUpdate;
    std::optional<int> run(const std::vector<std::string>& arguments) {
        return helper_.runHelperMode(arguments, std::cerr);
    }
};

} // namespace

// The two empty braces leave those fields at their defaults. Whether the program is packaged is
// asked of dpkg here, once per process.
UpdateSetup defaultUpdateSetup() {
    return UpdateSetup{build::kInstallerTrustAnchorsPem,
                       userInstallationFolders(),
                       {},
                       {},
                       runningFromSystemPackage()};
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
    // Any other architecture reports "unknown".
    return "unknown";
#endif
}

std::unique_ptr<printing::OperationGroup> makeUpdateOperations(const UpdateSetup& setup) {
    return std::make_unique<LinuxUpdateOperations>(setup);
}

std::optional<int> runUpdateHelperMode(int argc, char** argv, const UpdateSetup& setup) {
    // When the first argument is not the helper argument, nullopt leaves startup to the caller.
    if (argc < 2 || std::strcmp(argv[1], update::kHelperModeArgument) != 0) {
        return std::nullopt;
    }
    // The station may close its end of a signal first: a write then fails instead of ending
    // the helper.
    if (setup.systemPackage) {
        // A packaged program ends with status 1 before any update service is built.
        std::cerr << "pellix-print: " << kSystemUpdatesOnly << '\n';
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // argv[0] is kept among the arguments given to the helper.
    const std::vector<std::string> arguments(argv, argv + argc);
    LinuxHelperMode helper(setup);
    return helper.run(arguments);
}

} // namespace pellix::platform
