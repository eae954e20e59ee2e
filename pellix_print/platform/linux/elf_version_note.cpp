/*
 * Reads and writes a four-part version kept as an ELF note in a section of a named section, in
 * 64-bit little-endian ELF files. A file descriptor, a byte vector and an installer file all sit
 * behind ByteSource, so readVersion answers the same for the same bytes from any of them.
 * readLayout finds the single section carrying the version section's name; readVersion then
 * requires exactly one whole version note there and none in any other note section, and decodes
 * four 16-bit little-endian parts. Internal Failure exceptions become OperationError texts, or
 * runtime_error when writing. setVersionNote writes into a copy and keeps it only if it reads back
 * as asked.
 */
#include "pellix_print/platform/linux/elf_version_note.h"

#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_texts.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <unistd.h>

namespace pellix::platform {
namespace {

namespace text = update::text;
using printing::OperationError;

// Caps the section headers read to 65536 × 64 bytes, 4 MiB, whatever count a file claims.
constexpr std::uint64_t kMaxSections = 1U << 16U;
// Caps the names table, which readBytes allocates whole before reading.
constexpr std::uint64_t kMaxNamesBytes = 16U * 1024U * 1024U;
// 12 + 8 + 8 = 28, the sh_size given to a newly appended note section; it equals the bytes
// appended for the note when the name with its terminator pads to 8.
constexpr std::size_t kNoteBytes = sizeof(Elf64_Nhdr) + 8 + 8; // header, "Pellix\0" padded, desc

// Reads bytes of a file at an offset: true when all were read, false when the file ends first;
// none for a read error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::optional<bool> readAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// pread reads at an absolute offset, so the descriptor's own file position is left unchanged.
class DescriptorSource : public ByteSource {
public:
    explicit DescriptorSource(int descriptor) : descriptor_(descriptor) {}
    std::optional<bool> readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // A range past what a file offset can hold ends the file, as it does for bytes in memory:
        // both readers answer the same for the same input.
        constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        if (offset > kMaxOffset || out.size() > kMaxOffset - offset) {
            return false;
        }
        std::size_t done = 0;
        while (done < out.size()) {
            // pread may return fewer bytes than asked; the loop keeps reading from where it
            // stopped.
            const ssize_t read = ::pread(descriptor_, out.data() + done, out.size() - done,
                                         static_cast<off_t>(offset + done));
            if (read < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::nullopt;
            }
            // Zero bytes means the file ended before the range did.
            if (read == 0) {
                return false;
            }
            done += static_cast<std::size_t>(read);
        }
        return true;
    }

private:
    int descriptor_;
};

// Holds a reference, so the vector must outlive the source and must not grow while it is read.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::optional<bool> readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // Checking offset first keeps the subtraction from wrapping: with 100 bytes, offset 90 and
        // 20 wanted, 20 > 10 answers false.
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
            return false;
        }
        if (out.empty()) {
            return true; // an empty table has no bytes to copy, nor a pointer to copy from
        }
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
};

class InstallerFileSource : public ByteSource {
public:
    explicit InstallerFileSource(update::InstallerFile& file) : file_(file) {}
    std::optional<bool> readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // InstallerFile::readAt takes a signed 64-bit offset, so larger ranges end the file
        // instead of being cast to negatives.
        constexpr auto kMaxOffset = static_cast<std::uint64_t>(INT64_MAX);
        if (offset > kMaxOffset || out.size() > kMaxOffset - offset) {
            return false;
        }
        const std::optional<std::size_t> read =
            file_.readAt(static_cast<std::int64_t>(offset), out);
        if (!read) {
            return std::nullopt;
        }
        // A short count counts as the file ending, as for the other sources.
        return *read == out.size();
    }

private:
    update::InstallerFile& file_;
};

// readVersion turns absent into kFileVersionMissing, unreadable into kVersionUnreadable and
// invalid into kFileVersionInvalid.
enum class Problem { absent, unreadable, invalid };

struct Failure {
    Problem problem;
};

// Copies raw bytes in host order, which readLayout allows only on a little-endian host; `onShort`
// lets each caller say what a truncated file means.
template <typename T> T readStruct(ByteSource& source, std::uint64_t offset, Problem onShort) {
    T value{};
    const std::optional<bool> read = source.readAt(
        offset, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    if (!read) {
        throw Failure{Problem::unreadable};
    }
    if (!*read) {
        throw Failure{onShort};
    }
    return value;
}

// The buffer is allocated before reading, so every caller bounds `size` first.
std::vector<std::uint8_t> readBytes(ByteSource& source, std::uint64_t offset, std::uint64_t size,
                                    Problem onShort) {
    std::vector<std::uint8_t> bytes(size);
    const std::optional<bool> read = source.readAt(offset, bytes);
    if (!read) {
        throw Failure{Problem::unreadable};
    }
    if (!*read) {
        throw Failure{onShort};
    }
    return bytes;
}

// Where the version section lies in the file.
struct ElfLayout {
    Elf64_Ehdr header{};
    std::vector<Elf64_Shdr> sections;
    std::vector<std::uint8_t> names; // the section names' table
    std::optional<std::size_t> versionSection;
};

ElfLayout readLayout(ByteSource& source) {
    ElfLayout layout;
    layout.header = readStruct<Elf64_Ehdr>(source, 0, Problem::absent);
    const Elf64_Ehdr& header = layout.header;
    // Structures are read raw, so big-endian data or a big-endian host is refused along with
    // non-ELF files, files without section headers and unexpected header sizes.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        std::endian::native != std::endian::little || header.e_shoff == 0 ||
        header.e_shentsize != sizeof(Elf64_Shdr)) {
        throw Failure{Problem::absent};
    }
    std::uint64_t count = header.e_shnum;
    std::uint64_t namesIndex = header.e_shstrndx;
    if (count == 0 || namesIndex == SHN_XINDEX) {
        // Extended numbering keeps the real values in the first section header.
        const auto first = readStruct<Elf64_Shdr>(source, header.e_shoff, Problem::absent);
        if (count == 0) {
            count = first.sh_size;
        }
        // Extended numbering also moves the names table's index into the first header's sh_link.
        if (namesIndex == SHN_XINDEX) {
            namesIndex = first.sh_link;
        }
    }
    // An index at or past the count would read outside the headers vector.
    if (count == 0 || count > kMaxSections || namesIndex >= count) {
        throw Failure{Problem::absent};
    }
    layout.sections.resize(count);
    const std::optional<bool> read = source.readAt(
        header.e_shoff,
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(layout.sections.data()),
                                count * sizeof(Elf64_Shdr)));
    if (!read) {
        throw Failure{Problem::unreadable};
    }
    if (!*read) {
        throw Failure{Problem::absent};
    }
    const Elf64_Shdr& names = layout.sections[namesIndex];
    // names.sh_offset is not checked here: readBytes answers a range past the end as absent.
    if (names.sh_type != SHT_STRTAB || names.sh_size > kMaxNamesBytes) {
        throw Failure{Problem::absent};
    }
    layout.names = readBytes(source, names.sh_offset, names.sh_size, Problem::absent);
    const std::string_view wanted = kVersionNoteSection;
    for (std::size_t index = 0; index < layout.sections.size(); ++index) {
        const std::uint64_t start = layout.sections[index].sh_name;
        // The strict `<` leaves room for the terminator: in a 10-byte table a 5-character name may
        // start at most at 4, so its zero sits at index 9; sh_name is 32-bit, so the sum cannot
        // wrap.
        if (start + wanted.size() < layout.names.size() &&
            std::memcmp(layout.names.data() + start, wanted.data(), wanted.size()) == 0 &&
            layout.names[start + wanted.size()] == 0) {
            // Two sections of that name could each be read as the version: neither is.
            if (layout.versionSection) {
                throw Failure{Problem::invalid};
            }
            layout.versionSection = index;
        }
    }
    return layout;
}

// Calls `visit` (note, offset of its name, offset of its description) for each whole note of a
// section's bytes, in order, until it answers false.
template <typename Visit> void forEachNote(const std::vector<std::uint8_t>& section, Visit visit) {
    std::size_t position = 0;
    // position never exceeds the size, since it only advances past notes already found to fit, so
    // the subtraction cannot wrap.
    while (section.size() - position >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr note{};
        std::memcpy(&note, section.data() + position, sizeof note);
        // Name and description are each padded to 4 bytes, 7 becoming 8; the 64-bit arithmetic
        // keeps a size of 0xFFFFFFFF from wrapping.
        const std::uint64_t nameBytes = (std::uint64_t{note.n_namesz} + 3U) & ~std::uint64_t{3U};
        const std::uint64_t descBytes = (std::uint64_t{note.n_descsz} + 3U) & ~std::uint64_t{3U};
        const std::uint64_t nameStart = position + sizeof note;
        const std::uint64_t descStart = nameStart + nameBytes;
        // A note whose padded parts run past the section's end stops the walk; trailing bytes
        // shorter than a note header are ignored.
        if (descStart + descBytes > section.size() || !visit(note, nameStart, descStart)) {
            return;
        }
        position = static_cast<std::size_t>(descStart + descBytes);
    }
}

bool isVersionNote(const std::vector<std::uint8_t>& section, const Elf64_Nhdr& note,
                   std::uint64_t nameStart) {
    const std::string_view name = kVersionNoteName;
    // The size test comes first, so the name and its terminator lie inside the padded name that
    // forEachNote already found in bounds.
    return note.n_namesz == name.size() + 1 && note.n_type == kVersionNoteType &&
           std::memcmp(section.data() + nameStart, name.data(), name.size()) == 0 &&
           section[nameStart + name.size()] == 0;
}

// The offset of our note's description inside the section's bytes: the section holds exactly
// one note of ours, whole, since a reader taking the first and one taking the last would
// otherwise read two versions.
std::size_t findVersionDescription(const std::vector<std::uint8_t>& section) {
    std::optional<std::size_t> found;
    bool ambiguous = false;
    forEachNote(section,
                [&](const Elf64_Nhdr& note, std::uint64_t nameStart, std::uint64_t descStart) {
                    if (!isVersionNote(section, note, nameStart)) {
                        return true;
                    }
                    // A second note of ours, or one whose description is shorter than the eight
                    // bytes of four parts, ends the walk as ambiguous.
                    if (found || note.n_descsz < 8) {
                        ambiguous = true;
                        return false;
                    }
                    found = static_cast<std::size_t>(descStart);
                    return true;
                });
    if (!found || ambiguous) {
        throw Failure{Problem::invalid};
    }
    return *found;
}

// Stops at the first version note; its description size does not matter here.
bool holdsVersionNote(const std::vector<std::uint8_t>& section) {
    bool holds = false;
    forEachNote(section, [&](const Elf64_Nhdr& note, std::uint64_t nameStart, std::uint64_t) {
        holds = isVersionNote(section, note, nameStart);
        return !holds;
    });
    return holds;
}

update::VersionNumbers readVersion(ByteSource& source) {
    try {
        const ElfLayout layout = readLayout(source);
        if (!layout.versionSection) {
            throw Failure{Problem::absent};
        }
        const Elf64_Shdr& section = layout.sections[*layout.versionSection];
        // An empty or oversized version section reads as no version at all.
        if (section.sh_size == 0 || section.sh_size > kMaxVersionSectionBytes) {
            throw Failure{Problem::absent};
        }
        // The bytes are read before the type is checked, so a truncated section reports unreadable
        // even when its type is wrong.
        const std::vector<std::uint8_t> bytes =
            readBytes(source, section.sh_offset, section.sh_size, Problem::unreadable);
        if (section.sh_type != SHT_NOTE) {
            throw Failure{Problem::invalid};
        }
        const std::size_t description = findVersionDescription(bytes);
        // Our note in no other note section either: whoever reads notes by another section
        // would find another version there.
        for (std::size_t index = 0; index < layout.sections.size(); ++index) {
            const Elf64_Shdr& other = layout.sections[index];
            if (index == *layout.versionSection || other.sh_type != SHT_NOTE ||
                other.sh_size == 0) {
                continue;
            }
            // An oversized other note section cannot be searched, so it is refused rather than
            // skipped.
            if (other.sh_size > kMaxVersionSectionBytes ||
                holdsVersionNote(
                    readBytes(source, other.sh_offset, other.sh_size, Problem::invalid))) {
                throw Failure{Problem::invalid};
            }
        }
        update::VersionNumbers version;
        for (std::size_t index = 0; index < 4; ++index) {
            // Each part is two bytes, low byte first: 0x02, 0x01 decodes as 0x0102, 258;
            // description + 7 lies inside the note's eight or more description bytes.
            version.parts[index] = std::uint32_t{bytes[description + 2 * index]} |
                                   (std::uint32_t{bytes[description + 2 * index + 1]} << 8U);
        }
        return version;
    } catch (const Failure& failure) {
        switch (failure.problem) {
        case Problem::absent:
            throw OperationError(text::kFileVersionMissing);
        case Problem::unreadable:
            throw OperationError(text::kVersionUnreadable);
        case Problem::invalid:
            break;
        }
        // Problem::invalid leaves the switch and lands here, so every Failure ends in an
        // OperationError.
        throw OperationError(text::kFileVersionInvalid);
    }
}

// Appends in host byte order, which readLayout has already required to be little-endian.
template <typename T> void append(std::vector<std::uint8_t>& bytes, const T& value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

void padTo(std::vector<std::uint8_t>& bytes, std::size_t alignment) {
    while (bytes.size() % alignment != 0) {
        bytes.push_back(0);
    }
}

// The inverse of the decoding in readVersion; parts above 65535 would lose bits, and
// setVersionNote refuses them beforehand.
void writeDescription(std::uint8_t* out, const update::VersionNumbers& version) {
    for (std::size_t index = 0; index < 4; ++index) {
        out[2 * index] = static_cast<std::uint8_t>(version.parts[index] & 0xFFU);
        out[2 * index + 1] = static_cast<std::uint8_t>((version.parts[index] >> 8U) & 0xFFU);
    }
}

} // namespace

update::VersionNumbers readVersionNote(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component and O_NONBLOCK keeps the open
    // of a FIFO from waiting; any failure to open reads as a missing version.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) {
        throw OperationError(text::kFileVersionMissing);
    }
    // Closes the descriptor on every exit, including the exceptions readVersion throws.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    DescriptorSource source(descriptor);
    return readVersion(source);
}

update::VersionNumbers readVersionNote(const std::vector<std::uint8_t>& file) {
    MemorySource source(file);
    return readVersion(source);
}

update::VersionNumbers readVersionNote(update::InstallerFile& file) {
    InstallerFileSource source(file);
    return readVersion(source);
}

namespace {

void writeVersionNote(std::vector<std::uint8_t>& file, const update::VersionNumbers& version) {
    // The source refers to `file` and is used only by readLayout, before `file` grows.
    MemorySource source(file);
    ElfLayout layout;
    try {
        layout = readLayout(source);
    } catch (const Failure&) {
        throw std::runtime_error("not a 64-bit little-endian ELF file with section headers");
    }
    if (layout.versionSection) {
        // Overwritten in place: the layout of the file stays as it is.
        const Elf64_Shdr& section = layout.sections[*layout.versionSection];
        // Written as a subtraction so the end of the section cannot wrap past the file's size.
        if (section.sh_type != SHT_NOTE || section.sh_size > kMaxVersionSectionBytes ||
            section.sh_offset > file.size() || section.sh_size > file.size() - section.sh_offset) {
            throw std::runtime_error("the version note section is malformed");
        }
        const std::vector<std::uint8_t> bytes(
            file.begin() + static_cast<std::ptrdiff_t>(section.sh_offset),
            file.begin() + static_cast<std::ptrdiff_t>(section.sh_offset + section.sh_size));
        std::size_t description = 0;
        try {
            description = findVersionDescription(bytes);
        } catch (const Failure&) {
            throw std::runtime_error("the version note section is malformed");
        }
        // The description lies inside a whole note inside the section, which was just checked
        // against the file's size, so all eight bytes land in range.
        writeDescription(file.data() + section.sh_offset + description, version);
        return;
    }
    // A new section at the end: the note, a new names' table, and the section headers moved
    // after them. Nothing that is loaded moves. The new name goes at the table's end, so a
    // section whose name lies outside the table would take it: such a file is refused.
    for (const Elf64_Shdr& section : layout.sections) {
        if (section.sh_name >= layout.names.size()) {
            throw std::runtime_error("a section name lies outside the section names table");
        }
    }
    Elf64_Ehdr& header = layout.header;
    // Extended numbering is refused, and the count plus the new section must stay below
    // SHN_LORESERVE so e_shnum still holds it directly.
    if (header.e_shnum == 0 || header.e_shstrndx == SHN_XINDEX ||
        header.e_shnum + 1U >= SHN_LORESERVE) {
        throw std::runtime_error("too many sections to add the version note");
    }
    // Aligns the note's start to 8 bytes.
    padTo(file, 8);
    const std::uint64_t noteOffset = file.size();
    append(file, Elf64_Nhdr{static_cast<Elf64_Word>(std::string_view(kVersionNoteName).size() + 1),
                            8, kVersionNoteType});
    const std::string_view name = kVersionNoteName;
    file.insert(file.end(), name.begin(), name.end());
    file.push_back(0);
    // The description must start on a 4-byte boundary after the name.
    padTo(file, 4);
    const std::size_t descriptionOffset = file.size();
    file.resize(file.size() + 8);
    writeDescription(file.data() + descriptionOffset, version);

    const std::uint64_t namesOffset = file.size();
    // The whole table is copied with the new name at its end, so noteName, the old table's size,
    // is its offset; the old table stays in the file unreferenced.
    std::vector<std::uint8_t> names = layout.names;
    const auto noteName = static_cast<Elf64_Word>(names.size());
    const std::string_view sectionName = kVersionNoteSection;
    names.insert(names.end(), sectionName.begin(), sectionName.end());
    names.push_back(0);
    file.insert(file.end(), names.begin(), names.end());
    // Aligns the section headers that follow to 8 bytes.
    padTo(file, 8);

    // Only the names table's offset and size change; every other existing header keeps its values.
    Elf64_Shdr& namesSection = layout.sections[header.e_shstrndx];
    namesSection.sh_offset = namesOffset;
    namesSection.sh_size = names.size();
    Elf64_Shdr note{};
    note.sh_name = noteName;
    note.sh_type = SHT_NOTE;
    note.sh_offset = noteOffset;
    note.sh_size = kNoteBytes;
    note.sh_addralign = 4;
    layout.sections.push_back(note);

    header.e_shoff = file.size();
    // The cast cannot truncate, since the count plus one was checked against SHN_LORESERVE.
    header.e_shnum = static_cast<Elf64_Half>(layout.sections.size());
    for (const Elf64_Shdr& section : layout.sections) {
        append(file, section);
    }
    // The updated ELF header is written over the first bytes so it points at the moved headers.
    std::memcpy(file.data(), &header, sizeof header);
}

} // namespace

void setVersionNote(std::vector<std::uint8_t>& file, const update::VersionNumbers& version) {
    // Each part is stored in two bytes, so values are limited to 0–65535.
    for (std::uint32_t part : version.parts) {
        if (part > 0xFFFFU) {
            throw std::runtime_error("a version number is above 65535");
        }
    }
    // Works on a copy, so the caller's bytes change only when the whole write and read-back
    // succeed.
    std::vector<std::uint8_t> written = file;
    writeVersionNote(written, version);
    // The station reads the note back through its own reader: a file that would read as any
    // other version, or as none, is never written.
    bool readsBack = false;
    try {
        // Any read failure leaves readsBack false instead of passing the OperationError on.
        readsBack = readVersionNote(written) == version;
    } catch (const OperationError&) {
    }
    if (!readsBack) {
        throw std::runtime_error(
            "the version note written does not read back as the one asked for");
    }
    file = std::move(written);
}

} // namespace pellix::platform
