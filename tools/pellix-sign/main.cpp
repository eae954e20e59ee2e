// pellix-sign: signs executables for a release and checks them as the station does.

#include "pellix/build_config.h"
#include "pellix_print/platform/linux/appended_signature.h"
#include "pellix_print/platform/linux/elf_version_note.h"
#include "pellix_print/platform/linux/linux_verification.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/installer_verification.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace pellix;

constexpr int kAccepted = 0; // signed, or the station accepts the file
constexpr int kRefused = 1;  // the station refuses the file; its text is printed
constexpr int kUsage = 2;    // the command line is wrong
constexpr int kFailed = 3;   // a file could not be read or written, or signing failed

// Printed whole by --help and after every usage error, so the option names and exit codes
// described here should follow what parse and main accept and return.
constexpr const char* kUsageText = R"(Usage:
  pellix-sign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] [--version X.Y.Z+B]
                   [-o OUTPUT] FILE
  pellix-sign verify [--anchors ROOTS.pem] [--publisher NAME] [--version X.Y.Z+B]
                     [--running PROGRAM] FILE
  pellix-sign --help

sign    sets the version note (with --version; the file must then be a 64-bit ELF executable),
        then appends a CMS signature of every byte with the key and certificate (an earlier
        signature is replaced). Writes OUTPUT, or FILE itself, keeping its permissions.
verify  checks FILE as the station checks an installer or a newly installed program: no link on
        its path, a signature that chains to the trusted roots (the build's own unless
        --anchors) by a signer whose common name and organisation are both the publisher (the
        build's own unless --publisher), and, with --version, the version note. With
        --running, as a station running PROGRAM checks it: FILE may not claim an earlier
        signing time than PROGRAM's own signature. Prints "accepted" and what the file
        carries, or the station's text.

Exit codes: 0 signed or accepted, 1 refused (the station's text on standard output), 2 usage
error, 3 a file could not be read or written, or signing failed.
)";

// Thrown by parse and by sign's --version handling; main turns it into kUsage and prints the usage
// text after the message.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// main turns it into kFailed and prints only the message, without the usage text.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options are keyed by their long name, with "-o" stored as "--output"; a repeated option keeps
// its last value because the map entry is overwritten.
struct CommandLine {
    std::string command;
    std::map<std::string, std::string> options;
    std::string file;
};

// Every argument that starts with '-' takes the next argument as its value, so there are no bare
// flags; for example "sign --key k.pem --cert c.pem -o out app" gives the options --cert, --key
// and --output and the file app.
CommandLine parse(int argc, char** argv) {
    if (argc < 2) {
        throw UsageError("no command given");
    }
    CommandLine line;
    line.command = argv[1];
    if (line.command != "sign" && line.command != "verify") {
        throw UsageError("unknown command " + line.command);
    }
    for (int index = 2; index < argc; ++index) {
        const std::string argument = argv[index];
        // A lone "-" is one character long, so it counts as a file name rather than an option.
        if (argument.size() > 1 && argument[0] == '-') {
            if (index + 1 >= argc) {
                throw UsageError(argument + " needs a value");
            }
            const std::string name = argument == "-o" ? "--output" : argument;
            // The value is taken as it stands even if it starts with '-': "--key --cert" makes
            // "--cert" the key path.
            line.options[name] = argv[++index];
        } else if (line.file.empty()) {
            line.file = argument;
        } else {
            throw UsageError("more than one file given");
        }
    }
    // This is checked before the option names, so a missing file is reported even when an option
    // is unknown.
    if (line.file.empty()) {
        throw UsageError("no file given");
    }
    const std::vector<std::string> allowed =
        line.command == "sign"
            ? std::vector<std::string>{"--key", "--cert", "--chain", "--version", "--output"}
            : std::vector<std::string>{"--anchors", "--publisher", "--version", "--running"};
    for (const auto& [name, value] : line.options) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            throw UsageError("unknown option " + name);
        }
    }
    // Only sign has required options; verify runs on defaults from the build.
    if (line.command == "sign" &&
        (!line.options.contains("--key") || !line.options.contains("--cert"))) {
        throw UsageError("sign needs --key and --cert");
    }
    return line;
}

// Reads the whole file as raw bytes; an empty file gives an empty vector, not an error.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw FileError("cannot read " + path);
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // Only badbit marks a read error here, since reaching the end of the file is how the copy
    // normally stops.
    if (in.bad()) {
        throw FileError("cannot read " + path);
    }
    return bytes;
}

std::string readText(const std::string& path) {
    const std::vector<std::uint8_t> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Written beside the output and renamed over it, with the input's permissions.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
               std::filesystem::perms permissions) {
    // Any existing file with this name is truncated and reused.
    const std::string temporary = path + ".signing";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // The flush result tells whether the buffered bytes reached the file; on failure the
        // partial temporary is removed before throwing.
        if (!out.flush()) {
            std::filesystem::remove(temporary);
            throw FileError("cannot write " + temporary);
        }
    }
    std::error_code error;
    std::filesystem::permissions(temporary, permissions, error);
    // The temporary sits beside the output, so on POSIX the rename replaces the output in one step
    // and readers see either the old file or the whole new one.
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary);
        throw FileError("cannot write " + path + ": " + error.message());
    }
}

// Reads the input, cuts off an earlier signature, optionally writes the version note, appends a
// new signature, then writes the result with the input's permissions.
int sign(const CommandLine& line) {
    std::vector<std::uint8_t> bytes = readFile(line.file);
    // An earlier signature goes: the new one covers the program alone.
    if (const std::optional<std::size_t> content = platform::signedContentLength(bytes)) {
        // If signedContentLength reports, for example, 1000 for a 1500-byte signed file, only the
        // first 1000 bytes are kept and signed again.
        bytes.resize(*content);
    }
    // An OperationError means the version text was refused and is reported as a usage error; any
    // other runtime_error means the file could not take the note.
    if (const auto version = line.options.find("--version"); version != line.options.end()) {
        try {
            platform::setVersionNote(bytes, update::parseVersion(version->second));
        } catch (const printing::OperationError& error) {
            throw UsageError("--version " + version->second + ": " + error.text());
        } catch (const std::runtime_error& error) {
            throw FileError(line.file + ": " + error.what());
        }
    }
    // Without --chain an empty string is passed, so only the key and certificate go into the
    // signature.
    const std::string chain =
        line.options.contains("--chain") ? readText(line.options.at("--chain")) : std::string();
    std::vector<std::uint8_t> signedBytes;
    try {
        signedBytes = platform::appendSignature(bytes, readText(line.options.at("--key")),
                                                readText(line.options.at("--cert")), chain);
    } catch (const std::runtime_error& error) {
        // A FileError from readText is also a runtime_error, so it is caught here and rethrown
        // with the same message.
        throw FileError(error.what());
    }
    std::error_code error;
    // The permissions come from the input even when --output names another file; if the input's
    // status cannot be read, the output gets owner read and write only.
    std::filesystem::perms permissions = std::filesystem::status(line.file, error).permissions();
    if (error) {
        permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    }
    const std::string output =
        line.options.contains("--output") ? line.options.at("--output") : line.file;
    writeFile(output, signedBytes, permissions);
    std::cout << "signed: " << output << "\n";
    return kAccepted;
}

// Builds the same verifier chain the station uses, from the build's anchors, publisher and app
// version unless overridden, and reports either acceptance or the station's refusal text.
int verify(const CommandLine& line) {
    const std::string anchors = line.options.contains("--anchors")
                                    ? readText(line.options.at("--anchors"))
                                    : std::string(build::kInstallerTrustAnchorsPem);
    const std::string publisher = line.options.contains("--publisher")
                                      ? line.options.at("--publisher")
                                      : std::string(build::kInstallerPublisher);
    const platform::AppendedSignatureVerifier signatures(anchors);
    const std::string running =
        line.options.contains("--running")
            ? std::filesystem::absolute(line.options.at("--running")).string()
            : std::string();
    platform::LinuxVerificationSystem system(
        signatures, [] { return std::filesystem::path(); }, [running] { return running; });
    update::InstallerVerifier verifier(system, build::kAppVersion, publisher);
    // The path is made absolute before it is handed to openProgram and checkPublisher.
    const std::string path = std::filesystem::absolute(line.file).string();
    try {
        // Opened once, as the station opens a program: the signature and the version are read
        // from the same bytes.
        const std::unique_ptr<update::InstallerFile> file = verifier.openProgram(path);
        verifier.checkPublisher(path, file.get());
        std::string carried;
        // With --version the file's note is checked against the given text, and that text is
        // printed; otherwise the version read from the file is printed.
        if (const auto version = line.options.find("--version"); version != line.options.end()) {
            verifier.checkFileVersion(*file, version->second);
            carried = version->second;
        } else {
            carried = update::versionText(system.readFileVersion(*file));
        }
        std::cout << "accepted: signed by " << publisher << ", version " << carried << "\n";
        return kAccepted;
    } catch (const printing::OperationError& refusal) {
        std::cout << refusal.text() << "\n";
        return kRefused;
    }
}

} // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the sole argument; "pellix-sign --help x" goes to parse and fails
    // as an unknown command.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsageText << "\nThis build's publisher: " << build::kInstallerPublisher
                  << "\n";
        return kAccepted;
    }
    try {
        const CommandLine line = parse(argc, argv);
        // Exceptions other than UsageError and FileError are not caught here.
        return line.command == "sign" ? sign(line) : verify(line);
    } catch (const UsageError& error) {
        std::cerr << "pellix-sign: " << error.what() << "\n\n" << kUsageText;
        return kUsage;
    } catch (const FileError& error) {
        std::cerr << "pellix-sign: " << error.what() << "\n";
        return kFailed;
    }
}
