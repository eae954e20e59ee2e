/*
 * Tests how the relay state engine loads and saves its single document in the secure store. Each
 * load case writes the in-memory storage entry under SecureRelayStore::entryKey(), builds a fresh
 * state with makeState(), runs initialize() and checks what was taken. Broken documents must block
 * start-up with a prefixed error that never echoes token text, leave the entry as written and
 * start no timers. Saving cases check the exact compact JSON, a round trip through a restart, and
 * that concurrent saves reach the store one at a time in request order.
 */
#include "app/core/json_reader.h"
#include "tests/app/providers/relay_state/relay_fixtures.h"

namespace pellix::app::testing {
namespace {

using test::run;

// kConnectionA has a null firm_token and kConnectionB a text one, so loading is checked with both
// forms; only the second is expected to read back a token.
const char* kConnectionA =
    R"({"url":"https://a.pellix.fr","token":"tok-a","device_id":"d1","device_name":"Poste 1","firm_name":"Atelier A","firm_token":null})";
const char* kConnectionB =
    R"({"url":"https://b.pellix.fr","token":"tok-b","device_id":"d2","device_name":"Poste 2","firm_name":"Atelier B","firm_token":"atelier-b"})";

// The caller's extra fields are spliced after the connections array, so a non-empty rest must
// begin with a comma; document("") gives {"connections":[A,B]}.
std::string document(const std::string& rest) {
    return std::string(R"({"connections":[)") + kConnectionA + "," + kConnectionB + "]" + rest +
           "}";
}

// Arrays nested `levels` deep.
std::string deepArray(std::size_t levels) {
    // deepArray(3) gives "[[[]]]": the nesting depth equals levels.
    return std::string(levels, '[') + std::string(levels, ']');
}

// The engine's saved document: the instance, when asked at all, is answered in memory.
class RelayStateSavingTest : public RelayEngineTest {
public:
    RelayStateSavingTest() : RelayEngineTest(InstanceLink::inMemory) {}
};

// With no saved entry, initialize() succeeds with no connections and nothing pending, and
// storage->writes stays empty, so a first start does not write.
TEST_F(RelayStateSavingTest, FirstStartLoadsNothingAndSavesNothing) {
    run(state().initialize());
    EXPECT_TRUE(state().initialized());
    EXPECT_TRUE(state().connections().empty());
    EXPECT_FALSE(state().pending());
    // The one accessible printer is chosen, but only written by the next save.
    EXPECT_EQ(state().printerId(), QStringLiteral("usb:1-2"));
    EXPECT_TRUE(storage->writes.empty());
}

TEST_F(RelayStateSavingTest, LoadsTheSavedDocumentByItsRules) {
    struct Case {
        const char* name;
        std::string saved;
        std::optional<QString> active;
        std::optional<QString> printer;
        bool pending;
        std::size_t archived;
    };
    // Every case expects both connections. Absent or null fields, and an "active" key naming no
    // loaded connection, fall back to no active connection, the accessible "usb:1-2" printer,
    // nothing pending and an empty archive. In "everything" the archive holds a number and an
    // object, and both are counted.
    const std::vector<Case> cases = {
        {"everything",
         document(
             R"(,"active":"https://b.pellix.fr/d2","printer":"usb:9","pending":{"connection":"https://a.pellix.fr/d1","report":{}},"archived_reports":[1,{"x":2}])"),
         QStringLiteral("https://b.pellix.fr/d2"), QStringLiteral("usb:9"), true, 2},
        {"active names no connection", document(R"(,"active":"https://c.pellix.fr/d3")"),
         std::nullopt, QStringLiteral("usb:1-2"), false, 0},
        {"only connections", document(""), std::nullopt, QStringLiteral("usb:1-2"), false, 0},
        {"nulls",
         document(R"(,"active":null,"printer":null,"pending":null,"archived_reports":null)"),
         std::nullopt, QStringLiteral("usb:1-2"), false, 0},
    };
    for (const Case& c : cases) {
        // The same entry is overwritten and a new state built on each pass, so no case sees
        // another's loaded state.
        storage->entries[SecureRelayStore::entryKey()] = QString::fromStdString(c.saved);
        const auto loaded = makeState();
        run(loaded->initialize());
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(loaded->initialized()) << text(loaded->error());
        ASSERT_EQ(loaded->connections().size(), 2u);
        EXPECT_EQ(loaded->connections()[1].firmToken(), QStringLiteral("atelier-b"));
        // key() is the connection url, a slash and the device id, as the "everything" case
        // expects.
        EXPECT_EQ(loaded->activeConnection() ? std::optional(loaded->activeConnection()->key())
                                             : std::nullopt,
                  c.active);
        EXPECT_EQ(loaded->printerId(), c.printer);
        EXPECT_EQ(loaded->hasPending(), c.pending);
        EXPECT_EQ(loaded->archivedReports().size(), c.archived);
    }
}

// connectionsTaken and printerTaken record how far loading got before failing: fields already read
// are kept, not rolled back. Connections are read before the printer, and the printer before the
// archive and pending record, so "printer a number" keeps two connections but no printer, while
// "archive not a list" keeps "usb:3". Both too-deep cases keep nothing, so depth is refused before
// any field is taken.
TEST_F(RelayStateSavingTest, ABrokenDocumentBlocksStartUpAndKeepsWhatWasTaken) {
    struct Case {
        const char* name;
        std::string saved;
        std::size_t connectionsTaken;
        std::optional<QString> printerTaken;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"connections\":", 0, std::nullopt},
        {"not an object", "[]", 0, std::nullopt},
        {"connections missing", R"({"active":null})", 0, std::nullopt},
        {"a bad connection", R"({"connections":[{"url":"https://a.fr"}]})", 0, std::nullopt},
        {"printer a number", document(R"(,"active":"https://a.pellix.fr/d1","printer":7)"), 2,
         std::nullopt},
        {"archive not a list", document(R"(,"printer":"usb:3","archived_reports":{})"), 2,
         QStringLiteral("usb:3")},
        {"pending a text", document(R"(,"printer":"usb:3","pending":"x")"), 2,
         QStringLiteral("usb:3")},
        // 100,000 levels used to overflow the stack at every start, since loading comes first.
        {"pending nested too deeply",
         document(
             R"(,"printer":"usb:3","pending":{"connection":"https://a.pellix.fr/d1","report":)" +
             deepArray(100000) + R"(,"x":1})"),
         0, std::nullopt},
        {"archive nested too deeply",
         document(R"(,"printer":"usb:3","archived_reports":[)" + deepArray(100000) + R"(,{}])"), 0,
         std::nullopt},
        // Within the limit, but archiving it would put it one level too deep to load again.
        {"pending too deep to archive",
         document(R"(,"printer":"usb:3","pending":{"report":)" + deepArray(kMaximumJsonDepth - 2) +
                  "}"),
         2, QStringLiteral("usb:3")},
    };
    for (const Case& c : cases) {
        storage->entries[SecureRelayStore::entryKey()] = QString::fromStdString(c.saved);
        const auto loaded = makeState();
        run(loaded->initialize());
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(loaded->initialized());
        ASSERT_TRUE(loaded->error());
        EXPECT_TRUE(loaded->error()->startsWith(
            QStringLiteral("Initialisation impossible : Données invalides : ")))
            << text(loaded->error());
        EXPECT_EQ(loaded->connections().size(), c.connectionsTaken);
        EXPECT_EQ(loaded->printerId(), c.printerTaken);
        // No byte of the document (its tokens) in the text.
        EXPECT_FALSE(loaded->error()->contains(QStringLiteral("tok-"))) << text(loaded->error());
        // The entry is neither repaired nor deleted, and polling never started.
        EXPECT_EQ(storage->saved(), QString::fromStdString(c.saved));
        EXPECT_FALSE(timers.live());
    }
    // Across all cases nothing was written, so a failed load never overwrites the stored entry.
    EXPECT_TRUE(storage->writes.empty());
}

// The root adds one level, pending one and the report kMaximumJsonDepth - 3, so the saved document
// is kMaximumJsonDepth - 1 deep; archiving adds one level. The broken-document case built with
// kMaximumJsonDepth - 2 is one level deeper and is refused.
TEST_F(RelayStateSavingTest, APendingResultAtTheNestingLimitStillLoadsOnceArchived) {
    // The deepest pending record accepted; once archived, the document is as deep as the limit.
    const std::string saved =
        document(R"(,"pending":{"connection":"https://a.pellix.fr/d1","report":)" +
                 deepArray(kMaximumJsonDepth - 3) + "}");
    storage->entries[SecureRelayStore::entryKey()] = QString::fromStdString(saved);
    run(state().initialize());
    ASSERT_TRUE(state().initialized()) << text(state().error());
    // Archiving must cause exactly one write; the restarted state loads that entry and must see
    // the same archived reports.
    run(state().archivePendingAfterVerification());
    ASSERT_EQ(storage->writes.size(), 1u);

    const auto restarted = makeState();
    run(restarted->initialize());
    EXPECT_TRUE(restarted->initialized()) << text(restarted->error());
    EXPECT_EQ(restarted->archivedReports(), state().archivedReports());
}

// failReads makes the storage read fail; the storage message appears under the same start-up
// prefix, and the notifications counter reaches exactly one.
TEST_F(RelayStateSavingTest, AStoreThatCannotBeReadBlocksStartUp) {
    storage->failReads = true;
    run(state().initialize());
    EXPECT_FALSE(state().initialized());
    EXPECT_EQ(text(state().error()),
              "Initialisation impossible : Stockage sécurisé : lecture refusée");
    EXPECT_EQ(notifications, 1);
}

// Selecting a printer on the paired engine saves. The expected text has no spaces and keys in the
// order connections, active, printer, pending, archived_reports; url, token and device id come
// from the connection itself.
TEST_F(RelayStateSavingTest, WritesFiveKeysInOrderAsCompactJson) {
    RelayState& engine = pairedState();
    run(engine.selectPrinter(QStringLiteral("usb:1-2")));
    const RelayConnection& connection = engine.connections().at(0);
    const std::string expected =
        R"({"connections":[{"url":")" + connection.url().toStdString() + R"(","token":")" +
        connection.token().toStdString() + R"(","device_id":")" +
        connection.deviceId().toStdString() +
        R"(","device_name":"Poste d’étiquettes","firm_name":"Atelier Démo","firm_token":"atelier-demo"}],"active":")" +
        connection.key().toStdString() +
        R"(","printer":"usb:1-2","pending":null,"archived_reports":[]})";
    EXPECT_EQ(text(storage->saved()), expected);

    // What was written loads back to the same state.
    const auto restarted = makeState();
    run(restarted->initialize());
    EXPECT_EQ(restarted->connections(), engine.connections());
    EXPECT_EQ(restarted->activeConnection(), engine.activeConnection());
    EXPECT_EQ(restarted->printerId(), engine.printerId());
}

// writeDelay keeps the first write in the store while the second request arrives; mostAtOnce of 1
// proves the writes never overlapped. failNextWrites = 1 fails only the first write, yet both
// attempts are recorded and the final document holds "usb:second".
TEST_F(RelayStateSavingTest, SavesReachTheStoreOneAtATimeInRequestOrder) {
    RelayState& engine = pairedState();
    storage->writes.clear();
    storage->writeDelay = 30ms;
    // The first save fails; the second is still written, each with the state of its request.
    storage->failNextWrites = 1;
    bool firstDone = false;
    bool secondDone = false;
    auto first = [&]() -> QCoro::Task<> {
        co_await engine.selectPrinter(QStringLiteral("usb:first"));
        firstDone = true;
    };
    auto second = [&]() -> QCoro::Task<> {
        co_await engine.selectPrinter(QStringLiteral("usb:second"));
        secondDone = true;
    };
    // Neither coroutine is awaited here, so the second request is made while the first is still
    // held by the delay.
    first();
    second();
    ASSERT_TRUE(test::waitUntil([&] { return firstDone && secondDone; }));
    ASSERT_EQ(storage->writes.size(), 2u);
    EXPECT_NE(storage->writes[0].indexOf(QStringLiteral("\"printer\":\"usb:first\"")), -1);
    EXPECT_NE(storage->writes[1].indexOf(QStringLiteral("\"printer\":\"usb:second\"")), -1);
    EXPECT_EQ(storage->mostAtOnce, 1);
    EXPECT_EQ(savedDocument()["printer"], "usb:second");
    // Each caller saw its own outcome only.
    EXPECT_EQ(text(engine.error()),
              "Stockage sécurisé : écriture refusée"); // the first one's failure
}

} // namespace
} // namespace pellix::app::testing
