#pragma once

#include "tools/pellix-sim/sim_http.h"

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace pellix::sim {

using Json = nlohmann::ordered_json;

// How one endpoint misbehaves, for its next `times` requests (all of them when negative).
struct Fault {
    // Answer this status instead of running the endpoint (nothing changes at the instance).
    std::optional<int> status;
    // With a status: a JSON body {"error": value}; the value may be any JSON.
    std::optional<Json> error;
    // With a status: this raw body instead.
    std::optional<QByteArray> body;
    // A redirect to this address (status 302 unless another is given).
    std::optional<QByteArray> redirect;
    // Replace the content type; an empty text sends none.
    std::optional<QByteArray> contentType;
    std::chrono::milliseconds headDelay{0};
    std::optional<qint64> stallAfter;
    std::optional<qint64> declaredLength;      // negative: none, end by closing
    std::optional<qint64> bodySize;            // pad the body with spaces to this size
    qint64 extraBytes = 0;                     // append this many bytes to the body
    qint64 missingBytes = 0;                   // drop this many bytes from the end of the body
    std::optional<qint64> changeByteAt;        // change the body's byte at this offset
    qint64 dripBytes = 0;                      // send the body in pieces of this size...
    std::chrono::milliseconds dripInterval{0}; // ...one every this long
    // Drop the connection instead of answering. Without a status the endpoint has run first
    // (the instance did the work, the station never hears of it).
    bool reset = false;
    int times = -1;

    // Reads the control form: {"status", "error", "body", "redirect", "content_type",
    // "head_delay_ms", "stall_after_bytes", "declared_length", "body_size", "extra_bytes",
    // "missing_bytes", "change_byte_at", "drip_bytes", "drip_interval_ms", "reset",
    // "times"}.
    // Throws std::invalid_argument.
    static Fault fromJson(const Json& json);

    // The answer to a request under this fault: `run` answers it normally, unless the fault
    // replaces the answer (status, redirect); the delivery knobs apply to either.
    HttpResponse apply(const std::function<HttpResponse()>& run) const;
};

// The print API of one simulated Pellix instance serving one firm, under "/api/v2/print/".
class PrintApi {
public:
    struct Settings {
        QString firmName = QStringLiteral("Atelier Démo");
        QString firmToken = QStringLiteral("atelier-demo");
        std::chrono::milliseconds codeLifetime{std::chrono::minutes(10)};
        // The listing holds at most this many of the newest jobs (0: every job ever queued), as
        // an instance that shows a station only its recent work.
        int listLimit = 0;
    };

    struct Job {
        QString id;
        QString filename;
        QString status = QStringLiteral("queued");
        QString sha256;
        bool reprint = false;
        std::optional<QString> orderNumber;
        std::optional<QString> carrier;
        std::optional<QString> error;
        QDateTime createdAt;
        QByteArray document;
        QString claimToken;
        QString claimedBy; // device id
        std::optional<QString> attemptId;
        // How the answer that handed the job out left the instance: "sent", or the fault that
        // kept the claim token from the station ("reset", "stalled"), or "slow" for a late head.
        // With the moment of the claim and the requests naming the job since, it tells an
        // observer whether a job left claimed is the station's doing.
        QString claimAnswer;
        qint64 claimedAtMs = 0; // since the epoch
        int requestsSinceClaim = 0;
    };

    struct Station {
        QString deviceId;
        QString deviceName;
        QString token;
    };

    // The endpoints that faults can be set on.
    static const std::vector<QString>& endpoints();

    PrintApi();
    explicit PrintApi(Settings settings);

    // Answers a request below "/api/v2/print/".
    HttpResponse handle(const HttpRequest& request);

    // A pairing code of 12 characters, valid once within the code lifetime, shown in groups
    // of four ("ABCD-EFGH-JKMN").
    QString newPairingCode(const QString& deviceName = QStringLiteral("Poste d’étiquettes"));
    // A long pairing token of 43 characters, valid once within the code lifetime.
    QString newPairingToken(const QString& deviceName = QStringLiteral("Poste d’étiquettes"));

    // Queues a job; answers its id.
    QString addJob(QByteArray document, QString filename, std::optional<QString> orderNumber = {},
                   std::optional<QString> carrier = {}, bool reprint = false);

    void setFault(const QString& endpoint, Fault fault);
    void clearFaults();

    const Settings& settings() const { return settings_; }
    void setSettings(Settings settings) { settings_ = std::move(settings); }
    const Job* job(const QString& id) const;
    const std::vector<Station>& stations() const { return stations_; }
    // Every request received, oldest first.
    const std::vector<HttpRequest>& requests() const { return requests_; }
    Json stateJson() const;

private:
    struct Grant {
        QString deviceName;
        std::chrono::steady_clock::time_point expires;
    };

    HttpResponse route(const HttpRequest& request, const QString& endpoint, const QString& jobId);
    HttpResponse pair(const HttpRequest& request);
    HttpResponse listJobs(const Station& station);
    HttpResponse claim(const Station& station, Job& job);
    HttpResponse document(const HttpRequest& request, const Station& station, Job& job);
    HttpResponse printing(const HttpRequest& request, const Station& station, Job& job);
    HttpResponse report(const HttpRequest& request, const Station& station, Job& job);
    const Station* authenticate(const HttpRequest& request) const;
    Job* findJob(const QString& id);
    static Json jobJson(const Job& job);
    HttpResponse applyFault(const QString& endpoint, const HttpRequest& request,
                            const std::function<HttpResponse()>& run);

    Settings settings_;
    std::map<QString, Grant> grants_; // by pairing token or code
    std::vector<Station> stations_;
    std::vector<Job> jobs_;
    std::map<QString, Fault> faults_;
    std::vector<HttpRequest> requests_;
    int nextJob_ = 1;
    int nextStation_ = 1;
};

// A random token of 43 characters from the URL-safe base64 alphabet.
QString randomToken();

} // namespace pellix::sim
