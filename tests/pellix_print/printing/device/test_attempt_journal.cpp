/*
 * Checks the attempt journal and the platform helpers it uses. attemptRecordText's exact one-line
 * JSON is the reference for what writeAttemptRecord puts on disk; JournalTest builds journals over
 * the real PosixDurableFiles in a temporary folder, while FailingFiles and FlushLog replace
 * DurableFiles hooks to make a write, a rename or a folder flush fail at a chosen point. failureOf
 * reads each failure back as its OperationError text. The last tests pin attemptsFolder's use of
 * XDG_DATA_HOME and HOME, OpensslCrypto's SHA-256 hex, and the form of newIdentifier's GUIDs.
 */
#include "pellix_print/platform/linux/openssl_crypto.h"
#include "pellix_print/platform/linux/posix_durable_files.h"
#include "pellix_print/printing/attempt_journal.h"
#include "tests/support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace pellix::printing {
namespace {

// The attempt id names the record file, id plus .json, and its temporary, id plus .tmp.
constexpr const char* kId = "0F8C2A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F";
// The hex that the Sha256Hex test expects for the three bytes abc.
constexpr const char* kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Any other exception type propagates; a step that does not throw returns a text no expected
// message equals, so the comparison fails visibly.
std::string failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const OperationError& error) {
        return error.text();
    }
    return "(no failure)";
}

// Keys come in a fixed order and the encoder is written without being an argument; the 4294967295
// case shows the byte count is printed in full digits.
TEST(AttemptRecord, IsOneLineOfJsonInAFixedOrder) {
    EXPECT_EQ(attemptRecordText(kId, "needs_review", 0, kDigest),
              "{\"id\":\"0F8C2A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F\",\"state\":\"needs_review\","
              "\"bytes\":0,\"encoder\":\"130B-white1-win-v1\",\"streamSHA256\":"
              "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}");
    EXPECT_EQ(attemptRecordText(kId, "submitted_to_device", 4294967295U, kDigest),
              "{\"id\":\"0F8C2A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F\",\"state\":\"submitted_to_device\","
              "\"bytes\":4294967295,\"encoder\":\"130B-white1-win-v1\",\"streamSHA256\":"
              "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}");
}

class JournalTest : public ::testing::Test {
protected:
    AttemptJournal journalIn(std::filesystem::path folder) {
        return AttemptJournal([folder] { return folder; }, files);
    }

    test::TempDir temp;
    platform::PosixDurableFiles files;
};

// The second write for the same id replaces the first, and the listing proves the temporary used
// for writing is gone.
TEST_F(JournalTest, CreatesTheFolderAndReplacesTheRecordOfTheSameAttempt) {
    const std::filesystem::path folder = temp.path() / "share" / "PellixPrint" / "attempts";
    AttemptJournal journal = journalIn(folder);
    journal.writeAttemptRecord(kId, "needs_review", 0, kDigest);
    const std::filesystem::path record = folder / (std::string(kId) + ".json");
    EXPECT_EQ(contentOf(record), attemptRecordText(kId, "needs_review", 0, kDigest));

    journal.writeAttemptRecord(kId, "failed_before_send", 0, kDigest);
    EXPECT_EQ(contentOf(record), attemptRecordText(kId, "failed_before_send", 0, kDigest));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{std::string(kId) + ".json"}); // no temporary left
}

TEST_F(JournalTest, EachFailingStepHasItsText) {
    const std::filesystem::path folder = temp.path() / "attempts";
    std::filesystem::create_directories(folder);
    AttemptJournal journal = journalIn(folder);
    const std::filesystem::path temporary = folder / (std::string(kId) + ".tmp");
    const std::filesystem::path record = folder / (std::string(kId) + ".json");

    // The temporary file cannot be created: something that is not a file holds its name.
    std::filesystem::create_directory(temporary);
    // A directory named like the temporary makes its creation fail.
    EXPECT_EQ(failureOf([&] { journal.writeAttemptRecord(kId, "needs_review", 0, kDigest); }),
              "Impossible d’enregistrer la tentative avant impression.");
    std::filesystem::remove(temporary);

    // The rename cannot replace what holds the record's name: the temporary file stays.
    std::filesystem::create_directories(record / "occupied");
    EXPECT_EQ(failureOf([&] { journal.writeAttemptRecord(kId, "needs_review", 0, kDigest); }),
              "L’enregistrement de la tentative n’a pas pu être confirmé.");
    // After the failed rename the temporary keeps the full record.
    EXPECT_EQ(contentOf(temporary), attemptRecordText(kId, "needs_review", 0, kDigest));

    // The folder cannot be made: a file stands in its way.
    std::ofstream(temp.path() / "blocked") << "x";
    AttemptJournal blocked = journalIn(temp.path() / "blocked" / "attempts");
    const std::string text =
        failureOf([&] { blocked.writeAttemptRecord(kId, "needs_review", 0, kDigest); });
    // Only the start is compared; the rest depends on the system error.
    EXPECT_TRUE(text.starts_with("Création du dossier « ")) << text;
}

// A disk that fails where the test says.
class FailingFiles : public DurableFiles {
public:
    // Answers with the chosen results without touching the disk; folder flushes always succeed.
    WriteResult writeFile(const std::filesystem::path&, std::string_view) override { return write; }
    bool replaceFile(const std::filesystem::path&, const std::filesystem::path&) override {
        return replaced;
    }
    std::error_code flushFolder(const std::filesystem::path&) override { return {}; }
    WriteResult write = WriteResult::written;
    bool replaced = true;
};

// The disk of this machine, with every folder flush written down and the chosen one failing.
class FlushLog : public platform::PosixDurableFiles {
public:
    // Every flush is logged in order; only the chosen folder fails with io_error, the rest use the
    // real flush.
    std::error_code flushFolder(const std::filesystem::path& folder) override {
        flushed.push_back(folder);
        if (folder == failing) {
            return std::make_error_code(std::errc::io_error);
        }
        return PosixDurableFiles::flushFolder(folder);
    }
    std::vector<std::filesystem::path> flushed;
    std::filesystem::path failing;
};

// Only share exists at first, so the journal makes PellixPrint and attempts and must flush each
// new folder in its parent.
TEST_F(JournalTest, FoldersMadeForTheFirstRecordAreFlushedInTheirParents) {
    const std::filesystem::path share = temp.path() / "share";
    std::filesystem::create_directories(share);
    const std::filesystem::path folder = share / "PellixPrint" / "attempts";
    FlushLog log;
    AttemptJournal journal([folder] { return folder; }, log);
    journal.writeAttemptRecord(kId, "needs_review", 0, kDigest);
    // "PellixPrint" in "share", "attempts" in "PellixPrint", then the record's rename.
    EXPECT_EQ(log.flushed,
              (std::vector<std::filesystem::path>{share, share / "PellixPrint", folder}));

    // Later records make no folder: only their rename is flushed.
    log.flushed.clear();
    journal.writeAttemptRecord(kId, "submitted_to_device", 120096, kDigest);
    EXPECT_EQ(log.flushed, std::vector<std::filesystem::path>{folder});

    // A parent that cannot be flushed fails the record like a folder that cannot be made, and
    // nothing is written.
    const std::filesystem::path other = share / "Autre" / "attempts";
    log.failing = share / "Autre";
    AttemptJournal failing([other] { return other; }, log);
    // The text carries the full folder path and error number 5; the empty attempts folder shows no
    // record or temporary was written.
    EXPECT_EQ(failureOf([&] { failing.writeAttemptRecord(kId, "needs_review", 0, kDigest); }),
              "Création du dossier « " + other.string() +
                  " » impossible : erreur d’entrée-sortie (erreur système 5).");
    EXPECT_TRUE(std::filesystem::is_empty(other));
}

// notConfirmed maps to the confirmation text and notCreated to the creation text, the same ones
// the real disk gives in EachFailingStep.
TEST_F(JournalTest, AWriteOrFlushThatFailsIsNotConfirmed) {
    FailingFiles failing;
    AttemptJournal journal([this] { return temp.path(); }, failing);
    failing.write = DurableFiles::WriteResult::notConfirmed;
    EXPECT_EQ(failureOf([&] { journal.writeAttemptRecord(kId, "needs_review", 0, kDigest); }),
              "L’enregistrement de la tentative n’a pas pu être confirmé.");
    failing.write = DurableFiles::WriteResult::notCreated;
    EXPECT_EQ(failureOf([&] { journal.writeAttemptRecord(kId, "needs_review", 0, kDigest); }),
              "Impossible d’enregistrer la tentative avant impression.");
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    // An old value is kept only when the variable was set, and a null value unsets it, so the
    // destructor restores the exact prior state.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Kept as a pointer, so the name passed in must outlive this object, as string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// An absolute XDG_DATA_HOME gets PellixPrint/attempts appended; unset, empty or relative values
// fall back to HOME with .local/share.
TEST(LocalDataFolder, FollowsTheXdgRules) {
    const ScopedEnvironment home("HOME", "/home/opérateur");
    {
        const ScopedEnvironment data("XDG_DATA_HOME", "/srv/données");
        EXPECT_EQ(platform::attemptsFolder(), "/srv/données/PellixPrint/attempts");
    }
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/share"}) {
        const ScopedEnvironment data("XDG_DATA_HOME", ignored);
        EXPECT_EQ(platform::attemptsFolder(), "/home/opérateur/.local/share/PellixPrint/attempts");
    }
}

// The digest must come out in lower-case hex.
TEST(Sha256Hex, GivesTheFipsDigestInLowerCase) {
    platform::OpensslCrypto crypto;
    const std::string abc = "abc";
    EXPECT_EQ(crypto.sha256Hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              kDigest);
    EXPECT_EQ(crypto.sha256Hex({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each of 100 identifiers must match the upper-case version-4 GUID form, and the set proves all
// 100 differ.
TEST(NewIdentifier, IsARandomGuidInUpperCase) {
    platform::OpensslCrypto crypto;
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int index = 0; index < 100; ++index) {
        const std::string identifier = newIdentifier(crypto);
        EXPECT_TRUE(std::regex_match(identifier, form)) << identifier;
        seen.insert(identifier);
    }
    EXPECT_EQ(seen.size(), 100U);
}

} // namespace
} // namespace pellix::printing
