// The simulated update server's control endpoint, as a person or a demo script drives it.

#include "tests/app/services/update_service/update_fixtures.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace pellix::app::testing {
namespace {

// Sends one request with any HTTP method to the simulator's control port and returns the reply's
// HTTP status code. The unique_ptr owns the reply, so it is deleted when the coroutine ends. If
// the reply carries no status, the result is 0.
QCoro::Task<int> control(quint16 port, QByteArray method, QString path, QByteArray body = {}) {
    QNetworkAccessManager client;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + path));
    request.setRawHeader("Content-Type", "application/json");
    std::unique_ptr<QNetworkReply> reply(client.sendCustomRequest(request, method, body));
    // Through QCoro, awaiting the reply pointer suspends until the reply has finished, so the
    // status attribute is set before it is read.
    co_await reply.get();
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

TEST(UpdateSimulatorControl, ChangesTheOfferAndItsFaults) {
    sim::Simulator simulator{sim::Simulator::Options()};
    simulator.start();
    const quint16 port = simulator.controlPort();
    test::TempDir updates;
    engine::Messenger toHost;
    engine::Messenger fromHost;
    UpdateHostStub host(toHost, fromHost, updates.path());
    UpdateServiceSettings settings;
    settings.origin = QUrl(simulator.address());
    // The service gets the simulator's own authority certificate as an extra CA, which lets it
    // accept the certificate of simulator.address().
    settings.extraCaCertificates = QSslCertificate::fromData(simulator.authorityPem());
    UpdateService service(std::make_unique<NativeUpdateInstaller>(toHost, fromHost), settings);

    const QByteArray installer = QByteArray("MZ nouvel installateur").toBase64();
    EXPECT_EQ(test::run(control(port, "POST", QStringLiteral("/control/release"),
                                R"({"version": "2.1.0", "build_number": 7,
                                    "download_file": "setup-2.1.0%2B7.exe",
                                    "installer_base64": ")" +
                                    installer + R"("})")),
              200);
    std::optional<UpdateRelease> release = test::run(service.check());
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version().toString(), QStringLiteral("2.1.0+7"));
    // The size is that of the decoded installer, not of the base64 text: "MZ nouvel installateur"
    // is 2+1+6+1+12 = 22 bytes.
    EXPECT_EQ(release->byteSize(), 22);
    // FullyEncoded keeps the %2B from download_file as it is, so the '+' of the build is not
    // turned back into a literal character.
    EXPECT_TRUE(release->downloadUrl()
                    .toString(QUrl::FullyEncoded)
                    .endsWith(QStringLiteral("/downloads/stable/setup-2.1.0%2B7.exe")));
    const QString path = test::run(service.download(*release));
    QFile stored(path);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray("MZ nouvel installateur"));

    // A patched answer, and a fault on the download that applies once.
    EXPECT_EQ(test::run(control(port, "POST", QStringLiteral("/control/release"),
                                R"({"patch": {"signature": "aucune"}})")),
              200);
    // With the signature field patched, the service rejects the whole answer instead of returning
    // a release.
    EXPECT_EQ(failureOf(service.check()), "Exception: Réponse de mise à jour invalide.");
    // An empty patch and an empty omit list undo the signature change before the download steps.
    EXPECT_EQ(test::run(control(port, "POST", QStringLiteral("/control/release"),
                                R"({"patch": {}, "omit": []})")),
              200);
    EXPECT_EQ(test::run(control(port, "POST", QStringLiteral("/control/faults"),
                                R"({"endpoint": "download", "change_byte_at": 3, "times": 1})")),
              200);
    EXPECT_EQ(failureOf(service.download(*release)),
              "Exception: Intégrité de la mise à jour incorrecte.");
    // times 1 limits the changed byte to one download, so the next download of the same release
    // succeeds, and failureOf reports "success".
    EXPECT_EQ(failureOf(service.download(*release)), "success");

    EXPECT_EQ(test::run(control(port, "POST", QStringLiteral("/control/faults"),
                                R"({"endpoint": "release", "status": 503})")),
              200);
    EXPECT_EQ(failureOf(service.check()), "Exception: Recherche de mise à jour indisponible.");
    // A DELETE with no body removes the faults, so the 503 no longer applies and the next check
    // returns a release.
    EXPECT_EQ(test::run(control(port, "DELETE", QStringLiteral("/control/faults"))), 200);
    EXPECT_TRUE(test::run(service.check()));

    // Unknown endpoints and malformed knobs are refused.
    EXPECT_EQ(test::run(control(port, "POST", QStringLiteral("/control/faults"),
                                R"({"endpoint": "nowhere", "status": 500})")),
              400);
    // A negative byte count is refused, like the unknown endpoint above.
    EXPECT_EQ(test::run(control(port, "POST", QStringLiteral("/control/faults"),
                                R"({"endpoint": "download", "missing_bytes": -1})")),
              400);
    // The build number given as a string rather than a number is refused.
    EXPECT_EQ(test::run(control(port, "POST", QStringLiteral("/control/release"),
                                R"({"build_number": "7"})")),
              400);
}

} // namespace
} // namespace pellix::app::testing
