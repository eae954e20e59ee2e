#include "pellix_print/update/installer_verification.h"

#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_paths.h"
#include "pellix_print/update/update_texts.h"

#include <vector>

namespace pellix::update {
namespace {

using printing::OperationError;

bool isLowerHexDigest(const std::string& digest) {
    if (digest.size() != 64) {
        return false;
    }
    for (char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A signer name as the system reads it: an empty one, or one too long to be read whole, is
// no name at all.
const std::string& readName(const std::string& name) {
    std::size_t characters = 0;
    for (unsigned char c : name) {
        if ((c & 0xC0U) != 0x80U) {
            ++characters;
        }
    }
    if (characters == 0 || characters >= 1023) {
        throw OperationError(text::kPublisherMissing);
    }
    return name;
}

// A path the system reads exactly as it was checked: no NUL (the system would cut it there)
// and well-formed UTF-8 (the text the channel sent, read back unchanged).
bool roundTrips(const std::string& path) {
    std::size_t index = 0;
    while (index < path.size()) {
        const auto lead = static_cast<unsigned char>(path[index]);
        if (lead == 0) {
            return false;
        }
        std::size_t length = 1;
        std::uint32_t code = lead;
        if (lead >= 0xF0U && lead <= 0xF4U) {
            length = 4;
            code = lead & 0x07U;
        } else if (lead >= 0xE0U && lead <= 0xEFU) {
            length = 3;
            code = lead & 0x0FU;
        } else if (lead >= 0xC2U && lead <= 0xDFU) {
            length = 2;
            code = lead & 0x1FU;
        } else if (lead >= 0x80U) {
            return false;
        }
        if (path.size() - index < length) {
            return false;
        }
        for (std::size_t next = 1; next < length; ++next) {
            const auto byte = static_cast<unsigned char>(path[index + next]);
            if ((byte & 0xC0U) != 0x80U) {
                return false;
            }
            code = (code << 6U) | (byte & 0x3FU);
        }
        const bool overlong = (length == 3 && code < 0x800U) || (length == 4 && code < 0x10000U);
        if (overlong || code > 0x10FFFFU || (code >= 0xD800U && code <= 0xDFFFU)) {
            return false;
        }
        index += length;
    }
    return true;
}

} // namespace

std::unique_ptr<InstallerFile> InstallerVerifier::verifyInstaller(const InstallerRequest& request) {
    // Where the file lies: "installer.exe" in a staging folder right below the update folder.
    const std::string& path = request.path;
    if (!roundTrips(path) || !isAbsolutePath(path) || !isLexicallyNormal(path) ||
        lastElement(path) != kInstallerFileName) {
        throw OperationError(text::kLocationRefused);
    }
    const std::string updateFolder = system_.updateFolder();
    if (!samePath(parentPath(parentPath(path)), updateFolder)) {
        throw OperationError(text::kLocationRefused);
    }
    // What the request claims.
    if (request.byteSize < 1 || request.byteSize > kMaxInstallerBytes) {
        throw OperationError(text::kDigestOrSizeInvalid);
    }
    if (!isLowerHexDigest(request.sha256)) {
        throw OperationError(text::kDigestOrSizeInvalid);
    }
    // Only a newer version.
    const VersionNumbers own = parseVersion(ownVersion_);
    const VersionNumbers announced = parseVersion(request.version);
    if (!(own < announced)) {
        throw OperationError(text::kDowngradeRefused);
    }
    // No link on the way to it.
    system_.rejectLinks(path);
    // Opened for reading; from here on it closes again when a later step fails.
    std::unique_ptr<InstallerFile> file = system_.openInstaller(path, request.byteSize);
    // An installer starts from its sealed copy: said now, while the application still runs,
    // rather than by the helper once it has closed.
    if (!file->startable()) {
        throw OperationError(text::kMemoryExecutionForbidden);
    }
    // Its size and digest, through the open file.
    const std::optional<std::int64_t> size = file->size();
    if (!size || *size < 0 || *size != request.byteSize) {
        throw OperationError(text::kSizeIncorrect);
    }
    if (fileSha256(*file) != request.sha256) {
        throw OperationError(text::kSha256Incorrect);
    }
    // Its maker and its version, from the same bytes.
    checkPublisher(path, file.get());
    checkFileVersion(*file, request.version);
    return file;
}

std::string InstallerVerifier::fileSha256(InstallerFile& file) {
    std::unique_ptr<Sha256Hasher> hasher = system_.newSha256();
    if (!hasher) {
        throw OperationError(text::kSha256Unavailable);
    }
    if (!file.rewind()) {
        throw OperationError(text::kFileUnreadable);
    }
    std::vector<std::uint8_t> block(kDigestBlockBytes);
    for (;;) {
        const std::optional<std::size_t> read = file.read(block);
        if (!read) {
            throw OperationError(text::kFileUnreadable);
        }
        if (*read == 0) {
            break;
        }
        if (!hasher->update(std::span<const std::uint8_t>(block.data(), *read))) {
            throw OperationError(text::kSha256Failed);
        }
    }
    const std::optional<std::array<std::uint8_t, 32>> digest = hasher->finish();
    if (!digest) {
        throw OperationError(text::kSha256Failed);
    }
    constexpr const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (std::uint8_t byte : *digest) {
        hex += digits[byte >> 4U];
        hex += digits[byte & 0x0FU];
    }
    return hex;
}

void InstallerVerifier::checkPublisher(const std::string& path, InstallerFile* file) {
    const std::optional<SignerNames> signer = system_.trustedSigner(path, file);
    // The organisation is read only for the right common name.
    if (signer && readName(signer->commonName) == publisher_ &&
        readName(signer->organisation) == publisher_) {
        // A signing time is the signer's own claim: a retired key could write one from its
        // valid days. No release is older than the program that runs, so none may claim to be.
        const std::optional<std::int64_t> lowerBound = runningSigningTime();
        if (!lowerBound || signer->signingTime >= *lowerBound) {
            return;
        }
    }
    throw OperationError(text::signatureInvalid(publisher_));
}

std::optional<std::int64_t> InstallerVerifier::runningSigningTime() {
    if (runningSigningTime_) {
        return runningSigningTime_;
    }
    std::string program;
    try {
        program = system_.runningProgram();
    } catch (const std::exception&) {
        return std::nullopt; // no program to read, no bound; the hand-over refuses it anyway
    }
    if (!program.empty()) {
        if (const std::optional<SignerNames> own = system_.trustedSigner(program, nullptr)) {
            runningSigningTime_ = own->signingTime;
        }
    }
    return runningSigningTime_;
}

std::unique_ptr<InstallerFile> InstallerVerifier::openProgram(const std::string& path) {
    system_.rejectLinks(path);
    return system_.openInstaller(path, kMaxProgramBytes);
}

void InstallerVerifier::checkFileVersion(InstallerFile& file, const std::string& version) {
    const VersionNumbers carried = system_.readFileVersion(file);
    if (carried != parseVersion(version)) {
        throw OperationError(text::kVersionMismatch);
    }
}

} // namespace pellix::update
