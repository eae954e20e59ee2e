#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Certificates made at test time with the openssl command: a root the tests trust and signers
// with the names a release's signer may or may not carry. Nothing here is trusted by the
// station itself; tests hand the root to the verifier.
namespace pellix::update::testing {

inline constexpr const char* kPublisher = "KELMORAN";

struct Signer {
    std::string keyPem;
    std::string certificatePem;
    std::filesystem::path keyFile;
    std::filesystem::path certificateFile;
};

class SigningKit {
public:
    // Made once per test program, in a temporary folder removed at its end.
    static const SigningKit& instance();

    std::string rootPem;
    std::filesystem::path rootFile;
    Signer publisher;           // CN and O both KELMORAN, code signing
    Signer otherPublisher;      // CN and O both "AUTRE EDITEUR"
    Signer organisationDiffers; // CN KELMORAN, O "KELMORAN SAS"
    Signer noCommonName;        // O KELMORAN only
    Signer noCodeSigning;       // KELMORAN, but for e-mail protection only
    Signer untrusted;           // KELMORAN, issued by a root nobody trusts
    Signer buildPublisher;      // CN and O both the build's own publisher

private:
    SigningKit();
};

// A small ELF program (a copy of /bin/true), with the version note when one is given, signed
// by the signer when one is given.
std::vector<std::uint8_t> program(const Signer* signer, const std::optional<std::string>& version);

std::vector<std::uint8_t> readBytes(const std::filesystem::path& file);
void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes,
                bool executable = false);
std::string sha256Hex(const std::vector<std::uint8_t>& bytes);

} // namespace pellix::update::testing
