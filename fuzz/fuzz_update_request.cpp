// The update channel's "verify" arguments, decoded from the channel's bytes as the host receives
// them, then read and checked as the station does: a refusal is always one of the station's
// texts, and a request that goes on to open a file names the staged installer and nothing else.

#include "engine/channel_errors.h"
#include "engine/standard_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/update_fuzz_system.h"
#include "pellix_print/update/update_operations.h"

using namespace pellix;
using pellix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine::Value arguments;
    try {
        arguments = engine::StandardCodec::decode(engine::Bytes(data, data + size));
    } catch (const engine::CodecError&) {
        return 0;
    }
    fuzz::RefusingVerificationSystem system;
    update::InstallerVerifier verifier(system, "1.0.0+1", "KELMORAN");
    try {
        verifier.verifyInstaller(update::readInstallerRequest(arguments));
        require(false, "nothing is accepted without a file");
    } catch (const printing::OperationError& error) {
        const std::string text = error.text();
        require(fuzz::isWholeUtf8(text) && !text.empty(), "refusal text");
    }
    if (system.opened) {
        require(fuzz::acceptablePath(*system.opened), "only the staged installer is opened");
    }
    return 0;
}
