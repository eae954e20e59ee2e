#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

// The update folder's own files and names: session identifiers, the result files.
namespace pellix::update {

inline constexpr const char* kSessionResultFileName = "result.txt";
inline constexpr const char* kLastResultFileName = "last-result.txt";
inline constexpr std::size_t kLastResultMaxBytes = 4095;

// Fills the buffer from a cryptographic random source; false when none answers.
using RandomSource = std::function<bool(std::span<std::uint8_t> buffer)>;

// Writing in the user's folders without following a link that someone could have placed there.
// `folder` is opened from `base` (found as the system finds it): every element below `base` is
// opened relative to the one above without following a link, and made (for the user alone) when
// missing and `make` holds. Answers the open folder's descriptor, which the caller closes.
// Raises std::system_error.
int openFolderBelow(const std::filesystem::path& base, const std::filesystem::path& folder,
                    bool make);
// Replaces the file `name` of the open folder with `content`: written to a new file made with
// O_CREAT | O_EXCL | O_NOFOLLOW beside it, then renamed over the name, so a link found there is
// replaced, never followed. Raises std::system_error.
void replaceFileIn(int folder, const std::string& name, const std::string& content,
                   unsigned int mode = 0600);
// Both: `file`'s folder opened below `base`, then the file replaced.
void replaceFileBelow(const std::filesystem::path& base, const std::filesystem::path& file,
                      const std::string& content, bool makeFolders, unsigned int mode = 0600);
// A regular file's content, at most `limit` bytes, opened without following a last link.
// Raises std::system_error.
std::string readFileNoFollow(const std::filesystem::path& file, std::size_t limit);

// A new update session identifier: a random GUID in its 38-character registry form, braces and
// upper-case digits ("{8-4-4-4-12}"). Fails with "Identifiant indisponible." or
// "Identifiant invalide.".
std::string newSessionId(const RandomSource& random);

// Writes `line` and a line end to the staging folder's result file, then the same to the last
// result file of the update folder, each replacing what was there. A file that cannot be opened
// or written is skipped; `updateFolder` may fail with "Dossier utilisateur indisponible.".
void writeUpdateResult(const std::string& stagingFolder, const std::string& line,
                       const std::function<std::string()>& updateFolder);

// The first line of the last result file without its line end (at most 4095 bytes), or "" when
// the file is missing or unreadable or the update folder cannot be found.
std::string readLastResult(const std::function<std::string()>& updateFolder);

} // namespace pellix::update
