#pragma once

#include <cstdint>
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
