// The update workflow with the real relay engine and manual print state: the installation waits
// for idle printing, locks both, and gives everything back when it cannot start.

#include "app/widgets/update_banner_model.h"
#include "tests/app/services/update_service/workflow_fixture.h"

#include <QCoroTimer>
#include <QFile>

namespace pellix::app::testing {
namespace {

using test::run;

TEST_F(UpdateWorkflowTest, AnOfferIsFoundAndAFailedCheckKeepsIt) {
    run(update().check());
    EXPECT_EQ(flags(), "offer");
    EXPECT_EQ(update().releaseVersion(), QStringLiteral("1.4.0+12"));
    EXPECT_FALSE(update().message());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].checking);
    EXPECT_FALSE(seen[1].checking);

    simulator_.releaseFeed().setFault(QStringLiteral("release"),
                                      sim::Fault::fromJson(sim::Json{{"status", 500}}));
    run(update().check());
    EXPECT_EQ(update().message(), UpdateState::checkFailedText());
    EXPECT_EQ(flags(), "offer");

    // A failed last installation is told together with the offer that is still there.
    simulator_.releaseFeed().clearFaults();
    host.info.set("last_result", engine::Value("failed;rolled back"));
    run(update().check());
    EXPECT_EQ(update().message(), UpdateState::lastUpdateFailedText());
    EXPECT_EQ(flags(), "offer");

    // A check clears the message as it starts.
    bool clearedAtStart = false;
    QObject::connect(&update(), &UpdateState::changed, [&] {
        if (update().checking()) {
            clearedAtStart = !update().message();
        }
    });
    host.info.set("last_result", engine::Value("ok"));
    run(update().check());
    EXPECT_TRUE(clearedAtStart);
    EXPECT_FALSE(update().message());
}

TEST_F(UpdateWorkflowTest, TheLinuxBuildIsNeverOfferedAnything) {
    host.info.set("platform", engine::Value("linux"));
    run(update().check());
    EXPECT_EQ(flags(), "idle");
    EXPECT_FALSE(update().message());
    EXPECT_TRUE(simulator_.releaseFeed().requests().empty());
    run(update().start()); // nothing to start
    EXPECT_EQ(host.count("prepare"), 0);
}

TEST_F(UpdateWorkflowTest, APackagedStationLeavesUpdatesToThePackageManager) {
    // Even where the feed would offer a release, nothing is looked for, offered or installed.
    host.info.set("system_updates", engine::Value(true));
    host.info.set("last_result", engine::Value("failed;rolled back"));
    run(update().check());
    EXPECT_EQ(flags(), "idle");
    EXPECT_TRUE(update().systemUpdates());
    EXPECT_TRUE(simulator_.releaseFeed().requests().empty());
    run(update().start());
    EXPECT_EQ(host.count("prepare"), 0);
    const UpdateBannerView banner = UpdateBannerView::of(UpdateBannerView::inputOf(update()));
    EXPECT_EQ(banner.text,
              QStringLiteral("Les mises à jour de Pellix Print arrivent avec celles du système."));
    EXPECT_EQ(banner.action, UpdateBannerView::Action::None);
    EXPECT_FALSE(banner.later);
}

TEST_F(UpdateWorkflowTest, OperationsAreIgnoredWhileAnotherRuns) {
    // A check while one runs.
    bool done = false;
    auto first = [&]() -> QCoro::Task<> {
        co_await update().check();
        done = true;
    };
    first();
    ASSERT_TRUE(update().checking());
    run(update().check());
    run(update().start()); // no offer yet, and a check runs
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(simulator_.releaseFeed().requests().size(), 1u);
    EXPECT_EQ(host.count("prepare"), 0);

    // While waiting: neither a check nor a second download.
    run(update().start());
    ASSERT_EQ(flags(), "waiting offer"); // the relay engine is not initialised
    run(update().check());
    run(update().start());
    EXPECT_EQ(simulator_.releaseFeed().requests().size(), 2u); // the feed, the one download
    EXPECT_EQ(host.count("prepare"), 1);
}

TEST_F(UpdateWorkflowTest, InstallationWaitsForTheRelayEngineToBeInitialised) {
    offerAndDownload();
    EXPECT_EQ(flags(), "waiting offer");
    EXPECT_EQ(host.count("verify"), 0);
    expectUnlocked();

    // Other changes of the relay engine before it is initialised change nothing.
    state().dismissMessage();
    EXPECT_EQ(flags(), "waiting offer");

    run(state().initialize());
    ASSERT_EQ(flags(), "installing offer");
    const std::optional<Seen> started = installStart();
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->relayInitialized);
    EXPECT_FALSE(started->relayBusy);
    EXPECT_TRUE(started->relayLocked);
    EXPECT_TRUE(started->printLocked);
    // The host verifies, then installs the downloaded file of the offer.
    ASSERT_TRUE(test::waitUntil([&] { return host.count("installUpdate") == 1; }));
    EXPECT_EQ(host.calls[host.calls.size() - 2].method, "verify");
    const engine::Value expected =
        NativeUpdateInstaller::arguments(*update().installerPath(), *update().release());
    EXPECT_EQ(host.calls.back().arguments, expected);
    EXPECT_EQ(host.calls.back().arguments.asMap().get("path").asString(),
              host.preparedPaths.back());
    // Polling stops: a timer armed at the end of the cycle finds the engine locked.
    EXPECT_TRUE(state().updateLocked());
    EXPECT_TRUE(print().updateLocked());
    const int listings = requestsTo(QStringLiteral("/jobs"));
    const std::size_t printerCalls = printer.calls.size();
    if (const auto timer = timers.live()) {
        timer->fire();
        test::settle();
    }
    EXPECT_EQ(requestsTo(QStringLiteral("/jobs")), listings);
    EXPECT_EQ(printer.calls.size(), printerCalls);
}

TEST_F(UpdateWorkflowTest, InstallationWaitsForTheRunningCycle) {
    RelayState& relay = pairedState();
    // The listing of the next cycle takes its time.
    sim::Fault slow;
    slow.headDelay = 1500ms;
    slow.times = 1;
    instance().setFault(QStringLiteral("jobs"), slow);
    bool cycleDone = false;
    auto cycle = [&]() -> QCoro::Task<> {
        co_await relay.refresh();
        cycleDone = true;
    };
    cycle();
    ASSERT_TRUE(relay.busy());

    offerAndDownload();
    EXPECT_EQ(flags(), "waiting offer");
    ASSERT_TRUE(test::waitUntil([&] { return cycleDone; }));
    // The cycle's end is the first moment when everything is idle.
    EXPECT_EQ(flags(), "installing offer");
    const std::optional<Seen> started = installStart();
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->relayBusy);
    for (const Seen& change : seen) {
        EXPECT_FALSE(change.installing && change.relayBusy);
    }
}

TEST_F(UpdateWorkflowTest, InstallationWaitsForTheManualPrintScreen) {
    run(state().initialize());
    // An operation of the printer screen that runs until the test lets it end.
    bool release = false;
    bool operationDone = false;
    std::function<QCoro::Task<>()> operation = [&]() -> QCoro::Task<> {
        while (!release) {
            co_await QCoro::sleepFor(5ms);
        }
    };
    auto manual = [&]() -> QCoro::Task<> {
        co_await print().run(operation);
        operationDone = true;
    };
    manual();
    ASSERT_TRUE(print().busy());

    offerAndDownload();
    EXPECT_EQ(flags(), "waiting offer");
    // Changes of the relay engine meanwhile do not start it either.
    state().dismissMessage();
    EXPECT_EQ(flags(), "waiting offer");
    EXPECT_EQ(host.count("verify"), 0);

    release = true;
    ASSERT_TRUE(test::waitUntil([&] { return operationDone; }));
    EXPECT_EQ(flags(), "installing offer");
    const std::optional<Seen> started = installStart();
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->printBusy);
    // The printer screen starts nothing while locked.
    const int listings = printer.count("printers");
    run(print().refresh());
    EXPECT_EQ(printer.count("printers"), listings);
}

TEST_F(UpdateWorkflowTest, InstallationWaitsForThePendingResultToBeReported) {
    RelayState& relay = pairedState();
    const RelayJob job = queue();
    sim::Fault refused;
    refused.status = 503;
    instance().setFault(QStringLiteral("report"), refused);
    run(relay.printJob(job));
    ASSERT_TRUE(relay.hasPending());

    offerAndDownload();
    EXPECT_EQ(flags(), "waiting offer");
    // A cycle that cannot report keeps it waiting.
    run(relay.refresh());
    ASSERT_TRUE(relay.hasPending());
    EXPECT_EQ(flags(), "waiting offer");
    EXPECT_EQ(host.count("verify"), 0);

    instance().clearFaults();
    run(relay.refresh());
    EXPECT_FALSE(relay.hasPending());
    EXPECT_EQ(flags(), "installing offer");
    const std::optional<Seen> started = installStart();
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->relayPending);
    EXPECT_FALSE(started->relayBusy);
}

TEST_F(UpdateWorkflowTest, AFailedStartReleasesBothLocksAndPollingResumes) {
    const struct {
        const char* name;
        std::function<void(UpdateHostStub&)> setUp;
        int installCalls;
    } cases[] = {
        {"verify fails",
         [](UpdateHostStub& h) {
             h.failures["verify"] = "Signature Pellix SAS invalide ou non verifiable.";
         },
         0},
        {"install fails",
         [](UpdateHostStub& h) {
             h.failures["installUpdate"] = "Installez d'abord la version signee de Pellix Print.";
         },
         1},
        // The host should never answer a started installation: an answer is a failure.
        {"install answers", [](UpdateHostStub& h) { h.installAnswersSuccess = true; }, 1},
    };
    RelayState& relay = pairedState();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp(host);
        const int installsBefore = host.count("installUpdate");
        offerAndDownload();
        ASSERT_TRUE(test::waitUntil([&] { return !update().installing(); }));
        EXPECT_EQ(host.count("installUpdate") - installsBefore, c.installCalls);
        EXPECT_EQ(flags(), "offer");
        EXPECT_EQ(update().message(), UpdateState::installFailedText());
        EXPECT_TRUE(update().installerPath());
        expectUnlocked();
        // Polling is armed again and a cycle lists the jobs.
        ASSERT_TRUE(timers.live());
        const int listings = requestsTo(QStringLiteral("/jobs"));
        timers.live()->fire();
        ASSERT_TRUE(test::waitUntil([&] { return !relay.busy(); }));
        EXPECT_EQ(requestsTo(QStringLiteral("/jobs")), listings + 1);
        host.failures.clear();
        host.installAnswersSuccess = false;
    }
    // Each attempt downloaded into its own staging folder.
    EXPECT_EQ(host.preparedPaths.size(), 3u);
}

TEST_F(UpdateWorkflowTest, LaterReturnsToTheOfferAndADownloadStartsAgain) {
    offerAndDownload(); // waits: the relay engine is not initialised
    const QString first = *update().installerPath();
    update().cancelWaiting();
    EXPECT_EQ(flags(), "offer");
    EXPECT_FALSE(update().message());
    // The downloaded file stays; the offer can be started again.
    EXPECT_TRUE(QFile::exists(first));
    run(update().start());
    EXPECT_EQ(flags(), "waiting offer");
    EXPECT_NE(*update().installerPath(), first);
    EXPECT_EQ(host.count("prepare"), 2);
    // Postponed, it never installs by itself.
    update().cancelWaiting();
    run(state().initialize());
    EXPECT_EQ(flags(), "offer");
    EXPECT_EQ(host.count("verify"), 0);
    expectUnlocked();
}

TEST_F(UpdateWorkflowTest, AFailedDownloadKeepsTheOffer) {
    run(update().check());
    simulator_.releaseFeed().setFault(QStringLiteral("download"),
                                      sim::Fault::fromJson(sim::Json{{"change_byte_at", 7}}));
    run(update().start());
    EXPECT_EQ(flags(), "offer");
    EXPECT_EQ(update().message(), UpdateState::downloadFailedText());
    EXPECT_FALSE(update().installerPath());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(host.preparedPaths.back())));
}

TEST_F(UpdateWorkflowTest, StatusTextsShowOnlyWhileInstalling) {
    run(update().check());
    EXPECT_EQ(host.sendStatus(engine::Value("Préparation…")), engine::Value());
    EXPECT_FALSE(update().statusText());

    run(state().initialize());
    run(update().start()); // installs at once; the host never answers
    ASSERT_TRUE(update().installing());
    const QString longest(500, u'x');
    host.sendStatus(engine::Value(longest.toStdString()));
    EXPECT_EQ(update().statusText(), longest);
    host.sendStatus(engine::Value(QString(501, u'y').toStdString()));
    EXPECT_EQ(update().statusText(), longest);
    host.sendStatus(engine::Value("Vérification de l’installateur…"));
    EXPECT_EQ(update().statusDisplayText(), QStringLiteral("Vérification de l’installateur…"));
    // Postponing is not possible any more.
    update().cancelWaiting();
    EXPECT_TRUE(update().installing());
}

TEST_F(UpdateWorkflowTest, DisposeStopsObservingAndLetsOperationsEndSilently) {
    run(update().check());
    bool done = false;
    auto download = [&]() -> QCoro::Task<> {
        co_await update().start();
        done = true;
    };
    simulator_.releaseFeed().setFault(QStringLiteral("download"),
                                      sim::Fault::fromJson(sim::Json{{"stall_after_bytes", 10}}));
    download();
    ASSERT_TRUE(update().downloading());
    ASSERT_TRUE(test::waitUntil([&] { return simulator_.releaseFeed().requests().size() == 2; }));
    const std::size_t changes = seen.size();
    update().dispose();
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_TRUE(update().disposed());
    EXPECT_EQ(seen.size(), changes);
    EXPECT_FALSE(update().waiting());
    // The relay engine's changes no longer reach the workflow.
    run(state().initialize());
    EXPECT_FALSE(update().installing());
    expectUnlocked();
    // The aborted download left nothing in its staging folder.
    EXPECT_TRUE(
        std::filesystem::is_empty(std::filesystem::path(host.preparedPaths.back()).parent_path()));
}

TEST_F(UpdateWorkflowTest, DestroyingTheWorkflowWhileItWaitsOnTheHostTouchesNothing) {
    host.holdMethods = {"info"};
    bool ended = false;
    auto checking = [&]() -> QCoro::Task<> {
        co_await update().check();
        ended = true;
    };
    checking();
    ASSERT_TRUE(test::waitUntil([&] { return host.heldCount() == 1; }));
    update_->dispose();
    const std::size_t changes = seen.size();
    const std::size_t calls = host.calls.size();
    update_.reset();
    // The host's answer comes back to nobody: the check ends there, without a change seen, a
    // look at the release feed, another call to the host or a lock left on printing.
    host.answerHeld();
    ASSERT_TRUE(test::waitUntil([&] { return ended; }));
    test::settle();
    EXPECT_EQ(seen.size(), changes);
    EXPECT_TRUE(simulator_.releaseFeed().requests().empty());
    EXPECT_EQ(host.calls.size(), calls);
    expectUnlocked();
}

// The factory of the application scope: installer and handler, service, the print state, the
// relay engine, then the workflow, whose check starts at once.
TEST_F(UpdateWorkflowTest, TheScopeCreatesEverythingInOrderAndChecksOnce) {
    engine::AppScope scope;
    scope.provide<PrintState>([this](engine::AppScope&) { return makePrintState(messenger); });
    scope.provide<RelayState>([this](engine::AppScope&) { return makeState(); });
    scope.provide<UpdateState>([this](engine::AppScope& s) {
        return makeUpdateState(s, messenger, fromHost, serviceSettings());
    });
    UpdateState& created = scope.read<UpdateState>();
    EXPECT_EQ(scope.creationOrder(),
              (std::vector<std::type_index>{typeid(PrintState), typeid(RelayState),
                                            typeid(UpdateState)}));
    EXPECT_TRUE(created.checking());
    ASSERT_TRUE(test::waitUntil([&] { return !created.checking(); }));
    EXPECT_TRUE(created.release());
    EXPECT_EQ(host.count("info"), 1);
    EXPECT_EQ(simulator_.releaseFeed().requests().size(), 1u);
    scope.close();
}

} // namespace
} // namespace pellix::app::testing
