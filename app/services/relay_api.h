#pragma once

#include "app/models/relay.h"
#include "app/services/http_exchange.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pellix::app {

// Limits of the print API client. The defaults are those of the station; tests shorten them.
struct RelayApiSettings {
    // From sending the request to the response head.
    std::chrono::milliseconds headTimeout{std::chrono::seconds(20)};
    // Between two body chunks (from the head, for the first).
    std::chrono::milliseconds chunkTimeout{std::chrono::seconds(20)};
    qint64 maxBodyBytes = 2 * 1024 * 1024;
    qint64 maxDocumentBytes = 20 * 1024 * 1024;
    // Certificate authorities trusted in addition to the system's, for a simulated instance in
    // tests and the demo only. Empty in the shipped station: the system trust store alone.
    QList<QSslCertificate> extraCaCertificates;
    // Makes the HTTP client. Empty in the station, which makes a plain QNetworkAccessManager;
    // fuzzing answers every request from memory through a manager of its own.
    NetworkClientMaker makeClient;
};

// A downloaded job document.
struct RelayDocument {
    QByteArray bytes;
    QByteArray contentType;
};

// The station's client of a Pellix instance's print API ("/api/v2/print/" over HTTPS). Calls
// may overlap; each fails by throwing (see app/core/failure.h): AppError with the fixed texts
// ("Document trop volumineux.", "Réponse trop volumineuse.", "Pellix indisponible (N).", the
// instance's own "error" text, "Le document reçu n’est pas un PDF."), TimeoutError,
// HttpClientError, DataError, and FormatError from normalizeUrl. Nothing is retried.
//
// The owner keeps the client alive until its running calls have ended.
class RelayApi {
public:
    explicit RelayApi(RelayApiSettings settings = {});
    ~RelayApi();
    RelayApi(const RelayApi&) = delete;
    RelayApi& operator=(const RelayApi&) = delete;

    // The "https://" origin of an instance address, without path or trailing slash. Throws
    // FormatError("Saisir l’URL HTTPS de l’instance Pellix, sans chemin.").
    static QString normalizeUrl(const QString& text);

    QCoro::Task<RelayConnection> pair(QString instance, QString pairingToken);
    // Records the listing's "meta"."firm_token" in firmTokens() before decoding the jobs.
    QCoro::Task<std::vector<RelayJob>> jobs(RelayConnection connection);
    // The claim token.
    QCoro::Task<QString> claim(RelayConnection connection, RelayJob job);
    QCoro::Task<RelayDocument> document(RelayConnection connection, RelayJob job,
                                        QString claimToken);
    QCoro::Task<> printing(RelayConnection connection, QString jobId, QString claimToken);
    QCoro::Task<> report(RelayConnection connection, JobReport report);
    // The report object exactly as given (a saved one, with whatever keys it holds in their
    // order); its "job_id" must be a text. Fails with DataError otherwise.
    QCoro::Task<> report(RelayConnection connection, Json report);

    // Ends the running calls and refuses every later one before it reaches the network.
    void close();
    // Lets go of the network client's idle connections, and with them the TLS context they
    // share, whose cache keeps every session ticket an instance sends (two per connection) for
    // as long as the context lives. Does nothing while a call is running; the next call
    // connects anew.
    void releaseConnections();
    bool isClosed() const { return client_.isClosed(); }

    // The firm token last announced by each instance, by connection key. Never saved.
    const std::map<QString, QString>& firmTokens() const { return firmTokens_; }

    const RelayApiSettings& settings() const { return settings_; }

private:
    struct Response {
        int status = 0;
        std::map<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    QCoro::Task<Response> request(QString root, QString path, QByteArray method = "GET",
                                  std::optional<QString> token = std::nullopt,
                                  std::optional<QString> claimToken = std::nullopt,
                                  std::optional<Json> body = std::nullopt,
                                  std::optional<qint64> maxBytes = std::nullopt);
    // The head within its time, the body within its size and gaps, a success status.
    QCoro::Task<Response> exchange(HttpExchange& running, qint64 maxBytes);

    static Json decodeJson(const Response& response);

    RelayApiSettings settings_;
    BoundedHttpClient client_;
    std::map<QString, QString> firmTokens_;
};

} // namespace pellix::app
