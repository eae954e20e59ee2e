/*
 * Writes and reads files in the user's folders without following symbolic links. openFolderBelow
 * walks from an absolute base down to a folder one element at a time with openat and O_NOFOLLOW.
 * replaceFileIn writes a fresh temporary beside the target and renames it over the name, and
 * replaceFileBelow chains the two. readFileNoFollow reads a regular file up to a limit. The
 * session identifier and the two result files are built on these helpers, and every low-level
 * failure is raised as std::system_error.
 */
#include "pellix_print/update/update_files.h"

#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_texts.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace pellix::update {
namespace {

// The result files keep the line end of the system they were first written on.
constexpr const char* kLineEnd = "\r\n";

// A result file is replaced whole, never through a link; one that cannot be written is left as
// the system left it.
void replaceFileContent(const std::filesystem::path& file, const std::string& content) {
    // The base "/" means every element of the absolute path is opened from the root without
    // following a link; no folders are made, so a missing folder fails here and is ignored.
    try {
        replaceFileBelow("/", file, content, false);
    } catch (const std::system_error&) {
    }
}

// Owns one descriptor and closes it on destruction unless released; copying is deleted so it is
// closed only once.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }
    // Hands the descriptor to the caller and leaves -1, so the destructor closes nothing.
    int release() { return std::exchange(descriptor_, -1); }
    void reset(int descriptor) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = descriptor;
    }

private:
    int descriptor_;
};

[[noreturn]] void fail(int error) {
    throw std::system_error(error, std::generic_category());
}

} // namespace

int openFolderBelow(const std::filesystem::path& base, const std::filesystem::path& folder,
                    bool make) {
    // For example, base "/" and folder "/home/u/x" give "home/u/x". A folder outside the base
    // gives an empty path or one starting with "..", and both are refused. A folder equal to the
    // base gives ".", so the base's own descriptor is returned.
    const std::filesystem::path below = folder.lexically_relative(base);
    if (!base.is_absolute() || below.empty() || *below.begin() == "..") {
        fail(EINVAL);
    }
    Descriptor current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        fail(errno);
    }
    for (const std::filesystem::path& element : below) {
        if (element == "." || element.empty()) {
            continue;
        }
        if (element == "..") {
            fail(EINVAL);
        }
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(current.get(), element.c_str(), flags);
        if (next < 0 && errno == ENOENT && make) {
            // EEXIST is tolerated because the folder may appear between the openat and the
            // mkdirat; the second openat still refuses a link placed there.
            if (::mkdirat(current.get(), element.c_str(), 0700) != 0 && errno != EEXIST) {
                fail(errno);
            }
            next = ::openat(current.get(), element.c_str(), flags);
        }
        if (next < 0) {
            // A link opened with O_NOFOLLOW and O_DIRECTORY fails with ELOOP or ENOTDIR; both are
            // reported as ELOOP.
            fail(errno == ELOOP || errno == ENOTDIR ? ELOOP : errno);
        }
        // The parent is closed only once its child is open.
        current.reset(next);
    }
    return current.release();
}

void replaceFileIn(int folder, const std::string& name, const std::string& content,
                   unsigned int mode) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        fail(EINVAL);
    }
    // For example, "result.txt" is written as ".result.txt.pellix-new" in the same folder, so the
    // rename stays inside one folder.
    const std::string temporary = "." + name + ".pellix-new";
    // A temporary left by an interrupted write goes first; unlinking never follows a link.
    if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT) {
        fail(errno);
    }
    // O_EXCL fails if anything, a link included, reappeared at the temporary name after the
    // unlink.
    Descriptor out(::openat(folder, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode)));
    if (out.get() < 0) {
        fail(errno);
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t step = ::write(out.get(), content.data() + written, content.size() - written);
        if (step < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as EIO, so the loop cannot spin forever.
        if (step <= 0) {
            const int error = step < 0 ? errno : EIO;
            ::unlinkat(folder, temporary.c_str(), 0);
            fail(error);
        }
        written += static_cast<std::size_t>(step);
    }
    // The rename swaps the name in one step: readers see either the old content or the new, and a
    // link at the name is replaced itself.
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        fail(error);
    }
}

void replaceFileBelow(const std::filesystem::path& base, const std::filesystem::path& file,
                      const std::string& content, bool makeFolders, unsigned int mode) {
    const Descriptor folder(openFolderBelow(base, file.parent_path(), makeFolders));
    replaceFileIn(folder.get(), file.filename().string(), content, mode);
}

std::string readFileNoFollow(const std::filesystem::path& file, std::size_t limit) {
    const Descriptor in(
        ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (in.get() < 0 || ::fstat(in.get(), &status) != 0) {
        fail(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        fail(EINVAL);
    }
    std::string content;
    std::array<char, 16384> block{};
    for (;;) {
        const ssize_t read = ::read(in.get(), block.data(), block.size());
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            fail(errno);
        }
        if (read == 0) {
            return content;
        }
        content.append(block.data(), static_cast<std::size_t>(read));
        // The check follows each append, so a file of exactly `limit` bytes is accepted and any
        // longer one fails.
        if (content.size() > limit) {
            fail(EFBIG);
        }
    }
}

std::string newSessionId(const RandomSource& random) {
    std::array<std::uint8_t, 16> bytes{};
    if (!random || !random(bytes)) {
        throw printing::OperationError(text::kIdUnavailable);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0FU) | 0x40U); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3FU) | 0x80U); // RFC 4122 variant
    constexpr const char* digits = "0123456789ABCDEF";
    std::string id = "{";
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // The hyphens fall before bytes 4, 6, 8 and 10, giving 32 digits, 4 hyphens and 2 braces,
        // which is 38 characters.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            id += '-';
        }
        id += digits[bytes[index] >> 4U];
        id += digits[bytes[index] & 0x0FU];
    }
    id += '}';
    if (id.size() != 38) {
        throw printing::OperationError(text::kIdInvalid);
    }
    return id;
}

void writeUpdateResult(const std::string& stagingFolder, const std::string& line,
                       const std::function<std::string()>& updateFolder) {
    const std::string content = line + kLineEnd;
    replaceFileContent(std::filesystem::path(stagingFolder) / kSessionResultFileName, content);
    // The staging file is written first, and each write's failure is ignored on its own; an
    // exception from updateFolder() still propagates after the staging file is written.
    replaceFileContent(std::filesystem::path(updateFolder()) / kLastResultFileName, content);
}

std::string readLastResult(const std::function<std::string()>& updateFolder) {
    std::string folder;
    try {
        folder = updateFolder();
    } catch (...) {
        return {}; // no update folder: no result to tell
    }
    std::ifstream in(std::filesystem::path(folder) / kLastResultFileName, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string line;
    char c = 0;
    // Reads byte by byte up to a newline, the end or 4095 bytes, so a longer line is cut there.
    while (line.size() < kLastResultMaxBytes && in.get(c) && c != '\n') {
        line += c;
    }
    // Reaching the end sets only eof and fail, which is normal; bad marks a real read error.
    if (in.bad()) {
        return {};
    }
    // Drops the carriage return of the "\r\n" line end that writeUpdateResult adds.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace pellix::update
