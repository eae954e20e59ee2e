/*
 * Drives the simulator's control HTTP API over the loopback. Starting the simulator opens a
 * control port, and each request goes through call, a coroutine that test::run completes. The test
 * first creates a pairing and a job, then checks that the job reached the simulator's print API
 * and shows in the state. It then sends a table of malformed requests, each of which must be
 * refused with a given status, and finally sets and clears a fault.
 */
#include "tests/support/test_support.h"
#include "tools/pellix-sim/sim_simulator.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <gtest/gtest.h>

namespace pellix::sim {
namespace {

// The HTTP status and the parsed JSON body of one control request.
struct Answer {
    int status;
    Json body;
};

// Sends one request to the control port and waits for its whole reply. The body is parsed as JSON
// whatever the status, so refusals must answer with JSON too, or the parse throws.
QCoro::Task<Answer> call(quint16 port, QByteArray method, QString path, QByteArray body = {},
                         QByteArray contentType = "application/json") {
    QNetworkAccessManager client;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + path));
    // An empty content type sends no Content-Type header at all, as for the GET in the refused
    // table.
    if (!contentType.isEmpty()) {
        request.setRawHeader("Content-Type", contentType);
    }
    // A request with no body that is not a POST goes out without one. The reply is declared after
    // the client, so it is destroyed first.
    std::unique_ptr<QNetworkReply> reply(body.isEmpty() && method != "POST"
                                             ? client.sendCustomRequest(request, method)
                                             : client.sendCustomRequest(request, method, body));
    co_await reply.get();
    // The status is read from the reply's attribute; it stays 0 if no HTTP answer arrived.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    co_return Answer{status, Json::parse(reply->readAll().toStdString())};
}

TEST(SimulatorControl, PairsQueuesAndSetsFaultsFromTheLoopback) {
    // Default options; the control port is only known once start has run.
    Simulator simulator{Simulator::Options()};
    simulator.start();
    const quint16 port = simulator.controlPort();
    using test::run;

    // An empty JSON object is enough to create a pairing.
    const Answer pairing = run(call(port, "POST", QStringLiteral("/control/pairings"), "{}"));
    EXPECT_EQ(pairing.status, 201);
    const std::string code = pairing.body.at("code");
    // Three groups of four characters joined by two separators give 4 × 3 + 2 = 14.
    EXPECT_EQ(code.size(), 14u); // three groups of four
    const std::string link = pairing.body.at("link");
    EXPECT_TRUE(link.starts_with("pellixprint://connect?instance=https%3A%2F%2F127.0.0.1%3A"))
        << link;

    // The PDF travels base64-encoded inside the JSON body.
    const QByteArray pdf = QByteArray("%PDF-1.4 demo").toBase64();
    const Answer job = run(call(port, "POST", QStringLiteral("/control/jobs"),
                                R"({"pdf_base64": ")" + pdf + R"(", "order_number": "CMD-7"})"));
    EXPECT_EQ(job.status, 201);
    // The id from the control answer is looked up in the print API, which shows that the control
    // endpoint queues into the same store.
    ASSERT_NE(simulator.printApi().job(QString::fromStdString(job.body.at("id"))), nullptr);

    const Answer state = run(call(port, "GET", QStringLiteral("/control/state")));
    // The state lists the queued job with its order number, first in the jobs array.
    EXPECT_EQ(state.body.at("jobs").at(0).at("order_number"), "CMD-7");

    // Each entry is a request the control API must refuse and the status it must give.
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
    // The path and body are printed with a failing status, to tell which entry failed.
    for (const auto& c : refused) {
        EXPECT_EQ(
            run(call(port, c.method, QString::fromLatin1(c.path), c.body, c.contentType)).status,
            c.status)
            << c.path << " " << c.body.toStdString();
    }
    // A fault with a known endpoint, an integer status and an error text is accepted.
    EXPECT_EQ(run(call(port, "POST", QStringLiteral("/control/faults"),
                       R"({"endpoint": "report", "status": 409, "error": "Refusé."})"))
                  .status,
              200);
    // DELETE on the faults path answers 200, so the test leaves no fault set.
    EXPECT_EQ(run(call(port, "DELETE", QStringLiteral("/control/faults"))).status, 200);
}

} // namespace
} // namespace pellix::sim
