/*
 * Tests the secure relay store and the direct Secret Service reader, both against the session's
 * real service and against MemoryStorage. SecretServiceStoreTest gives each test a service name
 * with a fresh UUID, skips when secretServiceUnavailable() returns a reason, and removes the entry
 * in TearDown. The write-verification test drives MemoryStorage through a shared StorageState to
 * drop, alter or refuse writes and reads, and compares the exact failure text of write().
 */
#include "app/services/secret_service_reader.h"
#include "tests/app/providers/relay_state/relay_fixtures.h"

#include <QDBusConnection>
#include <QUuid>

namespace pellix::app::testing {
namespace {

using test::run;

// Runs the task to completion and returns the display text of any exception, or "no failure", so
// cases compare outcomes as plain strings.
std::string failureOf(QCoro::Task<> task) {
    try {
        run(std::move(task));
        return "no failure";
    } catch (...) {
        return displayText(std::current_exception());
    }
}

// The session's real Secret Service (a private gnome-keyring-daemon in the test run), under a
// service name of the test's own, so a person's real entry is never touched.
class SecretServiceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = secretServiceUnavailable(storage)) {
            GTEST_SKIP() << *reason;
        }
    }
    // Any exception is swallowed so a missing service does not fail the test after its body ran.
    void TearDown() override {
        try {
            run(storage.removeEntry(SecureRelayStore::entryKey()));
        } catch (...) {
            // Nothing to clean when the service went away.
        }
    }

    // The fresh UUID keeps each test's entry apart from other runs and from any entry outside the
    // tests.
    QString service =
        QStringLiteral("PellixPrintTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    KeychainEntryStorage storage{service};
};

TEST_F(SecretServiceStoreTest, KeepsExactlyTheTextWrittenAndNothingBefore) {
    SecureRelayStore store(service);
    // Before any write, read() returns nullopt rather than an empty text.
    EXPECT_EQ(run(store.read()), std::nullopt);

    const QString document =
        QStringLiteral(R"({"connections":[{"url":"https://a.fr","token":"sécret ’«»·×"}]})");
    run(store.write(document));
    EXPECT_EQ(run(store.read()), document);

    // A second writer replaces the entry; a store under another name does not see it.
    run(store.write(QStringLiteral("{}")));
    EXPECT_EQ(run(SecureRelayStore(service).read()), QStringLiteral("{}"));
    EXPECT_EQ(run(SecureRelayStore(service + QStringLiteral("-autre")).read()), std::nullopt);
}

// The direct reader must find every text QtKeychain keeps, whatever its length against the
// cipher's 16-byte blocks, and nothing under another name.
TEST_F(SecretServiceStoreTest, ReadsWhatQtKeychainWroteThroughItsOwnEncryptedSession) {
    const QString key = SecureRelayStore::entryKey();
    const SecretServiceReader reader;
    EXPECT_EQ(run(reader.readText(service, key)), std::nullopt);

    // Lengths 15, 16 and 17 sit just under, at and just over one 16-byte block; 20000 copies of a
    // non-ASCII letter give a long multi-byte UTF-8 text.
    const QString texts[] = {
        QStringLiteral("{}"),
        QString(15, QLatin1Char('a')),
        QString(16, QLatin1Char('b')),
        QString(17, QLatin1Char('c')),
        QStringLiteral(R"({"connections":[{"url":"https://a.fr","token":"sécret ’«»·×"}]})"),
        QString(20000, QChar(0x00e9)),
    };
    for (const QString& value : texts) {
        run(storage.writeEntry(key, value));
        EXPECT_EQ(run(reader.readText(service, key)), value) << value.size();
        EXPECT_TRUE(run(storage.holds(key, value))) << value.size();
        // One trailing space must make holds() false, so it compares the whole text exactly.
        EXPECT_FALSE(run(storage.holds(key, value + QLatin1Char(' ')))) << value.size();
    }

    EXPECT_EQ(run(reader.readText(service + QStringLiteral("-autre"), key)), std::nullopt);
    EXPECT_EQ(run(reader.readText(service, key + QStringLiteral("-autre"))), std::nullopt);
    // A reader on a connection named "absent" returns nullopt rather than failing.
    EXPECT_EQ(
        run(SecretServiceReader(QDBusConnection(QStringLiteral("absent"))).readText(service, key)),
        std::nullopt);
}

// write() succeeds only when reading back gives the same text: a dropped entry, or "{} " kept
// instead of the written text, yields the unverified message, while a refused write or read-back
// yields the storage's own message.
TEST(SecureRelayStoreTest, WriteCountsOnlyWhenTheSameTextReadsBack) {
    struct Case {
        const char* name;
        std::function<void(StorageState&)> setUp;
        std::string failure;
    };
    const std::string unverified = "Opération impossible dans l’état actuel : "
                                   "L’enregistrement sécurisé n’a pas pu être vérifié.";
    const std::vector<Case> cases = {
        {"keeps the text", [](StorageState&) {}, "no failure"},
        {"drops the entry", [](StorageState& s) { s.dropWrites = true; }, unverified},
        {"keeps another text", [](StorageState& s) { s.keepInstead = QStringLiteral("{} "); },
         unverified},
        {"write refused", [](StorageState& s) { s.failNextWrites = 1; },
         "Stockage sécurisé : écriture refusée"},
        {"read-back refused", [](StorageState& s) { s.failReads = true; },
         "Stockage sécurisé : lecture refusée"},
    };
    for (const Case& c : cases) {
        auto state = std::make_shared<StorageState>();
        c.setUp(*state);
        SecureRelayStore store(std::make_unique<MemoryStorage>(state));
        EXPECT_EQ(failureOf(store.write(QStringLiteral("{\"a\":1}"))), c.failure) << c.name;
    }
}

} // namespace
} // namespace pellix::app::testing
