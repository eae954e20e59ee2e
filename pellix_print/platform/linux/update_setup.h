#pragma once

#include "pellix_print/platform/linux/linux_verification.h"
#include "pellix_print/printing/operation.h"

#include <memory>
#include <string>

namespace pellix::platform {

// How the station's update operations are put together.
struct UpdateSetup {
    // The root certificates an installer's signature must chain to: the build-time ones. Only
    // test builds add others.
    std::string trustAnchorsPem;
    // The per-user data folder ($XDG_DATA_HOME, or ~/.local/share), looked up when needed.
    FolderLookup dataFolder;
};

// The build's own setup: the build-time anchors and the user's data folder.
UpdateSetup defaultUpdateSetup();

// "linux", and "x64" or "arm64" after the build's processor.
const char* updatePlatformName();
const char* updateArchName();

// The update channel's operations ("info", "prepare", "verify", "installUpdate") with the Linux
// services they use; the channel host owns the group.
std::unique_ptr<printing::OperationGroup> makeUpdateOperations(const UpdateSetup& setup);

} // namespace pellix::platform
