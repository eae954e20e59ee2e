#include "pellix_print/platform/linux/system_package.h"

#include <fstream>
#include <string>
#include <system_error>

namespace pellix::platform {

bool installedBySystemPackage(const std::filesystem::path& executable,
                              const std::filesystem::path& dpkgInfoFolder) {
    std::error_code error;
    // dpkg lists the paths it unpacked; /usr/bin is where they resolve on a merged /usr.
    const std::filesystem::path resolved = std::filesystem::canonical(executable, error);
    if (error) {
        return false;
    }
    const std::string wanted = resolved.string();
    // Only root writes below dpkg's folder, so a user cannot make a home build pass for packaged.
    std::ifstream list(dpkgInfoFolder / (std::string(kSystemPackageName) + ".list"));
    std::string line;
    while (std::getline(list, line)) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

bool runningFromSystemPackage() {
    return installedBySystemPackage("/proc/self/exe");
}

} // namespace pellix::platform
