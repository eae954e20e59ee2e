#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

namespace pellix::app {

using Json = nlohmann::ordered_json;

// One pairing between this station and one Pellix instance. The token is a credential: it lives
// in memory and in the encrypted saved state only, and is never shown or logged.
class RelayConnection {
public:
    RelayConnection(QString url, QString token, QString deviceId, QString deviceName,
                    QString firmName, std::optional<QString> firmToken = std::nullopt);

    // Requires "url", "token", "device_id", "device_name", "firm_name" as texts; "firm_token"
    // absent, null or a text. Throws DataError; nothing is repaired or defaulted.
    static RelayConnection fromJson(const Json& json);
    // The six keys in their fixed order; an absent firm token is written as null.
    Json toJson() const;

    const QString& url() const { return url_; }
    const QString& token() const { return token_; }
    const QString& deviceId() const { return deviceId_; }
    const QString& deviceName() const { return deviceName_; }
    const QString& firmName() const { return firmName_; }
    const std::optional<QString>& firmToken() const { return firmToken_; }

    // url + "/" + deviceId: the only identity of a connection.
    QString key() const;
    // The instance's print-jobs page, opened in the browser.
    QUrl pellixUri() const;

    RelayConnection withFirmToken(std::optional<QString> firmToken) const;

    bool operator==(const RelayConnection&) const = default;

private:
    QString url_;
    QString token_;
    QString deviceId_;
    QString deviceName_;
    QString firmName_;
    std::optional<QString> firmToken_;
};

// One print job as listed by the instance. Never saved.
class RelayJob {
public:
    // Requires "id", "filename", "status", "sha256" as texts; "order_number", "carrier", "error"
    // and "created_at" absent, null or texts. Throws DataError.
    static RelayJob fromJson(const Json& json);

    const QString& id() const { return id_; }
    const QString& filename() const { return filename_; }
    const QString& status() const { return status_; }
    const QString& sha256() const { return sha256_; }
    bool reprint() const { return reprint_; }
    const std::optional<QString>& orderNumber() const { return orderNumber_; }
    const std::optional<QString>& carrier() const { return carrier_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QDateTime>& createdAt() const { return createdAt_; }

    QString statusLabel() const;
    bool needsAttention() const;
    bool inProgress() const;

    // The French label of a job status; an unknown status is its own label.
    static QString statusLabelOf(const QString& status);

private:
    RelayJob() = default;

    QString id_;
    QString filename_;
    QString status_;
    QString sha256_;
    bool reprint_ = false;
    std::optional<QString> orderNumber_;
    std::optional<QString> carrier_;
    std::optional<QString> error_;
    std::optional<QDateTime> createdAt_;
};

// The outcome of one print attempt: the body of the report call and its saved form.
class JobReport {
public:
    JobReport(QString jobId, QString claimToken, QString state, std::optional<QString> attemptId,
              QString error);

    // Written before the native print call answers: the label may have been printed.
    static JobReport interrupted(QString jobId, QString claimToken);
    // Written when nothing could be sent to the printer.
    static JobReport notSent(QString jobId, QString claimToken);

    static QString interruptedError();
    static QString notSentError();

    // All values must be texts; "attempt_id" may be absent. Throws DataError.
    static JobReport fromJson(const Json& json);
    // "job_id", "claim_token", "state", ["attempt_id",] "error", in that order.
    Json toJson() const;

    const QString& jobId() const { return jobId_; }
    const QString& claimToken() const { return claimToken_; }
    const QString& state() const { return state_; }
    const std::optional<QString>& attemptId() const { return attemptId_; }
    const QString& error() const { return error_; }

    bool operator==(const JobReport&) const = default;

private:
    QString jobId_;
    QString claimToken_;
    QString state_;
    std::optional<QString> attemptId_;
    QString error_;
};

// The one print result that the instance has not yet accepted.
class PendingReport {
public:
    PendingReport(QString connection, JobReport report);

    static PendingReport fromJson(const Json& json);
    // {"connection": connection key, "report": JobReport}
    Json toJson() const;

    const QString& connection() const { return connection_; }
    const JobReport& report() const { return report_; }

    bool operator==(const PendingReport&) const = default;

private:
    QString connection_;
    JobReport report_;
};

using Microseconds = std::chrono::sys_time<std::chrono::microseconds>;

// A pending result that a person confirmed by hand and classified locally.
class ArchivedReport {
public:
    ArchivedReport(PendingReport pending, Microseconds reviewedAt);

    static ArchivedReport fromJson(const Json& json);
    // The pending report's two keys, then "reviewed_at".
    Json toJson() const;

    const PendingReport& pending() const { return pending_; }
    Microseconds reviewedAt() const { return reviewedAt_; }

    // UTC, "YYYY-MM-DDTHH:MM:SS.mmm" + "uuu" when the microseconds are not zero + "Z".
    static QString formatReviewedAt(Microseconds moment);
    // The reverse of formatReviewedAt; throws DataError.
    static Microseconds parseReviewedAt(const QString& text);

    bool operator==(const ArchivedReport&) const = default;

private:
    PendingReport pending_;
    Microseconds reviewedAt_;
};

// A JSON text value as a QString.
QString jsonText(const Json& value);

} // namespace pellix::app
