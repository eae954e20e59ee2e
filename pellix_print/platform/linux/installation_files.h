#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The installation's own files, read and written so that a failure names its cause: what was
// done, the system's error number and the path, in a std::filesystem::filesystem_error.
namespace pellix::platform {

// The whole content, at most `limit` bytes.
std::string readWholeFile(const std::filesystem::path& file, std::size_t limit);

// Written beside the file and renamed over it, so a reader never sees half of it; the folders
// below the user's own `base` folder are opened and made without following a link, and a link
// at the file's name is replaced, never followed.
void replaceFile(const std::filesystem::path& base, const std::filesystem::path& file,
                 const std::string& content);

// Whether anything (a link too) stands at the name.
bool fileExists(const std::filesystem::path& file);

// Writes the failure being handled, with its cause, to the failure log after `doing`, then
// raises printing::OperationError with the operator's `text`. Called in a catch block; the
// operator reads only the text, the log keeps why.
[[noreturn]] void failLogged(const char* text, std::string_view doing);

// Where failLogged writes: the system log (the user's journal) by default, which the update
// helper reaches too although its standard streams are closed, and which leaves its standard
// error to the one line of its refusal. Answers the previous one; tests read their own.
using FailureLog = std::function<void(const std::string& line)>;
FailureLog setFailureLog(FailureLog log);

} // namespace pellix::platform
