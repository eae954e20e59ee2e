/*
 * Reads and replaces the installation's files so that each failure surfaces as a
 * std::filesystem::filesystem_error carrying the operation, the path and an errno value.
 * failLogged turns the exception being handled into one line for a replaceable failure log, then
 * raises an OperationError with only the operator's text. The log is a function-local static that
 * starts as the system log; setFailureLog swaps it under the same mutex that failLogged holds
 * while writing.
 */
#include "pellix_print/platform/linux/installation_files.h"

#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_files.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <syslog.h>
#include <system_error>
#include <utility>

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;

// Held both while a line is written and while the log is swapped, so a log function is never
// replaced while it runs.
std::mutex logMutex;

void systemLog(const std::string& line) {
    ::syslog(LOG_USER | LOG_WARNING, "pellix-print: %s", line.c_str());
}

FailureLog& failureLog() {
    static FailureLog log = systemLog;
    return log;
}

[[noreturn]] void failAt(const char* doing, const fs::path& file, int error) {
    throw fs::filesystem_error(doing, file, std::error_code(error, std::generic_category()));
}

} // namespace

std::string readWholeFile(const fs::path& file, std::size_t limit) {
    // Cleared so that a failed open which leaves errno untouched reports ENOENT rather than a
    // stale number.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        failAt("open", file, errno != 0 ? errno : ENOENT);
    }
    std::string content;
    std::array<char, 16384> block{};
    // The last, short block sets failbit, but its gcount still lets it be appended; a 20000-byte
    // file reads as 16384 bytes, then 3616, then stops when gcount is 0.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        content.append(block.data(), static_cast<std::size_t>(in.gcount()));
        // Checked after each append, so exactly `limit` bytes pass and one byte more fails with
        // EFBIG.
        if (content.size() > limit) {
            failAt("read, larger than its limit", file, EFBIG);
        }
    }
    // At the end of the file only failbit and eofbit are set; badbit alone marks a real read
    // error.
    if (in.bad()) {
        failAt("read", file, EIO);
    }
    return content;
}

void replaceFile(const fs::path& base, const fs::path& file, const std::string& content) {
    try {
        update::replaceFileBelow(base, file, content, true, 0644);
    } catch (const fs::filesystem_error&) {
        // A filesystem_error is also a system_error, so it is rethrown first to keep its own paths
        // instead of being wrapped again.
        throw;
    } catch (const std::system_error& error) {
        throw fs::filesystem_error("replace", file, error.code());
    }
}

bool fileExists(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    // A missing name answers false instead of raising.
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("status", file, error);
    }
    return fs::exists(status);
}

void failLogged(const char* text, std::string_view doing) {
    std::string cause = "no cause";
    try {
        // With no exception being handled, the cause stays "no cause".
        if (const std::exception_ptr failure = std::current_exception()) {
            std::rethrow_exception(failure);
        }
    } catch (const std::system_error& error) {
        cause = std::string(error.what()) + " (error " + std::to_string(error.code().value()) + ")";
    } catch (const std::exception& error) {
        cause = error.what();
    } catch (...) {
        cause = "an unknown failure";
    }
    {
        const std::lock_guard lock(logMutex);
        failureLog()(std::string(doing) + ": " + cause);
    }
    throw printing::OperationError(text);
}

FailureLog setFailureLog(FailureLog log) {
    const std::lock_guard lock(logMutex);
    // An empty log restores the system log, so failLogged always has somewhere to write.
    return std::exchange(failureLog(), log ? std::move(log) : FailureLog(systemLog));
}

} // namespace pellix::platform
