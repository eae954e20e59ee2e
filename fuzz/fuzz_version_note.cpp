// The ELF version note of an installer or program: read from bytes in memory and through an
// opened file, and written by `pellix-sign sign --version`. Both readers give the same answer
// (a version, or the same refusal text); setting a note either refuses with std::runtime_error or
// writes a file that reads back as exactly that version.
//
// Input: two bytes of the version to set, then the file.

#include "fuzz/fuzz_support.h"
#include "fuzz/update_fuzz_files.h"
#include "pellix_print/platform/linux/elf_version_note.h"
#include "pellix_print/printing/operation.h"

#include <stdexcept>

using namespace pellix;
using pellix::fuzz::require;

namespace {

std::string readText(const std::function<update::VersionNumbers()>& read) {
    try {
        return update::versionText(read());
    } catch (const printing::OperationError& error) {
        require(fuzz::isWholeUtf8(error.text()), "refusal text");
        return error.text();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::vector<std::uint8_t> bytes(data + 2, data + size);
    const std::string fromMemory = readText([&] { return platform::readVersionNote(bytes); });
    fuzz::MemoryInstallerFile file(bytes);
    const std::string fromFile = readText([&] { return platform::readVersionNote(file); });
    require(fromMemory == fromFile, "both readers give the same answer");

    update::VersionNumbers wanted;
    wanted.parts = {data[0], data[1], static_cast<std::uint32_t>(data[0]) << 8U, 7};
    std::vector<std::uint8_t> written = bytes;
    try {
        platform::setVersionNote(written, wanted);
    } catch (const std::runtime_error&) {
        require(written == bytes, "a refused note leaves the bytes as they were");
        return 0;
    }
    require(platform::readVersionNote(written) == wanted, "the note written reads back");
    return 0;
}
