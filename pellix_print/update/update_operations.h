#pragma once

#include "engine/value.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/installer_verification.h"
#include "pellix_print/update/update_files.h"

#include <functional>
#include <string>

namespace pellix::update {

// Reads the arguments of "verify" and "installUpdate". Fails with "Parametres de mise a jour
// absents.", "Nombre de mise a jour invalide." or "Taille invalide.".
InstallerRequest readInstallerRequest(const engine::Value& arguments);

// What the update channel's operations use; owned by whoever builds the group.
struct UpdateServices {
    VerificationSystem& system;
    InstallerVerifier& verifier;
    RandomSource random;
    // Verifies the installer again, starts the update helper and hands over to it; returns once
    // the helper has taken over. Fails with the text the application shows.
    std::function<void(const InstallerRequest&)> startUpdateHelper;
    // What "info" tells about the running program.
    std::string platform;
    std::string arch;
    std::string ownVersion;
};

// The update channel's operations: "info" and "prepare" (answered at once on the host's
// thread), "verify" and "installUpdate" (run on its worker).
class UpdateOperations : public printing::OperationGroup {
public:
    explicit UpdateOperations(UpdateServices services) : services_(std::move(services)) {}

    void addTo(printing::OperationTable& table) override;

    engine::Value info();
    engine::Value prepare();
    engine::Value verify(const engine::Value& arguments);
    engine::Value installUpdate(const engine::Value& arguments);

private:
    UpdateServices services_;
};

} // namespace pellix::update
