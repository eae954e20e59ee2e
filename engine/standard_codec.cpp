/*
 * Turns Values into the channels' byte form and back, and uses that form to frame method calls and
 * their answer envelopes. Writer appends to a caller's buffer, and Reader walks a borrowed buffer
 * with a position that only moves forward. Both count positions from the start of the whole
 * message, so a float64's padding depends on everything written before it. Each decoding function
 * ends with expectEnd, so a message must be used up exactly.
 */
#include "engine/standard_codec.h"

#include "engine/channel_errors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace pellix::engine {
namespace {

// The type bytes of the wire format; Reader::value refuses any tag not listed here as unknown.
enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kList = 12,
    kMap = 13,
};

// raw copies values byte for byte in the machine's order, so only a little-endian machine produces
// the little-endian wire order.
static_assert(std::endian::native == std::endian::little, "the codec writes little-endian");

class Writer {
public:
    explicit Writer(Bytes& out) : out_(out) {}

    void value(const Value& value) {
        switch (value.type()) {
        case Value::Type::Null:
            byte(kNull);
            break;
        case Value::Type::Bool:
            byte(value.asBool() ? kTrue : kFalse);
            break;
        // Example: 5 is written as tag 3 and four bytes, 2^31 as tag 4 and eight bytes; the reader
        // widens both to a 64-bit integer.
        case Value::Type::Int: {
            const std::int64_t number = value.asInt();
            if (number >= std::numeric_limits<std::int32_t>::min() &&
                number <= std::numeric_limits<std::int32_t>::max()) {
                byte(kInt32);
                raw(static_cast<std::int32_t>(number));
            } else {
                byte(kInt64);
                raw(number);
            }
            break;
        }
        case Value::Type::Double:
            byte(kFloat64);
            // The padding is counted from the start of the buffer: a double whose tag sits at
            // offset 0 gets seven zero bytes and starts at offset 8, so a lone double encodes to
            // 16 bytes.
            align(8);
            raw(value.asDouble());
            break;
        case Value::Type::String:
            byte(kString);
            text(value.asString());
            break;
        case Value::Type::ByteArray: {
            const Bytes& bytes = value.asBytes();
            byte(kUint8List);
            size(bytes.size());
            out_.insert(out_.end(), bytes.begin(), bytes.end());
            break;
        }
        case Value::Type::List:
            byte(kList);
            size(value.asList().size());
            for (const Value& item : value.asList()) {
                this->value(item);
            }
            break;
        case Value::Type::Map:
            byte(kMap);
            size(value.asMap().size());
            for (const auto& [key, item] : value.asMap()) {
                // Keys are written as tagged texts, and Reader::value demands that tag before
                // every key.
                byte(kString);
                text(key);
                this->value(item);
            }
            break;
        }
    }

    void byte(std::uint8_t value) { out_.push_back(value); }

private:
    template <typename T> void raw(T value) {
        std::uint8_t buffer[sizeof(T)];
        std::memcpy(buffer, &value, sizeof(T));
        out_.insert(out_.end(), buffer, buffer + sizeof(T));
    }

    // Example: 200 takes one byte, 300 takes 254 and a uint16, and 70000 takes 255 and a uint32; a
    // size beyond the uint32 range cannot be written and raises CodecError.
    void size(std::size_t value) {
        if (value < 254) {
            byte(static_cast<std::uint8_t>(value));
        } else if (value <= 0xffff) {
            byte(254);
            raw(static_cast<std::uint16_t>(value));
        } else if (value <= 0xffffffffu) {
            byte(255);
            raw(static_cast<std::uint32_t>(value));
        } else {
            throw CodecError("value too large for the channel codec");
        }
    }

    void text(const std::string& value) {
        size(value.size());
        out_.insert(out_.end(), value.begin(), value.end());
    }

    void align(std::size_t alignment) {
        while (out_.size() % alignment != 0) {
            byte(0);
        }
    }

    Bytes& out_;
};

class Reader {
public:
    explicit Reader(const Bytes& in) : in_(in) {}

    // Nested lists and maps beyond this depth are refused rather than risking the stack.
    static constexpr int kMaxDepth = 512;
    // Elements reserved ahead for a list; a longer list grows as its elements arrive.
    static constexpr std::size_t kReservedElements = 16;

    // Each container level adds one to depth, starting from 0, so a value at depth 512 still
    // reads, while a value at depth 513 raises CodecError before its tag is consumed.
    Value value(int depth = 0) {
        if (depth > kMaxDepth) {
            throw CodecError("channel message nested too deeply");
        }
        const std::uint8_t tag = byte();
        switch (tag) {
        case kNull:
            return Value();
        case kTrue:
            return Value(true);
        case kFalse:
            return Value(false);
        case kInt32:
            return Value(std::int64_t{raw<std::int32_t>()});
        case kInt64:
            return Value(raw<std::int64_t>());
        case kFloat64:
            // Skips the writer's zero padding without checking its bytes, so reading stays in step
            // with Writer::align.
            align(8);
            return Value(raw<double>());
        case kString:
            return Value(text());
        case kUint8List: {
            const std::size_t length = size();
            // Checked before the copy, so a claimed length longer than the rest of the message
            // raises CodecError instead of reading past the end.
            need(length);
            Bytes bytes(in_.begin() + static_cast<std::ptrdiff_t>(position_),
                        in_.begin() + static_cast<std::ptrdiff_t>(position_ + length));
            position_ += length;
            return Value(std::move(bytes));
        }
        case kList: {
            const std::size_t count = size();
            need(count); // every element takes at least one byte
            ValueList list;
            // A declared count is only a claim: reserving much for it would let each nesting level
            // of a small message ask for room again (512 levels of 1,024 elements held 46 MB for
            // a message of 4 KB), so only a little is reserved and the list grows as its
            // elements arrive.
            list.reserve(std::min<std::size_t>(count, kReservedElements));
            // Example: a list claiming 1000 elements with 10 bytes left fails at need above, while
            // one claiming 1000 with 1000 bytes left reserves 16 and grows as the elements are
            // read.
            for (std::size_t i = 0; i < count; ++i) {
                list.push_back(value(depth + 1));
            }
            return Value(std::move(list));
        }
        case kMap: {
            const std::size_t count = size();
            // Each entry takes at least a key tag and a length byte, so a count above half the
            // remaining bytes is refused at once.
            need(count * 2);
            ValueMap map;
            for (std::size_t i = 0; i < count; ++i) {
                if (byte() != kString) {
                    throw CodecError("channel map key is not a text");
                }
                // The offset of the key's tag byte, just consumed, reported if the key turns out
                // to be a repeat.
                const std::size_t keyStart = position_ - 1;
                std::string key = text();
                // A repeated key is refused rather than overwritten, since ValueMap::set would
                // keep the first position and the last value.
                if (map.contains(key)) {
                    throw CodecError("channel map repeats a key at byte " +
                                     std::to_string(keyStart));
                }
                map.set(std::move(key), value(depth + 1));
            }
            return Value(std::move(map));
        }
        default:
            throw CodecError("unknown channel value type " + std::to_string(tag));
        }
    }

    std::uint8_t byte() {
        need(1);
        return in_[position_++];
    }

    std::string text() {
        const std::size_t length = size();
        need(length);
        std::string result(reinterpret_cast<const char*>(in_.data() + position_), length);
        position_ += length;
        return result;
    }

    bool atEnd() const { return position_ == in_.size(); }

    void expectEnd() const {
        if (!atEnd()) {
            throw CodecError("channel message has trailing bytes");
        }
    }

private:
    template <typename T> T raw() {
        need(sizeof(T));
        T value;
        std::memcpy(&value, in_.data() + position_, sizeof(T));
        position_ += sizeof(T);
        return value;
    }

    // Mirrors Writer::size: below 254 the first byte is the size itself, 254 announces a uint16
    // and 255 a uint32.
    std::size_t size() {
        const std::uint8_t first = byte();
        if (first < 254) {
            return first;
        }
        if (first == 254) {
            return raw<std::uint16_t>();
        }
        return raw<std::uint32_t>();
    }

    void align(std::size_t alignment) {
        const std::size_t padding = (alignment - position_ % alignment) % alignment;
        need(padding);
        position_ += padding;
    }

    // position_ never passes in_.size(), so the subtraction cannot wrap; every read goes through
    // this check before touching in_.
    void need(std::size_t count) const {
        if (count > in_.size() - position_) {
            throw CodecError("channel message is truncated");
        }
    }

    const Bytes& in_;
    std::size_t position_ = 0;
};

} // namespace

Bytes StandardCodec::encode(const Value& value) {
    Bytes out;
    Writer(out).value(value);
    return out;
}

Value StandardCodec::decode(const Bytes& bytes) {
    Reader reader(bytes);
    Value value = reader.value();
    reader.expectEnd();
    return value;
}

Bytes StandardCodec::encodeMethodCall(const MethodCall& call) {
    Bytes out;
    Writer writer(out);
    // A call is two values back to back in one buffer, the name as a text and then the arguments,
    // with no envelope byte.
    writer.value(Value(call.method));
    writer.value(call.arguments);
    return out;
}

MethodCall StandardCodec::decodeMethodCall(const Bytes& bytes) {
    Reader reader(bytes);
    Value method = reader.value();
    if (!method.isString()) {
        throw CodecError("channel method name is not a text");
    }
    Value arguments = reader.value();
    reader.expectEnd();
    return MethodCall{method.asString(), std::move(arguments)};
}

Bytes StandardCodec::encodeSuccessEnvelope(const Value& result) {
    Bytes out;
    Writer writer(out);
    // The envelope's first byte is a bare marker, not a tagged value: 0 for success, 1 for an
    // error.
    writer.byte(0);
    writer.value(result);
    return out;
}

Bytes StandardCodec::encodeErrorEnvelope(const std::string& code, const std::string& message,
                                         const Value& details) {
    Bytes out;
    Writer writer(out);
    writer.byte(1);
    writer.value(Value(code));
    writer.value(Value(message));
    writer.value(details);
    return out;
}

MethodEnvelope StandardCodec::decodeEnvelope(const Bytes& bytes) {
    Reader reader(bytes);
    MethodEnvelope envelope;
    const std::uint8_t kind = reader.byte();
    if (kind == 0) {
        envelope.result = reader.value();
    } else if (kind == 1) {
        const Value code = reader.value();
        const Value message = reader.value();
        // The code must be text; the message may be text or null, and null becomes an empty string
        // below.
        if (!code.isString() || !(message.isString() || message.isNull())) {
            throw CodecError("channel error envelope is malformed");
        }
        envelope.success = false;
        envelope.errorCode = code.asString();
        envelope.errorMessage = message.isNull() ? std::string() : message.asString();
        envelope.errorDetails = reader.value();
    } else {
        throw CodecError("unknown channel envelope " + std::to_string(kind));
    }
    reader.expectEnd();
    return envelope;
}

} // namespace pellix::engine
