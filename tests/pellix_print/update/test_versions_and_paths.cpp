/*
 * Tests the update helpers for text and paths: version parsing and ordering, path comparison by
 * elements, quoting of a launch argument, session identifiers drawn from an injected random
 * source, and the result files kept in a staging folder and in the updates folder. Failures come
 * as printing::OperationError, whose text the tests compare. The file tests work in a temporary
 * folder and get the updates folder from a lookup callback, which lets one case make that lookup
 * throw.
 */
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_files.h"
#include "pellix_print/update/update_helper.h"
#include "pellix_print/update/update_paths.h"
#include "pellix_print/update/version.h"
#include "tests/support/test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <set>

namespace pellix::update {
namespace {

// As in the version note tests, a failure becomes its message, so valid and invalid inputs share
// one table.
std::string parsed(const std::string& text) {
    try {
        return versionText(parseVersion(text));
    } catch (const printing::OperationError& error) {
        return error.text();
    }
}

TEST(ParseVersion, ReadsFourGroupsWithinTheirLimits) {
    // Inputs in canonical form read back unchanged. A malformed form gives the invalid text, and a
    // well-formed group above 65535 gives the range text; that holds for the build group too, so
    // 4294967295 is out of range even though it fits 32 bits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.4.0+12", "1.4.0+12"},
        {"0.0.0+0", "0.0.0+0"},
        {"65535.65535.65535+65535", "65535.65535.65535+65535"},
        {"1.4.0", "Version invalide."},
        {"1.4.0.12", "Version invalide."},
        {"01.4.0+12", "Version invalide."},
        {"1.4.0+", "Version invalide."},
        {"1..0+1", "Version invalide."},
        {"1.4.0+12 ", "Version invalide."},
        {"-1.4.0+12", "Version invalide."},
        {"", "Version invalide."},
        {"1.0.0+" + std::string(27, '1'), "Version invalide."}, // 33 characters
        {"65536.0.0+0", "Version hors limite."},
        {"1.0.0+4294967295", "Version hors limite."},
        {"1.0.0+4294967296", "Version hors limite."}, // beyond 32 bits: a range failure too
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parsed(text), expected) << text;
    }
    // Order goes group by group, not by text: 1.4.9+99 is below 1.5.0+0 because the minor group
    // decides first.
    EXPECT_LT(parseVersion("1.4.0+12"), parseVersion("1.4.0+13"));
    EXPECT_LT(parseVersion("1.4.9+99"), parseVersion("1.5.0+0"));
}

TEST(UpdatePaths, CompareElementByElement) {
    // Repeated separators collapse, but a trailing separator, letter case, and relative against
    // absolute all count as differences.
    EXPECT_TRUE(samePath("/a//b/c", "/a/b/c"));
    EXPECT_FALSE(samePath("/a/b/c/", "/a/b/c")); // a folder named with a trailing separator
    EXPECT_FALSE(samePath("/a/B", "/a/b"));
    EXPECT_FALSE(samePath("a/b", "/a/b"));
    EXPECT_EQ(parentPath("/a/b/c"), "/a/b");
    // The parent of a top-level entry is the root.
    EXPECT_EQ(parentPath("/a"), "/");
    EXPECT_EQ(lastElement("/a/b/installer.exe"), "installer.exe");
    EXPECT_TRUE(isLexicallyNormal("/a/b"));
    EXPECT_FALSE(isLexicallyNormal("/a/./b"));
    EXPECT_FALSE(isLexicallyNormal("/a/../b"));
    // Only whole . and .. elements break normal form; ..b is an ordinary name.
    EXPECT_TRUE(isLexicallyNormal("/a/..b"));
}

TEST(QuoteArgument, RefusesPathsThatWouldNotReadBackAsOneArgument) {
    EXPECT_EQ(quoteArgument("/home/a b/installer.exe"), "\"/home/a b/installer.exe\"");
    // A quote inside, or a backslash just before the closing quote, would end or escape the quote
    // when read back, so both paths must be refused.
    for (const char* path : {"/home/a\"b/installer.exe", "C:\\Pellix\\"}) {
        try {
            quoteArgument(path);
            // Reached only if no exception was thrown; ADD_FAILURE lets the loop go on to the next
            // path.
            ADD_FAILURE() << path;
        } catch (const printing::OperationError& error) {
            EXPECT_STREQ(error.text(), "Argument de lancement invalide.");
        }
    }
}

TEST(UpdateFiles, SessionIdentifiersAreFreshBracedUpperCaseGuids) {
    // A seeded generator makes the byte stream repeatable; the source fills every byte and reports
    // success.
    std::mt19937 generator(7);
    const RandomSource random = [&generator](std::span<std::uint8_t> buffer) {
        for (std::uint8_t& byte : buffer) {
            byte = static_cast<std::uint8_t>(generator());
        }
        return true;
    };
    // A braced, upper-case GUID with version nibble 4 and variant 8 to B, the layout of a random
    // version-4 UUID.
    const std::regex form(
        "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    for (int index = 0; index < 20; ++index) {
        const std::string id = newSessionId(random);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // Twenty distinct ids show that each call draws new bytes.
    EXPECT_EQ(seen.size(), 20U);
    try {
        // A source that reports failure must make newSessionId throw rather than return an id.
        newSessionId([](std::span<std::uint8_t>) { return false; });
        FAIL() << "an identifier without randomness";
    } catch (const printing::OperationError& error) {
        EXPECT_STREQ(error.text(), "Identifiant indisponible.");
    }
}

// A second write replaces the session result instead of appending to it. Each line ends in CRLF,
// which readLastResult strips.
TEST(UpdateFiles, ResultLinesReplaceBothFilesAndReadBackWithoutTheirLineEnd) {
    test::TempDir folder;
    const auto updates = folder.path() / "updates";
    const auto staging = updates / "{S}";
    std::filesystem::create_directories(staging);
    // The updates folder is given by a callback, so a test can also make it fail.
    const auto lookup = [&] { return updates.string(); };

    EXPECT_EQ(readLastResult(lookup), ""); // no file yet
    writeUpdateResult(staging.string(), "installing", lookup);
    writeUpdateResult(staging.string(), "installed 1.0.1+2", lookup);
    // Opened in binary mode so the CRLF shows as written.
    std::ifstream session(staging / "result.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(session), {}), "installed 1.0.1+2\r\n");
    EXPECT_EQ(readLastResult(lookup), "installed 1.0.1+2");

    // only the first line, at most 4095 bytes
    std::ofstream(updates / "last-result.txt", std::ios::binary) << std::string(5000, 'x') << "\n";
    EXPECT_EQ(readLastResult(lookup).size(), 4095U);
    std::ofstream(updates / "last-result.txt", std::ios::binary) << "first\nsecond\n";
    EXPECT_EQ(readLastResult(lookup), "first");

    // a staging folder that went away is skipped; the last result is still written
    writeUpdateResult((folder.path() / "gone").string(), "installing", lookup);
    // The write to the vanished staging folder still updated the last result.
    EXPECT_EQ(readLastResult(lookup), "installing");

    // no update folder: nothing to tell
    EXPECT_EQ(readLastResult([]() -> std::string { throw printing::OperationError("x"); }), "");
}

// Links at both result names and at the temporary name must be replaced, not followed: the target
// keeps its text, both names become regular files, and the temporary name is gone.
TEST(UpdateFiles, ResultFilesReplaceLinksPlacedAtTheirNamesWithoutFollowingThem) {
    test::TempDir folder;
    const auto updates = folder.path() / "updates";
    const auto staging = updates / "{S}";
    const auto elsewhere = folder.path() / "elsewhere.txt";
    std::filesystem::create_directories(staging);
    std::ofstream(elsewhere) << "untouched";
    for (const auto& link : {staging / "result.txt", updates / "last-result.txt",
                             staging / ".result.txt.pellix-new"}) {
        std::filesystem::create_symlink(elsewhere, link);
    }
    // A single write must deal with all three links.
    writeUpdateResult(staging.string(), "installing", [&] { return updates.string(); });

    std::ifstream target(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "untouched");
    for (const auto& file : {staging / "result.txt", updates / "last-result.txt"}) {
        // symlink_status looks at the name itself, so a link left in place fails here even when it
        // points to a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    }
    EXPECT_EQ(readLastResult([&] { return updates.string(); }), "installing");
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(staging / ".result.txt.pellix-new")));
}

} // namespace
} // namespace pellix::update
