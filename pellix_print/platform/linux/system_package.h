#pragma once

#include <filesystem>

namespace pellix::platform {

// The Debian package that installs the station, and where dpkg keeps each package's file list.
inline constexpr const char* kSystemPackageName = "pellix-print";
inline constexpr const char* kDpkgInfoFolder = "/var/lib/dpkg/info";

// Why a packaged station installs nothing itself; written without accents like the update
// installer's other texts.
inline constexpr const char* kSystemUpdatesOnly =
    "Les mises a jour de Pellix Print arrivent avec celles du systeme.";

// Whether dpkg's file list of the station's package names this executable (its resolved path):
// such a program belongs to the package manager, which alone replaces its files. A build run
// from a clone or a managed installation in the user's home is named by no package.
bool installedBySystemPackage(const std::filesystem::path& executable,
                              const std::filesystem::path& dpkgInfoFolder = kDpkgInfoFolder);

// The same for the running program (/proc/self/exe); false when it cannot be told.
bool runningFromSystemPackage();

} // namespace pellix::platform
