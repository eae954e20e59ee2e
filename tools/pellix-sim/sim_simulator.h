#pragma once

#include "tools/pellix-sim/sim_certificates.h"
#include "tools/pellix-sim/sim_http.h"
#include "tools/pellix-sim/sim_print_api.h"
#include "tools/pellix-sim/sim_release_feed.h"

#include <QObject>
#include <QString>
#include <memory>
#include <vector>

namespace pellix::sim {

// A simulated Pellix instance: the HTTPS server on 127.0.0.1 with its own CA, the print API
// and the update server (release feed and installer downloads) behind it, and a plain-HTTP
// control endpoint on 127.0.0.1 for tests and people. Services are mounted by path prefix.
class Simulator : public QObject {
public:
    struct Options {
        quint16 port = 0;        // 0: a free port
        quint16 controlPort = 0; // 0: a free port
        bool control = true;     // open the control endpoint
        bool keepAlive = false;  // the instance keeps its connections open between requests
        PrintApi::Settings printApi;
    };

    explicit Simulator(Options options, QObject* parent = nullptr);
    ~Simulator() override;

    // Generates the certificates and starts listening. Throws std::runtime_error.
    void start();

    quint16 port() const;
    quint16 controlPort() const;
    // The connections the instance has accepted so far (TLS handshakes done).
    int connectionsAccepted() const;
    // "https://127.0.0.1:<port>"
    QString address() const;
    // The PEM of the CA that signed the server's certificate; trust it to talk to the simulator.
    const QByteArray& authorityPem() const { return certificates_.authorityPem; }

    PrintApi& printApi() { return printApi_; }
    ReleaseFeed& releaseFeed() { return releaseFeed_; }

    // A pairing link for the token or code, as the instance's page would open it: with the
    // firm's name, and with the station's name when one is given.
    QString pairingLink(const QString& pairingToken, const QString& deviceName = {}) const;

    // Answers the requests whose path starts with the prefix (first match wins).
    void mount(QByteArray prefix, HttpServer::Handler handler);

    // A fault on an endpoint of the print API or of the update server ("release", "download").
    // Throws std::invalid_argument for an unknown endpoint.
    void setFault(const QString& endpoint, Fault fault);
    // The control form of POST /control/release: {"version", "build_number", "notes",
    // "download_channel", "download_file", "installer_path" | "installer_base64", "patch",
    // "omit"}. Throws std::invalid_argument or a JSON error.
    void setRelease(const Json& body);

private:
    HttpResponse dispatch(const HttpRequest& request);
    HttpResponse control(const HttpRequest& request);

    Options options_;
    Certificates certificates_;
    PrintApi printApi_;
    ReleaseFeed releaseFeed_;
    std::vector<std::pair<QByteArray, HttpServer::Handler>> services_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<HttpServer> controlServer_;
};

} // namespace pellix::sim
