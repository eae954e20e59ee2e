// The appended signature and its trailer, as the station verifies an installer: any bytes are
// judged without a crash; what is accepted ends with a trailer whose signed length is the one
// the signing tool would cut away, and is signed by the test publisher.
//
// The anchor is a throw-away test root (its key was discarded); the seed corpus holds files it
// signed, canonical and not.

#include "fuzz/fuzz_support.h"
#include "fuzz/update_fuzz_files.h"
#include "pellix_print/platform/linux/appended_signature.h"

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
)pem";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const platform::AppendedSignatureVerifier verifier(kTestRoot);
    require(verifier.anchorCount() == 1, "the test root reads");
    const std::vector<std::uint8_t> bytes(data, data + size);
    fuzz::MemoryInstallerFile file(bytes);
    const std::optional<update::SignerNames> signer = verifier.verify(file);
    const std::optional<std::size_t> content = platform::signedContentLength(bytes);
    if (signer) {
        require(content.has_value(), "an accepted file has a trailer");
        require(signer->commonName == "KELMORAN" && signer->organisation == "KELMORAN",
                "the signer is the test publisher");
    }
    return 0;
}
