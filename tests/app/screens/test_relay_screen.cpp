// The relay screen in the real window, on the simulated instance and the virtual printer, driven
// with mouse clicks and key presses.

#include "app/providers/relay_state.h"
#include "app/services/relay_api.h"
#include "engine/deep_links.h"
#include "pellix_print/platform/linux/virtual_label_printer.h"
#include "tests/app/screens/screen_fixture.h"

#include <QAccessible>
#include <QSslCertificate>
#include <QTest>
#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

using app::RelayState;

// GTEST_SKIP returns from the test body, so this check must come before the screens or any other
// state are built. The reason comes from StationScreens::unavailable(), so the report says why the
// station cannot run here.
#define SKIP_WITHOUT_SECRET_SERVICE()                                                              \
    if (auto reason = StationScreens::unavailable()) {                                             \
        GTEST_SKIP() << *reason;                                                                   \
    }

// Fetches the RelayState from the application's scope. Tests and helpers call this instead of
// keeping a copy, so they read and drive the same state the screens show.
RelayState& relayOf(StationScreens& screens) {
    return screens.application().scope().read<RelayState>();
}

// Waits for the engine's start (saved state read, printers listed, first cycle).
RelayState& started(StationScreens& screens) {
    RelayState& relay = relayOf(screens);
    // Both conditions are needed, because initialized() alone can be true while the first cycle is
    // still busy. EXPECT is used instead of ASSERT so the reference is still returned on a
    // timeout, and the test's own assertions then report what went wrong.
    EXPECT_TRUE(test::waitUntil([&] { return relay.initialized() && !relay.busy(); }));
    return relay;
}

// Pairs the station with the simulated instance as the connection dialog would.
void pair(StationScreens& screens) {
    RelayState& relay = started(screens);
    // Pairs with a fresh code from the simulator's print API. test::run waits for the pairing to
    // finish, so error() below holds its final outcome.
    test::run(
        relay.pair(screens.simulator().address(), screens.simulator().printApi().newPairingCode()));
    // The streamed message is built only when the assertion fails, that is when error() holds a
    // value, so the dereference only happens when there is something to show.
    ASSERT_FALSE(relay.error()) << relay.error()->toStdString();
    // The queue shows the station, laid out.
    ASSERT_TRUE(screens.waitFor(QStringLiteral("stationCard")));
    // Waiting for a rendered frame makes later clicks land on laid-out positions rather than on
    // items still being placed.
    ASSERT_TRUE(screens.waitForFrame());
}

// Loads the sample label document from the test data folder. If the file cannot be opened, the
// expectation fails and an empty array is returned.
QByteArray labelPdf() {
    QFile file(QString::fromStdString(
        (test::dataDir() / "labels" / "accept" / "DanRVP_php-zpl-to-pdf_test.pdf").string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// Tolerates null, so a control that is not on screen counts as disabled rather than crashing the
// check.
bool enabled(const QQuickItem* item) {
    return item && item->isEnabled();
}

// Returns an empty string when the item has no accessible interface. The keyboard test's name
// comparisons then fail instead of dereferencing null.
QString accessibleName(QQuickItem* item) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
    return face ? face->text(QAccessible::Name) : QString();
}

// The text of the first visible item with this objectName inside `root`.
QQuickItem* inside(QQuickItem* root, const QString& name) {
    // The search is depth-first, parent before children. An invisible item cuts off its whole
    // subtree, so items on hidden pages or closed popups are never matched.
    if (!root || !root->isVisible()) {
        return nullptr;
    }
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = inside(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// inside() returns null when the notice is missing, and that null is passed straight to textOf.
// The result is the notice's inner noticeText line, which the tests call its first line.
QString firstLineOf(StationScreens& screens, const QString& noticeName) {
    return textOf(inside(screens.find(noticeName), QStringLiteral("noticeText")));
}

// The saved state of a station stopped in the middle of a print: one connection (paired at the
// simulated instance) and its "needs_review" result.
QString crashLeftState(sim::Simulator& simulator) {
    // Uses a RelayApi of its own, apart from the station under test. It trusts the simulator's
    // certificate authority so the TLS pairing call to the simulated instance can succeed.
    app::RelayApiSettings settings;
    settings.extraCaCertificates = QSslCertificate::fromData(simulator.authorityPem());
    app::RelayApi api(settings);
    // A real pairing at the simulator gives the saved connection a key the instance knows, so the
    // station can later use it when it starts.
    const app::RelayConnection connection =
        test::run(api.pair(simulator.address(), simulator.printApi().newPairingCode()));
    // The job only has to exist at the instance so the report names a real id. Its content does
    // not matter, because the job is only ever reported as interrupted.
    const QString jobId = simulator.printApi().addJob("%PDF-1.4", QStringLiteral("oublie.pdf"));
    // Wraps an interrupted result for claim "claim-0", keyed by the paired connection. This is the
    // record the restarted station holds back instead of resending.
    const app::Json pending =
        app::PendingReport(connection.key(),
                           app::JobReport::interrupted(jobId, QStringLiteral("claim-0")))
            .toJson();
    // Encodes the saved document: the one paired connection, the same connection as the active
    // one, the virtual printer's device path as the chosen printer, the pending report, and an
    // empty final argument.
    return RelayState::encodeDocument(
        {connection}, connection, QString::fromLatin1(platform::VirtualLabelPrinter::kDevicePath),
        pending, {});
}

// Gives the simulated instance a 503 answer with a message for the "report" route, so a pending
// result cannot be delivered and stays pending.
void refuseReports(sim::Simulator& simulator) {
    sim::Fault fault;
    fault.status = 503;
    fault.error = app::Json("Pellix en maintenance.");
    simulator.printApi().setFault(QStringLiteral("report"), fault);
}

TEST(RelayScreenTest, FirstStartShowsTheWayToConnectInBothLayouts) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    // started() waits out the first cycle, so the checks below see the settled first-start screen
    // and not a loading state.
    started(screens);
    EXPECT_TRUE(screens.waitFor(QStringLiteral("rail")));
    EXPECT_FALSE(screens.find(QStringLiteral("bottomBar")));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerTitle"))), QStringLiteral("Impressions"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerSubtitle"))),
              QStringLiteral("Bienvenue dans Pellix Print"));
    EXPECT_FALSE(screens.find(QStringLiteral("openPellixButton")));
    EXPECT_FALSE(screens.find(QStringLiteral("stationCard")));
    EXPECT_TRUE(screens.find(QStringLiteral("startSteps")));
    QQuickItem* connectButton = screens.waitFor(QStringLiteral("connectPellixButton"));
    EXPECT_TRUE(enabled(connectButton));
    EXPECT_EQ(screens.find(QStringLiteral("connectionBadge"))->property("label").toString(),
              QStringLiteral("Non connecté"));
    screens.screenshot("relay-first-start-1280");

    // Exactly 920 is wide; one pixel less is narrow.
    screens.resize({920, 720});
    // At exactly 920 pixels the rail is still present, so the wide layout includes its lower
    // bound.
    EXPECT_TRUE(screens.find(QStringLiteral("rail")));
    screens.resize({919, 720});
    EXPECT_FALSE(screens.find(QStringLiteral("rail")));
    EXPECT_TRUE(screens.find(QStringLiteral("bottomBar")));
    screens.resize({800, 720});
    screens.screenshot("relay-first-start-800");

    // The bottom bar switches tabs.
    screens.click(QStringLiteral("bottomEntry1"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerTitle"))), QStringLiteral("Connexions"));
    EXPECT_TRUE(screens.find(QStringLiteral("connectionsEmptyPanel")));

    // The dialog opened by hand pauses polling until it closes.
    RelayState& relay = relayOf(screens);
    screens.click(QStringLiteral("connectionsConnectButton"));
    EXPECT_TRUE(screens.waitFor(QStringLiteral("connectionDialog")));
    // Read right after the click with no wait, so opening the dialog must pause polling at once.
    EXPECT_TRUE(relay.pollingPaused());
    screens.click(QStringLiteral("dialogCancel"));
    EXPECT_FALSE(screens.find(QStringLiteral("connectionDialog")));
    // Cancelling must restore polling as soon as the dialog is gone.
    EXPECT_FALSE(relay.pollingPaused());
}

TEST(RelayScreenTest, ChoosingThePrinterTickingThePaperAndPrintingOneJob) {
    SKIP_WITHOUT_SECRET_SERVICE();
    // The printer is plugged in only after the start, so none is chosen by itself.
    StationOptions options;
    // With the printer unplugged, the first listing at start finds nothing, and the station can
    // choose none by itself.
    options.printerUnplugged = true;
    StationScreens screens(options);
    pair(screens);
    RelayState& relay = relayOf(screens);
    // These two preconditions make the later choice provably come from the drop-down and not from
    // startup.
    ASSERT_TRUE(relay.printers().empty());
    ASSERT_FALSE(relay.printerId());
    // Saving a default control file into the printer folder makes the virtual printer present. It
    // is only seen by the next search, which the button below starts.
    platform::VirtualPrinterControl{}.save(screens.printerFolder());

    screens.click(QStringLiteral("railEntry2"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerTitle"))), QStringLiteral("Imprimante"));
    EXPECT_TRUE(screens.find(QStringLiteral("noPrinterLine")));
    screens.click(QStringLiteral("searchPrintersButton"));
    // Waits for both a listed printer and the end of the search, because the field is only built
    // once the list has an entry.
    ASSERT_TRUE(test::waitUntil([&] { return !relay.printers().empty() && !relay.busy(); }));
    QQuickItem* field = screens.waitFor(QStringLiteral("printerField"));
    ASSERT_TRUE(field);

    // The drop-down shows no choice until one is made: open it and pick the printer.
    EXPECT_EQ(field->property("currentIndex").toInt(), -1);
    // Clicking the field opens its popup, and the option is then clicked inside that popup.
    screens.click(field);
    screens.click(QStringLiteral("printerOption"));
    ASSERT_TRUE(test::waitUntil([&] { return relay.printerId().has_value() && !relay.busy(); }));
    EXPECT_EQ(*relay.printerId(), QString::fromLatin1(platform::VirtualLabelPrinter::kDevicePath));
    // The same field shows the choice, and keeps the focus it was chosen with.
    EXPECT_EQ(screens.waitFor(QStringLiteral("printerField")), field);
    // Polled rather than read once, because the field catches up with the new choice after the
    // state changes.
    EXPECT_TRUE(test::waitUntil([&] { return field->property("currentIndex").toInt() == 0; }));
    EXPECT_TRUE(field->hasActiveFocus());

    // Choosing it checks it at once (polling would take up to five seconds): the paper can be
    // confirmed without searching again.
    ASSERT_TRUE(test::waitUntil([&] { return !relay.printerIssue() && !relay.busy(); }, 2s));
    // The field's text follows its row as the row changes.
    const app::LocalPrinter& chosen = relay.printers().front();
    EXPECT_EQ(field->property("displayText").toString(),
              chosen.accessible ? chosen.name
                                : chosen.name + QStringLiteral(" · accès indisponible"));
    // Asserted enabled before the click, so a disabled box fails here instead of showing up later
    // as paperReady being false.
    QQuickItem* paper = screens.waitFor(QStringLiteral("paperCheckBox"));
    ASSERT_TRUE(enabled(paper));
    screens.click(paper);
    // Checked without waiting, so ticking the box must set paperReady with no round trip.
    EXPECT_TRUE(relay.paperReady());
    EXPECT_TRUE(paper->property("checked").toBool());
    // The drop-down's list fades out after the choice: the picture shows the page once it is gone.
    const auto* list = field->property("popup").value<QObject*>();
    ASSERT_TRUE(test::waitUntil([&] { return list && !list->property("visible").toBool(); }));
    screens.screenshot("relay-printer-tab-1280");
    screens.resize({800, 720});
    screens.screenshot("relay-printer-tab-800");
    screens.resize({1280, 720});

    // "Voir les impressions", then the job that arrived.
    const QString jobId =
        screens.simulator().printApi().addJob(labelPdf(), QStringLiteral("colis-42.pdf"),
                                              QStringLiteral("42"), QStringLiteral("Colissimo"));
    screens.click(QStringLiteral("showJobsButton"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerTitle"))), QStringLiteral("Impressions"));
    // A refresh by hand shows the new job without waiting for a poll.
    screens.click(QStringLiteral("refreshJobsButton"));
    QQuickItem* print = screens.waitFor(QStringLiteral("jobPrintButton"));
    ASSERT_TRUE(print);
    // The print button can exist before it is enabled, so its enabled state is polled.
    ASSERT_TRUE(
        test::waitUntil([&] { return enabled(screens.find(QStringLiteral("jobPrintButton"))); }));

    // While the label prints, its own pending record never shows.
    bool pendingShown = false;
    // Checked on every change signal instead of once at the end, so a pending notice that shows
    // and vanishes during the print is still caught.
    QObject::connect(&relay, &RelayState::changed, &screens.view(), [&] {
        pendingShown = pendingShown || screens.find(QStringLiteral("pendingNotice")) != nullptr;
    });
    screens.click(QStringLiteral("jobPrintButton"));
    // Success needs both the instance's status to be submitted_to_device and the station to be
    // idle, so the notices below are final.
    ASSERT_TRUE(test::waitUntil([&] {
        return screens.simulator().printApi().job(jobId)->status ==
                   QStringLiteral("submitted_to_device") &&
               !relay.busy();
    }));
    EXPECT_FALSE(pendingShown);
    // The virtual printer writes each label as a PNG in its folder. The first job's first label is
    // named job-0001-label-1.
    EXPECT_TRUE(std::filesystem::exists(screens.printerFolder() / "job-0001-label-1.png"));
    EXPECT_EQ(firstLineOf(screens, QStringLiteral("messageNotice")),
              QStringLiteral("Transmis à l’imprimante. Vérifier la sortie de l’étiquette."));

    // The row now sits under "Historique", handed to the printer.
    screens.click(QStringLiteral("filterChip2"));
    QQuickItem* row = screens.waitFor(QStringLiteral("jobRow"));
    ASSERT_TRUE(row);
    // The title is built from the job's order number.
    EXPECT_EQ(textOf(inside(row, QStringLiteral("jobTitle"))), QStringLiteral("Commande 42"));
    EXPECT_EQ(inside(row, QStringLiteral("jobBadge"))->property("label").toString(),
              QStringLiteral("Transmis à l’imprimante"));
    // A job already handed to the printer offers no print button in the history.
    EXPECT_FALSE(inside(row, QStringLiteral("jobPrintButton")));
}

// The instance lists exactly these jobs, whatever it holds.
void listJobs(sim::Simulator& simulator, const app::Json& jobs) {
    sim::Fault fault;
    fault.status = 200;
    fault.body = QByteArray::fromStdString(app::Json{{"data", jobs}}.dump());
    fault.contentType = QByteArray("application/json; charset=utf-8");
    simulator.printApi().setFault(QStringLiteral("jobs"), fault);
}

// Builds a record with the fields every listed job carries here. update() merges `extra` over
// them, adding fields or overriding defaults. A non-object `extra`, including the default null,
// leaves the record as it is.
app::Json job(const std::string& id, const std::string& status, app::Json extra = {}) {
    app::Json json = {{"id", id},
                      {"filename", id + ".pdf"},
                      {"status", status},
                      {"sha256", std::string(64, '0')},
                      {"created_at", "2024-03-07T07:05:00Z"}};
    if (extra.is_object()) {
        json.update(extra);
    }
    return json;
}

TEST(RelayScreenTest, TheQueueShowsEachFilterAndAPrinterIssueStopsPrinting) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    RelayState& relay = relayOf(screens);
    listJobs(screens.simulator(),
             app::Json::array(
                 {job("j1", "queued", {{"order_number", "10452"}, {"carrier", "Colissimo"}}),
                  job("j2", "queued",
                      {{"order_number", "10451"}, {"carrier", "Chronopost"}, {"reprint", true}}),
                  job("j3", "printing", {{"order_number", "10450"}, {"carrier", "DPD"}}),
                  job("j4", "needs_review",
                      {{"order_number", "10449"},
                       {"carrier", "Colissimo"},
                       {"error", "Interruption avant confirmation du résultat."}}),
                  job("j5", "failed_before_send", {{"carrier", "Mondial Relay"}}),
                  job("j6", "submitted_to_device", {{"order_number", "10447"}, {"carrier", "UPS"}}),
                  job("j7", "cancelled", {{"order_number", "10446"}}),
                  job("j8", "on_hold", {{"order_number", "10445"}})}));
    // Paper is confirmed so print buttons can be enabled, which makes their disabling by the
    // printer issue later observable.
    relay.setPaperReady(true);
    test::run(relay.refresh());
    // The refresh leaves a message notice. It is dismissed, and checked gone, before the filters
    // are compared.
    screens.click(QStringLiteral("dismissMessageButton"));
    EXPECT_FALSE(screens.find(QStringLiteral("messageNotice")));

    // One expected outcome per filter chip: the label with its count, the number of rows, and the
    // first row's title.
    struct Filter {
        const char* chip;
        std::size_t rows;
        const char* firstTitle;
    };
    // The eight jobs split 3, 2 and 3. In progress is j1, j2 and j3, to verify is j4 and j5, and
    // the rest form the history. First titles follow list order: j1, j4 and j6.
    const Filter filters[] = {{"En cours · 3", 3, "Commande 10452"},
                              {"À vérifier · 2", 2, "Commande 10449"},
                              {"Historique · 3", 3, "Commande 10447"}};
    for (int index = 0; index < 3; ++index) {
        const QString chip = QStringLiteral("filterChip") + QString::number(index);
        // Tags each failure with the chip index, because the loop body runs three times.
        SCOPED_TRACE(index);
        EXPECT_EQ(textOf(screens.find(chip)), QString::fromUtf8(filters[index].chip));
        screens.click(chip);
        const std::vector<QQuickItem*> rows = screens.findAll(QStringLiteral("jobRow"));
        ASSERT_EQ(rows.size(), filters[index].rows);
        EXPECT_EQ(textOf(inside(rows[0], QStringLiteral("jobTitle"))),
                  QString::fromUtf8(filters[index].firstTitle));
        // Each filter is photographed at both widths. The window goes back to 1280 so the next
        // chip is clicked in the wide layout.
        for (const QSize size : {QSize(1280, 720), QSize(800, 720)}) {
            screens.resize(size);
            screens.screenshot("relay-queue-filter" + std::to_string(index) + "-" +
                               std::to_string(size.width()));
        }
        screens.resize({1280, 720});
    }
    // To verify: the reason, or the advice when the instance gave none; the way to Pellix.
    screens.click(QStringLiteral("filterChip1"));
    const std::vector<QQuickItem*> review = screens.findAll(QStringLiteral("jobRow"));
    // review[1] is j5, which has no error text and no order number.
    ASSERT_EQ(review.size(), 2u);
    // j5 gives no reason, so the attention line falls back to the advice text.
    EXPECT_EQ(
        textOf(inside(review[1], QStringLiteral("jobAttention"))),
        QStringLiteral("Contrôler la sortie papier puis résoudre cette impression dans Pellix."));
    // The detail line is the carrier, then the creation time in local time as dd/MM 'à' HH:mm. The
    // expectation converts the same instant the same way, so it holds in any time zone.
    EXPECT_EQ(textOf(inside(review[1], QStringLiteral("jobDetail"))),
              QStringLiteral("Mondial Relay · ") +
                  QDateTime::fromString(QStringLiteral("2024-03-07T07:05:00Z"), Qt::ISODate)
                      .toLocalTime()
                      .toString(QStringLiteral("dd/MM 'à' HH:mm")));
    // The verify button goes through the browser stub, which records exactly one opened address.
    screens.click(inside(review[1], QStringLiteral("jobVerifyButton")));
    ASSERT_EQ(screens.browser().opened.size(), 1u);

    // The printer runs out of paper: printing stops until it is checked again.
    screens.click(QStringLiteral("filterChip0"));
    platform::VirtualPrinterControl empty;
    // The test relies only on the station reporting a printer issue for this status byte, as
    // printerIssue() shows below.
    empty.status = std::uint8_t{0x38};
    empty.save(screens.printerFolder());
    // Refreshing by hand picks up the new status without waiting for a poll.
    test::run(relay.refresh());
    QQuickItem* notice = screens.waitFor(QStringLiteral("printerNotice"));
    ASSERT_TRUE(notice);
    // The notice shows the same text the state reports as the issue.
    EXPECT_EQ(firstLineOf(screens, QStringLiteral("printerNotice")), *relay.printerIssue());
    // A printer issue clears the paper confirmation, so it has to be ticked again before printing.
    EXPECT_FALSE(relay.paperReady());
    // Every print button in the list is checked, not just the first.
    for (QQuickItem* button : screens.findAll(QStringLiteral("jobPrintButton"))) {
        EXPECT_FALSE(button->isEnabled());
    }
    for (const QSize size : {QSize(1280, 720), QSize(800, 720)}) {
        screens.resize(size);
        screens.screenshot("relay-printer-issue-" + std::to_string(size.width()));
    }
    // A default control file clears the status. The check button then re-reads the printer instead
    // of waiting for a poll.
    platform::VirtualPrinterControl{}.save(screens.printerFolder());
    screens.click(QStringLiteral("checkPrinterButton"));
    ASSERT_TRUE(test::waitUntil([&] { return !relay.busy(); }));
    EXPECT_FALSE(screens.find(QStringLiteral("printerNotice")));
}

TEST(RelayScreenTest, TheVerificationToolsPausePollingWhileTheyAreOpen) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    RelayState& relay = relayOf(screens);
    relay.setPaperReady(true);
    // Automatic printing is switched on first, so that turning it off when the tools open can be
    // observed.
    relay.setAutomatic(true);
    ASSERT_TRUE(relay.automatic());
    screens.click(QStringLiteral("railEntry2"));
    // The tools' card sits below the fold of a 720 pixel window.
    screens.resize({1280, 1000});
    screens.click(QStringLiteral("diagnosticButton"));
    ASSERT_TRUE(screens.waitFor(QStringLiteral("printerScreenBack")));
    // The page slides in; the navigator takes no input meanwhile.
    QQuickItem* navigator = screens.find(QStringLiteral("navigator"));
    // The checks wait for the page transition to finish, so they see the state once the tools page
    // is fully open.
    ASSERT_TRUE(test::waitUntil([&] { return !navigator->property("busy").toBool(); }));
    EXPECT_TRUE(relay.pollingPaused());
    // Opening the tools turns automatic printing off as well as pausing polling.
    EXPECT_FALSE(relay.automatic());

    // Requests counted before closing. An unchanged count afterwards shows closing made no jobs
    // request.
    const int listed = screens.simulator().printApi().requests().size();
    screens.click(QStringLiteral("printerScreenBack"));
    ASSERT_TRUE(test::waitUntil([&] { return !relay.pollingPaused() && !relay.busy(); }));
    EXPECT_TRUE(screens.waitFor(QStringLiteral("diagnosticButton")));
    EXPECT_FALSE(relay.automatic()) << "it stays off";
    // The cast makes both sides of the comparison int.
    EXPECT_EQ(static_cast<int>(screens.simulator().printApi().requests().size()), listed)
        << "closing the tools checks the printer, it does not poll at once";
}

TEST(RelayScreenTest, ForgettingAConnectionAsksFirst) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    RelayState& relay = relayOf(screens);
    screens.click(QStringLiteral("railEntry1"));
    QQuickItem* card = screens.waitFor(QStringLiteral("connectionCard"));
    ASSERT_TRUE(card);
    EXPECT_TRUE(inside(card, QStringLiteral("activeConnectionBadge")));
    // With only one connection there is no other connection to switch to.
    EXPECT_FALSE(inside(card, QStringLiteral("useConnectionButton"))) << "only one connection";
    screens.screenshot("relay-connections-1280");
    screens.resize({800, 720});
    screens.screenshot("relay-connections-800");
    screens.resize({1280, 720});

    // A click outside the confirmation is a refusal.
    screens.click(inside(card, QStringLiteral("forgetConnectionButton")));
    QQuickItem* sheet = screens.waitFor(QStringLiteral("forgetSheet"));
    ASSERT_TRUE(sheet);
    // The forget sheet pauses polling just as the connection dialog does.
    EXPECT_TRUE(relay.pollingPaused());
    // Clicked where a person sees it once it is laid out.
    ASSERT_TRUE(screens.waitUntilStill(sheet));
    // A raw mouse click on the view at a point taken in the sheet's own coordinates, mapped to the
    // scene. The test expects that point to count as outside the confirmation.
    QTest::mouseClick(&screens.view(), Qt::LeftButton, Qt::NoModifier,
                      sheet->mapToScene(QPointF(8, 8)).toPoint());
    EXPECT_TRUE(test::waitUntil([&] { return !screens.find(QStringLiteral("forgetSheet")); }));
    EXPECT_FALSE(relay.pollingPaused());
    // The refusal keeps the connection.
    EXPECT_EQ(relay.connections().size(), 1u);

    // "Retirer".
    screens.click(QStringLiteral("forgetConnectionButton"));
    screens.screenshot("relay-forget-confirmation-1280");
    screens.click(QStringLiteral("forgetConfirmButton"));
    ASSERT_TRUE(test::waitUntil([&] { return relay.connections().empty() && !relay.busy(); }));
    EXPECT_TRUE(screens.waitFor(QStringLiteral("connectionsEmptyPanel")));
    // With no connection left, the button that opens the instance is gone too.
    EXPECT_FALSE(screens.find(QStringLiteral("openPellixButton")));
}

TEST(RelayScreenTest, AResultLeftByAStoppedStationIsReleasedAfterConfirmation) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationOptions options;
    // The callback receives the simulator before the station starts and returns the saved
    // document. Reports are refused first, so the pending result cannot be delivered when the
    // station starts.
    options.savedState = [](sim::Simulator& simulator) {
        refuseReports(simulator);
        return crashLeftState(simulator);
    };
    StationScreens screens(options);
    RelayState& relay = started(screens);
    // The result is still pending after start because the instance refused the report.
    ASSERT_TRUE(relay.hasPending());
    QQuickItem* notice = screens.waitFor(QStringLiteral("pendingNotice"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(firstLineOf(screens, QStringLiteral("pendingNotice")),
              QStringLiteral("Un résultat attend sa confirmation dans Pellix. Les envois sont "
                             "suspendus pour éviter un doublon."));
    // Automatic printing cannot be switched on while a result is pending.
    EXPECT_FALSE(enabled(screens.find(QStringLiteral("automaticSwitch"))));
    screens.screenshot("relay-pending-1280");
    screens.resize({800, 720});
    screens.screenshot("relay-pending-800");
    screens.resize({1280, 720});

    // "Annuler" keeps it.
    screens.click(QStringLiteral("pendingVerifyButton"));
    EXPECT_TRUE(screens.waitFor(QStringLiteral("archiveSheet")));
    screens.screenshot("relay-pending-confirmation-1280");
    // Cancelling keeps the record and lifts the polling pause the sheet set.
    screens.click(QStringLiteral("archiveCancelButton"));
    EXPECT_TRUE(relay.hasPending());
    EXPECT_FALSE(relay.pollingPaused());

    // "Résultat vérifié" releases it.
    ASSERT_TRUE(test::waitUntil(
        [&] { return enabled(screens.find(QStringLiteral("pendingVerifyButton"))); }));
    screens.click(QStringLiteral("pendingVerifyButton"));
    screens.click(QStringLiteral("archiveConfirmButton"));
    ASSERT_TRUE(test::waitUntil([&] { return !relay.hasPending() && !relay.busy(); }));
    EXPECT_FALSE(screens.find(QStringLiteral("pendingNotice")));
    // The released result is kept locally as exactly one archived report.
    EXPECT_EQ(relay.archivedReports().size(), 1u);
    EXPECT_EQ(firstLineOf(screens, QStringLiteral("messageNotice")),
              QStringLiteral(
                  "Résultat classé localement après vérification. Aucune réimpression lancée."));
    // The message is dismissed at the narrow width, which checks the button there too.
    screens.resize({800, 720});
    screens.click(QStringLiteral("dismissMessageButton"));
    EXPECT_FALSE(screens.find(QStringLiteral("messageNotice")));
}

TEST(RelayScreenTest, WhileALabelPrintsActionsWaitButTheChipsStillWork) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    RelayState& relay = relayOf(screens);
    relay.setPaperReady(true);
    screens.simulator().printApi().addJob(labelPdf(), QStringLiteral("a.pdf"));
    test::run(relay.refresh());
    ASSERT_TRUE(
        test::waitUntil([&] { return enabled(screens.find(QStringLiteral("jobPrintButton"))); }));

    // The label's document comes slowly.
    sim::Fault slow;
    // Only the first document request is held back by 1.5 seconds. That keeps the print busy long
    // enough to inspect the controls.
    slow.headDelay = 1500ms;
    slow.times = 1;
    screens.simulator().printApi().setFault(QStringLiteral("document"), slow);
    screens.click(QStringLiteral("jobPrintButton"));
    // Checked right after the click, so starting a print must mark the state busy at once.
    ASSERT_TRUE(relay.busy());
    // Each action that would start work is disabled while the print runs.
    for (const char* name :
         {"jobPrintButton", "refreshJobsButton", "configureButton", "automaticSwitch"}) {
        EXPECT_FALSE(enabled(screens.find(QString::fromLatin1(name)))) << name;
    }
    // The title still reads the jobs tab, so tab changes are not taken while busy.
    screens.click(QStringLiteral("railEntry2"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerTitle"))), QStringLiteral("Impressions"));
    // Filter chips only change the view, so they stay usable. The review filter is empty and no
    // pending notice appears for the label in flight.
    screens.click(QStringLiteral("filterChip1"));
    EXPECT_TRUE(screens.find(QStringLiteral("filterChip1"))->property("selected").toBool());
    EXPECT_TRUE(screens.find(QStringLiteral("queueEmptyPanel")));
    EXPECT_FALSE(screens.find(QStringLiteral("pendingNotice")));

    // Once the print is done the actions work again, and the configure button switches to the
    // printer tab.
    ASSERT_TRUE(test::waitUntil([&] { return !relay.busy(); }));
    EXPECT_TRUE(enabled(screens.find(QStringLiteral("refreshJobsButton"))));
    screens.click(QStringLiteral("configureButton"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerTitle"))), QStringLiteral("Imprimante"));
}

TEST(RelayScreenTest, LinksOpenTheDialogOnceAndARefusedOneSaysWhy) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    started(screens);
    screens.click(QStringLiteral("railEntry1"));

    // A link that carries only an instance is refused with a snack message and opens no dialog.
    screens.engine().deepLinks().deliver(QStringLiteral("pellixprint://connect?instance=x"));
    EXPECT_EQ(textOf(screens.waitFor(QStringLiteral("snackText"))),
              QStringLiteral("Lien de connexion incomplet."));
    EXPECT_FALSE(screens.find(QStringLiteral("connectionDialog")));
    screens.screenshot("relay-refused-link-1280");

    // A valid link is built from a fresh pairing token.
    const QString link =
        screens.simulator().pairingLink(screens.simulator().printApi().newPairingToken());
    screens.engine().deepLinks().deliver(link);
    EXPECT_TRUE(screens.waitFor(QStringLiteral("connectionDialog")));
    EXPECT_EQ(screens.findAll(QStringLiteral("connectionDialog")).size(), 1u);
    // The firm name changes before a second link arrives. The dialog is updated in place rather
    // than doubled, and it shows the new firm from the latest invitation.
    sim::PrintApi::Settings north = screens.simulator().printApi().settings();
    north.firmName = QStringLiteral("Atelier Nord");
    screens.simulator().printApi().setSettings(north);
    screens.engine().deepLinks().deliver(
        screens.simulator().pairingLink(screens.simulator().printApi().newPairingToken()));
    EXPECT_EQ(screens.findAll(QStringLiteral("connectionDialog")).size(), 1u);
    EXPECT_EQ(screens.find(QStringLiteral("connectionDialog"))
                  ->property("invitation")
                  .value<QObject*>()
                  ->property("firm")
                  .toString(),
              QStringLiteral("Atelier Nord"));
    // The connections tab, chosen before the links arrived, stays selected.
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerTitle"))), QStringLiteral("Connexions"));
}

TEST(RelayScreenTest, OpenPellixHandsThePrintJobsPageToTheBrowser) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    RelayState& relay = relayOf(screens);
    QQuickItem* button = screens.waitFor(QStringLiteral("openPellixButton"));
    ASSERT_TRUE(button);
    // The button's tooltip is the instance address.
    EXPECT_EQ(button->property("tip").toString(), screens.simulator().address());
    screens.click(button);
    ASSERT_EQ(screens.browser().opened.size(), 1u);
    // The browser stub receives the active connection's page address.
    EXPECT_EQ(screens.browser().opened[0], relay.activeConnection()->pellixUri());

    // With the stub set to fail, the click reports the failure in a snack message.
    screens.browser().succeed = false;
    screens.click(button);
    EXPECT_EQ(textOf(screens.waitFor(QStringLiteral("snackText"))),
              QStringLiteral("Impossible d’ouvrir Pellix. Vérifier le navigateur du poste."));
}

// Every visible item of the window, in tree order.
void collect(QQuickItem* item, std::vector<QQuickItem*>& items) {
    // Invisible items prune their subtrees, so only what a person can see is collected, in tree
    // order.
    if (!item || !item->isVisible()) {
        return;
    }
    items.push_back(item);
    for (QQuickItem* child : item->childItems()) {
        collect(child, items);
    }
}

// What a screen reader finds on the controls of the current tab: each with a name (its visible
// text, or its tooltip), a role of its kind and its real enabled state.
void expectControlsReadable(StationScreens& screens, const std::string& where) {
    std::vector<QQuickItem*> items;
    collect(screens.view().contentItem(), items);
    int controls = 0;
    for (QQuickItem* item : items) {
        // Controls are picked by Qt Quick class: buttons and combo boxes. Notices are picked by
        // objectName ending in "Notice".
        const bool button = item->inherits("QQuickAbstractButton");
        const bool combo = item->inherits("QQuickComboBox");
        const bool notice = item->objectName().endsWith(QStringLiteral("Notice"));
        if (!button && !combo && !notice) {
            continue;
        }
        // The drop-down's own indicator and list are parts of it.
        if (button && item->parentItem() && item->parentItem()->inherits("QQuickComboBox")) {
            continue;
        }
        ++controls;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
        // A fatal assertion here returns only from this helper, so the test goes on to the next
        // tab.
        ASSERT_NE(face, nullptr) << where << ": " << item->objectName().toStdString();
        const QString name = face->text(QAccessible::Name);
        const std::string label =
            where + ": " + item->objectName().toStdString() + " \"" + name.toStdString() + "\"";
        EXPECT_FALSE(name.isEmpty()) << label;

        // A notice must be read as an alert, and its name must match its first line of text.
        if (notice) {
            EXPECT_EQ(face->role(), QAccessible::AlertMessage) << label;
            EXPECT_EQ(name, firstLineOf(screens, item->objectName())) << label;
            continue;
        }
        if (combo) {
            EXPECT_EQ(face->role(), QAccessible::ComboBox) << label;
            continue;
        }
        // A control with a text or a tooltip is named by it, as it is read aloud (a middle dot
        // is a pause); the switch, which has neither, by what it turns on.
        QString text = item->property("text").toString();
        // Example: "Commande 42 · Colis" is expected to be read as "Commande 42, Colis".
        text.replace(QStringLiteral(" · "), QStringLiteral(", "));
        const QString tip = item->property("tip").toString();
        // A control's text takes priority over its tooltip when naming it.
        if (!text.isEmpty() || !tip.isEmpty()) {
            EXPECT_EQ(name, text.isEmpty() ? tip : text) << label;
        } else {
            // The only control expected to have neither text nor tooltip is the automatic-printing
            // switch.
            EXPECT_EQ(name, QStringLiteral("Impression automatique")) << label;
        }
        const QAccessible::Role role = face->role();
        // Roles accepted for controls: button, tab, radio button and check box.
        const bool known = role == QAccessible::Button || role == QAccessible::PageTab ||
                           role == QAccessible::RadioButton || role == QAccessible::CheckBox;
        EXPECT_TRUE(known) << label << " role " << role;
    }
    // Requiring more than three controls keeps an empty or broken tab from passing without being
    // checked.
    EXPECT_GT(controls, 3) << where;
}

TEST(RelayScreenTest, EveryControlIsNamedForScreenReaders) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationOptions options;
    options.savedState = [](sim::Simulator& simulator) {
        refuseReports(simulator);
        return crashLeftState(simulator);
    };
    StationScreens screens(options);
    RelayState& relay = started(screens);
    // Accessibility is switched on so accessible interfaces are built, and switched off again at
    // the end.
    QAccessible::setActive(true);
    relay.setPaperReady(true);
    // The saved state gives the pending notice and the refused report gives the error notice, so
    // both kinds of notice are checked.
    ASSERT_TRUE(screens.waitFor(QStringLiteral("pendingNotice")));
    ASSERT_TRUE(screens.waitFor(QStringLiteral("errorNotice")));
    expectControlsReadable(screens, "queue");
    screens.click(QStringLiteral("railEntry1"));
    expectControlsReadable(screens, "connections");
    screens.click(QStringLiteral("railEntry2"));
    expectControlsReadable(screens, "printer");
    // The printer tab is checked again in the narrow layout, where the bottom bar replaces the
    // rail.
    screens.resize({800, 720});
    expectControlsReadable(screens, "printer, narrow");
    QAccessible::setActive(false);
}

TEST(RelayScreenTest, KeyboardAloneReachesTheControlsInReadingOrder) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    QAccessible::setActive(true);
    // A rendered frame is needed before Tab, so focus moves through laid-out items.
    ASSERT_TRUE(screens.waitForFrame());

    // Tab through the screen from its start: the names read out, in order.
    QStringList order;
    // Fourteen presses are recorded, but only the first seven are compared. order.value() gives an
    // empty string for any stop that was never reached.
    for (int i = 0; i < 14; ++i) {
        screens.pressKey(Qt::Key_Tab);
        QQuickItem* focused = screens.view().activeFocusItem();
        order.append(focused ? accessibleName(focused) : QString());
    }
    // The update banner's button comes first: the banner sits above the screen.
    const QStringList expected = {QStringLiteral("Vérifier"),      QStringLiteral("Impressions"),
                                  QStringLiteral("Connexions"),    QStringLiteral("Imprimante"),
                                  QStringLiteral("Ouvrir Pellix"), QStringLiteral("Masquer"),
                                  QStringLiteral("Configurer")};
    for (int i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(order.value(i), expected[i])
            << "stop " << i << " of " << order.join(u'|').toStdString();
    }

    // Enter activates the focused button: "Configurer" opens the printer tab.
    while (accessibleName(screens.view().activeFocusItem()) != QStringLiteral("Configurer")) {
        screens.pressKey(Qt::Key_Tab);
    }
    // Return on the focused button activates it.
    screens.pressKey(Qt::Key_Return);
    EXPECT_EQ(textOf(screens.find(QStringLiteral("headerTitle"))), QStringLiteral("Imprimante"));

    // A control below the fold scrolls into view when Tab reaches it.
    const QString tools = QStringLiteral("Ouvrir les outils de vérification");
    QQuickItem* button = screens.find(QStringLiteral("diagnosticButton"));
    ASSERT_TRUE(button);
    // Precondition: the tools button starts below the window's bottom edge, so scrolling is really
    // needed.
    ASSERT_GT(button->mapToScene(QPointF(0, button->height())).y(), screens.view().height());
    // At most twenty presses, so a missing button ends the loop and fails the assertion below
    // instead of looping forever.
    for (int i = 0; i < 20 && accessibleName(screens.view().activeFocusItem()) != tools; ++i) {
        screens.pressKey(Qt::Key_Tab);
    }
    ASSERT_EQ(accessibleName(screens.view().activeFocusItem()), tools);
    // Once the button has focus, its bottom edge lies within the window, which shows it was
    // scrolled into view.
    EXPECT_LE(button->mapToScene(QPointF(0, button->height())).y(), screens.view().height());
    QAccessible::setActive(false);
}

} // namespace
} // namespace pellix::screens::testing
