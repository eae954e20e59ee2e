// The relay screen's decisions and operations, on the real relay engine (the simulated instance,
// the test's printer channel and an in-memory store), without pixels.

#include "app/main.h"
#include "app/providers/print_state.h"
#include "app/screens/relay_screen_model.h"
#include "engine/deep_links.h"
#include "tests/app/providers/relay_state/relay_fixtures.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <cstdlib>
#include <ctime>

namespace pellix::app::testing {
namespace {

using test::run;

// Local time of these tests: Paris (UTC+1 in winter, UTC+2 in summer).
class ParisTime {
public:
    // Keeps both the caller's TZ value and whether TZ was set at all, because an empty value and
    // an unset variable are different states. Then it forces Europe/Paris so that the local times
    // and dates the model formats are fixed for every test.
    ParisTime() : previous_(qgetenv("TZ")), hadPrevious_(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", "Europe/Paris");
        // tzset makes the C library read TZ again. Without it, the process could keep the zone it
        // had already loaded and ignore the new setting.
        tzset();
    }
    // Puts back exactly what was there before: the old value if TZ was set, and no variable at all
    // if it was not.
    ~ParisTime() {
        if (hadPrevious_) {
            qputenv("TZ", previous_);
        } else {
            qunsetenv("TZ");
        }
        // tzset again, so that code running after the fixture in the same process sees the
        // restored zone.
        tzset();
    }

private:
    QByteArray previous_;
    bool hadPrevious_;
};

// Every announcement a list model makes about its rows.
struct RowChanges {
    // Each spy connects to one of the model's row signals when it is constructed. Emissions before
    // that moment are never counted, so create it just before the step under test.
    explicit RowChanges(QAbstractItemModel* model)
        : inserted(model, &QAbstractItemModel::rowsInserted)
        , removed(model, &QAbstractItemModel::rowsRemoved)
        , moved(model, &QAbstractItemModel::rowsMoved)
        , changed(model, &QAbstractItemModel::dataChanged)
        , reset(model, &QAbstractItemModel::modelReset) {}
    // Total of all five spies. Zero means the model announced nothing about its rows, for example
    // after a refresh that listed identical data.
    qsizetype count() const {
        return inserted.count() + removed.count() + moved.count() + changed.count() + reset.count();
    }
    QSignalSpy inserted, removed, moved, changed, reset;
};

// Parses ISO 8601 text. A trailing Z gives a UTC time and an offset such as +01:00 keeps that
// offset. Text that does not parse gives an invalid QDateTime, which the time test asserts against
// before formatting.
QDateTime utc(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}

// Builds one job as the instance's job listing carries it. The filename comes from the id ("q1"
// gives "q1.pdf") and the hash is 64 hexadecimal characters. Keys in extra are applied afterwards,
// so they override the defaults of the same name.
Json jobJson(const std::string& id, const std::string& status, Json extra = Json::object()) {
    Json job = {{"id", id},
                {"filename", id + ".pdf"},
                {"status", status},
                {"sha256", std::string(64, 'a')}};
    // For the default empty object this loop does nothing, and the job keeps only its four base
    // keys.
    for (auto& [key, value] : extra.items()) {
        job[key] = value;
    }
    return job;
}

// Adds to the engine fixture a screen model, a stubbed URL opener and the Paris zone. Declaration
// order matters: paris is constructed before model and destroyed after it, so the zone holds for
// the model's whole life.
class RelayScreenModelTest : public RelayEngineTest {
protected:
    // The snack lasts 100 ms, so tests that wait up to 2 s for it to clear finish quickly. The URL
    // opener lets openPellix be driven without a browser: it returns openerSucceeds, or throws
    // when openerThrows is set.
    RelayScreenModelTest() {
        model.setSnackDuration(100ms);
        model.setUrlOpener([this](const QUrl& url) {
            // The URL is recorded before the flags are read, so a failed or throwing open still
            // appears in opened.
            opened.push_back(url);
            if (openerThrows) {
                throw std::runtime_error("no browser");
            }
            return openerSucceeds;
        });
    }

    // The model on the engine of the fixture.
    RelayState& attach(RelayState& relay) {
        // Returns the same engine, so a test can attach and name it in one statement.
        model.setRelayState(&relay);
        return relay;
    }

    // The instance lists exactly these jobs (whatever it holds).
    void listJobs(const Json& jobs) {
        // A 200 fault serves a fixed body in place of the instance's own listing. The jobs are
        // wrapped under "data" as the listing's JSON envelope.
        sim::Fault fault;
        fault.status = 200;
        fault.body = QByteArray::fromStdString(Json{{"data", jobs}}.dump());
        fault.contentType = QByteArray("application/json; charset=utf-8");
        // The fault stays on the "jobs" route for every later cycle until it is replaced or the
        // faults are cleared.
        instance().setFault(QStringLiteral("jobs"), fault);
    }

    // The instance refuses every report, so a result stays pending.
    void refuseReports() {
        // The 503 carries an error message in its body, so the engine sees a refused report with
        // text rather than a bare failure.
        sim::Fault fault;
        fault.status = 503;
        fault.error = Json("Pellix en maintenance.");
        instance().setFault(QStringLiteral("report"), fault);
    }

    // A saved state with one connection (paired at the instance) and a pending result that a
    // stopped station left behind.
    RelayConnection saveCrashLeftPending() {
        // Pairs through a separate RelayApi, not the engine under test. The engine learns of this
        // connection only when it reads storage in initialize().
        RelayApi api(apiSettings());
        const RelayConnection connection =
            run(api.pair(simulator_.address(), instance().newPairingCode()));
        // The job is added at the instance so that the pending result refers to a job that really
        // exists there.
        const QString jobId = instance().addJob("%PDF-1.4 oublié", QStringLiteral("oublie.pdf"));
        const Json pending =
            PendingReport(connection.key(), JobReport::interrupted(jobId, QStringLiteral("t0")))
                .toJson();
        // Writes the saved document straight into the in-memory storage under the store's entry
        // key. The one connection is also the active one, printer usb:1-2 is selected and the
        // pending report is attached. This must happen before initialize(), which is when the
        // engine reads it.
        storage->entries[SecureRelayStore::entryKey()] = RelayState::encodeDocument(
            {connection}, connection, QStringLiteral("usb:1-2"), pending, {});
        return connection;
    }

    // Number of requests to /jobs so far. Tests compare it before and after an operation to tell
    // whether a cycle ran.
    int jobListings() { return requestsTo(QStringLiteral("/jobs")); }

    // As a member, the Paris zone is in force for the whole test body and restored at teardown.
    ParisTime paris;
    RelayScreenModel model;
    std::vector<QUrl> opened;
    // Both flags are read on each call to the opener, so a test can change them between calls.
    bool openerSucceeds = true;
    bool openerThrows = false;
};

// --- notices, badge, header

TEST_F(RelayScreenModelTest, WhileTheEngineStartsOnlyTheProgressAndTheWelcomeShow) {
    // Attached before initialize(), so the model observes the engine from its first state.
    attach(state());
    // The station starts initialising at once; until it reads the saved state, it waits.
    QCoro::Task<> starting = state().initialize();
    EXPECT_TRUE(model.showProgress());
    EXPECT_FALSE(model.hasActiveConnection());
    EXPECT_EQ(model.headerSubtitle(), QStringLiteral("Bienvenue dans Pellix Print"));
    EXPECT_EQ(model.connectionBadgeLabel(), QStringLiteral("Non connecté"));
    EXPECT_EQ(model.connectionBadgeTone(), QStringLiteral("neutral"));
    EXPECT_FALSE(model.canAddConnection()) << "nobody pairs before the saved state is read";
    // Running the task to completion lets the saved state be read, which ends the progress and
    // enables pairing.
    run(std::move(starting));
    EXPECT_FALSE(model.showProgress());
    EXPECT_TRUE(model.canAddConnection());
    // A clean start leaves no error notice.
    EXPECT_EQ(model.errorNotice(), QString());
}

TEST_F(RelayScreenModelTest, AFailedStartShowsNoProgressUntilRetryInitialisesAgain) {
    // Every storage read fails, so initialize() ends in failure instead of a ready engine.
    storage->failReads = true;
    RelayState& relay = attach(state());
    // The spy is created before initialize() so that it counts the notices of the whole attempt.
    QSignalSpy announced(&model, &RelayScreenModel::noticesChanged);
    run(relay.initialize());
    // Failed and waiting for "Réessayer": nothing runs, so nothing looks busy.
    EXPECT_FALSE(model.showProgress());
    EXPECT_FALSE(relay.initializing());
    EXPECT_TRUE(model.errorNotice().startsWith(QStringLiteral("Initialisation impossible : ")))
        << model.errorNotice().toStdString();
    EXPECT_FALSE(model.canAddConnection());
    EXPECT_GE(announced.count(), 2) << "the screen hears the start and the end of the attempt";

    // A retry that fails again: the bar shows while it runs, and goes with its failure.
    model.retry();
    EXPECT_TRUE(model.showProgress());
    // waitUntil polls until the retried attempt stops, whatever its outcome.
    EXPECT_TRUE(test::waitUntil([&] { return !relay.initializing(); }));
    EXPECT_FALSE(model.showProgress());
    EXPECT_FALSE(relay.initialized());

    // A retry that succeeds: the bar shows while it runs, then the engine is initialised.
    storage->failReads = false;
    model.retry();
    EXPECT_TRUE(model.showProgress());
    EXPECT_TRUE(test::waitUntil([&] { return relay.initialized(); }));
    EXPECT_FALSE(model.showProgress());
}

TEST_F(RelayScreenModelTest, TheBadgeFollowsTheConnectionAndItsLastCycle) {
    RelayState& relay = attach(pairedState());
    EXPECT_EQ(model.connectionBadgeLabel(), QStringLiteral("Pellix connecté"));
    EXPECT_EQ(model.connectionBadgeTone(), QStringLiteral("success"));
    EXPECT_EQ(model.headerSubtitle(), QStringLiteral("Atelier Démo"));
    EXPECT_EQ(model.activeUrl(), simulator_.address());

    // A 503 with no body on the job listing makes the refresh cycle fail. The badge drops to
    // neutral and the engine's sync error becomes the error notice.
    sim::Fault down;
    down.status = 503;
    instance().setFault(QStringLiteral("jobs"), down);
    run(relay.refresh());
    EXPECT_EQ(model.connectionBadgeLabel(), QStringLiteral("Connexion à vérifier"));
    EXPECT_EQ(model.connectionBadgeTone(), QStringLiteral("neutral"));
    EXPECT_EQ(model.errorNotice(), *relay.syncError()) << "the cycle's failure shows";

    // Another connection made active has no cycle of its own yet.
    instance().clearFaults();
    run(relay.refresh());
    // The first connection's key is kept, because pairing a second one makes that one active.
    const QString first = relay.activeConnection()->key();
    run(relay.pair(simulator_.address(), instance().newPairingCode(QStringLiteral("Poste 2"))));
    // The listing fails again, so switching back to the first connection does not give it a fresh
    // successful cycle.
    instance().setFault(QStringLiteral("jobs"), down);
    run(relay.selectConnection(first));
    // No last sync for the newly selected connection, and the badge shows the same "to check"
    // label as after a failure.
    EXPECT_FALSE(relay.lastSync());
    EXPECT_EQ(model.connectionBadgeLabel(), QStringLiteral("Connexion à vérifier"));
}

TEST_F(RelayScreenModelTest, NoticesShowInTheirOrderWithTheirExclusions) {
    RelayState& relay = attach(pairedState());
    EXPECT_EQ(model.messageNotice(), QStringLiteral("Connexion associée à Atelier Démo."));
    EXPECT_EQ(model.errorNotice(), QString());
    EXPECT_EQ(model.printerNotice(), QString());

    // A print the printer refused: the error hides the message that goes with it.
    printer.receipt = PrinterStub::receiptOf("failed_before_send", "Capot ouvert.");
    const RelayJob job = queue();
    // The print goes through the model's task, which is what puts the operation's error in front
    // of the message.
    run(model.printTask(job.id()));
    EXPECT_EQ(model.errorNotice(), QStringLiteral("Capot ouvert."));
    EXPECT_EQ(model.messageNotice(), QString()) << "the message hides behind the error";
    // The engine still holds the message; only the model hides it while an error is shown.
    EXPECT_EQ(relay.message(),
              QStringLiteral("Aucune donnée transmise. Vérifier la connexion USB."));

    // A failing cycle besides: the operation's error still wins.
    sim::Fault down;
    down.status = 503;
    instance().setFault(QStringLiteral("jobs"), down);
    run(relay.refresh());
    ASSERT_TRUE(relay.syncError());
    EXPECT_EQ(model.errorNotice(), QStringLiteral("Capot ouvert."));

    // Dismissed: the error and the message go, the cycle's failure stays.
    model.dismissMessage();
    EXPECT_EQ(model.messageNotice(), QString());
    EXPECT_EQ(model.errorNotice(), *relay.syncError());

    // A printer with a paper problem.
    printer.printers = engine::Value(
        engine::ValueList{PrinterStub::printer("usb:1-2", true, {}, "Papier absent.")});
    run(relay.refreshPrinters());
    EXPECT_EQ(model.printerNotice(), QStringLiteral("Papier absent."));
}

// --- the pending result and the print that made it

TEST_F(RelayScreenModelTest, AResultLeftByAStoppedStationShowsAndBlocksDispatch) {
    // Order matters here: the pending result is saved and reports are refused before initialize().
    // The result found at start therefore cannot be reported away.
    saveCrashLeftPending();
    refuseReports();
    RelayState& relay = attach(state());
    run(relay.initialize());
    // Paper is confirmed and a printer is selected, so the pending result is the only thing left
    // that blocks dispatch.
    relay.setPaperReady(true);
    ASSERT_TRUE(relay.hasPending());
    ASSERT_TRUE(relay.selectedPrinter());
    EXPECT_TRUE(model.showPendingNotice());
    EXPECT_FALSE(model.dispatchAllowed());

    // During the next cycle (busy, reporting it again) it is still the same old result.
    bool seenDuringCycle = false;
    // The model is the connection's context object, so the slot is dropped when the model goes.
    // The flag records whether any change seen while busy still showed the notice.
    QObject::connect(&relay, &RelayState::changed, &model, [&] {
        seenDuringCycle = seenDuringCycle || (relay.busy() && model.showPendingNotice());
    });
    auto cycle = relay.refresh();
    relay.dismissMessage(); // a notification while the cycle waits
    run(std::move(cycle));
    EXPECT_TRUE(seenDuringCycle);
    EXPECT_TRUE(model.showPendingNotice());
}

// Builds its own engine so that its options can carry a fixed clock and a step hook. The hook
// samples, at each named print step, what the screen would show.
TEST_F(RelayScreenModelTest, AnOrdinaryPrintNeverShowsItsOwnPendingRecord) {
    // What the screen would show at each step of the print: {pending recorded, notice, dispatch}.
    struct Seen {
        bool pending;
        bool notice;
        bool dispatch;
    };
    std::map<std::string, Seen> seen;
    RelayStateOptions options;
    options.timers = timers.factory();
    options.clock = [] { return fixedNow(); };
    // The hook reads state_ and model at the moment the engine reports a step, so each entry holds
    // the values in force during that step.
    options.onStep = [this, &seen](std::string_view step) {
        seen[std::string(step)] =
            Seen{state_->hasPending(), model.showPendingNotice(), model.dispatchAllowed()};
    };
    state_ = std::make_unique<RelayState>(
        std::make_unique<RelayApi>(apiSettings()),
        std::make_unique<SecureRelayStore>(std::make_unique<MemoryStorage>(storage)),
        std::make_unique<NativePrinterService>(messenger), std::move(options));
    // Attaches the engine built just above, which carries the step hook, rather than the fixture's
    // default one.
    RelayState& relay = attach(pairedState());
    const RelayJob job = queue();
    ASSERT_TRUE(model.dispatchAllowed());

    bool flashed = false;
    QObject::connect(&relay, &RelayState::changed, &model,
                     [&] { flashed = flashed || model.showPendingNotice(); });
    // The print task is created first, and dismissMessage raises a change notification that the
    // flashed slot checks.
    auto print = model.printTask(job.id());
    relay.dismissMessage(); // a notification while the label prints
    run(std::move(print));

    // At each of these three steps the print's own result is recorded as pending. Yet the notice
    // stays hidden and dispatch stays blocked, because the record belongs to the print still
    // running.
    for (const std::string_view step :
         {print_step::kClaimed, print_step::kNeedsReviewSaved, print_step::kReceiptSaved}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(seen.count(std::string(step)));
        const Seen& at = seen[std::string(step)];
        EXPECT_TRUE(at.pending) << "the print records its result as pending";
        EXPECT_FALSE(at.notice);
        EXPECT_FALSE(at.dispatch);
    }
    // No change notification during the print ever showed the pending notice, so it never flashed
    // on screen.
    EXPECT_FALSE(flashed);
    EXPECT_FALSE(relay.hasPending());
    EXPECT_FALSE(model.showPendingNotice());
    EXPECT_TRUE(model.dispatchAllowed()) << "nothing left blocks the next label";
}

// Reports are refused only after the job is queued. The print completes but its report fails, so
// the result outlives the print and is shown as a pending notice.
TEST_F(RelayScreenModelTest, AResultWhoseReportFailsOutlivesItsPrintAndShows) {
    RelayState& relay = attach(pairedState());
    const RelayJob job = queue();
    refuseReports();
    run(model.printTask(job.id()));
    EXPECT_TRUE(relay.hasPending());
    EXPECT_FALSE(relay.printing());
    EXPECT_TRUE(model.showPendingNotice());
    EXPECT_FALSE(model.dispatchAllowed());
}

TEST_F(RelayScreenModelTest, ReleasingThePendingResultAsksFirstAndStartsNoCycle) {
    saveCrashLeftPending();
    refuseReports();
    RelayState& relay = attach(state());
    run(relay.initialize());

    // Refused: nothing changes but the pause.
    model.archivePending();
    EXPECT_EQ(model.confirmation(), RelayScreenModel::ArchiveConfirmation);
    EXPECT_TRUE(model.confirmationText().startsWith(
        QStringLiteral("Vérifier la sortie papier et résoudre l’impression dans Pellix.")));
    EXPECT_TRUE(relay.pollingPaused());
    // Refusing lifts the pause, keeps the pending result and clears the confirmation.
    run(model.answerConfirmationTask(false));
    EXPECT_FALSE(relay.pollingPaused());
    EXPECT_TRUE(relay.hasPending());
    EXPECT_EQ(model.confirmation(), RelayScreenModel::NoConfirmation);

    // Accepted: classified locally; no cycle is started.
    model.archivePending();
    // Listings are counted between the question and the answer. An equal count afterwards proves
    // that accepting started no cycle.
    const int listings = jobListings();
    run(model.answerConfirmationTask(true));
    EXPECT_FALSE(relay.hasPending());
    // Accepting moves the pending result into the archived reports as exactly one entry.
    EXPECT_EQ(relay.archivedReports().size(), 1u);
    EXPECT_FALSE(relay.pollingPaused());
    EXPECT_FALSE(model.showPendingNotice());
    EXPECT_EQ(jobListings(), listings);
    EXPECT_EQ(model.messageNotice(),
              QStringLiteral(
                  "Résultat classé localement après vérification. Aucune réimpression lancée."));
}

// --- the queue

TEST_F(RelayScreenModelTest, FiltersCountsAndRowsFollowTheListedJobs) {
    RelayState& relay = attach(pairedState());
    // Nine jobs across the statuses. An empty order number falls back to the filename as the title
    // (c1). An empty carrier falls back to "Étiquette transporteur" (p1). created_at adds a local
    // date and time, for example 07:05Z on 7 March becomes 08:05 in Paris. reprint appends
    // "Réimpression", and an empty error falls back to the standard check text (f1).
    listJobs(Json::array({
        jobJson("q1", "queued",
                {{"order_number", "A-1"},
                 {"carrier", "Colissimo"},
                 {"created_at", "2024-03-07T07:05:00Z"}}),
        jobJson("c1", "claimed", {{"order_number", ""}}),
        jobJson("p1", "printing", {{"carrier", ""}, {"reprint", true}}),
        jobJson("s1", "submitted_to_device", {{"created_at", "2024-07-01T22:30:00Z"}}),
        jobJson("r1", "needs_review", {{"error", "Bourrage."}}),
        jobJson("f1", "failed_before_send", {{"error", ""}}),
        jobJson("x1", "cancelled"),
        jobJson("v1", "resolved"),
        jobJson("z1", "on_hold"),
    }));
    run(relay.refresh());
    ASSERT_EQ(relay.jobs().size(), 9u);

    // Counts per filter: in progress q1, c1, p1 = 3; to check r1, f1 = 2; history s1, x1, v1, z1 =
    // 4.
    EXPECT_EQ(model.filterLabels(),
              QStringList({QStringLiteral("En cours · 3"), QStringLiteral("À vérifier · 2"),
                           QStringLiteral("Historique · 4")}));

    // Expected content of one row, with filter being the index of the chip that lists it.
    struct Row {
        const char* id;
        int filter;
        const char* title;
        const char* detail;
        const char* badge;
        const char* tone;
        const char* attention; // "" when none
        bool printable;
    };
    // Only q1, which is queued, is printable. s1 was created at 22:30Z on 1 July, which is 00:30
    // on 2 July under summer time. on_hold, an unknown status, goes to history and shows its raw
    // status as the badge.
    const Row rows[] = {
        {"q1", 0, "Commande A-1", "Colissimo · 07/03 à 08:05", "En attente", "accent", "", true},
        {"c1", 0, "c1.pdf", "Étiquette transporteur", "Préparation", "accent", "", false},
        {"p1", 0, "p1.pdf", "Étiquette transporteur · Réimpression", "Transmission en cours",
         "accent", "", false},
        {"r1", 1, "r1.pdf", "Étiquette transporteur", "À vérifier", "warning", "Bourrage.", false},
        {"f1", 1, "f1.pdf", "Étiquette transporteur", "Échec avant envoi", "warning",
         "Contrôler la sortie papier puis résoudre cette impression dans Pellix.", false},
        {"s1", 2, "s1.pdf", "Étiquette transporteur · 02/07 à 00:30", "Transmis à l’imprimante",
         "success", "", false},
        {"x1", 2, "x1.pdf", "Étiquette transporteur", "Annulé", "accent", "", false},
        {"v1", 2, "v1.pdf", "Étiquette transporteur", "Vérifié", "accent", "", false},
        {"z1", 2, "z1.pdf", "Étiquette transporteur", "on_hold", "accent", "", false},
    };
    // The spies start after the refresh, so they count only what the filter changes and the later
    // refresh announce.
    RowChanges rowsChanged(model.jobRows());
    for (int filter : {0, 1, 2}) {
        const qsizetype before = rowsChanged.count();
        model.setQueueFilter(filter);
        // Filter 0 was shown already.
        EXPECT_EQ(rowsChanged.count() > before, filter != 0) << "filter " << filter;
        QStringList listed;
        for (const QVariant& entry : model.jobRows()->rows()) {
            listed.append(entry.toMap().value(QStringLiteral("id")).toString());
        }
        QStringList expected;
        for (const Row& row : rows) {
            if (row.filter == filter) {
                expected.append(QString::fromLatin1(row.id));
            }
        }
        EXPECT_EQ(listed, expected) << "filter " << filter;
        for (const QVariant& entry : model.jobRows()->rows()) {
            const QVariantMap shown = entry.toMap();
            const QString id = shown.value(QStringLiteral("id")).toString();
            const Row& row = *std::find_if(std::begin(rows), std::end(rows),
                                           [&](const Row& r) { return id == QLatin1String(r.id); });
            SCOPED_TRACE(row.id);
            EXPECT_EQ(shown.value(QStringLiteral("title")).toString(),
                      QString::fromUtf8(row.title));
            EXPECT_EQ(shown.value(QStringLiteral("detail")).toString(),
                      QString::fromUtf8(row.detail));
            EXPECT_EQ(shown.value(QStringLiteral("badge")).toString(),
                      QString::fromUtf8(row.badge));
            EXPECT_EQ(shown.value(QStringLiteral("tone")).toString(), QString::fromUtf8(row.tone));
            EXPECT_EQ(shown.value(QStringLiteral("attention")).toString(),
                      QString::fromUtf8(row.attention));
            // needsAttention is set exactly for the rows of the "to check" filter.
            EXPECT_EQ(shown.value(QStringLiteral("needsAttention")).toBool(), row.filter == 1);
            EXPECT_EQ(shown.value(QStringLiteral("printable")).toBool(), row.printable);
        }
    }
    // A cycle that lists the same jobs leaves the rows (and their items) alone.
    const qsizetype shown = rowsChanged.count();
    run(relay.refresh());
    EXPECT_EQ(rowsChanged.count(), shown);
}

TEST_F(RelayScreenModelTest, ChipsWorkWhileBusyAndTheEmptyFilterIsEmpty) {
    RelayState& relay = attach(pairedState());
    listJobs(Json::array({jobJson("q1", "queued")}));
    run(relay.refresh());
    // A second cycle is started and held unfinished, so the engine is busy while the chip is
    // changed.
    auto cycle = relay.refresh();
    ASSERT_TRUE(relay.busy());
    // The filter chip still works while busy. With only a queued job listed, the "to check" filter
    // is empty.
    model.setQueueFilter(1);
    EXPECT_EQ(model.queueFilter(), 1);
    EXPECT_TRUE(model.jobRows()->isEmpty());
    run(std::move(cycle));
}

TEST_F(RelayScreenModelTest, TimesAndDatesAreLocal) {
    struct Case {
        const char* instant;
        const char* time;
        const char* date;
    };
    // The cases cover March at UTC+1; July at UTC+2, crossing midnight into the next day; New
    // Year's Eve, where 23:59:59Z becomes 00:59 on 1 January with the seconds dropped; and an
    // explicit +01:00 offset, which is the same instant as the first case and so gives the same
    // text.
    for (const Case& c : {Case{"2024-03-07T07:05:00Z", "08:05", "07/03 à 08:05"},
                          Case{"2024-07-01T22:30:00Z", "00:30", "02/07 à 00:30"},
                          Case{"2024-12-31T23:59:59Z", "00:59", "01/01 à 00:59"},
                          Case{"2024-03-07T08:05:00+01:00", "08:05", "07/03 à 08:05"}}) {
        SCOPED_TRACE(c.instant);
        const QDateTime moment = utc(c.instant);
        ASSERT_TRUE(moment.isValid());
        EXPECT_EQ(RelayScreenModel::formatTime(moment), QString::fromUtf8(c.time));
        EXPECT_EQ(RelayScreenModel::formatDate(moment), QString::fromUtf8(c.date));
    }
}

TEST_F(RelayScreenModelTest, TheSyncLineWaitsForTheFirstCycle) {
    RelayState& relay = attach(state());
    // Before any cycle, the line only says that connecting is in progress.
    EXPECT_EQ(model.syncLine(), QStringLiteral("Connexion en cours…"));
    run(relay.initialize());
    // The line is checked right after pairing, so the pairing leaves a completed cycle whose time
    // is shown.
    run(relay.pair(simulator_.address(), instance().newPairingCode()));
    // fixedNow() is 14:07 UTC on 5 March: 15:07 in Paris.
    EXPECT_EQ(model.syncLine(),
              QStringLiteral("Dernière synchronisation à 15:07 · Mise à jour automatique"));
}

// --- what may be done

TEST_F(RelayScreenModelTest, DispatchNeedsEveryConditionAndNoOperationRunning) {
    RelayState& relay = attach(pairedState());
    EXPECT_TRUE(model.dispatchAllowed());
    EXPECT_EQ(model.modeSubtitle(), QStringLiteral("Chaque étiquette est envoyée une seule fois."));

    // A cycle left running makes the model busy, which disables dispatch, the paper check, the
    // jobs view and adding a connection.
    auto cycle = relay.refresh();
    EXPECT_TRUE(model.busy());
    EXPECT_FALSE(model.dispatchAllowed()) << "a cycle runs";
    EXPECT_FALSE(model.paperCheckEnabled());
    EXPECT_FALSE(model.showJobsEnabled());
    EXPECT_FALSE(model.canAddConnection());
    run(std::move(cycle));
    EXPECT_TRUE(model.dispatchAllowed());

    // Unconfirmed paper blocks dispatch and turns the mode subtitle into the instruction to
    // confirm it.
    model.setPaperReady(false);
    EXPECT_FALSE(model.dispatchAllowed());
    EXPECT_EQ(model.modeSubtitle(),
              QStringLiteral("Confirmer le papier dans l’onglet Imprimante pour commencer."));
    model.setPaperReady(true);

    // A listed printer that cannot be opened is not a selected printer.
    printer.printers =
        engine::Value(engine::ValueList{PrinterStub::printer("usb:1-2", false, "Accès refusé.")});
    run(relay.refreshPrinters());
    EXPECT_EQ(model.stationPrinterLine(), QStringLiteral("Choisir une imprimante pour commencer"));
    EXPECT_FALSE(model.paperCheckEnabled());
    EXPECT_FALSE(model.dispatchAllowed());
    EXPECT_FALSE(model.showJobsEnabled()) << "the inspection cleared the paper";

    // Once the printer is accessible again, the paper must be confirmed again, because the
    // inspection above cleared it.
    printer.printers = engine::Value(engine::ValueList{PrinterStub::printer("usb:1-2", true)});
    run(relay.refreshPrinters());
    model.setPaperReady(true);
    EXPECT_TRUE(model.dispatchAllowed());
    EXPECT_EQ(model.stationPrinterLine(), QStringLiteral("MUNBYN RealWriter 130B"));

    // Even with paper and a printer, a failed last cycle is enough to block dispatch.
    sim::Fault down;
    down.status = 503;
    instance().setFault(QStringLiteral("jobs"), down);
    run(relay.refresh());
    EXPECT_FALSE(model.dispatchAllowed()) << "the last cycle failed";
}

TEST_F(RelayScreenModelTest, LeavingTheQueueSwitchesAutomaticOffAndNothingMovesWhileBusy) {
    RelayState& relay = attach(pairedState());
    // Automatic printing is switched on through the model and checked on the engine.
    model.setAutomatic(true);
    ASSERT_TRUE(relay.automatic());
    EXPECT_EQ(model.modeTitle(), QStringLiteral("Impression automatique active"));

    auto cycle = relay.refresh();
    // Navigation is ignored while a cycle runs, so automatic printing stays on.
    model.navigate(2);
    EXPECT_EQ(model.tab(), 0) << "ignored while busy";
    run(std::move(cycle));
    EXPECT_TRUE(relay.automatic());

    // Leaving the queue for the printer tab switches automatic printing off, and returning to the
    // queue leaves it off.
    model.navigate(2);
    EXPECT_EQ(model.tab(), 2);
    EXPECT_EQ(model.tabLabel(), QStringLiteral("Imprimante"));
    EXPECT_FALSE(relay.automatic());
    model.navigate(0);
    EXPECT_EQ(model.tab(), 0);
    EXPECT_FALSE(relay.automatic()) << "coming back does not switch it on again";
    EXPECT_EQ(model.modeTitle(), QStringLiteral("Impression manuelle"));
}

// --- connecting, links and the browser

TEST_F(RelayScreenModelTest, ConnectingPausesPollingAndASuccessShowsThePrinterTab) {
    RelayState& relay = attach(state());
    run(relay.initialize());
    QSignalSpy requested(&model, &RelayScreenModel::connectionDialogRequested);
    // A pairing link with a fresh token fills the invitation holder before the dialog is opened by
    // hand.
    model.invitation()->takeLink(simulator_.pairingLink(instance().newPairingToken()));
    ASSERT_TRUE(model.invitation()->hasInvitation());

    // connect(false) requests the dialog, pauses polling and clears the held invitation.
    model.connect(false);
    EXPECT_EQ(requested.count(), 1);
    EXPECT_TRUE(model.dialogOpen());
    EXPECT_TRUE(relay.pollingPaused());
    EXPECT_FALSE(model.invitation()->hasInvitation()) << "a dialog opened by hand starts blank";
    // A second connect and an openPellix while the dialog is open request no further dialog.
    model.connect(false);
    model.openPellix();
    EXPECT_EQ(requested.count(), 1) << "one dialog at a time";

    // Refused: polling resumes, the tab stays.
    run(model.connectionDialogFinishedTask(false));
    EXPECT_FALSE(model.dialogOpen());
    EXPECT_FALSE(relay.pollingPaused());
    EXPECT_EQ(model.tab(), 0);

    // Paired (as the dialog does): the printer tab, then a cycle.
    model.navigate(1);
    model.connect(false);
    // Pairs directly on the engine, as the dialog does, before reporting that the dialog finished.
    run(relay.pair(simulator_.address(), instance().newPairingCode()));
    const int listings = jobListings();
    // A successful close shows the printer tab, resumes polling and runs a cycle, which the larger
    // listing count shows.
    run(model.connectionDialogFinishedTask(true));
    EXPECT_EQ(model.tab(), 2);
    EXPECT_FALSE(relay.pollingPaused());
    EXPECT_GT(jobListings(), listings);
}

TEST_F(RelayScreenModelTest, IncomingLinksFillTheHolderAndOpenOneDialog) {
    // DeepLinks is built holding a start link, which start() hands to the model.
    engine::DeepLinks links(simulator_.pairingLink(instance().newPairingToken()));
    attach(state());
    model.setDeepLinks(&links);
    QSignalSpy requested(&model, &RelayScreenModel::connectionDialogRequested);
    model.start();
    EXPECT_EQ(requested.count(), 1) << "the start link opens the dialog";
    EXPECT_TRUE(model.invitation()->hasInvitation());
    EXPECT_EQ(model.invitation()->instance(), simulator_.address());

    // Another link while the dialog is open: the holder takes it, no second dialog.
    QSignalSpy holderChanged(model.invitation(), &InvitationHolder::changed);
    // The instance's firm name changes before the next token is issued, so the holder's firm shows
    // which link it kept.
    sim::PrintApi::Settings north = instance().settings();
    north.firmName = QStringLiteral("Atelier Nord");
    instance().setSettings(north);
    links.deliver(simulator_.pairingLink(instance().newPairingToken()));
    EXPECT_EQ(requested.count(), 1);
    EXPECT_EQ(holderChanged.count(), 1);
    EXPECT_EQ(model.invitation()->firm(), QStringLiteral("Atelier Nord"));

    // A refused link: a snack message for a while; the holder keeps what it had.
    links.deliver(QStringLiteral("pellixprint://connect?instance=https%3A%2F%2Fa.example"));
    EXPECT_EQ(model.snackText(), ConnectionInvitation::incompleteLinkMessage());
    EXPECT_EQ(model.invitation()->firm(), QStringLiteral("Atelier Nord"));
    EXPECT_TRUE(test::waitUntil([&] { return model.snackText().isEmpty(); }, 2s));

    // After the dialog, the next link opens it again.
    run(model.connectionDialogFinishedTask(false));
    links.deliver(simulator_.pairingLink(instance().newPairingToken()));
    EXPECT_EQ(requested.count(), 2);
}

TEST_F(RelayScreenModelTest, OpenPellixOpensThePrintJobsPageOrSaysWhyNot) {
    attach(pairedState());
    // A successful open passes the active connection's Pellix address to the opener and shows no
    // snack.
    model.openPellix();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], state().activeConnection()->pellixUri());
    EXPECT_TRUE(model.snackText().isEmpty());

    // Both failure paths, a false return and a throw, end in the same snack, and it clears in
    // time.
    for (const bool throws : {false, true}) {
        openerSucceeds = false;
        openerThrows = throws;
        model.openPellix();
        EXPECT_EQ(model.snackText(),
                  QStringLiteral("Impossible d’ouvrir Pellix. Vérifier le navigateur du poste."));
        EXPECT_TRUE(test::waitUntil([&] { return model.snackText().isEmpty(); }, 2s));
    }
}

// --- connections

TEST_F(RelayScreenModelTest, UsingAnotherConnectionShowsItsQueue) {
    RelayState& relay = attach(pairedState());
    const QString first = relay.activeConnection()->key();
    // Pairing a second connection makes it active, so it is the second row that is marked active.
    run(relay.pair(simulator_.address(), instance().newPairingCode(QStringLiteral("Poste 2"))));
    relay.setPaperReady(true);
    ASSERT_EQ(model.connectionRows()->count(), 2);
    EXPECT_FALSE(model.connectionRows()->row(0).value(QStringLiteral("active")).toBool());
    EXPECT_TRUE(model.connectionRows()->row(1).value(QStringLiteral("active")).toBool());

    model.navigate(1);
    model.setQueueFilter(2);
    // Switching back to the first connection resets the tab and the filter to 0 and clears the
    // paper confirmation.
    run(model.useConnectionTask(first));
    EXPECT_EQ(relay.activeConnection()->key(), first);
    EXPECT_EQ(model.tab(), 0);
    EXPECT_EQ(model.queueFilter(), 0);
    EXPECT_FALSE(model.paperReady());
    EXPECT_TRUE(model.connectionRows()->row(0).value(QStringLiteral("active")).toBool());
}

TEST_F(RelayScreenModelTest, ForgettingAsksFirstAndAlwaysResumesWithACycle) {
    RelayState& relay = attach(pairedState());
    const QString key = relay.activeConnection()->key();

    // Refused (a click outside or "Conserver"): the connection stays; polling resumes, a cycle
    // runs.
    model.forget(key);
    EXPECT_EQ(model.confirmation(), RelayScreenModel::ForgetConfirmation);
    EXPECT_EQ(model.confirmationText(),
              QStringLiteral("Atelier Démo ne sera plus mémorisée sur cet appareil. Pour supprimer "
                             "également l’accès du poste, le révoquer dans Pellix."));
    EXPECT_TRUE(relay.pollingPaused());
    // The count before the answer shows that refusing still runs a cycle once polling resumes.
    int listings = jobListings();
    run(model.answerConfirmationTask(false));
    EXPECT_EQ(relay.connections().size(), 1u);
    EXPECT_FALSE(relay.pollingPaused());
    EXPECT_GT(jobListings(), listings);

    // Accepted: gone, and the queue shows the welcome again.
    model.forget(key);
    // Accepting removes the only connection, so there is no active connection and the queue shows
    // the welcome again.
    run(model.answerConfirmationTask(true));
    EXPECT_TRUE(relay.connections().empty());
    EXPECT_TRUE(model.connectionRows()->isEmpty());
    EXPECT_FALSE(model.hasActiveConnection());
    EXPECT_FALSE(relay.pollingPaused());
}

TEST_F(RelayScreenModelTest, TheConnectionOfAPendingResultStays) {
    const RelayConnection connection = saveCrashLeftPending();
    refuseReports();
    RelayState& relay = attach(state());
    run(relay.initialize());
    // The connection that owns the pending result cannot be forgotten. Even an accepted
    // confirmation keeps it, shows why in the error notice and resumes polling.
    model.forget(connection.key());
    run(model.answerConfirmationTask(true));
    EXPECT_EQ(relay.connections().size(), 1u);
    EXPECT_EQ(
        model.errorNotice(),
        QStringLiteral(
            "Synchroniser ou vérifier le résultat en attente avant de retirer cette connexion."));
    EXPECT_FALSE(relay.pollingPaused());
}

// --- the printer tab

TEST_F(RelayScreenModelTest, PrinterEntriesAndTheIndexFollowTheChoiceAndTheList) {
    // Two printers, the second one inaccessible, which its entry marks with the "access
    // unavailable" suffix.
    printer.printers = engine::Value(engine::ValueList{
        PrinterStub::printer("usb:1-2", true), PrinterStub::printer("usb:1-3", false, "Occupée.")});
    RelayState& relay = attach(pairedState());
    RowListModel& entries = *model.printerEntries();
    ASSERT_EQ(entries.count(), 2);
    EXPECT_EQ(entries.row(0).value(QStringLiteral("text")).toString(),
              QStringLiteral("MUNBYN RealWriter 130B"));
    EXPECT_EQ(entries.row(1).value(QStringLiteral("text")).toString(),
              QStringLiteral("MUNBYN RealWriter 130B · accès indisponible"));
    EXPECT_EQ(model.printerIndex(), 0) << "the one accessible printer was chosen at start";

    // The same list again: the field stays as it is.
    RowChanges rows(&entries);
    QSignalSpy index(&model, &RelayScreenModel::printerIndexChanged);
    run(relay.refreshPrinters());
    EXPECT_EQ(rows.count(), 0);
    EXPECT_EQ(index.count(), 0);

    // The inaccessible one can be chosen; the paper is then cleared and cannot be confirmed.
    EXPECT_TRUE(model.choosePrinter(QStringLiteral("usb:1-3")));
    EXPECT_TRUE(test::waitUntil([&] { return index.count() > 0; }));
    EXPECT_EQ(model.printerIndex(), 1);
    EXPECT_EQ(rows.count(), 0) << "a choice leaves the rows alone";
    // Choosing the inaccessible printer clears the paper confirmation and disables both the paper
    // check and the jobs view.
    EXPECT_FALSE(model.paperReady());
    EXPECT_FALSE(model.paperCheckEnabled());
    EXPECT_FALSE(model.showJobsEnabled());

    // A printer added to the list: one row inserted, the others and the choice stay, and the
    // field hears the choice again.
    index.clear();
    printer.printers = engine::Value(engine::ValueList{
        PrinterStub::printer("usb:1-2", true), PrinterStub::printer("usb:1-3", false, "Occupée."),
        PrinterStub::printer("usb:1-4", true)});
    // A printer added at the end gives one inserted row and no removal, move or reset. The chosen
    // index stays 1 and is announced again.
    run(relay.refreshPrinters());
    EXPECT_EQ(rows.inserted.count(), 1);
    EXPECT_EQ(rows.removed.count() + rows.moved.count() + rows.reset.count(), 0);
    EXPECT_EQ(entries.count(), 3);
    EXPECT_EQ(model.printerIndex(), 1);
    EXPECT_GT(index.count(), 0);

    // A choice refused while busy is answered as such.
    auto cycle = relay.refresh();
    // While a cycle runs, the choice is refused with false and the chosen index does not change.
    EXPECT_FALSE(model.choosePrinter(QStringLiteral("usb:1-4")));
    run(std::move(cycle));
    EXPECT_EQ(model.printerIndex(), 1);
}

TEST_F(RelayScreenModelTest, TheVerificationToolsPausePollingUntilTheyClose) {
    RelayState& relay = attach(pairedState());
    // The printer tools use their own PrintState on the same stubbed messenger, attached to the
    // model.
    PrintState print(std::make_unique<NativePrinterService>(messenger));
    model.setPrintState(&print);
    model.setAutomatic(true);
    ASSERT_TRUE(relay.automatic());
    QSignalSpy requested(&model, &RelayScreenModel::printerScreenRequested);
    const int listedBefore = printer.count("printers");

    // Opening the diagnostics requests the printer screen, pauses polling, turns automatic
    // printing off and lists the printers again.
    run(model.diagnosticTask());
    EXPECT_EQ(requested.count(), 1);
    EXPECT_TRUE(relay.pollingPaused());
    EXPECT_FALSE(relay.automatic());
    EXPECT_EQ(print.printers().size(), 1u) << "the printer screen opens on a fresh list";
    const int listedByTools = printer.count("printers");
    EXPECT_GT(listedByTools, listedBefore);

    // Closing the printer screen resumes polling and checks the printers once more; automatic
    // printing stays off.
    run(model.printerScreenClosedTask());
    EXPECT_FALSE(relay.pollingPaused());
    EXPECT_FALSE(relay.automatic()) << "it stays off";
    EXPECT_GT(printer.count("printers"), listedByTools) << "the printers are checked again";
}

// The breakpoint is the theme's, which the relay screen reads.
TEST_F(RelayScreenModelTest, TheWideLayoutStartsAtExactly920) {
    // A QML engine given the project's import path, so that Pellix.App and its PellixTheme
    // resolve.
    QQmlEngine qml;
    qml.addImportPath(QString::fromLatin1(kQmlImportPath));
    QQmlComponent component(&qml);
    // An inline component exposes the theme's isWide as a function this test can call by name; the
    // empty URL is its base address.
    component.setData("import QtQml\nimport Pellix.App\n"
                      "QtObject { function isWide(width) { return PellixTheme.isWide(width) } }\n",
                      QUrl());
    // create() returns null when the component fails, and the assertion then prints the QML
    // errors. unique_ptr deletes the object at the end of the test.
    const std::unique_ptr<QObject> theme(component.create());
    ASSERT_TRUE(theme) << component.errorString().toStdString();
    // Calls the QML function through the meta-object with a QVariant argument and reads its
    // QVariant result as a bool.
    const auto isWide = [&theme](qreal width) {
        QVariant wide;
        QMetaObject::invokeMethod(theme.get(), "isWide", Q_RETURN_ARG(QVariant, wide),
                                  Q_ARG(QVariant, width));
        return wide.toBool();
    };
    // 919.5 is narrow and 920 is wide, so the wide layout begins at exactly 920, with 920 itself
    // included.
    EXPECT_FALSE(isWide(919.5));
    EXPECT_TRUE(isWide(920));
    EXPECT_TRUE(isWide(1280));
}

} // namespace
} // namespace pellix::app::testing
