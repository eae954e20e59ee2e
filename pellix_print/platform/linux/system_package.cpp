#include "pellix_print/platform/linux/system_package.h"

#include <cstdio>
#include <string>
#include <system_error>

namespace pellix::platform {

bool installedBySystemPackage(const std::filesystem::path& executable, std::string_view fileList) {
    std::error_code error;
    // dpkg lists the paths it unpacked; /usr/bin is where they resolve on a merged /usr.
    const std::filesystem::path resolved = std::filesystem::canonical(executable, error);
    if (error) {
        return false;
    }
    const std::string wanted = resolved.string();
    while (!fileList.empty()) {
        const std::size_t end = fileList.find('\n');
        const std::string_view line = fileList.substr(0, end);
        if (line == wanted) {
            return true;
        }
        fileList.remove_prefix(end == std::string_view::npos ? fileList.size() : end + 1);
    }
    return false;
}

bool runningFromSystemPackage() {
    static const bool packaged = [] {
        std::error_code error;
        const std::filesystem::path executable =
            std::filesystem::canonical("/proc/self/exe", error);
        // A build in a clone or in the user's home starts nothing to find out.
        if (error || !executable.string().starts_with("/usr/")) {
            return false;
        }
        // dpkg's public interface to a package's files; a fixed command, nothing of ours in it.
        const std::string command =
            std::string("/usr/bin/dpkg-query -L ") + kSystemPackageName + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return false;
        }
        std::string fileList;
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            fileList.append(buffer, read);
        }
        // A package that is not installed answers nothing and a failure: not packaged.
        const bool answered = ::pclose(pipe) == 0;
        return answered && installedBySystemPackage(executable, fileList);
    }();
    return packaged;
}

} // namespace pellix::platform
