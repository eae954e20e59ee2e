#include "pellix_print/update/update_files.h"

#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_texts.h"

#include <array>
#include <filesystem>
#include <fstream>

namespace pellix::update {
namespace {

// The result files keep the line end of the system they were first written on.
constexpr const char* kLineEnd = "\r\n";

void replaceFileContent(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) {
        out << content; // a write that fails leaves the file as the system left it
    }
}

} // namespace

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
    while (line.size() < kLastResultMaxBytes && in.get(c) && c != '\n') {
        line += c;
    }
    if (in.bad()) {
        return {};
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace pellix::update
