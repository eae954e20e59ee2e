#include "app/core/failure.h"
#include "app/core/json_reader.h"

#include <gtest/gtest.h>
#include <string>

namespace pellix::app {
namespace {

using Json = nlohmann::ordered_json;

std::string nested(std::size_t depth, const std::string& inside = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += i % 2 == 0 ? "[" : "{\"k\":";
    }
    text += inside.empty() ? "1" : inside;
    for (std::size_t i = depth; i > 0; --i) {
        text += (i - 1) % 2 == 0 ? "]" : "}";
    }
    return text;
}

// The text of the failure, or "no failure".
std::string failureOf(const std::string& text, std::size_t maximumDepth = kMaximumJsonDepth) {
    try {
        (void)readJson(text, maximumDepth);
        return "no failure";
    } catch (const DataError& error) {
        return error.what();
    }
}

TEST(ReadJson, ReadsWhatTheLibraryReadsKeysInOrder) {
    const char* documents[] = {
        R"({"data":{"token":"t","device_id":"d"},"meta":{"firm_token":null}})",
        R"({"b":1,"a":[true,false,null,-2,3.5e-3,18446744073709551615,"\u00e9\ud83d\ude00"]})",
        R"({"a":1,"b":2,"a":3})", // a repeated key keeps its first place and its last value
        R"([[],{},"",0])",
        R"( "alone" )",
        R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":"again","k18":18,"k16":"again"})",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const Json read = readJson(text);
        const Json expected = Json::parse(text);
        EXPECT_EQ(read, expected);
        EXPECT_EQ(read.dump(), expected.dump()); // same order
    }
}

TEST(ReadJson, NamesWhatIsWrongAndWhereWithoutBytesOfTheText) {
    const std::pair<std::string, std::string> cases[] = {
        // A claim answer of one accented letter: the library's own text stopped inside it.
        {"é", "JSON illisible (octet 1)."},
        {"", "JSON illisible (octet 1)."},
        {R"({"token":"secret-123" x})", "JSON illisible (octet 23)."},
        {R"({"token":secret})", "JSON illisible (octet 10)."},
        {"[1] [2]", "JSON illisible (octet 5)."},
        {R"({"a":1e999})", "JSON illisible (octet 10)."},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf(text), expected);
    }
}

TEST(ReadJson, RefusesNestingBeyondTheLimitWhereItBegins) {
    EXPECT_EQ(failureOf(nested(kMaximumJsonDepth)), "no failure");
    EXPECT_EQ(failureOf(nested(kMaximumJsonDepth + 1)),
              "JSON imbriqué sur plus de 512 niveaux (octet " +
                  std::to_string(nested(kMaximumJsonDepth).find("1") + 1) + ").");
    // Brackets inside texts are no nesting; the position counts the real ones.
    EXPECT_EQ(failureOf(R"(["[[", {"a": "]", "b": [[1]]}])", 3),
              "JSON imbriqué sur plus de 3 niveaux (octet 25).");
    // 100,000 levels in 200 KB: copying such a document level by level overflows the stack.
    const std::string deep = nested(100000);
    EXPECT_TRUE(failureOf(deep).starts_with("JSON imbriqué sur plus de 512 niveaux (octet "));
    // Even where it is never reached because the text is broken before.
    EXPECT_EQ(failureOf("[x" + deep), "JSON illisible (octet 2).");
}

TEST(JsonDepth, CountsNestedArraysAndObjects) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"1", 0}, {"{}", 1}, {R"({"a":1})", 1}, {"[[]]", 2}, {R"([1,{"a":[2]},3])", 3},
    };
    for (const auto& [text, depth] : cases) {
        EXPECT_EQ(jsonDepth(Json::parse(text)), depth) << text;
    }
    EXPECT_EQ(jsonDepth(readJson(nested(kMaximumJsonDepth))), kMaximumJsonDepth);
}

} // namespace
} // namespace pellix::app
