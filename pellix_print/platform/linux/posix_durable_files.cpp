/*
 * Carries out the attempt journal's file steps with POSIX calls and finds the folder the records
 * go in. A record is written with one write and an fsync, moved into place by rename, and made
 * lasting by an fsync of its folder. The records folder comes from the environment or from the
 * password database.
 */
#include "pellix_print/platform/linux/posix_durable_files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace pellix::platform {

printing::DurableFiles::WriteResult PosixDurableFiles::writeFile(const std::filesystem::path& file,
                                                                 std::string_view content) {
    const int descriptor =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return WriteResult::notCreated;
    }
    // One write, all of it, then on the disk.
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    // A short write is not retried: it counts as notConfirmed, and the && then skips the fsync.
    bool confirmed = written >= 0 && static_cast<std::size_t>(written) == content.size();
    confirmed = confirmed && ::fsync(descriptor) == 0;
    // close is evaluated first so the descriptor is closed even after a failed write or fsync.
    confirmed = ::close(descriptor) == 0 && confirmed;
    return confirmed ? WriteResult::written : WriteResult::notConfirmed;
}

bool PosixDurableFiles::replaceFile(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // The rename lives in the folder: it is on the disk once the folder is.
    return !flushFolder(to.has_parent_path() ? to.parent_path() : ".");
}

std::error_code PosixDurableFiles::flushFolder(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return {errno, std::generic_category()};
    }
    // When fsync fails, its errno is kept over any later close failure.
    int error = ::fsync(descriptor) == 0 ? 0 : errno;
    if (::close(descriptor) != 0 && error == 0) {
        error = errno;
    }
    return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

std::filesystem::path localDataFolder() {
    if (const char* dataHome = std::getenv("XDG_DATA_HOME");
        dataHome != nullptr && std::filesystem::path(dataHome).is_absolute()) {
        return dataHome;
    }
    std::filesystem::path home;
    if (const char* fromEnvironment = std::getenv("HOME");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        home = fromEnvironment;
    } else {
        // This runs only when HOME is unset or empty. A user without a password entry raises
        // ENOENT, because getpwuid_r then returns 0 with no result.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (found == nullptr || found->pw_dir == nullptr) {
            throw std::system_error(error != 0 ? error : ENOENT, std::generic_category());
        }
        home = found->pw_dir;
    }
    // For example, HOME=/home/u gives /home/u/.local/share. A relative XDG_DATA_HOME is ignored.
    return home / ".local" / "share";
}

std::filesystem::path attemptsFolder() {
    return localDataFolder() / "PellixPrint" / "attempts";
}

} // namespace pellix::platform
