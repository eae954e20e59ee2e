#pragma once

#include "tools/pellix-sim/sim_certificates.h"
#include "tools/pellix-sim/sim_http.h"
#include "tools/pellix-sim/sim_print_api.h"

#include <QObject>
#include <QString>
#include <memory>
#include <vector>

namespace pellix::sim {

// A simulated Pellix instance: the HTTPS server on 127.0.0.1 with its own CA, the print API
// behind it, and a plain-HTTP control endpoint on 127.0.0.1 for tests and people.
//
// Services are mounted by path prefix, so the release feed and the installer downloads can
// join later beside the print API.
class Simulator : public QObject {
public:
    struct Options {
        quint16 port = 0;        // 0: a free port
        quint16 controlPort = 0; // 0: a free port
        bool control = true;     // open the control endpoint
        PrintApi::Settings printApi;
    };

    explicit Simulator(Options options, QObject* parent = nullptr);
    ~Simulator() override;

    // Generates the certificates and starts listening. Throws std::runtime_error.
    void start();

    quint16 port() const;
    quint16 controlPort() const;
    // "https://127.0.0.1:<port>"
    QString address() const;
    // The PEM of the CA that signed the server's certificate; trust it to talk to the simulator.
    const QByteArray& authorityPem() const { return certificates_.authorityPem; }

    PrintApi& printApi() { return printApi_; }

    // A pairing link for the token or code, as the instance's page would open it: with the
    // firm's name, and with the station's name when one is given.
    QString pairingLink(const QString& pairingToken, const QString& deviceName = {}) const;

    // Answers the requests whose path starts with the prefix (first match wins).
    void mount(QByteArray prefix, HttpServer::Handler handler);

private:
    HttpResponse dispatch(const HttpRequest& request);
    HttpResponse control(const HttpRequest& request);

    Options options_;
    Certificates certificates_;
    PrintApi printApi_;
    std::vector<std::pair<QByteArray, HttpServer::Handler>> services_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<HttpServer> controlServer_;
};

} // namespace pellix::sim
