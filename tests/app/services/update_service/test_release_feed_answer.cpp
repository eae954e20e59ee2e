// Version numbers, the release feed's answer and the trusted origin of downloads.

#include "app/core/failure.h"
#include "app/services/update_service.h"

#include <gtest/gtest.h>

namespace pellix::app {
namespace {

// Every UpdateRelease::parse call in these tests trusts this origin, and download addresses are
// checked against its scheme, host and port. It names no port, so only the scheme's default port
// 443 matches it.
const QUrl kOrigin(QStringLiteral("https://updates.pellix.fr"));
// The text for an answer whose shape is wrong: a key is missing, has the wrong type, or has a
// value outside the few allowed ones.
const std::string kInvalidAnswer = "Exception: Réponse de mise à jour invalide.";
// The text for an answer that is well formed but fails a download check on its digest, size, notes
// length or address. Keeping it apart from kInvalidAnswer shows which group of checks refused a
// row.
const std::string kNotAllowed = "Exception: Téléchargement non autorisé.";

// Success and failure become one string, so each table row compares a single value. Success gives
// "parsed " plus the version as toString writes it back; anything thrown gives its display text.
std::string parseOutcome(const QString& text) {
    try {
        return "parsed " + AppVersion::parse(text).toString().toStdString();
    } catch (...) {
        // catch (...) with std::current_exception lets displayText build the expected text from
        // whatever type parse throws.
        return displayText(std::current_exception());
    }
}

// Only three dotted parts, then '+' and a build number, are accepted, all in ASCII digits without
// leading zeros. Spaces, a trailing newline, '-' and a fourth dot are all refused. Each part may
// be at most 65535: 65536 gives the out-of-range text, not the invalid-form text.
TEST(AppVersion, ParsesOnlyTheStrictForm) {
    const struct {
        const char* text;
        std::string outcome;
    } cases[] = {
        {"1.2.3+4", "parsed 1.2.3+4"},
        {"0.0.0+0", "parsed 0.0.0+0"},
        {"65535.65535.65535+65535", "parsed 65535.65535.65535+65535"},
        {"01.2.3+4", "Format invalide : Version invalide."},
        {"1.2.3", "Format invalide : Version invalide."},
        {"1.2.3+4 ", "Format invalide : Version invalide."},
        {" 1.2.3+4", "Format invalide : Version invalide."},
        {"1.2.3-4", "Format invalide : Version invalide."},
        {"1.2.3+04", "Format invalide : Version invalide."},
        {"+1.2.3+4", "Format invalide : Version invalide."},
        {"1.2.3.4", "Format invalide : Version invalide."},
        {"1.2.3+4\n", "Format invalide : Version invalide."},
        {"١.2.3+4", "Format invalide : Version invalide."}, // an Arabic-Indic digit
        {"", "Format invalide : Version invalide."},
        {"1.65536.0+1", "Format invalide : Version hors limite."},
        {"1.2.3+65536", "Format invalide : Version hors limite."},
        {"1.2.3+4294967296", "Format invalide : Version hors limite."},
        // Too large even for the integer reader: its own failure, not the range's.
        {"1.2.3+99999999999999999999",
         "Format invalide : nombre trop grand pour un entier de 64 bits."},
    };
    // The row's text is streamed into the failure message, so a failing row names its input.
    for (const auto& c : cases) {
        EXPECT_EQ(parseOutcome(QString::fromUtf8(c.text)), c.outcome) << c.text;
    }
}

// Parts are compared as numbers from left to right, and the build number only breaks a tie.
// 1.2.10+0 beats 1.2.9+99 because 10 > 9 is settled before the builds are looked at. releaseText
// drops the "+12".
TEST(AppVersion, OrdersPartByPartWithTheBuildNumber) {
    // Every text here is valid, so parse never throws inside these comparisons.
    const auto v = [](const char* text) { return AppVersion::parse(QString::fromUtf8(text)); };
    EXPECT_GT(v("1.2.10+0").compareTo(v("1.2.9+99")), 0);
    EXPECT_LT(v("1.2.9+99").compareTo(v("1.2.10+0")), 0);
    EXPECT_EQ(v("1.2.3+4").compareTo(v("1.2.3+4")), 0);
    EXPECT_GT(v("1.2.3+4").compareTo(v("1.2.3+3")), 0);
    EXPECT_GT(v("2.0.0+0").compareTo(v("1.65535.65535+65535")), 0);
    EXPECT_TRUE(v("1.2.3+3") < v("1.2.3+4"));
    // releaseText is the form the feed's "version" key uses, with the build number held apart.
    EXPECT_EQ(v("1.4.0+12").releaseText(), QStringLiteral("1.4.0"));
}

// A complete Windows answer that passes every check. The digest is 64 hex characters, the size
// 1234 is within the size limit, and the address lies under the origin. The '+' in the file name
// is percent-encoded as %2B. The rows build their variants from it with with() and without().
Json validAnswer() {
    return Json{{"available", true},
                {"update_available", true},
                {"version", "1.4.0"},
                {"build_number", 12},
                {"download_url", "https://updates.pellix.fr/downloads/stable/setup-1.4.0%2B12.exe"},
                {"sha256", std::string(64, 'a')},
                {"byte_size", 1234},
                {"notes", "Corrections."},
                {"signature", "authenticode"},
                {"installation", "one_click"}};
}

// The defaults run parse as a Windows station at 1.0.0+1, so validAnswer's 1.4.0+12 counts as
// newer. An empty optional becomes "none"; a thrown failure becomes its display text.
std::string releaseOutcome(const Json& answer, const char* platform = "windows",
                           const char* current = "1.0.0+1") {
    try {
        const std::optional<UpdateRelease> release =
            UpdateRelease::parse(answer, AppVersion::parse(QString::fromUtf8(current)),
                                 QString::fromUtf8(platform), kOrigin);
        if (!release) {
            return "none";
        }
        // FullyEncoded keeps the %2B visible in the expected string. The first four digest
        // characters show how the digest is stored: the upper-case row still yields "aaaa", so
        // parse stores the digest in lower case.
        return "offer " + release->version().toString().toStdString() + " " +
               release->downloadUrl().toString(QUrl::FullyEncoded).toStdString() + " " +
               release->sha256().left(4).toStdString() + " " + std::to_string(release->byteSize());
    } catch (...) {
        return displayText(std::current_exception());
    }
}

// The answer is taken by value, so each row edits its own copy and validAnswer's result stays
// untouched. The key is added if missing and replaced if present.
Json with(Json answer, const char* key, Json value) {
    answer[key] = std::move(value);
    return answer;
}

Json without(Json answer, const char* key) {
    answer.erase(key);
    return answer;
}

// Only the address changes, so any failure in these rows comes from the address checks.
Json withUrl(const char* url) {
    return with(validAnswer(), "download_url", url);
}

// A short answer with both flags false is "none" even when other keys are faulty, because nothing
// else is read. An answer whose flags disagree is invalid. Failures of the offered version itself
// pass through unchanged. The digest, size, notes and address checks run before the newness test,
// so an older offer with byte_size 0 still fails with kNotAllowed. The size limit is 104857600
// (100 × 1024 × 1024) bytes; one more is refused.
TEST(UpdateRelease, ReadsTheWindowsAnswer) {
    const std::string offer =
        "offer 1.4.0+12 https://updates.pellix.fr/downloads/stable/setup-1.4.0%2B12.exe aaaa 1234";
    const struct {
        const char* name;
        // Each row's answer is built once, when the array is initialised.
        Json answer;
        std::string outcome;
    } cases[] = {
        {"valid", validAnswer(), offer},
        {"short answer", Json{{"available", false}, {"update_available", false}}, "none"},
        {"short answer with faulty keys",
         Json{{"available", false}, {"update_available", false}, {"sha256", 3}}, "none"},
        {"available false, update true", Json{{"available", false}, {"update_available", true}},
         kInvalidAnswer},
        {"available missing", without(validAnswer(), "available"), kInvalidAnswer},
        {"available as text", with(validAnswer(), "available", "true"), kInvalidAnswer},
        {"update_available missing", without(validAnswer(), "update_available"), kInvalidAnswer},
        {"update_available null", with(validAnswer(), "update_available", nullptr), kInvalidAnswer},
        {"version missing", without(validAnswer(), "version"), kInvalidAnswer},
        {"version as number", with(validAnswer(), "version", 1.4), kInvalidAnswer},
        {"build_number as text", with(validAnswer(), "build_number", "12"), kInvalidAnswer},
        {"build_number as double", with(validAnswer(), "build_number", 12.0), kInvalidAnswer},
        {"byte_size missing", without(validAnswer(), "byte_size"), kInvalidAnswer},
        {"download_url missing", without(validAnswer(), "download_url"), kInvalidAnswer},
        {"sha256 missing", without(validAnswer(), "sha256"), kInvalidAnswer},
        {"notes missing", without(validAnswer(), "notes"), kInvalidAnswer},
        {"notes null", with(validAnswer(), "notes", nullptr), kInvalidAnswer},
        {"signature other", with(validAnswer(), "signature", "gpg"), kInvalidAnswer},
        {"signature missing", without(validAnswer(), "signature"), kInvalidAnswer},
        {"installation other", with(validAnswer(), "installation", "manual"), kInvalidAnswer},
        // The offered version's own failures pass through.
        {"version with build", with(validAnswer(), "version", "1.4.0+1"),
         "Format invalide : Version invalide."},
        {"negative build", with(validAnswer(), "build_number", -1),
         "Format invalide : Version invalide."},
        {"build out of range", with(validAnswer(), "build_number", 65536),
         "Format invalide : Version hors limite."},
        // Nothing newer.
        {"same version", with(with(validAnswer(), "version", "1.0.0"), "build_number", 1), "none"},
        {"older build", with(with(validAnswer(), "version", "1.0.0"), "build_number", 0), "none"},
        {"older version", with(validAnswer(), "version", "0.9.0"), "none"},
        {"update_available false", with(validAnswer(), "update_available", false), "none"},
        // Checks run before the comparison.
        {"older and faulty", with(with(validAnswer(), "version", "0.9.0"), "byte_size", 0),
         kNotAllowed},
        {"digest upper case", with(validAnswer(), "sha256", std::string(64, 'A')), offer},
        {"digest short", with(validAnswer(), "sha256", std::string(63, 'a')), kNotAllowed},
        {"digest not hex", with(validAnswer(), "sha256", std::string(63, 'a') + "g"), kNotAllowed},
        {"digest with a line end", with(validAnswer(), "sha256", std::string(64, 'a') + "\n"),
         kNotAllowed},
        {"byte_size 0", with(validAnswer(), "byte_size", 0), kNotAllowed},
        {"byte_size negative", with(validAnswer(), "byte_size", -5), kNotAllowed},
        {"byte_size 100 MiB", with(validAnswer(), "byte_size", 104857600),
         "offer 1.4.0+12 https://updates.pellix.fr/downloads/stable/setup-1.4.0%2B12.exe aaaa "
         "104857600"},
        {"byte_size 100 MiB + 1", with(validAnswer(), "byte_size", 104857601), kNotAllowed},
        {"byte_size beyond 64 bits signed",
         with(validAnswer(), "byte_size", std::uint64_t{18446744073709551615u}), kNotAllowed},
        {"notes 20000", with(validAnswer(), "notes", std::string(20000, 'n')), offer},
        {"notes 20001", with(validAnswer(), "notes", std::string(20001, 'n')), kNotAllowed},
        // Characters, not bytes: 20000 "é" are 40000 bytes.
        {"notes 20000 accented",
         with(validAnswer(), "notes",
              [] {
                  // This builds 20000 two-byte "é" characters, 40000 bytes in UTF-8. The offer is
                  // still made, so the 20000 limit counts characters.
                  std::string notes;
                  for (int i = 0; i < 20000; ++i) {
                      notes += "é";
                  }
                  return notes;
              }()),
         offer},
        // The download address.
        {"port 8443", withUrl("https://updates.pellix.fr:8443/downloads/stable/a.exe"),
         kNotAllowed},
        {"port 443 stated", withUrl("https://updates.pellix.fr:443/downloads/stable/a.exe"),
         "offer 1.4.0+12 https://updates.pellix.fr:443/downloads/stable/a.exe aaaa 1234"},
        {"host in capitals", withUrl("https://UPDATES.pellix.fr/downloads/stable/a.exe"),
         "offer 1.4.0+12 https://updates.pellix.fr/downloads/stable/a.exe aaaa 1234"},
        {"user name", withUrl("https://user@updates.pellix.fr/downloads/stable/a.exe"),
         kNotAllowed},
        {"user and password", withUrl("https://u:p@updates.pellix.fr/downloads/stable/a.exe"),
         kNotAllowed},
        {"query", withUrl("https://updates.pellix.fr/downloads/stable/a.exe?x=1"), kNotAllowed},
        {"empty query", withUrl("https://updates.pellix.fr/downloads/stable/a.exe?"), kNotAllowed},
        {"fragment", withUrl("https://updates.pellix.fr/downloads/stable/a.exe#x"), kNotAllowed},
        {"empty fragment", withUrl("https://updates.pellix.fr/downloads/stable/a.exe#"),
         kNotAllowed},
        {"plain http", withUrl("http://updates.pellix.fr/downloads/stable/a.exe"), kNotAllowed},
        {"other host", withUrl("https://updates.pellix.fr.example/downloads/stable/a.exe"),
         kNotAllowed},
        {"relative", withUrl("/downloads/stable/a.exe"), kNotAllowed},
        {"encoded slash", withUrl("https://updates.pellix.fr/downloads/stable/..%2Fa.exe"),
         kNotAllowed},
        {"encoded backslash", withUrl("https://updates.pellix.fr/downloads/stable/a%5Cb.exe"),
         kNotAllowed},
        {"dots encoded twice",
         withUrl("https://updates.pellix.fr/downloads/stable/a%252e%252eb.exe"), kNotAllowed},
        {"slash encoded three times",
         withUrl("https://updates.pellix.fr/downloads/stable/a%25252Fb.exe"), kNotAllowed},
        {"one dot encoded beside a plain one",
         withUrl("https://updates.pellix.fr/downloads/stable/a.%2eb.exe"), kNotAllowed},
        {"dots in name", withUrl("https://updates.pellix.fr/downloads/stable/a..b.exe"),
         kNotAllowed},
        {"three segments", withUrl("https://updates.pellix.fr/downloads/a/b/c.exe"), kNotAllowed},
        {"line end after the name",
         withUrl("https://updates.pellix.fr/downloads/stable/setup.exe%0A"), kNotAllowed},
        {"upper-case extension", withUrl("https://updates.pellix.fr/downloads/stable/setup.EXE"),
         kNotAllowed},
        {"other folder", withUrl("https://updates.pellix.fr/files/stable/setup.exe"), kNotAllowed},
        {"not an address", withUrl("https://updates.pellix.fr/downloads/stable/a b.exe"),
         "Format invalide : adresse de téléchargement illisible."},
    };
    // Each row runs as a Windows station at 1.0.0+1 against kOrigin.
    for (const auto& c : cases) {
        EXPECT_EQ(releaseOutcome(c.answer), c.outcome) << c.name;
    }
}

// A macOS answer has only the two flags, version, build number and notes. The download address is
// the origin's appcast path, the digest is empty and the size is 0. That is why the expected
// outcome has two spaces before its final "0".
TEST(UpdateRelease, ReadsTheMacOsAnswer) {
    const Json macAnswer = Json{{"available", true},
                                {"update_available", true},
                                {"version", "1.4.0"},
                                {"build_number", 12},
                                {"notes", ""}};
    // Unlike on Windows, notes over the limit give the invalid-answer text here rather than
    // kNotAllowed.
    const struct {
        const char* name;
        Json answer;
        std::string outcome;
    } cases[] = {
        // Only the keys of the macOS answer are read; the appcast is the download.
        {"valid", macAnswer, "offer 1.4.0+12 https://updates.pellix.fr/macos/appcast.xml  0"},
        {"windows keys faulty", with(with(macAnswer, "sha256", 3), "signature", "none"),
         "offer 1.4.0+12 https://updates.pellix.fr/macos/appcast.xml  0"},
        {"short answer", Json{{"available", false}, {"update_available", false}}, "none"},
        {"notes 20001", with(macAnswer, "notes", std::string(20001, 'n')), kInvalidAnswer},
        {"available false", with(macAnswer, "available", false), kInvalidAnswer},
        {"no update_available", without(macAnswer, "update_available"), kInvalidAnswer},
        {"not newer", with(with(macAnswer, "version", "1.0.0"), "build_number", 1), "none"},
        {"update_available false", with(macAnswer, "update_available", false), "none"},
    };
    // The platform is passed as "macos" while the running version keeps its default.
    for (const auto& c : cases) {
        EXPECT_EQ(releaseOutcome(c.answer, "macos"), c.outcome) << c.name;
    }
}

// trustedOrigin compares scheme, host and port. The scheme is matched without regard to case, and
// a stated 443 counts the same as none. User info or an empty fragment ('#') is refused, as is a
// host that is only a suffix of the trusted one.
TEST(UpdateRelease, TrustsOnlyTheUpdateServersHostAndPort) {
    // This origin names its port 8443, so only that port matches. Hosts are compared by name:
    // localhost does not match 127.0.0.1.
    const QUrl simulator(QStringLiteral("https://127.0.0.1:8443"));
    const struct {
        const char* uri;
        // This is a reference: the rows bind kOrigin and simulator, and both outlive the array.
        const QUrl& origin;
        bool trusted;
    } cases[] = {
        {"https://updates.pellix.fr/a", kOrigin, true},
        {"https://updates.pellix.fr:443/a", kOrigin, true},
        {"HTTPS://updates.pellix.fr/a", kOrigin, true},
        {"https://updates.pellix.fr:444/a", kOrigin, false},
        {"http://updates.pellix.fr/a", kOrigin, false},
        {"http://updates.pellix.fr:443/a", kOrigin, false},
        {"https://x@updates.pellix.fr/a", kOrigin, false},
        {"https://updates.pellix.fr/a#", kOrigin, false},
        {"https://pellix.fr/a", kOrigin, false},
        // A test origin names its port.
        {"https://127.0.0.1:8443/a", simulator, true},
        {"https://127.0.0.1/a", simulator, false},
        {"https://localhost:8443/a", simulator, false},
    };
    // The text goes through QUrl first, so the check sees the parsed form, with its lower-cased
    // scheme, and not the raw string.
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateRelease::trustedOrigin(QUrl(QString::fromUtf8(c.uri)), c.origin), c.trusted)
            << c.uri;
    }
}

} // namespace
} // namespace pellix::app
