// The appended signature and its trailer, as the station verifies an installer: any bytes are
// judged without a crash; what is accepted ends with a trailer whose signed length is the one
// the signing tool would cut away, and is signed by the test publisher.
//
// The anchors are two throw-away test roots (their keys were discarded); the seed corpus holds
// files they signed, canonical and not, and one for each kind of entry that could ride beside
// the signer's chain (a certificate or revocation entry of another format, a revocation list,
// the anchor itself, the signer's certificate twice) and a signer without a key usage.

#include "fuzz/fuzz_support.h"
#include "fuzz/update_fuzz_files.h"
#include "pellix_print/platform/linux/appended_signature.h"

#include <ctime>

using namespace pellix;
using pellix::fuzz::require;

namespace {

constexpr const char* kTestRoot = R"pem(-----BEGIN CERTIFICATE-----
MIIByzCCAXGgAwIBAgIUIuFK3RzrcoDlZ9PS9YKnGfvYYMIwCgYIKoZIzj0EAwIw
MjEZMBcGA1UEAwwQUGVsbGl4IEZ1enogUm9vdDEVMBMGA1UECgwMUGVsbGl4IFRl
c3RzMCAXDTI2MTIxNzA5MjcxNFoYDzIxMjYxMTIzMDkyNzE0WjAyMRkwFwYDVQQD
DBBQZWxsaXggRnV6eiBSb290MRUwEwYDVQQKDAxQZWxsaXggVGVzdHMwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAAStqjP7mXc2sj+EuODWvzDJUrcxK0dKR8FTHpsv
GUmWDTXdDPXqO3hiPI4MaPqTdCZtEeKpCN6ZUla3Xqipj2PJo2MwYTAdBgNVHQ4E
FgQUSof/4FA7z1tyIOZRW9h9LHF8BkowHwYDVR0jBBgwFoAUSof/4FA7z1tyIOZR
W9h9LHF8BkowDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwCgYIKoZI
zj0EAwIDSAAwRQIhAK5R8EpksszchJlGoLXFsA3mJrqO5ZSr1bu6Fogs7qEdAiAb
L9EW6GjnuZP14vUUxdBFYaO/7xUTwj9AmS0VE7m9FA==
-----END CERTIFICATE-----
-----BEGIN CERTIFICATE-----
MIIBrTCCAVSgAwIBAgIUcTXZT49xQiuBV+COBkTHG6V16lUwCgYIKoZIzj0EAwIw
NDEbMBkGA1UEAwwSUGVsbGl4IEZ1enogUm9vdCAyMRUwEwYDVQQKDAxQZWxsaXgg
VGVzdHMwIBcNMjYxMjE3MjI0NjQ3WhgPMjEyNjExMjMyMjQ2NDdaMDQxGzAZBgNV
BAMMElBlbGxpeCBGdXp6IFJvb3QgMjEVMBMGA1UECgwMUGVsbGl4IFRlc3RzMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZHrX9q9R98VXfcDJXn2OSMnwty5Juf5Z
w0WRcPrpYmgw07kYOztOxakjW1SpM7QrUYYv45sIx3bTf1z4b/su/KNCMEAwDwYD
VR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwHQYDVR0OBBYEFBEXOiXnPPwk
Ss7+q5yVd0BE/Y3lMAoGCCqGSM49BAMCA0cAMEQCIAHpEfV4d5CA/5R1YjmFAb3H
POt8PPi5fmnpF+dyidq5AiBVitzUsmfOlTZQqFMQ6oht2cjmbm+NOwY9Av7F7TsF
NA==
-----END CERTIFICATE-----
)pem";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const platform::AppendedSignatureVerifier verifier(kTestRoot);
    require(verifier.anchorCount() == 2, "the test roots read");
    const std::vector<std::uint8_t> bytes(data, data + size);
    fuzz::MemoryInstallerFile file(bytes);
    const std::optional<update::SignerNames> signer = verifier.verify(file);
    const std::optional<std::size_t> content = platform::signedContentLength(bytes);
    if (signer) {
        require(content.has_value(), "an accepted file has a trailer");
        require(signer->commonName == "KELMORAN" && signer->organisation == "KELMORAN",
                "the signer is the test publisher");
        require(signer->signingTime <= static_cast<std::int64_t>(std::time(nullptr)) +
                                           platform::kSigningClockToleranceSeconds,
                "an accepted signing time is at most a few minutes ahead");
    }
    return 0;
}
