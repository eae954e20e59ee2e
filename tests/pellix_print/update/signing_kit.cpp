/*
 * Builds, once per test program, a throwaway certificate setup by running the `openssl` command in
 * a randomly named temporary folder that is removed at exit. It makes two self-signed roots,
 * "root" and "stranger". It then issues signers under them whose subjects, organisations, key
 * usages or issuing root differ. The file also provides byte helpers: whole-file read and write,
 * lowercase SHA-256 hex, and signed or versioned copies of `/bin/true`.
 */
#include "tests/pellix_print/update/signing_kit.h"

#include "pellix/build_config.h"
#include "pellix_print/platform/linux/appended_signature.h"
#include "pellix_print/platform/linux/elf_version_note.h"

#include <QProcess>
#include <QStringList>
#include <cstdlib>
#include <fstream>
#include <openssl/evp.h>
#include <random>
#include <stdexcept>

namespace pellix::update::testing {
namespace {

// The random suffix keeps test programs that run at the same time out of each other's folders.
std::filesystem::path kitFolder() {
    std::random_device random;
    const auto folder =
        std::filesystem::temp_directory_path() / ("pellix-signing-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    return folder;
}

// Throws with openssl's error output when the command does not finish within sixty seconds,
// crashes, or exits non-zero.
void openssl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        throw std::runtime_error("openssl " + arguments.join(QLatin1Char(' ')).toStdString() +
                                 ": " + process.readAllStandardError().toStdString());
    }
}

QString q(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// Unlike the session's `readText`, a missing file throws here through `readBytes`.
std::string readText(const std::filesystem::path& file) {
    const std::vector<std::uint8_t> bytes = readBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

// Makes a self-signed P-256 CA, valid for three days, whose key is written unencrypted.
void makeRoot(const std::filesystem::path& folder, const std::string& name) {
    openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
             QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
             QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
             QStringLiteral("-keyout"), q(folder / (name + ".key")), QStringLiteral("-out"),
             q(folder / (name + ".pem")), QStringLiteral("-days"), QStringLiteral("3"),
             QStringLiteral("-subj"), QStringLiteral("/CN=Pellix Test Root/O=Pellix Tests"),
             QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
             QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

// Each signer gets a fresh P-256 key and a leaf certificate that cannot act as a CA, issued by the
// root named `root` in the same folder.
Signer makeSigner(const std::filesystem::path& folder, const std::string& name,
                  const std::string& subject, const std::string& root,
                  const std::string& extendedUsage = "codeSigning") {
    const auto key = folder / (name + ".key");
    const auto request = folder / (name + ".csr");
    const auto certificate = folder / (name + ".pem");
    const auto extensions = folder / (name + ".ext");
    {
        std::ofstream out(extensions);
        out << "basicConstraints=critical,CA:FALSE\n"
            << "keyUsage=critical,digitalSignature\n"
            << "extendedKeyUsage=" << extendedUsage << "\n";
    }
    openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
             QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
             QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
             QStringLiteral("-keyout"), q(key), QStringLiteral("-out"), q(request),
             QStringLiteral("-subj"), QString::fromStdString(subject)});
    // Shared by every call in the process and pre-incremented, so the first serial is 101 and no
    // two signers share one.
    static int serial = 100;
    openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), q(request),
             QStringLiteral("-CA"), q(folder / (root + ".pem")), QStringLiteral("-CAkey"),
             q(folder / (root + ".key")), QStringLiteral("-set_serial"), QString::number(++serial),
             QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-extfile"),
             q(extensions), QStringLiteral("-out"), q(certificate)});
    // Returns the key and certificate texts, then their file paths.
    return Signer{readText(key), readText(certificate), key, certificate};
}

} // namespace

const SigningKit& SigningKit::instance() {
    // Built on the first call only, so the openssl work is done once per test program.
    static const SigningKit kit;
    return kit;
}

SigningKit::SigningKit() {
    const std::filesystem::path folder = kitFolder();
    // The folder goes when the test program ends.
    static const std::filesystem::path removeAtExit = folder;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(removeAtExit, ignored);
    });
    makeRoot(folder, "root");
    // "stranger" is a second, unrelated root. `untrusted` below chains to it instead of to the
    // trusted root.
    makeRoot(folder, "stranger");
    rootFile = folder / "root.pem";
    rootPem = readText(rootFile);
    publisher = makeSigner(folder, "publisher", "/CN=KELMORAN/O=KELMORAN", "root");
    otherPublisher = makeSigner(folder, "other", "/CN=AUTRE EDITEUR/O=AUTRE EDITEUR", "root");
    // Same common name as the publisher, but a different organisation.
    organisationDiffers = makeSigner(folder, "organisation", "/CN=KELMORAN/O=KELMORAN SAS", "root");
    noCommonName = makeSigner(folder, "nameless", "/O=KELMORAN", "root");
    // Same subject as the publisher, but its extended key usage is email protection instead of
    // code signing.
    noCodeSigning =
        makeSigner(folder, "mail", "/CN=KELMORAN/O=KELMORAN", "root", "emailProtection");
    untrusted = makeSigner(folder, "untrusted", "/CN=KELMORAN/O=KELMORAN", "stranger");
    const std::string own = build::kInstallerPublisher;
    // Named after the build's configured installer publisher, so programs it signs carry the name
    // the build expects.
    buildPublisher = makeSigner(folder, "build", "/CN=" + own + "/O=" + own, "root");
}

// A null signer gives an unsigned copy, and no version leaves `/bin/true`'s notes as they are.
std::vector<std::uint8_t> program(const Signer* signer, const std::optional<std::string>& version) {
    std::vector<std::uint8_t> bytes = readBytes("/bin/true");
    if (version) {
        platform::setVersionNote(bytes, parseVersion(*version));
    }
    if (signer != nullptr) {
        bytes = platform::appendSignature(bytes, signer->keyPem, signer->certificatePem, {});
    }
    return bytes;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    // One read of the whole file: the station builds signed by the tests are tens of megabytes,
    // which a byte-by-byte copy takes seconds to read in a debug build.
    in.seekg(0, std::ios::end);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0, std::ios::beg);
    // An empty file gives size zero, and reading zero bytes succeeds.
    if (!in.read(reinterpret_cast<char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()))) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return bytes;
}

void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes,
                bool executable) {
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // The stream is checked inside the block, before it closes, so a failed write throws.
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    if (executable) {
        // Execute bits are added to the existing mode for owner, group and others, and the other
        // bits are left as they were.
        std::filesystem::permissions(file,
                                     std::filesystem::perms::owner_exec |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 fills 32 bytes, so the text below has 64 characters.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    constexpr const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int index = 0; index < length; ++index) {
        // High nibble first: a byte of 0xAB adds "ab".
        hex += digits[digest[index] >> 4U];
        hex += digits[digest[index] & 0x0FU];
    }
    return hex;
}

} // namespace pellix::update::testing
