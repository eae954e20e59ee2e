/*
 * Drives the simulator two ways. The first test starts it and speaks to its control port over
 * loopback HTTP, through call, which sends one request in a coroutine that test::run waits on.
 * That test pairs a device, queues a job, reads the state and checks which control requests are
 * refused with which status. The second test calls the print API in process with hand-built
 * requests, sets a fault on claim and checks the claim record that stateJson reports.
 */
#include "tests/support/test_support.h"
#include "tools/pellix-sim/sim_simulator.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <gtest/gtest.h>

namespace pellix::sim {
namespace {

// The status is 0 when the reply carries no HTTP status attribute.
struct Answer {
    int status;
    Json body;
};

// Each call has its own network manager, and the reply is held by a unique_ptr until its body has
// been read; an empty contentType sends no Content-Type header.
QCoro::Task<Answer> call(quint16 port, QByteArray method, QString path, QByteArray body = {},
                         QByteArray contentType = "application/json") {
    QNetworkAccessManager client;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + path));
    if (!contentType.isEmpty()) {
        request.setRawHeader("Content-Type", contentType);
    }
    // POST always carries a body argument, even an empty one, while other methods without a body
    // are sent with none.
    std::unique_ptr<QNetworkReply> reply(body.isEmpty() && method != "POST"
                                             ? client.sendCustomRequest(request, method)
                                             : client.sendCustomRequest(request, method, body));
    co_await reply.get();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The body is parsed for refusals too, so each control answer here is expected to be JSON.
    co_return Answer{status, Json::parse(reply->readAll().toStdString())};
}

TEST(SimulatorControl, PairsQueuesAndSetsFaultsFromTheLoopback) {
    Simulator simulator{Simulator::Options()};
    simulator.start();
    const quint16 port = simulator.controlPort();
    using test::run;

    const Answer pairing = run(call(port, "POST", QStringLiteral("/control/pairings"), "{}"));
    EXPECT_EQ(pairing.status, 201);
    const std::string code = pairing.body.at("code");
    EXPECT_EQ(code.size(), 14u); // three groups of four
    const std::string link = pairing.body.at("link");
    // The link carries the instance address percent-encoded, an https loopback address followed by
    // a port.
    EXPECT_TRUE(link.starts_with("pellixprint://connect?instance=https%3A%2F%2F127.0.0.1%3A"))
        << link;

    // The PDF travels base64-encoded in pdf_base64, and the returned id must name a job the print
    // API knows.
    const QByteArray pdf = QByteArray("%PDF-1.4 demo").toBase64();
    const Answer job = run(call(port, "POST", QStringLiteral("/control/jobs"),
                                R"({"pdf_base64": ")" + pdf + R"(", "order_number": "CMD-7"})"));
    EXPECT_EQ(job.status, 201);
    ASSERT_NE(simulator.printApi().job(QString::fromStdString(job.body.at("id"))), nullptr);

    const Answer state = run(call(port, "GET", QStringLiteral("/control/state")));
    EXPECT_EQ(state.body.at("jobs").at(0).at("order_number"), "CMD-7");

    // A non-JSON content type gives 415 and an unknown path 404. A 400 comes from a job body with
    // no PDF, an unreadable pdf_path or an array body, and from a fault with an unknown endpoint
    // or a missing or string status.
    const struct {
        QByteArray method;
        const char* path;
        QByteArray body;
        QByteArray contentType;
        int status;
    } refused[] = {
        {"POST", "/control/jobs", R"({"pdf_base64": "JVBERg=="})", "text/plain", 415},
        {"POST", "/control/jobs", R"({})", "application/json", 400},
        {"POST", "/control/jobs", R"({"pdf_path": "/nonexistent/x.pdf"})", "application/json", 400},
        {"POST", "/control/faults", R"({"endpoint": "nowhere", "status": 500})", "application/json",
         400},
        {"POST", "/control/faults", R"({"endpoint": "jobs", "error": "x"})", "application/json",
         400},
        {"POST", "/control/faults", R"({"endpoint": "jobs", "status": "500"})", "application/json",
         400},
        {"POST", "/control/jobs", R"([1])", "application/json", 400},
        {"GET", "/control/unknown", {}, {}, 404},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(
            run(call(port, c.method, QString::fromLatin1(c.path), c.body, c.contentType)).status,
            c.status)
            << c.path << " " << c.body.toStdString();
    }
    // A fault on report with a number status and an error text is accepted, and DELETE clears the
    // faults.
    EXPECT_EQ(run(call(port, "POST", QStringLiteral("/control/faults"),
                       R"({"endpoint": "report", "status": 409, "error": "Refusé."})"))
                  .status,
              200);
    EXPECT_EQ(run(call(port, "DELETE", QStringLiteral("/control/faults"))).status, 200);
}

// The soak's checker tells a job that the station dropped from one whose claim token never
// reached it by this record, so it must name the fault that cut the answer handing the job out.
TEST(SimulatorClaimRecord, SaysHowTheAnswerHandingAJobOutLeftAndWhatFollowed) {
    const struct {
        const char* fault; // knobs on "claim", or empty
        const char* answer;
    } cases[] = {
        {"", "sent"},
        {R"({"reset": true})", "reset"},
        {R"({"stall_after_bytes": 0})", "stalled"},
        {R"({"head_delay_ms": 10})", "slow"},
    };
    // Each case uses a fresh PrintApi. It pairs with a new pairing token, takes the device token
    // from data.token, adds one job, then claims it twice.
    for (const auto& c : cases) {
        PrintApi api;
        // Builds a POST as the station would, with a Bearer token when given, and hands it to
        // handle directly without a socket.
        const auto post = [&](QByteArray path, Json body, QByteArray token = {}) {
            HttpRequest request{"POST", "/api/v2/print/" + path, {}, {}, {}, {}};
            if (!token.isEmpty()) {
                request.headers.emplace_back(QByteArray("Authorization"), "Bearer " + token);
            }
            request.body = QByteArray::fromStdString(body.dump());
            request.headers.emplace_back(QByteArray("Content-Type"),
                                         QByteArray("application/json"));
            return api.handle(request);
        };
        const HttpResponse pairing =
            post("pairings", {{"pairing_token", api.newPairingToken().toStdString()}});
        const QByteArray token = QByteArray::fromStdString(
            Json::parse(pairing.body.toStdString()).at("data").at("token").get<std::string>());
        const QString id = api.addJob("%PDF-1.4", QStringLiteral("a.pdf"));
        // *c.fault is false for the empty string, so the first case sets no fault and the answer
        // is recorded as sent.
        if (*c.fault) {
            api.setFault(QStringLiteral("claim"), Fault::fromJson(Json::parse(c.fault)));
        }
        post("jobs/" + id.toUtf8() + "/claim", Json::object(), token);
        // Asking again for a job already handed out changes nothing of the record but the count.
        post("jobs/" + id.toUtf8() + "/claim", Json::object(), token);

        // requests_since is 1 because only the repeated claim came after the first one.
        const Json claim = api.stateJson().at("jobs").at(0).at("claim");
        EXPECT_EQ(claim.at("answer"), c.answer) << c.fault;
        EXPECT_GT(claim.at("at_ms").get<qint64>(), 0) << c.fault;
        EXPECT_EQ(claim.at("requests_since"), 1) << c.fault;
    }
}

} // namespace
} // namespace pellix::sim
