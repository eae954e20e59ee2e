/*
 * Checks the binary value codec: the exact bytes for each value kind, the longer size forms, the
 * alignment of doubles, and the strict refusal of malformed input with CodecError. It also covers
 * method-call and envelope framing, strict typed reads from Value, and ValueMap's insertion order
 * and key lookup. The golden table is checked in both directions, encoding to the bytes and
 * decoding them back, so a change on either side shows up.
 */
#include "engine/channel_errors.h"
#include "engine/standard_codec.h"

#include <gtest/gtest.h>
#include <limits>

namespace pellix::engine {
namespace {

struct GoldenCase {
    const char* name;
    Value value;
    Bytes bytes;
};

// Each case pairs a value with its full encoding; the map case lists b before a, so the bytes
// follow insertion order, not sorted keys.
std::vector<GoldenCase> goldenCases() {
    return {
        {"null", Value(), {0x00}},
        {"true", Value(true), {0x01}},
        {"false", Value(false), {0x02}},
        {"small int as int32", Value(1), {0x03, 0x01, 0x00, 0x00, 0x00}},
        {"negative int32", Value(-2), {0x03, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"int beyond 32 bits",
         Value(std::int64_t{0x100000000}),
         {0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"double aligned to 8",
         Value(1.5),
         {0x06, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
        {"UTF-8 text", Value("é·"), {0x07, 0x04, 0xC3, 0xA9, 0xC2, 0xB7}},
        {"empty text", Value(""), {0x07, 0x00}},
        {"bytes", Value(Bytes{0x25, 0x50, 0x44, 0x46}), {0x08, 0x04, 0x25, 0x50, 0x44, 0x46}},
        {"list", Value(ValueList{Value(1), Value()}), {0x0C, 0x02, 0x03, 1, 0, 0, 0, 0x00}},
        {"map keeps key order",
         Value(ValueMap{{"b", Value(true)}, {"a", Value(false)}}),
         {0x0D, 0x02, 0x07, 0x01, 'b', 0x01, 0x07, 0x01, 'a', 0x02}},
    };
}

TEST(StandardCodec, WritesTheGoldenBytesAndReadsThemBack) {
    for (const auto& golden : goldenCases()) {
        SCOPED_TRACE(golden.name);
        EXPECT_EQ(StandardCodec::encode(golden.value), golden.bytes);
        EXPECT_EQ(StandardCodec::decode(golden.bytes), golden.value);
    }
}

TEST(StandardCodec, WritesLongSizesWithTheirMarkers) {
    const std::string text254(254, 'x');
    const Bytes encoded = StandardCodec::encode(Value(text254));
    // The size no longer fits in one byte: a 254 marker and two size bytes follow the type byte,
    // so the total is 1 + 3 + 254 = 258 bytes.
    ASSERT_EQ(encoded.size(), 1u + 3u + 254u);
    EXPECT_EQ((Bytes{encoded[0], encoded[1], encoded[2], encoded[3]}),
              (Bytes{0x07, 254, 0xFE, 0x00}));

    const Bytes large(70000, 0xAB);
    const Bytes encodedLarge = StandardCodec::encode(Value(large));
    // 70,000 is 0x011170, written after the 255 marker as the four little-endian bytes 70 11 01
    // 00.
    EXPECT_EQ((Bytes{encodedLarge[0], encodedLarge[1], encodedLarge[2], encodedLarge[3],
                     encodedLarge[4], encodedLarge[5]}),
              (Bytes{0x08, 255, 0x70, 0x11, 0x01, 0x00}));
    EXPECT_EQ(StandardCodec::decode(encodedLarge), Value(large));
}

TEST(StandardCodec, RoundTripsNestedValuesExactly) {
    const Value value(ValueMap{
        {"id", Value("5F0C9A2E-0000-4000-8000-000000000001")},
        {"widthMM", Value(101.6)},
        {"count", Value(std::numeric_limits<std::int64_t>::min())},
        {"max", Value(std::numeric_limits<std::int64_t>::max())},
        {"preview", Value(Bytes{0x89, 'P', 'N', 'G', 0x00})},
        {"printers",
         Value(ValueList{Value(ValueMap{{"accessible", Value(true)}, {"error", Value()}})})},
        {"nested", Value(ValueList{Value(ValueList{}), Value(ValueMap{}), Value(-0.0)})},
    });
    const Value decoded = StandardCodec::decode(StandardCodec::encode(value));
    EXPECT_EQ(decoded, value);
    // Kinds survive the round trip: both int64 limits stay ints, 101.6 stays a double and the
    // preview stays bytes.
    EXPECT_TRUE(decoded.asMap().get("count").isInt());
    EXPECT_TRUE(decoded.asMap().get("widthMM").isDouble());
    EXPECT_TRUE(decoded.asMap().get("preview").isBytes());
    std::vector<std::string> keys;
    for (const auto& entry : decoded.asMap()) {
        keys.push_back(entry.first);
    }
    // Keys come back in the order they were written, not sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "widthMM", "count", "max", "preview",
                                              "printers", "nested"}));
}

TEST(StandardCodec, AlignsDoublesFromTheStartOfTheMessage) {
    // Inside a method call the double's padding depends on what precedes it.
    const Bytes call = StandardCodec::encodeMethodCall(MethodCall{"x", Value(2.0)});
    // 07 01 'x' 06 then padding to offset 8
    ASSERT_EQ(call.size(), 16u);
    // The double's type byte sits at offset 3, so four padding bytes bring its value to offset 8,
    // and 4 + 4 + 8 gives the 16 bytes asserted above.
    EXPECT_EQ(call[3], 0x06);
    EXPECT_EQ(StandardCodec::decodeMethodCall(call).arguments, Value(2.0));
}

TEST(StandardCodec, RefusesMalformedBytes) {
    // Each case breaks one rule: nothing to read, an unknown type, a value or text that runs past
    // the end, bytes left over, a map key that is not text or is repeated, and a list count larger
    // than the bytes that follow.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"unknown type", {0x09}},
        {"truncated int", {0x03, 0x01, 0x00}},
        {"text longer than the message", {0x07, 0x05, 'a'}},
        {"trailing bytes", {0x00, 0x00}},
        {"map key not a text", {0x0D, 0x01, 0x03, 1, 0, 0, 0, 0x00}},
        {"repeated map key", {0x0D, 0x02, 0x07, 0x01, 'a', 0x00, 0x07, 0x01, 'a', 0x00}},
        {"list count beyond the message", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(StandardCodec::decode(bytes), CodecError);
    }
}

TEST(StandardCodec, RefusesExcessiveNesting) {
    // Alternating list type bytes with counts of 1 nests 50,000 one-element lists, each inside the
    // next.
    Bytes bytes(100000, 0x0C);
    for (std::size_t i = 1; i < bytes.size(); i += 2) {
        bytes[i] = 0x01;
    }
    EXPECT_THROW(StandardCodec::decode(bytes), CodecError);
}

// A map of `count` keys "k0", "k1", ... with the values 0, 1, ..., then `extra` raw entries.
Bytes encodedMap(std::size_t count, const Bytes& extra = {}, std::size_t extraEntries = 0) {
    // Always uses the 255 marker and a four-byte size, whatever the count; the size includes
    // extraEntries, whose bytes come only from extra.
    Bytes bytes{0x0D, 0xFF};
    const auto total = static_cast<std::uint32_t>(count + extraEntries);
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(total >> shift));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string key = "k" + std::to_string(i);
        bytes.push_back(0x07);
        bytes.push_back(static_cast<std::uint8_t>(key.size()));
        bytes.insert(bytes.end(), key.begin(), key.end());
        // Each value is an int32 whose low three bytes come from i and whose top byte is zero,
        // which holds for the counts used here.
        bytes.insert(bytes.end(),
                     {0x03, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                      static_cast<std::uint8_t>(i >> 16), 0x00});
    }
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return bytes;
}

TEST(StandardCodec, DecodesALargeMapInOrderAndFindsEveryKey) {
    // 40,000 keys (360 KB): each key used to be searched for in every key before it.
    const std::size_t count = 40000;
    const Value decoded = StandardCodec::decode(encodedMap(count));
    const ValueMap& map = decoded.asMap();
    ASSERT_EQ(map.size(), count);
    std::size_t position = 0;
    for (const auto& [key, value] : map) {
        ASSERT_EQ(key, "k" + std::to_string(position));
        ASSERT_EQ(value.asInt(), static_cast<std::int64_t>(position));
        ++position;
    }
    // Spot-checks every 997th key through lookup rather than iteration.
    for (std::size_t i = 0; i < count; i += 997) {
        EXPECT_EQ(map.get("k" + std::to_string(i)), Value(static_cast<std::int64_t>(i)));
    }
    // k40000 is one past the last generated key.
    EXPECT_FALSE(map.contains("k40000"));

    // The same key again at the end is still refused, with its position and not the key.
    const Bytes repeated = encodedMap(1000, {0x07, 0x04, 'k', '9', '9', '9', 0x00}, 1);
    try {
        (void)StandardCodec::decode(repeated);
        ADD_FAILURE() << "accepted";
    } catch (const CodecError& error) {
        // The raw entry is 7 bytes long, so size minus 7 is the offset where the repeated key
        // begins.
        EXPECT_EQ(std::string(error.what()),
                  "channel map repeats a key at byte " + std::to_string(repeated.size() - 7));
    }
}

TEST(StandardCodec, CarriesEnvelopes) {
    const MethodEnvelope success =
        StandardCodec::decodeEnvelope(StandardCodec::encodeSuccessEnvelope(Value("ok")));
    EXPECT_TRUE(success.success);
    EXPECT_EQ(success.result, Value("ok"));

    const Bytes errorBytes =
        StandardCodec::encodeErrorEnvelope("busy", "Une opération est en cours.", Value());
    const MethodEnvelope error = StandardCodec::decodeEnvelope(errorBytes);
    EXPECT_FALSE(error.success);
    EXPECT_EQ(error.errorCode, "busy");
    EXPECT_EQ(error.errorMessage, "Une opération est en cours.");
    EXPECT_TRUE(error.errorDetails.isNull());
    // An error envelope starts with 0x01, and a leading 0x02 is refused.
    EXPECT_EQ(errorBytes[0], 0x01);
    EXPECT_THROW(StandardCodec::decodeEnvelope(Bytes{0x02, 0x00}), CodecError);
}

TEST(Value, ReadsStrictlyAndNamesTheMismatch) {
    // Reading an int as a double widens it, but reading a double or a text as an int throws
    // ValueTypeError.
    EXPECT_EQ(Value(100).asDouble(), 100.0);
    EXPECT_THROW(Value("1").asInt(), ValueTypeError);
    EXPECT_THROW(Value(1.0).asInt(), ValueTypeError);
    try {
        Value(true).asString();
        FAIL();
    } catch (const ValueTypeError& error) {
        EXPECT_STREQ(error.what(), "type attendu : texte, reçu : booléen.");
    }
    ValueMap map{{"a", Value(1)}};
    map.set("b", Value(2));
    // Setting an existing key replaces its value in place, so a stays first.
    map.set("a", Value(3));
    EXPECT_EQ(map.begin()->first, "a");
    EXPECT_EQ(map.get("a"), Value(3));
    EXPECT_TRUE(map.get("missing").isNull());
}

TEST(ValueMap, KeepsOrderAndFindsKeysSmallOrLargeAfterChanges) {
    // Sizes on both sides of the point where the map starts keeping an index.
    for (const int size : {1, 2, 15, 16, 17, 18, 100}) {
        SCOPED_TRACE(size);
        ValueMap map;
        std::vector<std::string> order;
        for (int i = 0; i < size; ++i) {
            // Keys out of alphabetical order, so insertion order and key order differ.
            order.push_back("key" + std::to_string((i * 7919) % 1000));
            map.set(order.back(), Value(i));
        }
        // Replacing keeps the place; erasing the first key moves every other one up.
        map.set(order.back(), Value("last"));
        map.set(order.front(), Value("first"));
        EXPECT_TRUE(map.erase(order.front()));
        EXPECT_FALSE(map.erase(order.front()));
        order.erase(order.begin());
        map.set("added", Value(true));
        order.push_back("added");

        ASSERT_EQ(map.size(), order.size());
        std::size_t position = 0;
        for (const auto& entry : map) {
            EXPECT_EQ(entry.first, order[position++]);
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_NE(map.find(order[i]), nullptr) << order[i];
        }
        // With one key, the only original entry was erased, leaving just added.
        if (size > 1) {
            // The original last key is now second to last because added came after it.
            EXPECT_EQ(map.get(order[order.size() - 2]), Value("last"));
        }
        EXPECT_EQ(map.get("added"), Value(true));
        EXPECT_FALSE(map.contains("key-missing"));
        // A copy compares equal and still finds its keys, including the one added last.
        const ValueMap copy = map;
        EXPECT_EQ(copy, map);
        EXPECT_EQ(copy.get("added"), Value(true));
    }
}

} // namespace
} // namespace pellix::engine
