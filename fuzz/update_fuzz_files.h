/*
 * Serves an installer's bytes from memory through the InstallerFile interface. read advances a
 * cursor by delegating to readAt, rewind resets that cursor, and size reports the whole buffer.
 * The bytes are owned and never change, so a readAt at a given offset repeats the same answer.
 */
#pragma once

// What the update path's fuzz targets share: an installer held in memory, read as the station
// reads an opened installer.

#include "pellix_print/update/installer_verification.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pellix::fuzz {

class MemoryInstallerFile : public update::InstallerFile {
public:
    explicit MemoryInstallerFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::optional<std::int64_t> size() override { return static_cast<std::int64_t>(bytes_.size()); }
    bool rewind() override {
        position_ = 0;
        return true;
    }
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override {
        const std::optional<std::size_t> done =
            readAt(static_cast<std::int64_t>(position_), buffer);
        // A failed read leaves the cursor where it was, and so does a read at or past the end,
        // which returns 0.
        position_ += done.value_or(0);
        return done;
    }
    std::optional<std::size_t> readAt(std::int64_t offset,
                                      std::span<std::uint8_t> buffer) override {
        // A negative offset fails, while one at or past the end reads nothing; with 12 bytes,
        // offset 10 and a 4-byte buffer copy 2.
        if (offset < 0) {
            return std::nullopt;
        }
        const auto start = static_cast<std::uint64_t>(offset);
        if (start >= bytes_.size()) {
            return 0;
        }
        const std::size_t count =
            std::min<std::size_t>(buffer.size(), bytes_.size() - static_cast<std::size_t>(start));
        if (count > 0) {
            std::memcpy(buffer.data(), bytes_.data() + start, count);
        }
        return count;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

} // namespace pellix::fuzz
