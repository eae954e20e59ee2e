// The binary codec of both channels: any bytes are read as a value, a method call and an answer
// envelope. Each is refused with CodecError only, and what is read writes back to bytes that
// read again to the same value.

#include "engine/channel_errors.h"
#include "engine/standard_codec.h"
#include "fuzz/fuzz_support.h"

using namespace pellix::engine;
using pellix::fuzz::require;

namespace {

// Written again, read again and written once more, a value gives the same bytes.
void requireStable(const Bytes& written, const char* what) {
    const Bytes again = StandardCodec::encode(StandardCodec::decode(written));
    require(again == written, what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, data + size);
    try {
        requireStable(StandardCodec::encode(StandardCodec::decode(bytes)), "value round trip");
    } catch (const CodecError&) {
    }
    try {
        const MethodCall call = StandardCodec::decodeMethodCall(bytes);
        const Bytes written = StandardCodec::encodeMethodCall(call);
        const MethodCall again = StandardCodec::decodeMethodCall(written);
        require(again.method == call.method && StandardCodec::encodeMethodCall(again) == written,
                "method call round trip");
    } catch (const CodecError&) {
    }
    try {
        const MethodEnvelope envelope = StandardCodec::decodeEnvelope(bytes);
        const Bytes written =
            envelope.success
                ? StandardCodec::encodeSuccessEnvelope(envelope.result)
                : StandardCodec::encodeErrorEnvelope(envelope.errorCode, envelope.errorMessage,
                                                     envelope.errorDetails);
        const MethodEnvelope again = StandardCodec::decodeEnvelope(written);
        require(again.success == envelope.success && again.errorCode == envelope.errorCode &&
                    again.errorMessage == envelope.errorMessage,
                "envelope round trip");
    } catch (const CodecError&) {
    }
    return 0;
}
