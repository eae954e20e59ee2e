#pragma once

#include "pellix_print/platform/linux/linux_installation.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_helper.h"

#include <memory>
#include <string>

namespace pellix::platform {

// How the station's update operations and its update helper are put together.
struct UpdateSetup {
    // The root certificates an installer's signature must chain to: the build-time ones. Only
    // test builds add others.
    std::string trustAnchorsPem;
    // The user's folders ($XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_RUNTIME_DIR) and the running
    // program, looked up when needed.
    InstallationFolders folders;
    update::HelperTimeLimits limits;
    // Test builds stop the helper hard at a named step.
    update::HelperStepHook helperStepHook;
    // The running program was installed by the system's package manager: "info" says so, and
    // neither the station nor its helper ever installs an update over the package's files.
    bool systemPackage = false;
};

// The build's own setup: the build-time anchors, the user's folders, the usual time limits, and
// whether the running program is the packaged one (looked up once, at start: an upgrade of the
// package while the station runs replaces the file behind it).
UpdateSetup defaultUpdateSetup();

// "linux", and "x64" or "arm64" after the build's processor.
const char* updatePlatformName();
const char* updateArchName();

// The update channel's operations ("info", "prepare", "verify", "installUpdate") with the Linux
// services they use; the channel host owns the group.
std::unique_ptr<printing::OperationGroup> makeUpdateOperations(const UpdateSetup& setup);

// The program entry's first step: none when the arguments do not ask for the update helper;
// otherwise runs it (failures as one line on standard error) and answers the exit code.
std::optional<int> runUpdateHelperMode(int argc, char** argv, const UpdateSetup& setup);

} // namespace pellix::platform
