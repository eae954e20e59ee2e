#pragma once

#include <filesystem>
#include <string_view>

namespace pellix::platform {

// The Debian package that installs the station.
inline constexpr const char* kSystemPackageName = "pellix-print";

// Why a packaged station installs nothing itself; written without accents like the update
// installer's other texts.
inline constexpr const char* kSystemUpdatesOnly =
    "Les mises a jour de Pellix Print arrivent avec celles du systeme.";

// Whether the package's file list (as `dpkg-query -L` prints it, one path a line) names this
// executable once resolved: such a program belongs to the package manager, which alone replaces
// its files. A build run from a clone or a managed installation in the user's home is named by
// no package.
bool installedBySystemPackage(const std::filesystem::path& executable, std::string_view fileList);

// The same for the running program (/proc/self/exe), asked of dpkg once per process and only
// for a program below /usr; false when it cannot be told.
bool runningFromSystemPackage();

} // namespace pellix::platform
