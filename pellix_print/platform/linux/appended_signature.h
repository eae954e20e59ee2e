#pragma once

#include "pellix_print/update/installer_verification.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A signed Linux executable carries its signature the way signed kernel modules do: the file's
// own bytes, then a detached CMS signature (DER) of exactly those bytes, then a fixed trailer of
// the signature's length (4 bytes, big-endian) and a magic text.
namespace pellix::platform {

inline constexpr std::string_view kSignatureMagic = "~Pellix signature appended~\n";
inline constexpr std::size_t kSignatureTrailerBytes = 4 + kSignatureMagic.size();
// Larger signatures are refused unread: a signing certificate with its chain stays far below.
inline constexpr std::size_t kMaxSignatureBytes = 1024 * 1024;
// How far a signing time may lie ahead of the station's clock: a clock a few minutes behind the
// signer's is common, and a few minutes gain an attacker nothing (see the README's signing
// policy).
inline constexpr std::int64_t kSigningClockToleranceSeconds = 5 * 60;

// Verifies appended signatures against a fixed set of trust anchors.
class AppendedSignatureVerifier {
public:
    // `anchorsPem`: the trusted root certificates, PEM, one or more; none trusts nothing. An
    // anchor that has expired by the time of a verification is no anchor for it.
    explicit AppendedSignatureVerifier(std::string_view anchorsPem);
    ~AppendedSignatureVerifier();
    AppendedSignatureVerifier(const AppendedSignatureVerifier&) = delete;
    AppendedSignatureVerifier& operator=(const AppendedSignatureVerifier&) = delete;

    // How many anchors were read.
    std::size_t anchorCount() const { return anchorCount_; }

    // The signer of the file when its one canonical signature (DER as it re-encodes, one
    // signer, no unsigned attribute, no revocation entry, no certificate but the signer's and
    // the intermediates up to its anchor, each once) covers every byte before it as binary
    // content with SHA-256 or stronger, carries a signed signing time at most a few minutes
    // ahead of the clock, and was made by a code-signing certificate (no authority; key usage
    // digitalSignature; one common name, one organisation) whose chain reaches an anchor that
    // has not expired, at that signing time, with code signing allowed at every link, RSA of
    // 2048 bits or EC of 256 bits and more, and the algorithms of security level 2; none
    // otherwise.
    std::optional<update::SignerNames> verify(update::InstallerFile& file) const;

private:
    struct Anchors;
    Anchors* anchors_ = nullptr;
    std::size_t anchorCount_ = 0;
};

// The length of the signed content when the bytes end with a signature trailer; none otherwise.
std::optional<std::size_t> signedContentLength(std::span<const std::uint8_t> bytes);

// Signs `content` with the key and certificate (PEM; `chainPem` adds intermediate certificates)
// and answers content + signature + trailer. Raises std::runtime_error with OpenSSL's reason.
std::vector<std::uint8_t> appendSignature(std::span<const std::uint8_t> content,
                                          std::string_view keyPem, std::string_view certificatePem,
                                          std::string_view chainPem);

} // namespace pellix::platform
