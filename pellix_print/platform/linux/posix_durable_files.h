#pragma once

#include "pellix_print/printing/attempt_journal.h"

#include <filesystem>

namespace pellix::platform {

// The journal's file steps with POSIX calls: fsync of the file before the rename and of the
// folder after it, so that a record and its replacement survive a power cut; fsync of a folder
// in which a folder was made.
class PosixDurableFiles : public printing::DurableFiles {
public:
    WriteResult writeFile(const std::filesystem::path& file, std::string_view content) override;
    bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::error_code flushFolder(const std::filesystem::path& folder) override;
};

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, otherwise
// ~/.local/share. Raises std::system_error when the user has no home folder.
std::filesystem::path localDataFolder();

// Where the attempt records go: "PellixPrint/attempts" in the per-user data folder.
std::filesystem::path attemptsFolder();

} // namespace pellix::platform
