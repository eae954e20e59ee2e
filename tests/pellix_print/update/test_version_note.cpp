/*
 * Checks that the ELF version note reads the same from bytes in memory as from a file, and that
 * setVersionNote throws when the section bounds are forged or when the file could read as more
 * than one version. Small helpers copy the ELF header and section headers out of a byte vector
 * with memcpy. They let a lambda edit a copy and write it back, add a section header or 8-aligned
 * data at the end, and build a note in a fixed layout. Each test starts from the bytes that
 * program returns, alters them, then compares the text read back and whether the bytes changed.
 */
#include "pellix_print/platform/linux/elf_version_note.h"
#include "pellix_print/printing/operation.h"
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <cstring>
#include <elf.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

namespace pellix::update {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Section headers of a 64-bit ELF file's bytes, edited in place.
Elf64_Ehdr header(const std::vector<std::uint8_t>& bytes) {
    // Copies the header out with memcpy instead of casting the vector's data, so its alignment
    // does not matter; bytes must hold at least sizeof(Elf64_Ehdr) bytes.
    Elf64_Ehdr value{};
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Works on a copy of the section header: it is read out of the table at e_shoff, changed by edit
// and copied back. Nothing checks the bounds, so index and e_shoff must lie inside bytes.
void editSection(std::vector<std::uint8_t>& bytes, std::size_t index,
                 const std::function<void(Elf64_Shdr&)>& edit) {
    // With e_shoff 0x1000 and index 3, the header starts at 0x1000 + 3 * 64 = 0x10C0, since an
    // Elf64_Shdr is 64 bytes.
    const std::size_t at = header(bytes).e_shoff + index * sizeof(Elf64_Shdr);
    Elf64_Shdr section{};
    std::memcpy(&section, bytes.data() + at, sizeof section);
    edit(section);
    std::memcpy(bytes.data() + at, &section, sizeof section);
}

// e_shstrndx is the index of the section that holds the section names, the table that every
// sh_name is an offset into.
std::size_t namesIndex(const std::vector<std::uint8_t>& bytes) {
    return header(bytes).e_shstrndx;
}

// The note added by setVersionNote is the last section.
std::size_t lastSection(const std::vector<std::uint8_t>& bytes) {
    // Needs e_shnum of at least one; with zero the unsigned subtraction wraps to the largest
    // size_t.
    return header(bytes).e_shnum - 1U;
}

// Folds a read into one string, either the version text or the OperationError text, so success and
// refusal compare with a single EXPECT_EQ; any other exception propagates.
std::string readText(const std::function<VersionNumbers()>& read) {
    try {
        return versionText(read());
    } catch (const printing::OperationError& error) {
        return error.text();
    }
}

// Each case damages one offset or size: of the note, of the names table or of the section header
// table.
TEST(VersionNote, CraftedSectionBoundsAreRefusedAlikeFromMemoryAndFromTheFile) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> craft;
    };
    const std::vector<Case> cases = {
        {"note offset wrapping to just below the end",
         [](auto& bytes) {
             editSection(bytes, lastSection(bytes),
                         [](Elf64_Shdr& s) { s.sh_offset = 0xFFFFFFFFFFF00010ULL; });
         }},
        {"note offset 16 bytes before the end of the address space",
         [](auto& bytes) {
             editSection(bytes, lastSection(bytes),
                         [](Elf64_Shdr& s) { s.sh_offset = 0xFFFFFFFFFFFFFFF0ULL; });
         }},
        {"names table at 2^63",
         [](auto& bytes) {
             editSection(bytes, namesIndex(bytes),
                         [](Elf64_Shdr& s) { s.sh_offset = 0x8000000000000000ULL; });
         }},
        {"section headers at 2^63",
         [](auto& bytes) {
             Elf64_Ehdr value = header(bytes);
             value.e_shoff = 0x8000000000000000ULL;
             std::memcpy(bytes.data(), &value, sizeof value);
         }},
        {"empty names table",
         [](auto& bytes) {
             editSection(bytes, namesIndex(bytes), [](Elf64_Shdr& s) { s.sh_size = 0; });
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Fresh bytes for each case, so edits from earlier cases never pile up.
        std::vector<std::uint8_t> bytes = program(nullptr, "1.2.3+4");
        testCase.craft(bytes);
        test::TempDir folder;
        const fs::path file = folder.path() / "crafted";
        // The file is written after crafting, so both readers see identical bytes.
        writeBytes(file, bytes);
        const std::string fromMemory = readText([&] { return platform::readVersionNote(bytes); });
        const std::string fromFile =
            readText([&] { return platform::readVersionNote(file.string()); });
        // Equal texts show that the memory reader and the file reader apply the same bounds,
        // whether they return a version or an error.
        EXPECT_EQ(fromMemory, fromFile);
        // A forged bound must never still yield the stored version.
        EXPECT_NE(fromMemory, "1.2.3+4");
        // Writing a note into such a file is refused, never a wild read or write.
        EXPECT_THROW(platform::setVersionNote(bytes, parseVersion("2.3.4+5")), std::runtime_error);
    }
}

TEST(VersionNote, AnAddedNoteNeverGivesItsNameToAnotherSection) {
    // A note of 9.9.9+9 whose name was cut off the end of the names table: it points just past
    // the table and reads as no note at all.
    std::vector<std::uint8_t> bytes = program(nullptr, "9.9.9+9");
    // The length of the section name plus its terminating NUL.
    const std::size_t cut = std::strlen(platform::kVersionNoteSection) + 1;
    editSection(bytes, namesIndex(bytes), [cut](Elf64_Shdr& s) { s.sh_size -= cut; });
    EXPECT_EQ(readText([&] { return platform::readVersionNote(bytes); }),
              "Version de fichier absente.");

    // Kept so the next check can prove that a refused write changes nothing.
    const std::vector<std::uint8_t> before = bytes;
    EXPECT_THROW(platform::setVersionNote(bytes, parseVersion("2.3.4+5")), std::runtime_error);
    EXPECT_EQ(bytes, before);
}

// Returns a copy of header index, located as in editSection; nothing is written back.
Elf64_Shdr sectionAt(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    Elf64_Shdr section{};
    std::memcpy(&section, bytes.data() + header(bytes).e_shoff + index * sizeof section,
                sizeof section);
    return section;
}

// Adds a section header; the headers of a file whose note was added by setVersionNote end it.
void appendSection(std::vector<std::uint8_t>& bytes, const Elf64_Shdr& section) {
    // A copy of the header, so e_shnum can be raised and stored once the new entry is in place.
    Elf64_Ehdr value = header(bytes);
    // Appending only extends the table when the table ends the file. On failure ASSERT_EQ returns
    // from this helper only, and the caller goes on.
    ASSERT_EQ(value.e_shoff + value.e_shnum * sizeof(Elf64_Shdr), bytes.size());
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&section);
    // The raw bytes of the new header go straight after the table, growing it by 64 bytes.
    bytes.insert(bytes.end(), raw, raw + sizeof section);
    ++value.e_shnum;
    std::memcpy(bytes.data(), &value, sizeof value);
}

// Our note for a version, as the build writes it.
std::vector<std::uint8_t> versionNote(std::uint16_t major, std::uint16_t build) {
    // A 12-byte note header, an 8-byte slot for the 7-byte name with its NUL, then 8 bytes of
    // description: 28 zero-filled bytes in all.
    std::vector<std::uint8_t> note(sizeof(Elf64_Nhdr) + 8 + 8, 0);
    // Field order is n_namesz 7, n_descsz 8, n_type 1.
    const Elf64_Nhdr head{7, 8, 1};
    std::memcpy(note.data(), &head, sizeof head);
    // Seven bytes including the NUL; the eighth stays zero as padding.
    std::memcpy(note.data() + sizeof head, "Pellix", 7);
    // Four 16-bit parts in host byte order, major first and build last, with the middle two zero;
    // versionNote(1, 4) carries 1, 0, 0, 4.
    const std::uint16_t parts[4] = {major, 0, 0, build};
    std::memcpy(note.data() + sizeof head + 8, parts, sizeof parts);
    return note;
}

// Places bytes at the end of the file; answers where they start.
std::uint64_t appendBytes(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& more) {
    // Pads to a multiple of 8 first: a 1001-byte file gets seven zeros, and the data starts at
    // 1008.
    while (bytes.size() % 8 != 0) {
        bytes.push_back(0);
    }
    const std::uint64_t offset = bytes.size();
    bytes.insert(bytes.end(), more.begin(), more.end());
    return offset;
}

// Each case makes a second version reachable. Both readers must report the file as invalid, and
// the write must throw and leave the bytes unchanged.
TEST(VersionNote, AFileThatCouldReadAsTwoVersionsIsRefused) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> craft;
    };
    const std::vector<Case> cases = {
        {"two notes in the version section",
         [](auto& bytes) {
             // Two 28-byte notes back to back, placed in one section.
             std::vector<std::uint8_t> notes = versionNote(1, 4);
             const std::vector<std::uint8_t> second = versionNote(9, 9);
             notes.insert(notes.end(), second.begin(), second.end());
             const std::uint64_t offset = appendBytes(bytes, notes);
             // The last section, the version section, now spans both notes.
             editSection(bytes, lastSection(bytes), [&](Elf64_Shdr& s) {
                 s.sh_offset = offset;
                 s.sh_size = notes.size();
             });
         }},
        {"a second version section elsewhere",
         [](auto& bytes) {
             // The last header is duplicated, and then the copy, now last, is pointed at a new
             // note; the original section keeps its note.
             appendSection(bytes, sectionAt(bytes, lastSection(bytes)));
             const std::uint64_t offset = appendBytes(bytes, versionNote(9, 9));
             editSection(bytes, lastSection(bytes), [&](Elf64_Shdr& s) { s.sh_offset = offset; });
         }},
        {"the same note in a second version section",
         [](auto& bytes) { appendSection(bytes, sectionAt(bytes, lastSection(bytes))); }},
        {"the same note in a note section of another name",
         [](auto& bytes) {
             Elf64_Shdr other = sectionAt(bytes, lastSection(bytes));
             // The copy keeps the note's data and type but takes the names table's own sh_name,
             // making it a note section under another name.
             other.sh_name = sectionAt(bytes, namesIndex(bytes)).sh_name;
             appendSection(bytes, other);
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<std::uint8_t> bytes = program(nullptr, "1.0.0+4");
        testCase.craft(bytes);
        test::TempDir folder;
        const fs::path file = folder.path() / "crafted";
        writeBytes(file, bytes);
        EXPECT_EQ(readText([&] { return platform::readVersionNote(bytes); }),
                  "Version de fichier invalide.");
        EXPECT_EQ(readText([&] { return platform::readVersionNote(file.string()); }),
                  "Version de fichier invalide.");
        const std::vector<std::uint8_t> before = bytes;
        EXPECT_THROW(platform::setVersionNote(bytes, parseVersion("2.3.4+5")), std::runtime_error);
        EXPECT_EQ(bytes, before);
    }
}

TEST(VersionNote, TheWrittenNoteReadsBackAsTheOneAskedFor) {
    // No version is given, so setVersionNote must add the note to a file that has none.
    std::vector<std::uint8_t> bytes = program(nullptr, std::nullopt);
    platform::setVersionNote(bytes, parseVersion("2.3.4+5"));
    EXPECT_EQ(versionText(platform::readVersionNote(bytes)), "2.3.4+5");
}

} // namespace
} // namespace pellix::update
