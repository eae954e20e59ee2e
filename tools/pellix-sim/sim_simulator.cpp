/*
 * Puts the simulated services behind one HTTPS server and an optional plain HTTP control server,
 * both on 127.0.0.1. Requests to the HTTPS port are dispatched by path prefix to the print API,
 * the release feed or the installer download. The control port takes JSON commands that create
 * pairings, queue jobs, change the release and set or clear faults, and it reports the combined
 * state. start must run first: until then port() is 0, and any address handed out, including the
 * feed's download URL and pairing links, names port 0.
 */
#include "tools/pellix-sim/sim_simulator.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>
#include <QUrlQuery>
#include <stdexcept>

namespace pellix::sim {

namespace {

// Indented by two spaces so control answers are easy to read by hand.
HttpResponse controlAnswer(int status, const Json& body) {
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump(2)));
}

HttpResponse controlFailure(int status, const std::string& message) {
    return controlAnswer(status, Json{{"error", message}});
}

// Answers the fallback both when the key is missing and when its value is not a string, so
// {"filename": 5} is read as if absent.
QString optionalQText(const Json& json, const char* key, const QString& fallback = {}) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : fallback;
}

} // namespace

// The feed gets a callback instead of an address because the port is only known once start has
// listened; the lambda captures this, and the feed is a member, so it never outlives it.
Simulator::Simulator(Options options, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , printApi_(options_.printApi)
    , releaseFeed_([this] { return address(); }) {
    // dispatch tries these in mount order; the prefixes do not overlap, so order only matters if a
    // later mount shares a prefix.
    mount("/api/v2/print/",
          [this](const HttpRequest& request) { return printApi_.handle(request); });
    mount("/api/v1/releases/",
          [this](const HttpRequest& request) { return releaseFeed_.handleFeed(request); });
    mount("/downloads/",
          [this](const HttpRequest& request) { return releaseFeed_.handleDownload(request); });
}

Simulator::~Simulator() = default;

void Simulator::mount(QByteArray prefix, HttpServer::Handler handler) {
    services_.emplace_back(std::move(prefix), std::move(handler));
}

void Simulator::start() {
    // The chain sent to stations is the server certificate followed by the authority; the key is
    // read as an elliptic-curve PEM, and a null certificate or key means the generated PEM did not
    // parse.
    certificates_ = generateCertificates();
    const QSslCertificate serverCertificate(certificates_.serverCertificatePem, QSsl::Pem);
    const QSslKey serverKey(certificates_.serverKeyPem, QSsl::Ec, QSsl::Pem);
    if (serverCertificate.isNull() || serverKey.isNull()) {
        throw std::runtime_error("the generated certificate could not be loaded");
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(
        {serverCertificate, QSslCertificate(certificates_.authorityPem, QSsl::Pem)});
    tls.setPrivateKey(serverKey);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // stations have no client certificate

    // Every HTTPS request goes to dispatch; a failed listen throws with the server's error text,
    // for instance when the port is already taken.
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& request) { return dispatch(request); }, tls);
    server_->setKeepAlive(options_.keepAlive);
    if (!server_->listen(QHostAddress::LocalHost, options_.port)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) +
                                 ": " + server_->errorString().toStdString());
    }
    // The control server gets no TLS configuration, so it speaks plain HTTP; it listens on
    // loopback only, and control() also refuses any non-loopback peer.
    if (options_.control) {
        controlServer_ = std::make_unique<HttpServer>(
            [this](const HttpRequest& request) { return control(request); }, std::nullopt);
        if (!controlServer_->listen(QHostAddress::LocalHost, options_.controlPort)) {
            throw std::runtime_error(
                "cannot listen on 127.0.0.1:" + std::to_string(options_.controlPort) + ": " +
                controlServer_->errorString().toStdString());
        }
    }
}

// Zero before start, since no server exists yet.
int Simulator::connectionsAccepted() const {
    return server_ ? server_->connectionsAccepted() : 0;
}

quint16 Simulator::port() const {
    return server_ ? server_->port() : 0;
}

quint16 Simulator::controlPort() const {
    return controlServer_ ? controlServer_->port() : 0;
}

QString Simulator::address() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

QString Simulator::pairingLink(const QString& pairingToken, const QString& deviceName) const {
    QUrlQuery query;
    const auto encode = [](const QString& value) {
        return QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    query.addQueryItem(QStringLiteral("instance"), encode(address()));
    query.addQueryItem(QStringLiteral("pairing_token"), encode(pairingToken));
    query.addQueryItem(QStringLiteral("firm"), encode(printApi_.settings().firmName));
    if (!deviceName.isEmpty()) {
        query.addQueryItem(QStringLiteral("device"), encode(deviceName));
    }
    QUrl link;
    link.setScheme(QStringLiteral("pellixprint"));
    link.setHost(QStringLiteral("connect"));
    link.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return link.toString(QUrl::FullyEncoded);
}

HttpResponse Simulator::dispatch(const HttpRequest& request) {
    // The first mounted prefix that the path starts with wins; anything else, such as
    // "/favicon.ico", gets a JSON 404.
    for (const auto& [prefix, handler] : services_) {
        if (request.path.startsWith(prefix)) {
            return handler(request);
        }
    }
    return HttpResponse::json(404, R"({"error":"Adresse inconnue."})");
}

void Simulator::setFault(const QString& endpoint, Fault fault) {
    // Only "release" and "download" go to the release feed; every other name, unknown ones
    // included, goes to the print API, which decides whether to accept it.
    const auto& updateEndpoints = ReleaseFeed::endpoints();
    if (std::find(updateEndpoints.begin(), updateEndpoints.end(), endpoint) !=
        updateEndpoints.end()) {
        releaseFeed_.setFault(endpoint, std::move(fault));
    } else {
        printApi_.setFault(endpoint, std::move(fault));
    }
}

// Starts from the current release, so only the keys present change. version and build_number must
// have the right type or the call throws; a non-string notes and an empty download_channel or
// download_file are ignored, and installer_path wins over installer_base64.
void Simulator::setRelease(const Json& body) {
    ReleaseFeed::Release release = releaseFeed_.release();
    if (const auto it = body.find("version"); it != body.end()) {
        if (!it->is_string()) {
            throw std::invalid_argument("version must be a text");
        }
        release.version = QString::fromStdString(it->get<std::string>());
    }
    if (const auto it = body.find("build_number"); it != body.end()) {
        if (!it->is_number_integer()) {
            throw std::invalid_argument("build_number must be an integer");
        }
        release.buildNumber = it->get<qint64>();
    }
    if (const auto it = body.find("notes"); it != body.end() && it->is_string()) {
        release.notes = QString::fromStdString(it->get<std::string>());
    }
    if (const QString channel = optionalQText(body, "download_channel"); !channel.isEmpty()) {
        release.downloadChannel = channel.toUtf8();
    }
    if (const QString file = optionalQText(body, "download_file"); !file.isEmpty()) {
        release.downloadFile = file.toUtf8();
    }
    if (const QString path = optionalQText(body, "installer_path"); !path.isEmpty()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::invalid_argument("cannot read " + path.toStdString());
        }
        release.installer = file.readAll();
    } else if (const QString base64 = optionalQText(body, "installer_base64"); !base64.isEmpty()) {
        release.installer = QByteArray::fromBase64(base64.toLatin1());
    }
    // The release is stored before patch and omit are checked, so a body with a valid version and
    // a malformed patch still changes the release and then answers 400.
    releaseFeed_.setRelease(std::move(release));
    if (const auto it = body.find("patch"); it != body.end()) {
        if (!it->is_object()) {
            throw std::invalid_argument("patch must be an object");
        }
        releaseFeed_.setAnswerPatch(*it);
    }
    if (const auto it = body.find("omit"); it != body.end()) {
        // get throws a JSON type error unless omit is an array of strings, and control turns that
        // into a 400.
        releaseFeed_.setOmittedKeys(it->get<std::vector<std::string>>());
    }
}

HttpResponse Simulator::control(const HttpRequest& request) {
    // Only this machine may drive the simulator, and only with JSON, which a web page cannot
    // send here without the browser asking first.
    if (!request.peer.isLoopback()) {
        return controlFailure(403, "loopback only");
    }
    // Only POST needs the JSON content type, so GET and DELETE pass without it; the check is a
    // lowercase prefix match, so "application/json; charset=utf-8" is accepted.
    if (request.method == "POST" &&
        !request.header("Content-Type").toLower().startsWith("application/json")) {
        return controlFailure(415, "send JSON with Content-Type: application/json");
    }
    // An empty body stands for {}, so a bare POST to /control/faults still reaches Fault::fromJson
    // with an empty object and an empty endpoint name.
    Json body = Json::object();
    if (!request.body.isEmpty()) {
        try {
            body = Json::parse(request.body.toStdString());
        } catch (const nlohmann::json::exception& e) {
            return controlFailure(400, e.what());
        }
        if (!body.is_object()) {
            return controlFailure(400, "a JSON object is expected");
        }
    }
    try {
        if (request.method == "GET" && request.path == "/control/state") {
            // The print API's state is the top level; the address and the release feed's state are
            // added under their own keys.
            Json state = printApi_.stateJson();
            state["address"] = address().toStdString();
            state["updates"] = releaseFeed_.stateJson();
            return controlAnswer(200, state);
        }
        if (request.method == "POST" && request.path == "/control/pairings") {
            const QString deviceName =
                optionalQText(body, "device_name", QStringLiteral("Poste d’étiquettes"));
            // Any kind other than "token", a missing one included, yields a pairing code, and the
            // answer's key follows the kind.
            const bool longToken = optionalQText(body, "kind") == u"token";
            const QString token = longToken ? printApi_.newPairingToken(deviceName)
                                            : printApi_.newPairingCode(deviceName);
            Json answer = Json::object();
            answer["instance"] = address().toStdString();
            answer[longToken ? "pairing_token" : "code"] = token.toStdString();
            answer["link"] = pairingLink(token, deviceName).toStdString();
            return controlAnswer(201, answer);
        }
        if (request.method == "POST" && request.path == "/control/jobs") {
            QByteArray document;
            QString filename = optionalQText(body, "filename");
            // pdf_path wins over pdf_base64; without a filename the job takes the file's own name,
            // and failing that "label.pdf".
            if (const QString path = optionalQText(body, "pdf_path"); !path.isEmpty()) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly)) {
                    return controlFailure(400, "cannot read " + path.toStdString());
                }
                document = file.readAll();
                if (filename.isEmpty()) {
                    filename = QFileInfo(path).fileName();
                }
            } else {
                document = QByteArray::fromBase64(optionalQText(body, "pdf_base64").toLatin1());
            }
            if (document.isEmpty()) {
                return controlFailure(400, "give pdf_path or pdf_base64");
            }
            // An empty text counts as absent, so "order_number": "" queues the job without an
            // order number.
            const auto optional = [&](const char* key) -> std::optional<QString> {
                const QString value = optionalQText(body, key);
                return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
            };
            // body.value throws a JSON type error when reprint is present but not a boolean, which
            // the handler below turns into a 400.
            const QString id = printApi_.addJob(
                std::move(document), filename.isEmpty() ? QStringLiteral("label.pdf") : filename,
                optional("order_number"), optional("carrier"), body.value("reprint", false));
            return controlAnswer(201, Json{{"id", id.toStdString()}});
        }
        if (request.method == "POST" && request.path == "/control/release") {
            setRelease(body);
            return controlAnswer(200, releaseFeed_.stateJson());
        }
        if (request.method == "POST" && request.path == "/control/faults") {
            // The endpoint is read apart from the fault so the answer can echo the name it was set
            // on.
            const QString endpoint = optionalQText(body, "endpoint");
            setFault(endpoint, Fault::fromJson(body));
            return controlAnswer(200, Json{{"endpoint", endpoint.toStdString()}});
        }
        if (request.method == "DELETE" && request.path == "/control/faults") {
            // Clears both services, since the fault endpoints are split between them.
            printApi_.clearFaults();
            releaseFeed_.clearFaults();
            return controlAnswer(200, Json::object());
        }
    } catch (const std::invalid_argument& e) {
        return controlFailure(400, e.what());
    } catch (const nlohmann::json::exception& e) {
        return controlFailure(400, e.what());
    }
    // Reached for any method and path pair not matched above, such as a GET to /control/jobs.
    return controlFailure(404, "unknown control request");
}

} // namespace pellix::sim
