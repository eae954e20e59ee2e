#pragma once

#include "engine/value.h"

#include <optional>
#include <string>

namespace pellix::engine {

// A method call as it crosses a channel: the method's name and its argument value.
struct MethodCall {
    std::string method;
    Value arguments;
};

// The answer envelope of a method call: a result, or an error with code, message and details.
struct MethodEnvelope {
    bool success = true;
    Value result;
    std::string errorCode;
    std::string errorMessage;
    Value errorDetails;
};

// The binary codec of both channels. Each value is a type byte followed by its payload, in
// little-endian order: 0 null, 1 true, 2 false, 3 int32, 4 int64, 6 float64 (aligned to 8 bytes
// from the start of the message), 7 UTF-8 text, 8 bytes, 12 list, 13 map. Sizes take one byte
// below 254, else 254 and a uint16, or 255 and a uint32. Integers that fit 32 bits are written as
// int32 and read back as 64-bit integers, so an integer always stays an integer.
class StandardCodec {
public:
    static Bytes encode(const Value& value);
    // Raises CodecError on truncated, malformed or trailing bytes.
    static Value decode(const Bytes& bytes);

    static Bytes encodeMethodCall(const MethodCall& call);
    static MethodCall decodeMethodCall(const Bytes& bytes);

    static Bytes encodeSuccessEnvelope(const Value& result);
    static Bytes encodeErrorEnvelope(const std::string& code, const std::string& message,
                                     const Value& details);
    static MethodEnvelope decodeEnvelope(const Bytes& bytes);
};

} // namespace pellix::engine
