#pragma once

#include "pellix_print/update/installer_verification.h"
#include "pellix_print/update/version.h"

#include <cstdint>
#include <string>
#include <vector>

// The four-number file version of a Linux executable: an ELF note of our own in the section
// ".note.pellix.version", name "Pellix", type 1, holding major, minor, patch and build as 16-bit
// little-endian values. Every pellix_print build carries it.
namespace pellix::platform {

inline constexpr const char* kVersionNoteSection = ".note.pellix.version";
inline constexpr const char* kVersionNoteName = "Pellix";
inline constexpr std::uint32_t kVersionNoteType = 1;
// The largest note section read, as for a version resource.
inline constexpr std::uint64_t kMaxVersionSectionBytes = 0xFFFFF;

// The version the file carries, read by path without following a last link. Fails with
// "Version de fichier absente." (no 64-bit little-endian ELF file, no note section, or a section
// of 0 or too many bytes), "Version illisible." (the file cannot be read), or "Version de fichier
// invalide." (no well-formed note of ours in the section).
update::VersionNumbers readVersionNote(const std::string& path);

// The same, from the bytes of a file.
update::VersionNumbers readVersionNote(const std::vector<std::uint8_t>& file);

// The same, through a file opened for verification: the bytes its signature was checked on.
update::VersionNumbers readVersionNote(update::InstallerFile& file);

// Sets the note in an executable's bytes: overwritten in place when the section is there,
// otherwise added as a new section at the end of the file. Raises std::runtime_error for bytes
// that are no 64-bit little-endian ELF file or carry a malformed note section.
void setVersionNote(std::vector<std::uint8_t>& file, const update::VersionNumbers& version);

} // namespace pellix::platform
