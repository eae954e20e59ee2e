/*
 * Tests `RelayState::printJob` and the pending-result record it keeps in secure storage, driven
 * against the simulated instance, the printer double and the in-memory store of `RelayEngineTest`.
 * Most tests start from `ready()`, run one print, then check several things: the ordered step
 * names, the documents written to storage, the job's status at the instance, the printer calls,
 * and the error and message texts the state exposes. A table test replays one failure per row and
 * resets the state, faults, printer and store between rows. Other tests seed a stored document or
 * drop the engine mid-operation, then check what `initialize` or `refresh` reports on the next
 * start or cycle. They also check that a pending record blocks printing, automatic mode and
 * forgetting its connection until it is archived.
 */
#include "tests/app/providers/relay_state/relay_fixtures.h"

#include <QCryptographicHash>

namespace pellix::app::testing {
namespace {

using test::run;

// Expected message when the failure came before anything reached the printer; the table uses it
// for every row whose failure happens before the print call, up to and including a failed
// "needs_review" save.
const std::string kNothingSent = "Aucune donnée envoyée à l’imprimante.";
// Expected message once the "needs_review" record was saved: the print may have happened, so the
// station does not retry by itself.
const std::string kPossiblySent = "Résultat à vérifier. Aucun nouvel envoi automatique.";
// Expected error whenever a storage write fails, whether forced through `failNextWrites` or
// `failWriteNumber`.
const std::string kRefused = "Stockage sécurisé : écriture refusée";

// Builds a fault that fails only the next request to a route, since `times` counts the requests it
// affects: status code, and an error text only when one is given, otherwise `fault.error` keeps
// its default.
sim::Fault failing(int status, std::string error = {}) {
    sim::Fault fault;
    fault.status = status;
    if (!error.empty()) {
        fault.error = Json(error);
    }
    fault.times = 1;
    return fault;
}

// Adds the helpers the print tests share on top of the relay engine fixture.
class PrintJobTest : public RelayEngineTest {
protected:
    // Ready to print: paired, paper confirmed, automatic on, one queued job listed.
    RelayJob ready() {
        // Paper is confirmed before automatic is switched on, and the expectation checks the
        // setter really took effect, so each test starts with automatic mode active.
        pairedState();
        RelayJob job = queue();
        state().setPaperReady(true);
        state().setAutomatic(true);
        EXPECT_TRUE(state().automatic());
        return job;
    }

    // The pending record's report, or null.
    Json pendingReport() const {
        // Callers must check `pending()` before reading a member of the result, because with
        // nothing pending this is a null `Json`.
        return state_->pending() ? (*state_->pending())["report"] : Json();
    }
    // Reads the report as written to the secure store, which can differ from the in-memory one
    // when a save failed.
    Json savedReport() const { return savedDocument()["pending"]["report"]; }
};

TEST_F(PrintJobTest, PrintsOnceRecordsFirstAndReportsTheReceipt) {
    const RelayJob job = ready();
    // Cleared so the count below covers only the writes made by `printJob`, not those made by
    // pairing and queueing.
    storage->writes.clear();
    run(state().printJob(job));

    // The "needs_review" record is saved before the instance is told about printing and before the
    // print call, so a stop at any later step finds that record on restart.
    EXPECT_EQ(steps, (std::vector<std::string>{"claim", "claimed", "downloaded", "prepared",
                                               "needs_review_saved", "printing_announced",
                                               "printed", "receipt_saved", "reported"}));
    // The claim recorded as not sent, the "needs_review" record, then the receipt's record, then
    // the cleared record.
    ASSERT_EQ(storage->writes.size(), 4u);
    // The claim token lives at the instance after the claim; it is needed to build the exact
    // expected report texts.
    const std::string claimToken = instance().job(job.id())->claimToken.toStdString();
    // The first write records the claim as "failed_before_send", so a stop before the next save
    // reports that nothing was sent; comparing `dump()` output pins key order and wording as well
    // as values.
    const Json claimed = Json::parse(storage->writes[0].toStdString())["pending"];
    EXPECT_EQ(claimed["connection"], state().activeConnection()->key().toStdString());
    EXPECT_EQ(
        claimed["report"].dump(),
        R"({"job_id":")" + job.id().toStdString() + R"(","claim_token":")" + claimToken +
            R"(","state":"failed_before_send","error":"Préparation impossible avant transmission."})");
    // The second write replaces that record with "needs_review" before printing starts.
    const Json first = Json::parse(storage->writes[1].toStdString())["pending"];
    EXPECT_EQ(first["connection"], state().activeConnection()->key().toStdString());
    EXPECT_EQ(
        first["report"].dump(),
        R"({"job_id":")" + job.id().toStdString() + R"(","claim_token":")" + claimToken +
            R"(","state":"needs_review","error":"Interruption avant confirmation du résultat."})");
    // The third write holds the receipt, with the attempt id the printer returned; the fourth
    // clears the record, which is why the saved document ends with a null pending.
    const Json second = Json::parse(storage->writes[2].toStdString())["pending"]["report"];
    EXPECT_EQ(second["state"], "submitted_to_device");
    EXPECT_EQ(second["attempt_id"], "A1B2C3D4-0000-4000-8000-00000000000A");
    EXPECT_TRUE(savedDocument()["pending"].is_null());

    EXPECT_EQ(statusAtInstance(job.id()), QStringLiteral("submitted_to_device"));
    EXPECT_EQ(printer.count("print"), 1);
    // The PDF went to the native side unchanged, with the job's name.
    ASSERT_EQ(printer.preparedBytes.size(), 1u);
    // Rebuilds the prepared byte vector as a `QByteArray` so it can be compared byte for byte with
    // the document the instance holds.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(printer.preparedBytes[0].data()),
                         static_cast<qsizetype>(printer.preparedBytes[0].size())),
              instance().job(job.id())->document);
    // The print call's arguments name the selected printer and the prepared document's id.
    const engine::ValueMap& print = printer.printArguments[0].asMap();
    EXPECT_EQ(print.get("printerID").asString(), "usb:1-2");
    EXPECT_EQ(print.get("documentID").asString(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

    // Unlike every failure row below, a successful print leaves automatic mode and paper
    // confirmation on.
    EXPECT_FALSE(state().error());
    EXPECT_EQ(text(state().message()),
              "Transmis à l’imprimante. Vérifier la sortie de l’étiquette.");
    EXPECT_TRUE(state().automatic());
    EXPECT_TRUE(state().paperReady());
    EXPECT_FALSE(state().busy());
    EXPECT_FALSE(state().pending());
}

// Answers cut short right inside a secret: the texts the screens show (and standard error) keep
// the category and a position, never the bytes that the JSON library last read.
TEST_F(PrintJobTest, NoFailureTextQuotesTheInstancesAnswer) {
    // Arbitrary text appended after a truncated JSON prefix; the check at the end looks for its
    // first eight characters in every shown text.
    const std::string secret = "Zq1yA9bB4sL2kQ4jO4iU5zM7iQ1xM5sE4qP8uM7rJ0j";
    // A 200 JSON answer whose body stops inside a string value, so parsing fails partway through
    // the secret; it is served only once.
    const auto cutAfter = [&](const std::string& start) {
        sim::Fault fault;
        fault.status = 200;
        fault.contentType = QByteArray("application/json");
        fault.body = QByteArray::fromStdString(start + secret);
        fault.times = 1;
        return fault;
    };
    // Only this prefix is checked, so the byte position that follows it may vary.
    const std::string unreadable = "Données invalides : JSON illisible (octet ";
    ::testing::internal::CaptureStderr();

    // A pairing answer cut after "token":".
    run(state().initialize());
    instance().setFault(QStringLiteral("pairings"),
                        cutAfter(R"({"data":{"device_id":"d","token":")"));
    // The first pairing meets the cut answer and must fail with the "unreadable" text.
    run(state().pair(simulator_.address(), instance().newPairingCode()));
    const std::string pairingError = text(state().error());
    EXPECT_TRUE(pairingError.starts_with(unreadable)) << pairingError;

    // A claim answer cut after "claim_token":".
    run(state().pair(simulator_.address(), instance().newPairingCode()));
    // The pairing fault was one-shot, so this second pairing succeeds, and the claim test below
    // runs on a paired state.
    ASSERT_FALSE(state().error()) << text(state().error());
    state().setPaperReady(true);
    const RelayJob job = queue();
    instance().setFault(QStringLiteral("claim"), cutAfter(R"({"data":{"claim_token":")"));
    run(state().printJob(job));
    const std::string claimError = text(state().error());
    EXPECT_TRUE(claimError.starts_with(unreadable)) << claimError;
    // A claim answer that could not be read yields no token, so no pending record is kept.
    EXPECT_FALSE(state().pending());

    // A listing cut inside a job.
    instance().setFault(QStringLiteral("jobs"), cutAfter(R"({"data":[{"id":")"));
    // A listing failure surfaces through `syncError`, not `error`.
    run(state().refresh());
    const std::string syncError = text(state().syncError());
    EXPECT_TRUE(syncError.starts_with(unreadable)) << syncError;

    // Standard error is checked together with the three screen texts for any fragment of the
    // secret.
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    for (const std::string& shown : {pairingError, claimError, syncError, standardError}) {
        EXPECT_EQ(shown.find(secret.substr(0, 8)), std::string::npos) << shown;
    }
}

// A pending report saved by another version of the station: its keys in another order, one
// key this station does not know, and a null "attempt_id". It reaches the instance exactly as
// saved, and the listing goes on.
TEST_F(PrintJobTest, ASavedReportIsSentExactlyAsSaved) {
    // Pairs, lists and claims directly through `RelayApi`, outside the state, so the instance
    // holds a claimed job with a real claim token for the saved report.
    RelayApi api(apiSettings());
    const RelayConnection connection =
        run(api.pair(simulator_.address(), instance().newPairingCode()));
    const QString id = instance().addJob("%PDF-1.4 étiquette", QStringLiteral("colis.pdf"));
    const std::vector<RelayJob> listed = run(api.jobs(connection));
    ASSERT_EQ(listed.size(), 1u);
    const QString claimToken = run(api.claim(connection, listed[0]));
    // Keys out of the usual order, a null `attempt_id` and an extra "station" object; the test
    // expects this exact text as the request body.
    const std::string report =
        R"({"state":"needs_review","job_id":")" + id.toStdString() + R"(","claim_token":")" +
        claimToken.toStdString() +
        R"(","attempt_id":null,"error":"Interruption avant confirmation du résultat.","station":{"version":"0.9"}})";
    const Json pending = {{"connection", connection.key().toStdString()},
                          {"report", Json::parse(report)}};
    // Seeds the store before `initialize` with the connection listed and active, no printer, this
    // pending record and no archived reports.
    storage->entries[SecureRelayStore::entryKey()] =
        RelayState::encodeDocument({connection}, connection, std::nullopt, pending, {});

    run(state().initialize());
    ASSERT_TRUE(state().initialized()) << text(state().error());
    std::vector<std::string> sent;
    // Collects the body of every request to a report route; exactly one is expected,
    // byte-identical to the saved text.
    for (const sim::HttpRequest& request : instance().requests()) {
        if (request.path.endsWith("/report")) {
            sent.push_back(request.body.toStdString());
        }
    }
    EXPECT_EQ(sent, std::vector<std::string>{report});
    EXPECT_FALSE(state().syncError()) << text(state().syncError());
    EXPECT_FALSE(state().pending());
    // The report did not stop the cycle: the job was listed, and the instance took the
    // "needs_review" state from the report.
    EXPECT_EQ(state().jobs().size(), 1u);
    EXPECT_EQ(statusAtInstance(id), QStringLiteral("needs_review"));
}

// Each row: what goes wrong, and error, message, pending (in memory and saved) afterwards.
TEST_F(PrintJobTest, FailureTableRowByRow) {
    // One failure scenario and the state it must leave; `fault` is applied after `ready()`, so it
    // cannot hit pairing or queueing.
    struct Row {
        const char* name;
        std::function<void(PrintJobTest&)> fault;
        std::string error;
        std::string message;
        // "none", or the state of the pending report in memory / in the store.
        std::string pendingState;
        std::string savedState;
        // The state the instance holds at the end.
        std::string atInstance;
        int printCalls;
    };
    // Rows follow the print steps in order, from the claim through to the final report.
    const std::vector<Row> rows = {
        {"claim fails",
         [](PrintJobTest& t) {
             t.instance().setFault(QStringLiteral("claim"), failing(409, "Déjà pris."));
         },
         "Exception: Déjà pris.", kNothingSent, "none", "none", "queued", 0},
        {"download fails",
         [](PrintJobTest& t) { t.instance().setFault(QStringLiteral("document"), failing(500)); },
         "Exception: Pellix indisponible (500).", kNothingSent, "none", "none",
         "failed_before_send", 0},
        {"not a PDF",
         [](PrintJobTest& t) {
             sim::Fault fault;
             fault.contentType = QByteArray("text/html");
             fault.times = 1;
             t.instance().setFault(QStringLiteral("document"), fault);
         },
         "Exception: Le document reçu n’est pas un PDF.", kNothingSent, "none", "none",
         "failed_before_send", 0},
        {"digest differs",
         [](PrintJobTest& t) {
             sim::Fault fault;
             fault.bodySize = 64;
             fault.times = 1;
             t.instance().setFault(QStringLiteral("document"), fault);
         },
         "Exception: L’intégrité du PDF n’a pas pu être vérifiée.", kNothingSent, "none", "none",
         "failed_before_send", 0},
        {"preparation refused",
         [](PrintJobTest& t) { t.printer.failures["preparePDF"] = "PDF refusé : 2 pages."; },
         "Erreur du canal : PDF refusé : 2 pages.", kNothingSent, "none", "none",
         "failed_before_send", 0},
        {"claim record save fails", [](PrintJobTest& t) { t.storage->failNextWrites = 1; },
         kRefused, kNothingSent, "none", "none", "failed_before_send", 0},
        {"needs_review save fails",
         [](PrintJobTest& t) {
             // The claim's record passes, the "needs_review" record fails.
             t.storage->failWriteNumber = t.storage->writes.size() + 2;
         },
         kRefused, kNothingSent, "none", "none", "failed_before_send", 0},
        {"printing announcement fails",
         [](PrintJobTest& t) { t.instance().setFault(QStringLiteral("printing"), failing(503)); },
         "Exception: Pellix indisponible (503).", kPossiblySent, "needs_review", "needs_review",
         "claimed", 0},
        {"native print call fails",
         [](PrintJobTest& t) { t.printer.failures["print"] = "Journal impossible."; },
         "Erreur du canal : Journal impossible.", kPossiblySent, "needs_review", "needs_review",
         "printing", 1},
        {"receipt failed_before_send",
         [](PrintJobTest& t) {
             t.printer.receipt = PrinterStub::receiptOf("failed_before_send", "Câble débranché.");
         },
         "Câble débranché.", "Aucune donnée transmise. Vérifier la connexion USB.", "none", "none",
         "failed_before_send", 1},
        {"receipt failed_before_send without text",
         [](PrintJobTest& t) { t.printer.receipt = PrinterStub::receiptOf("failed_before_send"); },
         "Aucune donnée transmise. Vérifier la connexion USB.",
         "Aucune donnée transmise. Vérifier la connexion USB.", "none", "none",
         "failed_before_send", 1},
        {"receipt needs_review",
         [](PrintJobTest& t) { t.printer.receipt = PrinterStub::receiptOf("needs_review"); },
         "Résultat à vérifier. Ne pas relancer sans vérifier la sortie papier.",
         "Résultat à vérifier. Ne pas relancer sans vérifier la sortie papier.", "none", "none",
         "needs_review", 1},
        {"receipt save fails",
         [](PrintJobTest& t) {
             // The claim's and the needs_review records pass, the receipt's fails.
             t.storage->failWriteNumber = t.storage->writes.size() + 3;
         },
         kRefused, kPossiblySent, "submitted_to_device", "needs_review", "printing", 1},
        {"report fails",
         [](PrintJobTest& t) { t.instance().setFault(QStringLiteral("report"), failing(502)); },
         "Exception: Pellix indisponible (502).", kPossiblySent, "submitted_to_device",
         "submitted_to_device", "printing", 1},
    };
    // `SCOPED_TRACE` labels every failed expectation with the row's name.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RelayJob job = ready();
        // Steps are cleared after `ready()` so only this row's print is recorded.
        steps.clear();
        row.fault(*this);
        run(state().printJob(job));

        EXPECT_EQ(text(state().error()), row.error);
        EXPECT_EQ(text(state().message()), row.message);
        EXPECT_EQ(state().pending() ? pendingReport()["state"].get<std::string>() : "none",
                  row.pendingState);
        EXPECT_EQ(savedDocument()["pending"].is_null() ? "none"
                                                       : savedReport()["state"].get<std::string>(),
                  row.savedState);
        EXPECT_EQ(statusAtInstance(job.id()).toStdString(), row.atInstance);
        EXPECT_EQ(printer.count("print"), row.printCalls);
        // Every failure row turns off automatic mode and paper confirmation, so the next print
        // needs a fresh confirmation.
        EXPECT_FALSE(state().automatic());
        EXPECT_FALSE(state().paperReady());
        EXPECT_FALSE(state().busy());

        // Fresh instance state, engine and store for the next row.
        state_.reset();
        instance().clearFaults();
        printer.failures.clear();
        printer.receipt = PrinterStub::receiptOf("submitted_to_device");
        printer.calls.clear();
        storage = std::make_shared<StorageState>();
    }
}

// `times` = 2 makes the report refused twice: once during `printJob` and once in the first
// refresh. The second refresh's report then goes through.
TEST_F(PrintJobTest, AReportRefusedNowIsSentAgainByTheNextCycles) {
    const RelayJob job = ready();
    sim::Fault refused;
    refused.status = 503;
    refused.times = 2;
    instance().setFault(QStringLiteral("report"), refused);
    run(state().printJob(job));
    ASSERT_TRUE(state().pending());

    // The next cycle fails at the report, before listing the jobs.
    const int listings = requestsTo(QStringLiteral("/jobs"));
    run(state().refresh());
    EXPECT_EQ(text(state().syncError()), "Exception: Pellix indisponible (503).");
    EXPECT_EQ(requestsTo(QStringLiteral("/jobs")), listings);
    // After this failed cycle the next one is planned 10 seconds later.
    EXPECT_EQ(timers.liveDelay(), 10s);

    run(state().refresh());
    EXPECT_FALSE(state().syncError());
    EXPECT_FALSE(state().pending());
    EXPECT_TRUE(savedDocument()["pending"].is_null());
    EXPECT_EQ(statusAtInstance(job.id()), QStringLiteral("submitted_to_device"));
    EXPECT_EQ(printer.count("print"), 1);
}

// An empty printer list makes the printer check fail before the claim, so no step is recorded and
// the job stays queued at the instance.
TEST_F(PrintJobTest, ACheckedPrinterIssueLeavesTheJobUnclaimed) {
    const RelayJob job = ready();
    printer.printers = engine::Value(engine::ValueList{});
    run(state().printJob(job));
    EXPECT_EQ(text(state().message()), "Envoi suspendu. Les étiquettes restent dans la file.");
    EXPECT_FALSE(state().error());
    EXPECT_FALSE(state().paperReady());
    EXPECT_FALSE(state().automatic());
    EXPECT_EQ(statusAtInstance(job.id()), QStringLiteral("queued"));
    EXPECT_TRUE(steps.empty());
}

TEST_F(PrintJobTest, NothingIsPrintedUnlessEveryConditionHolds) {
    const RelayJob job = ready();
    // An upper-case digest never matches.
    Json listed = Json::object();
    listed["id"] = job.id().toStdString();
    listed["filename"] = "colis.pdf";
    listed["status"] = "queued";
    // The listed digest is the same hash in upper case, which the integrity check rejects.
    listed["sha256"] = job.sha256().toUpper().toStdString();
    const RelayJob upper = RelayJob::fromJson(listed);
    listed["status"] = "claimed";
    const RelayJob notQueued = RelayJob::fromJson(listed);

    // Neither a job that is not queued nor missing paper confirmation starts anything; the only
    // notification counted comes from the paper change.
    const int before = notifications;
    run(state().printJob(notQueued));
    state().setPaperReady(false);
    run(state().printJob(job));
    EXPECT_EQ(notifications, before + 1); // the paper change only
    EXPECT_EQ(statusAtInstance(job.id()), QStringLiteral("queued"));

    state().setPaperReady(true);
    // The upper-case digest gets as far as downloading. It then fails the integrity check and is
    // reported as "failed_before_send" before any preparation call.
    run(state().printJob(upper));
    EXPECT_EQ(text(state().error()), "Exception: L’intégrité du PDF n’a pas pu être vérifiée.");
    EXPECT_EQ(statusAtInstance(job.id()), QStringLiteral("failed_before_send"));
    EXPECT_EQ(printer.count("preparePDF"), 0);
}

TEST_F(PrintJobTest, APendingResultBlocksPrintingUntilArchived) {
    pairedState();
    const QString firstId = instance().addJob("%PDF-1.4 a", QStringLiteral("a.pdf"));
    const QString secondId = instance().addJob("%PDF-1.4 b", QStringLiteral("b.pdf"));
    run(state().refresh());
    ASSERT_EQ(state().jobs().size(), 2u);
    // The instance lists the newest job first, so index 1 is the first job added.
    const RelayJob next = state().jobs()[0];
    const RelayJob job = state().jobs()[1];
    ASSERT_EQ(job.id(), firstId);
    state().setPaperReady(true);
    // The announcement fails, and the instance refuses every report: the record stays.
    instance().setFault(QStringLiteral("printing"), failing(503));
    // No `times` is set, so every report is refused and the pending record survives `refresh`.
    sim::Fault refused;
    refused.status = 503;
    instance().setFault(QStringLiteral("report"), refused);
    run(state().printJob(job));
    ASSERT_TRUE(state().pending());
    const Json held = *state().pending();
    run(state().refresh());
    ASSERT_TRUE(state().pending());

    // No print, no automatic mode, no forgetting of its connection.
    state().setPaperReady(true);
    // While a record is pending, printing another job, turning on automatic mode and forgetting
    // the record's connection are all refused.
    run(state().printJob(next));
    EXPECT_EQ(statusAtInstance(secondId), QStringLiteral("queued"));
    state().setAutomatic(true);
    EXPECT_FALSE(state().automatic());
    const auto connections = state().connections();
    run(state().forgetConnection(state().activeConnection()->key()));
    EXPECT_EQ(text(state().error()),
              "Synchroniser ou vérifier le résultat en attente avant de retirer cette connexion.");
    EXPECT_EQ(state().connections(), connections);

    // A failed archiving changes nothing.
    storage->failNextWrites = 1;
    run(state().archivePendingAfterVerification());
    EXPECT_EQ(state().pending(), held);
    EXPECT_TRUE(state().archivedReports().empty());
    EXPECT_EQ(text(state().error()), kRefused);

    run(state().archivePendingAfterVerification());
    EXPECT_FALSE(state().pending());
    ASSERT_EQ(state().archivedReports().size(), 1u);
    Json expected = held;
    // Archiving keeps the pending result as it was and adds a `reviewed_at` timestamp, in memory
    // and in the store alike.
    expected["reviewed_at"] = "2024-03-05T14:07:09.123456Z";
    EXPECT_EQ(state().archivedReports()[0], expected);
    EXPECT_EQ(savedDocument()["archived_reports"][0], expected);
    EXPECT_TRUE(savedDocument()["pending"].is_null());
    EXPECT_FALSE(state().error());
    EXPECT_EQ(text(state().message()),
              "Résultat classé localement après vérification. Aucune réimpression lancée.");
    // The instance was not told, and nothing was printed again.
    EXPECT_EQ(statusAtInstance(job.id()), QStringLiteral("claimed"));
    EXPECT_EQ(printer.count("print"), 0);
}

TEST_F(PrintJobTest, ARecordWhoseConnectionIsGoneFailsEveryCycleUntilArchived) {
    // The pending record names a connection that is not in the empty connections list.
    storage->entries[SecureRelayStore::entryKey()] = QStringLiteral(
        R"({"connections":[],"active":null,"printer":"usb:1-2","pending":{"connection":"https://x.fr/d","report":{"job_id":"1","claim_token":"c","state":"needs_review","error":"Interruption avant confirmation du résultat."}},"archived_reports":[]})");
    run(state().initialize());
    EXPECT_EQ(text(state().syncError()), "Opération impossible dans l’état actuel : aucune "
                                         "connexion ne correspond au résultat en attente.");
    run(state().refresh());
    // Two failed cycles in a row, `initialize` and then this refresh, put the next attempt 20
    // seconds away; archiving the record then lets the cycle succeed.
    EXPECT_EQ(timers.liveDelay(), 20s);
    run(state().archivePendingAfterVerification());
    run(state().refresh());
    EXPECT_FALSE(state().syncError());
}

TEST_F(PrintJobTest, AStopAfterTheNeedsReviewSaveIsReportedByTheFirstCycleAfterRestart) {
    const RelayJob job = ready();
    // The station goes away right after the record was saved: the engine ends mid-operation.
    state().printJob(job);
    ASSERT_TRUE(test::waitUntil([&] {
        return std::find(steps.begin(), steps.end(), "needs_review_saved") != steps.end();
    }));
    // Destroying the state mid-operation stands for the station going away; `settle` lets whatever
    // is still in flight finish.
    state_.reset();
    test::settle();
    EXPECT_EQ(savedReport()["state"], "needs_review");
    EXPECT_EQ(printer.count("print"), 0);

    // Restart: the first cycle reports the interruption and nothing is printed again.
    const auto restarted = makeState();
    run(restarted->initialize());
    EXPECT_FALSE(restarted->pending());
    EXPECT_TRUE(savedDocument()["pending"].is_null());
    EXPECT_EQ(statusAtInstance(job.id()), QStringLiteral("needs_review"));
    EXPECT_EQ(instance().job(job.id())->error,
              QStringLiteral("Interruption avant confirmation du résultat."));
    EXPECT_EQ(printer.count("print"), 0);
}

TEST_F(PrintJobTest, AutomaticModePrintsTheLastQueuedJobOnePerCycle) {
    pairedState();
    const QString older = instance().addJob("%PDF-1.4 a", QStringLiteral("a.pdf"));
    const QString newer = instance().addJob("%PDF-1.4 b", QStringLiteral("b.pdf"));
    run(state().refresh());
    // The instance lists newest first: the older job is at the end of the list.
    ASSERT_EQ(state().jobs().back().id(), older);
    state().setPaperReady(true);
    state().setAutomatic(true);
    ASSERT_TRUE(state().automatic());

    // One cycle prints one job: the older one is submitted while the newer one stays queued, and
    // the next cycle is planned 5 seconds later.
    run(state().refresh());
    EXPECT_EQ(statusAtInstance(older), QStringLiteral("submitted_to_device"));
    EXPECT_EQ(statusAtInstance(newer), QStringLiteral("queued"));
    EXPECT_EQ(timers.liveDelay(), 5s);

    // Firing the live timer runs the next cycle, which prints the remaining job, bringing the
    // print count to two.
    timers.live()->fire();
    ASSERT_TRUE(test::waitUntil(
        [&] { return statusAtInstance(newer) == QStringLiteral("submitted_to_device"); }));
    EXPECT_EQ(printer.count("print"), 2);
}

} // namespace
} // namespace pellix::app::testing
