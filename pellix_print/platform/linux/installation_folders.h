#pragma once

#include "pellix_print/platform/linux/linux_verification.h"

#include <functional>
#include <string>

// Where one user's installation lives: the XDG folders, looked up when needed, and the running
// program.
namespace pellix::platform {

struct InstallationFolders {
    FolderLookup dataFolder;                 // $XDG_DATA_HOME, or ~/.local/share
    FolderLookup configFolder;               // $XDG_CONFIG_HOME, or ~/.config
    FolderLookup runtimeFolder;              // $XDG_RUNTIME_DIR; none is a failure
    std::function<std::string()> executable; // the running program, from /proc/self/exe
};

// The user's own folders. A lookup that fails raises std::system_error naming what it looked
// for.
InstallationFolders userInstallationFolders();

} // namespace pellix::platform
