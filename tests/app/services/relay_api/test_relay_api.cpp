/*
 * Drives RelayApi against an in-process simulator over HTTPS, from pairing through listing,
 * claiming, downloading the PDF and marking it printing to reporting. It then sets faults on one
 * endpoint at a time and checks the failures that result. The fixture starts the simulator, trusts
 * the simulator's own authority through the settings and creates the RelayApi lazily, so a test
 * may change settings_ before its first call to api(). Coroutine calls run to their end through
 * test::run, and failureOf reduces any failure to the text displayText would show, which is what
 * most checks compare. The simulator records every request, which lets tests check bodies and
 * headers, or that nothing was sent at all.
 */
#include "app/core/failure.h"
#include "app/services/relay_api.h"
#include "tests/app/services/relay_api/qt_printers.h"
#include "tests/support/test_support.h"
#include "tools/pellix-sim/sim_simulator.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QTimer>
#include <gtest/gtest.h>

namespace pellix::app {
namespace {

using namespace std::chrono_literals;
using test::run;

// One mebibyte, for the size limits the tests probe: 2 MiB on JSON answers and 20 MiB on
// documents.
constexpr qint64 MiB = 1024 * 1024;

// Runs the call and answers the display text of its failure, or "no failure".
template <typename T> std::string failureOf(QCoro::Task<T> task) {
    // run drives the task to completion and rethrows its failure; catching everything and going
    // through displayText makes each check compare the text a user would see.
    try {
        run(std::move(task));
        return "no failure";
    } catch (...) {
        return displayText(std::current_exception());
    }
}

// Parses a fault written as JSON, so the tables can hold faults as short strings.
sim::Fault fault(const char* json) {
    return sim::Fault::fromJson(sim::Json::parse(json));
}

class RelayApiTest : public ::testing::Test {
protected:
    // The simulator starts at once. Head and chunk time-outs of 2 s keep the delay cases short,
    // and the table on the listing lowers them further before the client exists.
    RelayApiTest() : simulator_(simulatorOptions()) {
        simulator_.start();
        // The simulator's certificates chain to its own authority, which only these extra CA
        // certificates make trusted; a client built without them fails before any request.
        settings_.extraCaCertificates = QSslCertificate::fromData(simulator_.authorityPem());
        settings_.headTimeout = 2s;
        settings_.chunkTimeout = 2s;
    }

    static sim::Simulator::Options simulatorOptions() {
        sim::Simulator::Options options;
        options.control = false;
        return options;
    }

    // Created on first use from settings_ as they are at that moment, so a test must change
    // settings_ before its first call; once api_ is reset, the next call builds a new client.
    RelayApi& api() {
        if (!api_) {
            api_ = std::make_unique<RelayApi>(settings_);
        }
        return *api_;
    }

    sim::PrintApi& instance() { return simulator_.printApi(); }

    // Pairs with a fresh code, giving the connection most tests start from.
    RelayConnection paired() {
        return run(api().pair(simulator_.address(), instance().newPairingCode()));
    }

    // Adds a job to the simulator and finds it in the client's listing, so the test gets the
    // RelayJob exactly as the client decoded it; throws if the listing lacks it.
    RelayJob queuedJob(const RelayConnection& connection, QByteArray pdf = "%PDF-1.4 label") {
        const QString id = instance().addJob(std::move(pdf), QStringLiteral("label.pdf"));
        for (const RelayJob& job : run(api().jobs(connection))) {
            if (job.id() == id) {
                return job;
            }
        }
        throw std::runtime_error("job not listed");
    }

    sim::Simulator simulator_;
    RelayApiSettings settings_;
    std::unique_ptr<RelayApi> api_;
};

TEST_F(RelayApiTest, PairsWithACodeOnceAndSendsOnlyTheTrimmedToken) {
    // The code is sent with its dashes removed and padded with spaces, and the address gets spaces
    // and a trailing slash; the connection must still hold the plain address.
    QString code = instance().newPairingCode(QStringLiteral("Poste quai 2"));
    const RelayConnection connection =
        run(api().pair(QStringLiteral(" ") + simulator_.address() + QStringLiteral("/ "),
                       QStringLiteral("  ") + code.remove(QLatin1Char('-')) + QStringLiteral(" ")));
    EXPECT_EQ(connection.url(), simulator_.address());
    EXPECT_EQ(connection.deviceName(), QStringLiteral("Poste quai 2"));
    EXPECT_EQ(connection.firmName(), QStringLiteral("Atelier Démo"));
    EXPECT_EQ(connection.firmToken(), QStringLiteral("atelier-demo"));
    EXPECT_EQ(connection.token().size(), 43);

    // requests() holds every request the simulator received, last at the back; the pairing must be
    // a JSON POST without Authorization.
    const sim::HttpRequest& request = instance().requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v2/print/pairings");
    EXPECT_EQ(request.body.toStdString(),
              R"({"pairing_token":")" + code.toStdString() + R"(","platform":"windows"})");
    EXPECT_TRUE(request.header("Authorization").isEmpty());
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");

    // One use only.
    EXPECT_EQ(failureOf(api().pair(simulator_.address(), code)),
              "Exception: Code de connexion invalide ou expiré.");
    // A long token works the same way.
    EXPECT_EQ(run(api().pair(simulator_.address(), instance().newPairingToken())).url(),
              simulator_.address());
    // Only the two successful pairings made stations; the refused reuse made none.
    EXPECT_EQ(instance().stations().size(), 2u);
}

TEST_F(RelayApiTest, PairingCodeExpires) {
    sim::PrintApi::Settings settings = instance().settings();
    // A lifetime of zero makes any new code already expired by the time it is sent.
    settings.codeLifetime = 0ms;
    instance().setSettings(settings);
    EXPECT_EQ(failureOf(api().pair(simulator_.address(), instance().newPairingCode())),
              "Exception: Code de connexion invalide ou expiré.");
}

TEST_F(RelayApiTest, BadAddressFailsBeforeAnyRequest) {
    // An http address with a port is refused with a format error, and the empty request list shows
    // the check comes before any network use.
    EXPECT_EQ(failureOf(api().pair(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("x"))),
              "Format invalide : Saisir l’URL HTTPS de l’instance Pellix, sans chemin.");
    EXPECT_TRUE(instance().requests().empty());
}

TEST_F(RelayApiTest, RunsAJobFromListingToReport) {
    const RelayConnection connection = paired();
    const QByteArray pdf = "%PDF-1.4\n% a label\n";
    const RelayJob job = queuedJob(connection, pdf);
    EXPECT_EQ(job.status(), QStringLiteral("queued"));
    // toHex gives lowercase hex, and toLatin1 lets the listed hash be compared as bytes.
    EXPECT_EQ(job.sha256().toLatin1(),
              QCryptographicHash::hash(pdf, QCryptographicHash::Sha256).toHex());
    // The listing also records the instance's firm token under the connection's key.
    EXPECT_EQ(api().firmTokens().at(connection.key()), QStringLiteral("atelier-demo"));

    // Claiming sends an empty JSON object and returns the claim token that the document, printing
    // and report calls need.
    const QString claimToken = run(api().claim(connection, job));
    EXPECT_EQ(instance().job(job.id())->status, QStringLiteral("claimed"));
    EXPECT_EQ(instance().requests().back().body, "{}");

    const RelayDocument document = run(api().document(connection, job, claimToken));
    EXPECT_EQ(document.bytes, pdf);
    EXPECT_EQ(document.contentType, "application/pdf");

    run(api().printing(connection, job.id(), claimToken));
    EXPECT_EQ(instance().job(job.id())->status, QStringLiteral("printing"));
    EXPECT_EQ(instance().requests().back().body.toStdString(),
              R"({"claim_token":")" + claimToken.toStdString() + R"("})");

    const JobReport report(job.id(), claimToken, QStringLiteral("submitted_to_device"),
                           QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"), QString());
    run(api().report(connection, report));
    EXPECT_EQ(instance().job(job.id())->status, QStringLiteral("submitted_to_device"));
    // The report body must be exactly what toJson gives for this report.
    EXPECT_EQ(instance().requests().back().body.toStdString(), report.toJson().dump());

    // The instance moved on: claiming again is refused with its own text.
    EXPECT_EQ(failureOf(api().claim(connection, job)),
              "Exception: Cette impression n’est plus en attente.");
}

// Released, the client connects anew for its next call; a call running at that moment keeps its
// connection and ends normally.
TEST(RelayApiConnections, ReleasedConnectionsAreMadeAnewAndARunningCallIsLeftAlone) {
    sim::Simulator::Options options;
    options.control = false;
    // With connections kept open, connectionsAccepted counts how often the client really connects.
    options.keepAlive = true;
    sim::Simulator simulator(options);
    simulator.start();
    RelayApiSettings settings;
    settings.extraCaCertificates = QSslCertificate::fromData(simulator.authorityPem());
    settings.headTimeout = 5s;
    settings.chunkTimeout = 5s;
    RelayApi api(settings);
    const RelayConnection connection =
        run(api.pair(simulator.address(), simulator.printApi().newPairingCode()));

    // 1. Kept: one connection carries the calls.
    run(api.jobs(connection));
    EXPECT_EQ(simulator.connectionsAccepted(), 1);
    // 2. Released: the next call connects anew.
    api.releaseConnections();
    run(api.jobs(connection));
    EXPECT_EQ(simulator.connectionsAccepted(), 2);
    // 3. A release while a call runs does nothing.
    QCoro::Task<std::vector<RelayJob>> running = api.jobs(connection);
    api.releaseConnections();
    EXPECT_NO_THROW(run(std::move(running)));
    run(api.jobs(connection));
    EXPECT_EQ(simulator.connectionsAccepted(), 2);
}

// An instance that lists only its newest jobs (the memory run's bounded listing) still lists
// them newest first.
TEST(RelayApiListing, AnInstanceListingOnlyItsNewestJobs) {
    sim::Simulator::Options options;
    options.control = false;
    // With listLimit 2, only two of the three jobs are listed, and they must be the last two
    // added, newest first.
    options.printApi.listLimit = 2;
    sim::Simulator simulator(options);
    simulator.start();
    RelayApiSettings settings;
    settings.extraCaCertificates = QSslCertificate::fromData(simulator.authorityPem());
    RelayApi api(settings);
    const RelayConnection connection =
        run(api.pair(simulator.address(), simulator.printApi().newPairingCode()));

    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        ids << simulator.printApi().addJob("%PDF-1.4 label", QStringLiteral("label.pdf"));
    }
    const std::vector<RelayJob> listed = run(api.jobs(connection));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id(), ids[2]);
    EXPECT_EQ(listed[1].id(), ids[1]);
}

TEST_F(RelayApiTest, SendsHeadersInOrder) {
    const RelayConnection connection = paired();
    const RelayJob job = queuedJob(connection);
    const QString claimToken = run(api().claim(connection, job));
    run(api().document(connection, job, claimToken));
    const sim::HttpRequest& request = instance().requests().back();
    // Index of the first header with that name, ignoring case, or -1; used to check the order in
    // which the headers were sent.
    const auto position = [&](const QByteArray& name) {
        for (qsizetype i = 0; i < request.headers.size(); ++i) {
            if (request.headers[i].first.compare(name, Qt::CaseInsensitive) == 0) {
                return i;
            }
        }
        return qsizetype(-1);
    };
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + connection.token().toUtf8());
    EXPECT_EQ(request.header("X-Pellix-Claim-Token"), claimToken.toUtf8());
    EXPECT_LT(position("Accept"), position("Authorization"));
    EXPECT_LT(position("Authorization"), position("X-Pellix-Claim-Token"));
    // The document request must carry no Content-Type header at all.
    EXPECT_EQ(position("Content-Type"), -1);
}

TEST_F(RelayApiTest, AnInstanceEchoingTheAccessTokenDoesNotMakeTheStationShowIt) {
    const RelayConnection connection = paired();
    const RelayJob job = queuedJob(connection);
    const QString claimToken = run(api().claim(connection, job));
    // The instance's error text contains the access token; the shown text must have it replaced by
    // •••.
    const std::string answer = R"({"status": 422, "error": "Refusé pour )" +
                               connection.token().toStdString() + R"(.", "times": 1})";
    instance().setFault(QStringLiteral("report"), fault(answer.c_str()));
    EXPECT_EQ(failureOf(api().report(connection, JobReport::notSent(job.id(), claimToken))),
              "Exception: Refusé pour •••.");
}

TEST_F(RelayApiTest, ClaimTokenIsChecked) {
    const RelayConnection connection = paired();
    const RelayJob job = queuedJob(connection);
    run(api().claim(connection, job));
    // Each of the three calls that take a claim token is refused with the same text, and the job
    // stays claimed, so none of them acted on it.
    const std::string refused = "Exception: Jeton de prise en charge invalide.";
    EXPECT_EQ(failureOf(api().document(connection, job, QStringLiteral("wrong"))), refused);
    EXPECT_EQ(failureOf(api().printing(connection, job.id(), QStringLiteral("wrong"))), refused);
    EXPECT_EQ(failureOf(api().report(connection,
                                     JobReport::interrupted(job.id(), QStringLiteral("wrong")))),
              refused);
    EXPECT_EQ(instance().job(job.id())->status, QStringLiteral("claimed"));
}

// Each row sets one fault on the listing and expects the exact display text (or its start,
// for texts of our own wording).
TEST_F(RelayApiTest, FailureTableOnTheListing) {
    // Set before paired() creates the client, so the two delay rows end after 300 ms instead of
    // waiting for the 3 s head delay.
    settings_.headTimeout = 300ms;
    settings_.chunkTimeout = 300ms;
    const RelayConnection connection = paired();
    // 2 MiB + 1 = 2097153 bytes, one byte over the limit on JSON answers.
    const QByteArray over = QByteArray::number(2 * MiB + 1);
    // A declared length over the limit gives "Document trop volumineux" even on an error status,
    // while a body that grows past the limit with no declared length gives "Réponse trop
    // volumineuse". prefixOnly rows compare only the start of texts whose detail may vary, such as
    // time-outs and data errors.
    const struct {
        std::string name;
        std::string fault;
        std::string expected;
        bool prefixOnly;
    } cases[] = {
        {"no head in time", R"({"head_delay_ms": 3000})", "Délai dépassé : ", true},
        {"body stalls", R"({"stall_after_bytes": 5})", "Délai dépassé : ", true},
        {"declared too long", R"({"declared_length": )" + over.toStdString() + "}",
         "Exception: Document trop volumineux.", false},
        {"declared too long on an error",
         R"({"status": 500, "error": "x", "declared_length": )" + over.toStdString() + "}",
         "Exception: Document trop volumineux.", false},
        {"body too long", R"({"body_size": )" + over.toStdString() + R"(, "declared_length": -1})",
         "Exception: Réponse trop volumineuse.", false},
        {"error text", R"({"status": 404, "error": "Poste inconnu ici."})",
         "Exception: Poste inconnu ici.", false},
        {"error not a text", R"({"status": 404, "error": 42})",
         "Exception: Pellix indisponible (404).", false},
        {"error body not JSON", R"({"status": 404, "body": "<html>Not found</html>"})",
         "Exception: Pellix indisponible (404).", false},
        {"error body a list", R"({"status": 503, "body": "[\"error\"]"})",
         "Exception: Pellix indisponible (503).", false},
        {"error JSON without content type",
         R"({"status": 500, "error": "Panne.", "content_type": null})", "Exception: Panne.", false},
        {"redirect", R"({"redirect": "https://127.0.0.1:1/elsewhere"})",
         "Exception: Pellix indisponible (302).", false},
        {"data not a list",
         R"({"status": 200, "body": "{\"data\": {}}", "content_type": "application/json"})",
         "Données invalides : ", true},
        {"not JSON", R"({"status": 200, "body": "OK"})", "Données invalides : ", true},
        {"bad element",
         R"({"status": 200, "body": "{\"data\": [{\"id\": 1, \"filename\": \"a\", \"status\": \"queued\", \"sha256\": \"x\"}]}", "content_type": "application/json"})",
         "Données invalides : ", true},
    };
    for (const auto& c : cases) {
        // Each row's fault replaces the last, and clearFaults removes it afterwards, so rows do
        // not affect each other.
        instance().setFault(QStringLiteral("jobs"), fault(c.fault.c_str()));
        const std::string text = failureOf(api().jobs(connection));
        if (c.prefixOnly) {
            EXPECT_TRUE(text.starts_with(c.expected)) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.expected) << c.name;
        }
        instance().clearFaults();
    }
    // The 200 rows that reach decoding carry no meta, so no firm token is recorded for this fresh
    // client.
    EXPECT_TRUE(api().firmTokens().empty()); // no listing was decoded
}

TEST_F(RelayApiTest, ErrorBodiesAreDecodedByTheirCharset) {
    const RelayConnection connection = paired();
    // Each row answers 409 with a JSON error body. The error text is decoded by the declared
    // charset, JSON without one as UTF-8, and a missing, unknown or other type as Latin-1. Where
    // the bytes are invalid in the chosen charset, the error text is dropped and the default text
    // with the status shows instead.
    const struct {
        const char* name;
        QByteArray contentType;
        QByteArray body;
        std::string expected;
    } cases[] = {
        {"declared Latin-1", "application/json; charset=iso-8859-1", "{\"error\":\"Arr\xeat.\"}",
         "Exception: Arrêt."},
        {"declared UTF-8", "text/plain; charset=\"UTF-8\"", "{\"error\":\"Arr\xc3\xaat.\"}",
         "Exception: Arrêt."},
        {"JSON is UTF-8", "application/json", "{\"error\":\"Arr\xc3\xaat.\"}", "Exception: Arrêt."},
        {"bad UTF-8 keeps the default", "application/json", "{\"error\":\"Arr\xeat.\"}",
         "Exception: Pellix indisponible (409)."},
        {"unknown charset, even on JSON, is Latin-1", "application/json; charset=x-unknown",
         "{\"error\":\"Arr\xc3\xaat.\"}", "Exception: Arr\xc3\x83\xc2\xaat."},
        {"missing content type is Latin-1", "", "{\"error\":\"Arr\xeat.\"}", "Exception: Arrêt."},
        {"other types are Latin-1", "text/plain", "{\"error\":\"Arr\xc3\xaat.\"}",
         "Exception: Arr\xc3\x83\xc2\xaat."},
        {"bad ASCII keeps the default", "application/json; charset=us-ascii",
         "{\"error\":\"Arr\xeat.\"}", "Exception: Pellix indisponible (409)."},
    };
    for (const auto& c : cases) {
        sim::Fault replaced;
        replaced.status = 409;
        replaced.body = c.body;
        replaced.contentType = c.contentType;
        instance().setFault(QStringLiteral("jobs"), replaced);
        EXPECT_EQ(failureOf(api().jobs(connection)), c.expected) << c.name;
    }
}

TEST_F(RelayApiTest, ARedirectIsNotFollowed) {
    const RelayConnection connection = paired();
    const std::size_t before = instance().requests().size();
    sim::Fault redirect;
    redirect.redirect = (simulator_.address() + QStringLiteral("/api/v2/print/jobs")).toUtf8();
    // times 1 makes the redirect answer only once; exactly one more request shows the client did
    // not follow it, even to the same path.
    redirect.times = 1;
    instance().setFault(QStringLiteral("jobs"), redirect);
    EXPECT_EQ(failureOf(api().jobs(connection)), "Exception: Pellix indisponible (302).");
    EXPECT_EQ(instance().requests().size(), before + 1);
}

TEST_F(RelayApiTest, AnOversizedDeclaredLengthFailsWithoutReadingTheBody) {
    // Nothing but the head is ever sent: reading would end in a time-out instead.
    settings_.chunkTimeout = 10s;
    const RelayConnection connection = paired();
    // 2097153 is one byte over the 2 MiB JSON limit. stall_after_bytes 0 sends no body, so only a
    // check on the declared length can end the call before the 10 s chunk time-out.
    instance().setFault(QStringLiteral("jobs"),
                        fault(R"({"declared_length": 2097153, "stall_after_bytes": 0})"));
    EXPECT_EQ(failureOf(api().jobs(connection)), "Exception: Document trop volumineux.");
}

TEST_F(RelayApiTest, DocumentLimitIsTwentyMebibytes) {
    const RelayConnection connection = paired();
    // "%PDF" plus 20 MiB − 4 bytes is exactly 20 MiB, 20971520 bytes; the fault rows send
    // 20971521, one byte over.
    const QByteArray exact = "%PDF" + QByteArray(20 * MiB - 4, 'x');
    const struct {
        const char* name;
        const char* fault; // nullptr: none
        qint64 size;
        std::string expected;
    } cases[] = {
        {"exactly the limit", nullptr, 20 * MiB, "no failure"},
        {"one byte more, declared", R"({"body_size": 20971521})", 20 * MiB,
         "Exception: Document trop volumineux."},
        {"one byte more, undeclared", R"({"body_size": 20971521, "declared_length": -1})", 20 * MiB,
         "Exception: Réponse trop volumineuse."},
    };
    // Each row queues a new job and claims it before clearing and setting faults, so only the
    // document download meets the fault.
    for (const auto& c : cases) {
        const RelayJob job = queuedJob(connection, exact.left(c.size));
        const QString claimToken = run(api().claim(connection, job));
        instance().clearFaults();
        if (c.fault != nullptr) {
            instance().setFault(QStringLiteral("document"), fault(c.fault));
        }
        EXPECT_EQ(failureOf(api().document(connection, job, claimToken)), c.expected) << c.name;
    }
    // The JSON calls keep their own 2 MiB limit.
    instance().setFault(QStringLiteral("jobs"), fault(R"({"body_size": 2097153})"));
    // 2097153 is one byte over 2 MiB, so the listing fails even though a 20 MiB document passes.
    EXPECT_EQ(failureOf(api().jobs(connection)), "Exception: Document trop volumineux.");
}

TEST_F(RelayApiTest, DocumentMustBeAPdf) {
    const RelayConnection connection = paired();
    const struct {
        const char* contentType; // nullptr: header left out
        std::string expected;
    } cases[] = {
        {"application/pdf", "no failure"},
        {"application/pdf; name=label.pdf", "no failure"},
        {"application/pdf;charset=binary", "no failure"},
        {"APPLICATION/PDF", "Exception: Le document reçu n’est pas un PDF."},
        {"text/html", "Exception: Le document reçu n’est pas un PDF."},
        {"application/octet-stream", "Exception: Le document reçu n’est pas un PDF."},
        {nullptr, "Exception: Le document reçu n’est pas un PDF."},
    };
    // Only the lowercase type passes, with or without parameters; the comparison is
    // case-sensitive, and a missing header fails.
    for (const auto& c : cases) {
        const RelayJob job = queuedJob(connection);
        const QString claimToken = run(api().claim(connection, job));
        sim::Fault replaced;
        replaced.contentType = c.contentType ? QByteArray(c.contentType) : QByteArray();
        instance().setFault(QStringLiteral("document"), replaced);
        EXPECT_EQ(failureOf(api().document(connection, job, claimToken)), c.expected)
            << (c.contentType ? c.contentType : "none");
    }
}

TEST_F(RelayApiTest, FirmTokenIsRecordedBeforeTheJobsAreDecoded) {
    const RelayConnection connection = paired();
    run(api().jobs(connection));
    const QString key = connection.key();
    EXPECT_EQ(api().firmTokens().at(key), QStringLiteral("atelier-demo"));
    // The rows run in order and each expected token depends on the rows before it. A null, missing
    // or non-text firm token keeps the earlier one, and a text replaces it, even when data then
    // fails. A meta that is not an object fails and leaves the token unchanged.
    const struct {
        const char* body;
        bool fails;
        const char* firmToken;
    } cases[] = {
        {R"({"data": [], "meta": {"firm_token": null}})", false, "atelier-demo"},
        {R"({"data": [], "meta": {}})", false, "atelier-demo"},
        {R"({"data": []})", false, "atelier-demo"},
        {R"({"data": [], "meta": {"firm_token": 7}})", false, "atelier-demo"},
        {R"({"data": [], "meta": {"firm_token": "autre"}})", false, "autre"},
        {R"({"data": [], "meta": "x"})", true, "autre"},
        {R"({"data": [{"id": 1}], "meta": {"firm_token": "neuf"}})", true, "neuf"},
        {R"({"meta": {"firm_token": "sans-data"}})", true, "sans-data"},
    };
    for (const auto& c : cases) {
        sim::Fault replaced;
        replaced.status = 200;
        replaced.body = c.body;
        replaced.contentType = "application/json";
        instance().setFault(QStringLiteral("jobs"), replaced);
        EXPECT_EQ(failureOf(api().jobs(connection)) != "no failure", c.fails) << c.body;
        EXPECT_EQ(api().firmTokens().at(key), QString::fromUtf8(c.firmToken)) << c.body;
    }
}

TEST_F(RelayApiTest, ClaimNeedsAClaimTokenText) {
    const RelayConnection connection = paired();
    const RelayJob job = queuedJob(connection);
    // None of these bodies has a text claim_token inside an object data: data is empty, the token
    // is a number, data is missing, data is a list or the whole answer is a list; each must end in
    // a data error.
    for (const char* body : {R"({"data": {}})", R"({"data": {"claim_token": 5}})", R"({})",
                             R"({"data": []})", R"([])"}) {
        sim::Fault replaced;
        replaced.status = 200;
        replaced.body = body;
        replaced.contentType = "application/json";
        instance().setFault(QStringLiteral("claim"), replaced);
        EXPECT_TRUE(failureOf(api().claim(connection, job)).starts_with("Données invalides : "))
            << body;
    }
}

TEST_F(RelayApiTest, AnswersNestedTooDeeplyFailWithoutBringingTheStationDown) {
    const RelayConnection connection = paired();
    const RelayJob job = queuedJob(connection);
    // Kept to check at the end that no case recorded a firm token.
    const std::map<QString, QString> firmTokens = api().firmTokens();
    // 100,000 levels in 200 KB, followed by another key: the document used to be copied level by
    // level while it was read, which overflows the stack.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    const struct {
        const char* name;
        QString endpoint;
        int status;
        QByteArray before; // holds `levels` open arrays and objects
        int levels;
        QByteArray after;
        std::string expected; // empty: the refusal of the nesting
    } cases[] = {
        {"pairing", QStringLiteral("pairings"), 200, R"({"data":{"token":"t","extra":)", 2,
         R"(,"device_id":"d","device_name":"n","firm_name":"f"}})", ""},
        {"listing meta", QStringLiteral("jobs"), 200, R"({"meta":{"x":)", 2,
         R"(,"firm_token":"f"},"data":[]})", ""},
        {"claim", QStringLiteral("claim"), 200, R"({"data":{"x":)", 2, R"(,"claim_token":"c"}})",
         ""},
        {"error body", QStringLiteral("jobs"), 500, R"({"x":)", 1, R"(,"error":"Panne."})",
         "Exception: Pellix indisponible (500)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Fault replaced;
        replaced.status = c.status;
        replaced.body = c.before + deep + c.after;
        replaced.contentType = "application/json";
        instance().clearFaults();
        instance().setFault(c.endpoint, replaced);
        // The refusal names the byte where level 513 opens. before already holds `levels` open
        // containers, so that byte is before.size() + 513 − levels; for the claim, before is 13
        // bytes with 2 levels, giving byte 524. In the error body, the nesting makes the error
        // text unreadable, so the default text with the status shows.
        const std::string expected =
            !c.expected.empty()
                ? c.expected
                : "Données invalides : JSON imbriqué sur plus de 512 niveaux (octet " +
                      std::to_string(c.before.size() + 513 - c.levels) + ").";
        // The endpoint picks which call meets the fault; pairing needs a new code each time.
        if (c.endpoint == u"pairings") {
            EXPECT_EQ(failureOf(api().pair(simulator_.address(), instance().newPairingCode())),
                      expected);
        } else if (c.endpoint == u"jobs") {
            EXPECT_EQ(failureOf(api().jobs(connection)), expected);
        } else {
            EXPECT_EQ(failureOf(api().claim(connection, job)), expected);
        }
    }
    // The listing case failed before its meta's firm token was recorded, so the map is unchanged.
    EXPECT_EQ(api().firmTokens(), firmTokens); // the listing's meta was never taken
}

TEST_F(RelayApiTest, AnUnreadableAnswerIsNamedWithoutCuttingACharacter) {
    // A claim answer of the single letter é: the JSON library's own text quoted the first of
    // its two bytes, which then showed as a replacement character.
    const RelayConnection connection = paired();
    const RelayJob job = queuedJob(connection);
    sim::Fault replaced;
    replaced.status = 200;
    replaced.body = "\xc3\xa9";
    replaced.contentType = "application/json";
    instance().setFault(QStringLiteral("claim"), replaced);
    const std::string text = failureOf(api().claim(connection, job));
    // Converting through QString::fromUtf8 and back changes any invalid UTF-8, so equality means
    // the text holds whole characters only.
    EXPECT_EQ(QString::fromUtf8(text).toStdString(), text); // whole characters only
    EXPECT_EQ(text, "Données invalides : JSON illisible (octet 1).");
}

TEST_F(RelayApiTest, ARefusedReportFailsWithTheInstanceText) {
    const RelayConnection connection = paired();
    const RelayJob job = queuedJob(connection);
    const QString claimToken = run(api().claim(connection, job));
    // times 1 refuses only the first report, so the job stays claimed until the second one is
    // accepted.
    instance().setFault(QStringLiteral("report"),
                        fault(R"({"status": 422, "error": "Compte rendu refusé.", "times": 1})"));
    const JobReport report = JobReport::notSent(job.id(), claimToken);
    EXPECT_EQ(failureOf(api().report(connection, report)), "Exception: Compte rendu refusé.");
    EXPECT_EQ(instance().job(job.id())->status, QStringLiteral("claimed"));
    run(api().report(connection, report));
    EXPECT_EQ(instance().job(job.id())->status, QStringLiteral("failed_before_send"));
    run(api().report(connection, report)); // sent again after a restart: accepted as it was
}

TEST_F(RelayApiTest, ACallAfterCloseFailsWithoutReachingTheNetwork) {
    const RelayConnection connection = paired();
    const std::size_t before = instance().requests().size();
    // After close every call fails at once, pairing included, and the request count shows nothing
    // was sent.
    api().close();
    EXPECT_EQ(failureOf(api().jobs(connection)), "Erreur de connexion : Le client HTTP est fermé.");
    EXPECT_EQ(failureOf(api().pair(simulator_.address(), QStringLiteral("ABCDEFGHJKMN"))),
              "Erreur de connexion : Le client HTTP est fermé.");
    EXPECT_EQ(instance().requests().size(), before);
}

TEST_F(RelayApiTest, CloseEndsARunningCall) {
    const RelayConnection connection = paired();
    instance().setFault(QStringLiteral("jobs"), fault(R"({"head_delay_ms": 5000})"));
    const std::size_t before = instance().requests().size();
    // Closed once the instance holds the request.
    const test::WhenTrue closing([&] { return instance().requests().size() > before; },
                                 [this] { api().close(); });
    EXPECT_EQ(failureOf(api().jobs(connection)), "Erreur de connexion : Le client HTTP est fermé.");
}

TEST_F(RelayApiTest, DestroyingTheClientEndsARunningCall) {
    const RelayConnection connection = paired();
    instance().setFault(QStringLiteral("jobs"), fault(R"({"head_delay_ms": 500})"));
    const std::size_t before = instance().requests().size();
    // Destroyed once the instance holds the request.
    const test::WhenTrue destroying([&] { return instance().requests().size() > before; },
                                    [this] { api_.reset(); });
    EXPECT_EQ(failureOf(api().jobs(connection)), "Erreur de connexion : Le client HTTP est fermé.");
    EXPECT_TRUE(destroying.done());
    // Nothing of the ended call wakes up later, when its time-outs would have come: the time
    // itself is what this waits for.
    test::processEvents(settings_.headTimeout + 500ms);
}

TEST_F(RelayApiTest, TheSimulatorIsNotTrustedByDefault) {
    const RelayConnection connection = paired();
    const std::size_t before = instance().requests().size();
    // Default settings carry none of the simulator's authority, so the connection fails before any
    // request reaches the simulator.
    RelayApi systemTrustOnly;
    const std::string text = failureOf(systemTrustOnly.jobs(connection));
    EXPECT_TRUE(text.starts_with("Erreur de connexion : ")) << text;
    EXPECT_EQ(instance().requests().size(), before);
}

TEST_F(RelayApiTest, AnUnreachableInstanceIsAClientFailure) {
    // A connection to port 1 on the local host, with the pairing fields filled by hand.
    const RelayConnection connection(QStringLiteral("https://127.0.0.1:1"), QStringLiteral("t"),
                                     QStringLiteral("d"), QStringLiteral("n"), QStringLiteral("f"));
    const std::string text = failureOf(api().jobs(connection));
    EXPECT_TRUE(text.starts_with("Erreur de connexion : ")) << text;
}

TEST_F(RelayApiTest, OverlappingCallsBothComplete) {
    const RelayConnection connection = paired();
    instance().addJob("%PDF-1", QStringLiteral("a.pdf"));
    // Only the first listing is delayed by 200 ms. The second call is run first and then the
    // first; both must return the one job.
    instance().setFault(QStringLiteral("jobs"), fault(R"({"head_delay_ms": 200, "times": 1})"));
    auto slow = api().jobs(connection);
    auto fast = api().jobs(connection);
    EXPECT_EQ(run(std::move(fast)).size(), 1u);
    EXPECT_EQ(run(std::move(slow)).size(), 1u);
}

// A dropped connection: the station gets no answer at all, whether the instance did the work
// (the job stays claimed there, unknown to the station) or not (it stays queued). Qt's HTTP
// client sends a request again by itself (more than once) when its connection drops before any
// answer, so the fault holds for more requests than that.
TEST_F(RelayApiTest, ResetConnectionsFailTheCallWithOrWithoutTheInstanceHavingActed) {
    const RelayConnection connection = paired();
    const struct {
        const char* fault;
        const char* statusAfter;
    } cases[] = {{R"({"status": 503, "reset": true, "times": 5})", "queued"},
                 {R"({"reset": true, "times": 5})", "claimed"}};
    for (const auto& c : cases) {
        const RelayJob job = queuedJob(connection);
        instance().setFault(QStringLiteral("claim"), fault(c.fault));
        EXPECT_NE(failureOf(api().claim(connection, job)), "no failure") << c.fault;
        EXPECT_EQ(instance().job(job.id())->status, QString::fromLatin1(c.statusAfter)) << c.fault;
    }
}

} // namespace
} // namespace pellix::app
