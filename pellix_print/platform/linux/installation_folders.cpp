/*
 * Builds the lookups for one user's data, config and runtime folders and for the running
 * executable. Each is a lambda run only when called, so the environment is read at that moment,
 * not when the lookups are built. The config folder falls back to the home folder, taken from
 * $HOME or the password database, while a missing runtime folder is a failure. Failures raise
 * std::system_error or std::filesystem::filesystem_error.
 */
#include "pellix_print/platform/linux/installation_folders.h"

#include "pellix_print/platform/linux/posix_durable_files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;

// $HOME, or the password database's entry of this user.
fs::path homeFolder() {
    // An empty HOME is treated the same as an unset one.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r answers an error number and leaves `found` null when there is no entry, so a null
    // result with error 0 is reported as ENOENT.
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr || found->pw_dir == nullptr) {
        throw std::system_error(error != 0 ? error : ENOENT, std::generic_category(),
                                "home folder of user " + std::to_string(::getuid()));
    }
    return found->pw_dir;
}

fs::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A relative value is ignored, as if the variable were unset.
    if (value != nullptr && fs::path(value).is_absolute()) {
        return value;
    }
    return {};
}

} // namespace

InstallationFolders userInstallationFolders() {
    InstallationFolders folders;
    folders.dataFolder = [] { return localDataFolder(); };
    folders.configFolder = [] {
        const fs::path config = absoluteFromEnvironment("XDG_CONFIG_HOME");
        return config.empty() ? homeFolder() / ".config" : config;
    };
    folders.runtimeFolder = [] {
        const fs::path runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR");
        if (runtime.empty()) {
            throw std::system_error(ENOENT, std::generic_category(),
                                    "XDG_RUNTIME_DIR, an absolute folder");
        }
        return runtime;
    };
    folders.executable = [] {
        std::vector<char> buffer(32768);
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        // readlink neither terminates the name nor reports truncation, so a result that fills the
        // buffer counts as too long; a result of 0 is also reported as ENAMETOOLONG.
        if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
            const int error = length < 0 ? errno : ENAMETOOLONG;
            throw fs::filesystem_error("readlink", "/proc/self/exe",
                                       std::error_code(error, std::generic_category()));
        }
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    };
    return folders;
}

} // namespace pellix::platform
