/*
 * Tests of RelayState against a simulated instance answered in memory, a printer stub, fake timers
 * and a fake secure storage, all supplied by the shared fixtures. They cover start-up and printer
 * choice, printer inspection, back-off, pausing and the update lock, pairing, selecting and
 * forgetting connections, failed saves, and disposing or destroying the engine mid-cycle. Most
 * tests run a cycle through refresh() or by firing the live timer. They then read the delay of the
 * timer the cycle re-arms: 5 s after a success, longer after failures. KeptAliveRelayStateTest
 * swaps in a keep-alive simulator so that connections per cycle can be counted.
 */
#include "tests/app/providers/relay_state/relay_fixtures.h"

namespace pellix::app::testing {
namespace {

using test::run;

// Builds a fault that answers with the given HTTP status; times is copied as given, and every
// caller here keeps the default.
sim::Fault failing(int status, int times = -1) {
    sim::Fault fault;
    fault.status = status;
    fault.times = times;
    return fault;
}

// What the engine makes of the instance's answers: answered in memory.
class RelayStateTest : public RelayEngineTest {
public:
    RelayStateTest() : RelayEngineTest(InstanceLink::inMemory) {}
};

TEST_F(RelayStateTest, StartsPollingAfterLoadingAndListingThePrinters) {
    EXPECT_FALSE(state().initialized());
    EXPECT_TRUE(state().jobs().empty());
    run(state().initialize());
    EXPECT_TRUE(state().initialized());
    EXPECT_FALSE(state().busy());
    EXPECT_FALSE(state().syncError());
    // No connection yet: the cycle succeeds without listing and without lastSync.
    EXPECT_FALSE(state().lastSync());
    // Five seconds is the delay armed after a cycle that ended without error.
    EXPECT_EQ(timers.liveDelay(), 5s);
}

TEST_F(RelayStateTest, APrinterChannelFailureBlocksStartUp) {
    // The stub fails the operation named by the key, with this text as its error.
    printer.failures["printers"] = "USB indisponible.";
    run(state().initialize());
    EXPECT_FALSE(state().initialized());
    EXPECT_EQ(text(state().error()),
              "Initialisation impossible : Erreur du canal : USB indisponible.");
    // A failed start-up arms no polling timer.
    EXPECT_FALSE(timers.live());
    // The retry offered by the screens succeeds once the channel answers.
    printer.failures.clear();
    run(state().initialize());
    EXPECT_TRUE(state().initialized());
}

TEST_F(RelayStateTest, StartUpChoosesOnlyTheOneAccessiblePrinter) {
    struct Case {
        engine::ValueList printers;
        std::optional<QString> chosen;
    };
    // Exactly one accessible printer among three is chosen. Two accessible ones, or none listed,
    // leave the choice empty.
    const std::vector<Case> cases = {
        {{PrinterStub::printer("a", false), PrinterStub::printer("b", true),
          PrinterStub::printer("c", false)},
         QStringLiteral("b")},
        {{PrinterStub::printer("a", true), PrinterStub::printer("b", true)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        printer.printers = engine::Value(c.printers);
        // Each case needs a new engine, because the automatic choice is made only during
        // initialize().
        const auto started = makeState();
        run(started->initialize());
        EXPECT_EQ(started->printerId(), c.chosen);
    }
}

// Screens rebuild from each notification: the printer check must say it has begun, or the paper
// check box looks available while a tick would be refused.
TEST_F(RelayStateTest, APrinterCheckTellsItsScreensWhenItBegins) {
    RelayState& engine = pairedState();
    std::vector<bool> busyAtEachChange;
    // The engine is the connection's context, so the slot goes away with it. busy() is sampled at
    // every change notification.
    QObject::connect(&engine, &engine::Observable::changed, &engine,
                     [&] { busyAtEachChange.push_back(engine.busy()); });
    run(engine.refreshPrinters());
    ASSERT_FALSE(busyAtEachChange.empty());
    EXPECT_TRUE(busyAtEachChange.front());
    EXPECT_FALSE(busyAtEachChange.back());
}

TEST_F(RelayStateTest, InspectionNamesWhatStopsThePrinter) {
    struct Case {
        const char* name;
        std::optional<std::string> channelFailure;
        engine::ValueList printers;
        std::optional<QString> issue;
    };
    const std::vector<Case> cases = {
        {"ready", {}, {PrinterStub::printer("usb:1-2", true)}, std::nullopt},
        {"channel fails",
         "Occupé.",
         {},
         QStringLiteral("Impossible de vérifier l’imprimante. Vérifier la connexion USB.")},
        {"not listed",
         {},
         {PrinterStub::printer("usb:9", true)},
         QStringLiteral("Imprimante déconnectée. Vérifier le câble USB et l’alimentation.")},
        {"paper out",
         {},
         {PrinterStub::printer("usb:1-2", true, "", "Plus d’étiquettes.")},
         QStringLiteral("Plus d’étiquettes.")},
        {"held elsewhere",
         {},
         {PrinterStub::printer("usb:1-2", false, "Accès refusé.")},
         QStringLiteral("Accès refusé.")},
        {"inaccessible",
         {},
         {PrinterStub::printer("usb:1-2", false)},
         QStringLiteral("Imprimante USB indisponible.")},
    };
    RelayState& engine = pairedState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a ready printer with paper confirmed and automatic on, so any
        // change comes from the case's own listing.
        printer.printers = engine::Value(engine::ValueList{PrinterStub::printer("usb:1-2", true)});
        printer.failures.clear();
        run(engine.refreshPrinters());
        engine.setPaperReady(true);
        engine.setAutomatic(true);
        ASSERT_TRUE(engine.automatic());
        printer.printers = engine::Value(c.printers);
        if (c.channelFailure) {
            printer.failures["printers"] = *c.channelFailure;
        }
        run(engine.refreshPrinters());
        EXPECT_EQ(engine.printerIssue(), c.issue);
        // An issue withdraws both the paper confirmation and automatic printing; with no issue
        // both stay on.
        EXPECT_EQ(engine.paperReady(), !c.issue);
        EXPECT_EQ(engine.automatic(), !c.issue);
        // The channel failure keeps the list as it was.
        EXPECT_EQ(engine.printers().size(), c.channelFailure ? 1u : c.printers.size());
        // A confirmation given while the printer has an issue is not recorded.
        engine.setPaperReady(true);
        EXPECT_EQ(engine.paperReady(), !c.issue);
    }
}

TEST_F(RelayStateTest, TheSelectedPrinterIsTheFirstAccessibleOneWithTheChosenId) {
    struct Case {
        const char* name;
        engine::ValueList printers;
        bool selected;
    };
    // The chosen id is usb:1-2. Only an accessible entry with that id is selected, and when the id
    // is listed twice the accessible second entry wins.
    const std::vector<Case> cases = {
        {"accessible", {PrinterStub::printer("usb:1-2", true)}, true},
        {"inaccessible", {PrinterStub::printer("usb:1-2", false)}, false},
        {"listed twice, accessible second",
         {PrinterStub::printer("usb:1-2", false, "Accès refusé."),
          PrinterStub::printer("usb:1-2", true)},
         true},
        {"another printer", {PrinterStub::printer("usb:9", true)}, false},
    };
    // With no printer chosen (two accessible ones at start-up), every inspection says the printer
    // is disconnected.
    printer.printers = engine::Value(engine::ValueList{PrinterStub::printer("usb:1", true),
                                                       PrinterStub::printer("usb:2", true)});
    // This separate engine has no chosen printer. It is disposed before pairedState builds the
    // engine used below.
    const auto unchosen = makeState();
    run(unchosen->initialize());
    ASSERT_FALSE(unchosen->printerId());
    run(unchosen->refreshPrinters());
    EXPECT_EQ(text(unchosen->printerIssue()),
              "Imprimante déconnectée. Vérifier le câble USB et l’alimentation.");
    EXPECT_FALSE(unchosen->selectedPrinter());
    unchosen->dispose();

    // With usb:1-2 as the only accessible printer, the engine built by pairedState chooses it at
    // start-up.
    printer.printers = engine::Value(engine::ValueList{PrinterStub::printer("usb:1-2", true)});
    RelayState& engine = pairedState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        printer.printers = engine::Value(c.printers);
        run(engine.refreshPrinters());
        const std::optional<LocalPrinter> selected = engine.selectedPrinter();
        ASSERT_EQ(selected.has_value(), c.selected);
        if (selected) {
            EXPECT_EQ(selected->id, QStringLiteral("usb:1-2"));
            EXPECT_TRUE(selected->accessible);
        }
    }
}

TEST_F(RelayStateTest, BacksOffAfterFailedCyclesAndComesBackAfterOneSuccess) {
    RelayState& engine = pairedState();
    engine.setAutomatic(true);
    ASSERT_TRUE(engine.automatic());
    instance().setFault(QStringLiteral("jobs"), failing(503));
    // The delay doubles from 10 s with each consecutive failure and stops at 60 s: 10, 20, 40,
    // then 60 from the fourth failure on.
    const std::vector<std::pair<int, std::chrono::milliseconds>> expected = {
        {1, 10s}, {2, 20s}, {3, 40s}, {4, 60s}, {5, 60s}, {6, 60s}, {7, 60s}};
    for (const auto& [failures, delay] : expected) {
        // Firing the fake timer runs the next cycle at once, instead of waiting for the delay.
        timers.live()->fire();
        ASSERT_TRUE(test::waitUntil([&] { return !engine.busy(); }));
        // The timer is re-armed only when the cycle ends, so the delay is polled rather than read
        // once.
        ASSERT_TRUE(test::waitUntil([&] { return timers.liveDelay() == delay; }))
            << failures << " failures";
        EXPECT_EQ(text(engine.syncError()), "Exception: Pellix indisponible (503).");
    }
    // The run of failed cycles has switched automatic printing off by this point.
    EXPECT_FALSE(engine.automatic());
    const std::optional<QDateTime> lastSync = engine.lastSync();
    // The failed cycles leave lastSync set.
    EXPECT_TRUE(lastSync);

    instance().clearFaults();
    run(engine.refresh());
    // A single successful cycle resets the delay to the idle 5 s.
    EXPECT_EQ(timers.liveDelay(), 5s);
    EXPECT_FALSE(engine.syncError());
    // Success does not switch automatic printing back on.
    EXPECT_FALSE(engine.automatic());
}

// An instance that keeps its connections open. A connection kept from one cycle to the next
// keeps the TLS context it shares, and that context every session ticket the instance sends on
// each new connection: over a day of polling, megabytes.
class KeptAliveRelayStateTest : public RelayEngineTest {
public:
    KeptAliveRelayStateTest() : RelayEngineTest(keptAlive()) {}

    // Starts from the fixture's default simulator options and changes only keep-alive.
    static sim::Simulator::Options keptAlive() {
        sim::Simulator::Options options = simulatorOptions();
        options.keepAlive = true;
        return options;
    }
};

TEST_F(KeptAliveRelayStateTest, EachPollingCycleUsesOneConnectionOfItsOwn) {
    RelayState& engine = pairedState();
    engine.setAutomatic(true);
    ASSERT_TRUE(engine.automatic());
    // Pairing has already opened at least one connection.
    const int connectionsBefore = simulator_.connectionsAccepted();
    ASSERT_GE(connectionsBefore, 1);
    // Idle cycles, then one that lists, claims, downloads, announces and reports a label.
    const std::vector<bool> printsALabel = {false, false, true, false};
    int cycles = 0;
    for (const bool prints : printsALabel) {
        SCOPED_TRACE(cycles);
        const QString jobId =
            prints ? instance().addJob("%PDF-1.4 étiquette", QStringLiteral("colis.pdf"))
                   : QString();
        // A cycle ends by arming a new timer, so a larger armed count together with a live timer
        // marks its end.
        const std::size_t armedBefore = timers.armed.size();
        timers.live()->fire();
        ASSERT_TRUE(test::waitUntil(
            [&] { return !engine.busy() && timers.armed.size() > armedBefore && timers.live(); }));
        ++cycles;
        if (prints) {
            EXPECT_EQ(statusAtInstance(jobId), QStringLiteral("submitted_to_device"));
        }
        // Despite keep-alive on the instance side, each cycle adds exactly one accepted
        // connection.
        EXPECT_EQ(simulator_.connectionsAccepted(), connectionsBefore + cycles);
    }
    // Only the cycle that printed a label sends a report.
    EXPECT_EQ(requestsTo(QStringLiteral("/report")), 1);
}

TEST_F(RelayStateTest, ARefreshDuringACycleOnlyRearmsTheTimer) {
    RelayState& engine = pairedState();
    const int listingsBefore = requestsTo(QStringLiteral("/jobs"));
    bool done = false;
    // The coroutine is started and not awaited. It suspends inside the cycle, which keeps the
    // engine busy for the second refresh.
    auto cycle = [&]() -> QCoro::Task<> {
        co_await engine.refresh();
        done = true;
    };
    cycle();
    ASSERT_TRUE(engine.busy());
    const std::size_t armedBefore = timers.armed.size();
    run(engine.refresh());
    // The refresh made during the cycle arms exactly one more timer, at the idle delay.
    EXPECT_EQ(timers.armed.size(), armedBefore + 1);
    EXPECT_EQ(timers.liveDelay(), 5s);
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    // Only the first refresh listed jobs; the second ran no cycle of its own.
    EXPECT_EQ(requestsTo(QStringLiteral("/jobs")), listingsBefore + 1);
}

TEST_F(RelayStateTest, PausedPollingRunsNothingAndResumesAfterTheDelay) {
    RelayState& engine = pairedState();
    engine.setAutomatic(true);
    // Pausing removes the live timer and withdraws automatic printing.
    engine.pausePolling(true);
    EXPECT_FALSE(timers.live());
    EXPECT_FALSE(engine.automatic());
    const int listings = requestsTo(QStringLiteral("/jobs"));
    run(engine.refresh());
    EXPECT_EQ(requestsTo(QStringLiteral("/jobs")), listings);
    EXPECT_FALSE(timers.live());

    // Resuming arms the usual delay, but settling shows that no cycle starts before that timer
    // fires.
    engine.pausePolling(false);
    EXPECT_EQ(timers.liveDelay(), 5s);
    test::settle();
    EXPECT_EQ(requestsTo(QStringLiteral("/jobs")), listings);
}

TEST_F(RelayStateTest, UpdateLockStopsPollingAndEveryGuardedOperation) {
    RelayState& engine = pairedState();
    const int before = notifications;
    // The lock takes effect through updateLockChanged, which stops polling and notifies exactly
    // once.
    engine.setUpdateLocked(true);
    engine.updateLockChanged();
    EXPECT_FALSE(timers.live());
    EXPECT_EQ(notifications, before + 1);

    // Each guarded call below returns without effect and without a notification, and the
    // assertions after them confirm the state is unchanged.
    run(engine.refresh());
    run(engine.selectPrinter(QStringLiteral("autre")));
    run(engine.forgetConnection(engine.activeConnection()->key()));
    run(engine.refreshPrinters());
    engine.setPaperReady(false);
    engine.setAutomatic(true);
    EXPECT_EQ(notifications, before + 1);
    EXPECT_EQ(engine.printerId(), QStringLiteral("usb:1-2"));
    EXPECT_EQ(engine.connections().size(), 1u);
    EXPECT_TRUE(engine.paperReady());
    EXPECT_FALSE(timers.live());

    engine.setUpdateLocked(false);
    engine.updateLockChanged();
    EXPECT_EQ(timers.liveDelay(), 5s);
}

TEST_F(RelayStateTest, AutomaticNeedsAPollOfTheNewConnectionAndTheFirmTokenIsSavedOnce) {
    RelayState& engine = pairedState();
    // A second station pairing of the same instance: another key, both kept.
    run(engine.pair(address(), instance().newPairingCode()));
    ASSERT_EQ(engine.connections().size(), 2u);
    const QString first = engine.connections()[0].key();
    // Paused (as while a dialog is open), selecting runs no cycle: no lastSync yet.
    engine.pausePolling(true);
    // While paused, selecting a connection runs no cycle, so this connection has no successful
    // cycle yet.
    run(engine.selectConnection(first));
    EXPECT_FALSE(engine.lastSync());
    engine.setPaperReady(true);
    engine.setAutomatic(true);
    EXPECT_FALSE(engine.automatic()) << "no successful cycle of this connection yet";
    engine.pausePolling(false);
    // This successful cycle of the selected connection is what lets the next setAutomatic succeed.
    run(engine.refresh());
    engine.setPaperReady(true);
    engine.setAutomatic(true);
    EXPECT_TRUE(engine.automatic());

    // A new firm token announced in the listing replaces the active connection and is saved;
    // the same token again saves nothing.
    sim::PrintApi::Settings settings = instance().settings();
    settings.firmToken = QStringLiteral("nouvel atelier/2");
    instance().setSettings(settings);
    // The count of storage writes before the refresh shows that the new token causes exactly one
    // save.
    const std::size_t writes = storage->writes.size();
    run(engine.refresh());
    EXPECT_EQ(storage->writes.size(), writes + 1);
    EXPECT_EQ(engine.activeConnection()->firmToken(), QStringLiteral("nouvel atelier/2"));
    EXPECT_EQ(engine.connections()[0].firmToken(), QStringLiteral("nouvel atelier/2"));
    // Only the active connection takes the new token; the other keeps its own.
    EXPECT_EQ(engine.connections()[1].firmToken(), QStringLiteral("atelier-demo"));
    EXPECT_EQ(savedDocument()["connections"][0]["firm_token"], "nouvel atelier/2");
    // The same token announced again causes no further write.
    run(engine.refresh());
    EXPECT_EQ(storage->writes.size(), writes + 1);
}

TEST_F(RelayStateTest, PairingAgainReplacesTheSameKeyAtTheEnd) {
    // Saved: this station's first pairing with the instance (old token), then another instance.
    const std::string origin = address().toStdString();
    // The saved document holds this station's earlier pairing with the same origin and device id,
    // so pairing again yields the same key, and a second instance is marked active.
    storage->entries[SecureRelayStore::entryKey()] = QString::fromStdString(
        R"({"connections":[{"url":")" + origin +
        R"(","token":"ancien","device_id":"station-1","device_name":"Poste","firm_name":"Ancien","firm_token":null},)" +
        R"({"url":"https://b.pellix.fr","token":"tok-b","device_id":"d2","device_name":"Poste 2","firm_name":"Atelier B","firm_token":null}],"active":"https://b.pellix.fr/d2"})");
    run(state().initialize());
    ASSERT_TRUE(state().initialized()) << text(state().error());
    state().setPaperReady(true);

    // Pairing removes the entry with the same key and appends the new one at the end with a fresh
    // token. The new connection becomes active, and the paper confirmation is cleared.
    run(state().pair(address(), instance().newPairingCode()));
    ASSERT_EQ(state().connections().size(), 2u);
    EXPECT_EQ(state().connections()[0].key(), QStringLiteral("https://b.pellix.fr/d2"));
    EXPECT_EQ(state().connections()[1].key(), address() + QStringLiteral("/station-1"));
    EXPECT_NE(state().connections()[1].token(), QStringLiteral("ancien"));
    EXPECT_EQ(state().activeConnection(), state().connections()[1]);
    EXPECT_FALSE(state().paperReady());
    EXPECT_EQ(text(state().message()), "Connexion associée à Atelier Démo.");
    EXPECT_EQ(savedDocument()["active"], state().connections()[1].key().toStdString());
    // Its polling cycle ran at once.
    EXPECT_TRUE(state().lastSync());

    // A failed pairing shows the instance's text and changes no connection.
    run(state().pair(address(), QStringLiteral("ABCD-EFGH-JKMN")));
    EXPECT_EQ(text(state().error()), "Exception: Code de connexion invalide ou expiré.");
    EXPECT_EQ(state().connections().size(), 2u);
}

TEST_F(RelayStateTest, SelectingAnUnknownConnectionFailsToTheCaller) {
    RelayState& engine = pairedState();
    engine.setAutomatic(true);
    // The call throws StateError after withdrawing automatic printing and the paper confirmation.
    // The active connection is kept.
    EXPECT_THROW(run(engine.selectConnection(QStringLiteral("https://x/y"))), StateError);
    EXPECT_FALSE(engine.automatic());
    EXPECT_FALSE(engine.paperReady());
    EXPECT_TRUE(engine.activeConnection());
}

TEST_F(RelayStateTest, ForgettingMovesTheActiveConnectionOrRollsBack) {
    RelayState& engine = pairedState();
    // Two more pairings leave three connections in pairing order, and the last one is active.
    run(engine.pair(address(), instance().newPairingCode()));
    run(engine.pair(address(), instance().newPairingCode()));
    const auto keys = [&] {
        std::vector<QString> result;
        for (const RelayConnection& connection : engine.connections()) {
            result.push_back(connection.key());
        }
        return result;
    };
    const std::vector<QString> all = keys();
    instance().addJob("%PDF", QStringLiteral("a.pdf"));
    run(engine.refresh());
    ASSERT_EQ(engine.jobs().size(), 1u);

    // Another connection: the active one and its jobs stay.
    run(engine.forgetConnection(all[1]));
    EXPECT_EQ(keys(), (std::vector<QString>{all[0], all[2]}));
    EXPECT_EQ(engine.activeConnection()->key(), all[2]);
    EXPECT_EQ(engine.jobs().size(), 1u);

    // A failed save restores the list and the active connection, not the jobs.
    storage->failNextWrites = 1;
    run(engine.forgetConnection(all[2]));
    EXPECT_EQ(keys(), (std::vector<QString>{all[0], all[2]}));
    EXPECT_EQ(engine.activeConnection()->key(), all[2]);
    EXPECT_TRUE(engine.jobs().empty());
    EXPECT_FALSE(engine.lastSync());
    EXPECT_EQ(text(engine.error()), "Stockage sécurisé : écriture refusée");

    // The active one: the first remaining becomes active.
    run(engine.forgetConnection(all[2]));
    // Forgetting the active connection makes the first remaining one active, and the storage holds
    // it.
    EXPECT_EQ(keys(), (std::vector<QString>{all[0]}));
    EXPECT_EQ(engine.activeConnection()->key(), all[0]);
    EXPECT_EQ(savedDocument()["active"], all[0].toStdString());
}

TEST_F(RelayStateTest, AFailedSaveKeepsTheChangeInMemoryWhereTheEngineSaysSo) {
    RelayState& engine = pairedState();
    const std::string refused = "Stockage sécurisé : écriture refusée";

    storage->failNextWrites = 1;
    // The printer choice stays in memory despite the failed save, and the paper confirmation is
    // still cleared.
    run(engine.selectPrinter(QStringLiteral("usb:7")));
    EXPECT_EQ(engine.printerId(), QStringLiteral("usb:7"));
    EXPECT_EQ(text(engine.error()), refused);
    EXPECT_FALSE(engine.paperReady());

    engine.dismissMessage();
    storage->failNextWrites = 1;
    run(engine.selectConnection(engine.connections()[0].key()));
    EXPECT_EQ(text(engine.error()), refused);
    EXPECT_TRUE(engine.activeConnection());

    engine.dismissMessage();
    storage->failNextWrites = 1;
    // The new connection stays in memory and becomes active, but storage still holds only the one
    // connection saved before.
    run(engine.pair(address(), instance().newPairingCode()));
    EXPECT_EQ(text(engine.error()), refused);
    EXPECT_FALSE(engine.message());
    ASSERT_EQ(engine.connections().size(), 2u);
    EXPECT_EQ(engine.activeConnection(), engine.connections()[1]);
    EXPECT_EQ(savedDocument()["connections"].size(), 1u);

    // The firm token's save fails the cycle, but the listing received stays.
    sim::PrintApi::Settings settings = instance().settings();
    settings.firmToken = QStringLiteral("autre");
    instance().setSettings(settings);
    instance().addJob("%PDF", QStringLiteral("a.pdf"));
    storage->failNextWrites = 1;
    // The failed save of the token fails the cycle, so the back-off's first step, 10 s, is armed.
    // The job listing it received is still kept.
    run(engine.refresh());
    EXPECT_EQ(text(engine.syncError()), refused);
    EXPECT_EQ(engine.jobs().size(), 1u);
    EXPECT_EQ(timers.liveDelay(), 10s);
}

TEST_F(RelayStateTest, DisposeDuringACycleLetsItFinishSilently) {
    RelayState& engine = pairedState();
    bool done = false;
    auto cycle = [&]() -> QCoro::Task<> {
        co_await engine.refresh();
        done = true;
    };
    cycle();
    ASSERT_TRUE(engine.busy());
    const int before = notifications;
    // Disposing removes the timer at once. The cycle still in flight then ends without notifying
    // the screens or re-arming.
    engine.dispose();
    EXPECT_FALSE(timers.live());
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(notifications, before);
    EXPECT_FALSE(timers.live());
    EXPECT_FALSE(engine.busy());
}

TEST_F(RelayStateTest, DestroyingTheEngineWhileItWaitsTouchesNothing) {
    RelayState& engine = pairedState();
    instance().addJob("%PDF", QStringLiteral("a.pdf"));
    bool ended = false;
    auto cycle = [&]() -> QCoro::Task<> {
        co_await engine.refresh();
        ended = true;
    };
    cycle();
    ASSERT_TRUE(engine.busy());
    engine.dispose();
    const int notified = notifications;
    const std::size_t saves = storage->writes.size();
    // Destroying the engine while its listing request is awaited checks that the rest of the cycle
    // touches no freed state.
    state_.reset();
    // The listing's answer, or its failure, comes back to nobody: the cycle ends there, without
    // a word to the screens, a save, a timer or a label.
    ASSERT_TRUE(test::waitUntil([&] { return ended; }));
    test::settle();
    EXPECT_EQ(notifications, notified);
    EXPECT_EQ(storage->writes.size(), saves);
    EXPECT_FALSE(timers.live());
    EXPECT_EQ(printer.count("preparePDF"), 0);
    EXPECT_EQ(printer.count("print"), 0);
}

TEST_F(RelayStateTest, DerivedCountsFollowTheJobStatuses) {
    RelayState& engine = pairedState();
    for (int i = 0; i < 3; ++i) {
        instance().addJob("%PDF", QStringLiteral("a.pdf"));
    }
    run(engine.refresh());
    EXPECT_EQ(engine.queuedCount(), 3);
    EXPECT_EQ(engine.reviewCount(), 0);
    // Reading through the Qt property system checks that the exposed properties match the
    // accessors.
    EXPECT_EQ(engine.property("queuedCount").toInt(), 3);
    EXPECT_TRUE(engine.property("paperReady").toBool());
}

} // namespace
} // namespace pellix::app::testing
