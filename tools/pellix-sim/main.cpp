// pellix-sim: a simulated Pellix instance for trying the station without a real one.

#include "tools/pellix-sim/sim_simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <iostream>

using pellix::sim::Fault;
using pellix::sim::Json;
using pellix::sim::Simulator;

namespace {

// Shown as the application description by --help, so its option names and endpoints should match
// what main and the simulator accept.
const char* description = R"(Simulated Pellix instance: the print API and the update server
(release feed and installer downloads) over HTTPS on 127.0.0.1.

Start:
  pellix-sim --port 8443 --ca-out /tmp/pellix-sim-ca.pem --job label.pdf
  It makes a fresh certificate authority at each start and writes its PEM to --ca-out.
  The station trusts it only when told to (the demo/test setting for an extra CA).

Pair:
  At start, and on each POST /control/pairings, it prints a pairing link and a
  12-character code (valid 10 minutes, one use). Paste the link into the connection
  dialog, or type the address https://127.0.0.1:<port> and the code.
  --link-out FILE also writes a link with its own long token into FILE, to hand to the
  station at its start (the demo does).

Queue a label:
  --job FILE.pdf at start, or while running:
  curl -X POST -H 'Content-Type: application/json' \
       -d '{"pdf_path": "/path/label.pdf", "order_number": "CMD-1"}' \
       http://127.0.0.1:<control-port>/control/jobs

Offer an update:
  The release feed GET /api/v1/releases/latest?platform=windows&arch=x64&current_version=
  1.0.0%2B1&channel=stable offers the release (1.4.0+12 unless --release) to an older
  station; the installer (300000 bytes of a pattern unless --installer) is served at
  /downloads/stable/PellixPrint-1.4.0%2B12.exe with its real size and SHA-256.

Control endpoint (plain HTTP, 127.0.0.1 only, JSON bodies):
  GET    /control/state        firm, stations, jobs and their states; the update offer
  POST   /control/pairings     {"kind": "code"|"token", "device_name": "..."}
  POST   /control/jobs         {"pdf_path"|"pdf_base64", "filename", "order_number",
                                "carrier", "reprint"}
  POST   /control/release      {"version": "1.4.0", "build_number": 12, "notes",
                                "download_channel", "download_file" (percent-encoded),
                                "installer_path"|"installer_base64",
                                "patch": {feed keys set as given}, "omit": [feed keys]}
  POST   /control/faults       {"endpoint": "pairings|jobs|claim|document|printing|report|
                                             release|download",
                                "head_delay_ms", "stall_after_bytes", "declared_length"
                                (-1: none), "body_size", "extra_bytes", "missing_bytes",
                                "change_byte_at", "drip_bytes", "drip_interval_ms",
                                "content_type" (null: none), "redirect", "status",
                                "error" (any JSON), "body", "times"}
  DELETE /control/faults       back to normal
Faults can also be given at start: --fault 'document={"content_type":"text/html"}'.)";

// The name of the station that the printed code and link pair, as the instance announces it.
const QString kDeviceName = QStringLiteral("Poste d’étiquettes");

// std::exit ends the process without unwinding the stack, so objects local to main, the running
// Simulator among them, are not destroyed first.
void fail(const QString& message) {
    std::cerr << "pellix-sim: " << message.toStdString() << std::endl;
    std::exit(2);
}

} // namespace

// Reads and checks the options, starts the simulator, sets the offered release and faults, writes
// the authority PEM, queues jobs, issues the pairing link and code, then runs the Qt event loop.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pellix-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.addHelpOption();
    // The default "0" is handed to the Simulator unchanged.
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("HTTPS port on 127.0.0.1 (0: a free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption controlPort(
        QStringLiteral("control-port"),
        QStringLiteral("Control port on 127.0.0.1 (0: a free one)."), QStringLiteral("port"),
        QStringLiteral("0"));
    const QCommandLineOption caOut(QStringLiteral("ca-out"),
                                   QStringLiteral("Write the CA certificate (PEM) to this file."),
                                   QStringLiteral("file"));
    const QCommandLineOption job(QStringLiteral("job"),
                                 QStringLiteral("Queue this PDF (repeatable)."),
                                 QStringLiteral("pdf"));
    const QCommandLineOption firmName(QStringLiteral("firm-name"),
                                      QStringLiteral("The firm's name."), QStringLiteral("name"),
                                      QStringLiteral("Atelier Démo"));
    const QCommandLineOption firmToken(QStringLiteral("firm-token"),
                                       QStringLiteral("The firm's path segment."),
                                       QStringLiteral("token"), QStringLiteral("atelier-demo"));
    const QCommandLineOption codeLifetime(QStringLiteral("code-lifetime"),
                                          QStringLiteral("Seconds a pairing code stays valid."),
                                          QStringLiteral("seconds"), QStringLiteral("600"));
    const QCommandLineOption fault(QStringLiteral("fault"),
                                   QStringLiteral("ENDPOINT=JSON, as POST /control/faults."),
                                   QStringLiteral("fault"));
    const QCommandLineOption linkOut(
        QStringLiteral("link-out"),
        QStringLiteral("Write a pairing link with its own long token to this file (owner only)."),
        QStringLiteral("file"));
    const QCommandLineOption keepAlive(
        QStringLiteral("keep-alive"),
        QStringLiteral("Keep connections open between requests (by default each answer closes "
                       "its connection)."));
    const QCommandLineOption release(
        QStringLiteral("release"), QStringLiteral("The release offered, major.minor.patch+build."),
        QStringLiteral("version"));
    const QCommandLineOption installer(QStringLiteral("installer"),
                                       QStringLiteral("The installer file served for it."),
                                       QStringLiteral("file"));
    const QCommandLineOption listLimit(
        QStringLiteral("list-limit"),
        QStringLiteral("List at most this many of the newest jobs (0: every job)."),
        QStringLiteral("count"), QStringLiteral("0"));
    // The order given here is the order --help lists the options.
    parser.addOptions({port, controlPort, caOut, job, firmName, firmToken, codeLifetime, fault,
                       linkOut, release, installer, keepAlive, listLimit});
    // process handles --help and unknown options itself and exits the program on them.
    parser.process(application);

    Simulator::Options options;
    bool ok = true;
    // toUShort sets ok to false for text that is not a number or is out of range, for example
    // "70000" or "-1".
    options.port = static_cast<quint16>(parser.value(port).toUShort(&ok));
    if (!ok) {
        fail(QStringLiteral("bad --port"));
    }
    options.controlPort = static_cast<quint16>(parser.value(controlPort).toUShort(&ok));
    if (!ok) {
        fail(QStringLiteral("bad --control-port"));
    }
    options.keepAlive = parser.isSet(keepAlive);
    options.printApi.firmName = parser.value(firmName);
    options.printApi.firmToken = parser.value(firmToken);
    // The lifetime must be positive: "0" or "-5" is refused, while the default "600" gives ten
    // minutes.
    const int lifetime = parser.value(codeLifetime).toInt(&ok);
    if (!ok || lifetime <= 0) {
        fail(QStringLiteral("bad --code-lifetime"));
    }
    options.printApi.codeLifetime = std::chrono::seconds(lifetime);
    options.printApi.listLimit = parser.value(listLimit).toInt(&ok);
    // Zero is allowed here; the option's help text says it lists every job.
    if (!ok || options.printApi.listLimit < 0) {
        fail(QStringLiteral("bad --list-limit"));
    }

    Simulator simulator(options);
    try {
        // start runs inside the try, so an exception while starting ends the program through fail
        // with its message.
        simulator.start();
        // If neither --release nor --installer is given, an empty object is still passed to
        // setRelease.
        Json releaseForm = Json::object();
        if (parser.isSet(release)) {
            // Splitting "1.4.0+12" gives "1.4.0" and "12", so the build number is 12 and the
            // download name is "PellixPrint-1.4.0%2B12.exe", with the '+' percent-encoded.
            const QStringList parts = parser.value(release).split(QLatin1Char('+'));
            bool buildOk = false;
            const qint64 build = parts.value(1).toLongLong(&buildOk);
            // Text without '+' leaves the second part empty, so buildOk stays false; "1+2+3" has
            // three parts. Both are refused, and the major.minor.patch part itself is not checked
            // here.
            if (parts.size() != 2 || !buildOk) {
                fail(QStringLiteral("--release wants major.minor.patch+build"));
            }
            releaseForm["version"] = parts[0].toStdString();
            releaseForm["build_number"] = build;
            releaseForm["download_file"] =
                "PellixPrint-" + parts[0].toStdString() + "%2B" + std::to_string(build) + ".exe";
        }
        if (parser.isSet(installer)) {
            releaseForm["installer_path"] = parser.value(installer).toStdString();
        }
        simulator.setRelease(releaseForm);
        for (const QString& spec : parser.values(fault)) {
            // The spec is cut at the first '=', so the JSON after it may itself contain '='.
            const qsizetype equals = spec.indexOf(QLatin1Char('='));
            // A result of -1 means there is no '=', and 0 means the endpoint name is empty; both
            // are refused.
            if (equals <= 0) {
                fail(QStringLiteral("--fault wants ENDPOINT=JSON"));
            }
            simulator.setFault(spec.left(equals),
                               Fault::fromJson(Json::parse(spec.mid(equals + 1).toStdString())));
        }
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
    // The authority PEM is read only after start; the description says a fresh authority is made
    // at each start.
    if (parser.isSet(caOut)) {
        QFile file(parser.value(caOut));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(simulator.authorityPem()) != simulator.authorityPem().size()) {
            fail(QStringLiteral("cannot write ") + parser.value(caOut));
        }
    }
    // Each file is read whole and queued under its name without the directory; an unreadable path
    // stops the program even though the server has already started.
    for (const QString& path : parser.values(job)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("cannot read ") + path);
        }
        simulator.printApi().addJob(file.readAll(), QFileInfo(path).fileName());
    }

    // The link written for the demo carries its own token, so the printed code stays usable.
    if (parser.isSet(linkOut)) {
        // This token and the code below are separate pairings, so using one leaves the other
        // valid.
        const QString token = simulator.printApi().newPairingToken(kDeviceName);
        const QByteArray link = simulator.pairingLink(token, kDeviceName).toUtf8() + '\n';
        QFile file(parser.value(linkOut));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            file.write(link) != link.size()) {
            fail(QStringLiteral("cannot write ") + parser.value(linkOut));
        }
    }
    // The code is printed below together with a link built from the same code.
    const QString code = simulator.printApi().newPairingCode(kDeviceName);
    std::cout << "Pellix simulé : " << simulator.address().toStdString() << "\n"
              << "Contrôle : http://127.0.0.1:" << simulator.controlPort() << "/control/state\n";
    if (parser.isSet(caOut)) {
        std::cout << "Autorité (PEM) : " << parser.value(caOut).toStdString() << "\n";
    }
    // This shows the release actually offered after setRelease; the description gives 1.4.0+12
    // when --release was not set.
    std::cout << "Mise à jour proposée : "
              << simulator.releaseFeed().release().version.toStdString() << "+"
              << simulator.releaseFeed().release().buildNumber << " ("
              << simulator.releaseFeed().release().installer.size() << " octets)\n";
    std::cout << "Code de connexion (10 min, un usage) : " << code.toStdString() << "\n"
              << "Lien de connexion : " << simulator.pairingLink(code, kDeviceName).toStdString()
              << "\n"
              << std::flush;
    // The simulator serves requests from inside this event loop; the loop's return value becomes
    // the exit status.
    return QCoreApplication::exec();
}
