/*
 * Reads and writes the relay's JSON records: a connection, a job, a report of a job's result, a
 * report waiting with its connection's key, and an archived report with the moment it was
 * reviewed. Each fromJson first requires an object, then throws DataError naming the missing or
 * mistyped key. Each toJson writes the keys its fromJson reads. RelayConnection also derives an
 * identity key and the print-jobs address of the instance. RelayJob maps status names to labels
 * and groups.
 */
#include "app/models/relay.h"

#include "app/core/failure.h"

#include <QByteArray>
#include <QRegularExpression>
#include <utility>

namespace pellix::app {

namespace {

// Returns null when the key is absent.
const Json* find(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void requireObject(const Json& json, const char* what) {
    if (!json.is_object()) {
        throw DataError(std::string(what) + " : objet JSON attendu.");
    }
}

QString requireText(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (value == nullptr) {
        throw DataError(std::string("clé « ") + key + " » manquante.");
    }
    if (!value->is_string()) {
        throw DataError(std::string("« ") + key + " » doit être un texte.");
    }
    // Callers check is_string first, because get_ref throws a type error on any other type.
    return jsonText(*value);
}

std::optional<QString> optionalText(const Json& object, const char* key) {
    const Json* value = find(object, key);
    // Absent and null both read as none. Any other non-text value is a DataError.
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw DataError(std::string("« ") + key + " » doit être un texte ou null.");
    }
    return jsonText(*value);
}

Json text(const QString& value) {
    return value.toStdString();
}

// encodeURIComponent: UTF-8, letters, digits and - _ . ! ~ * ' ( ) kept.
QString encodeUriComponent(const QString& value) {
    // For example, a firm token "a/b c" becomes "a%2Fb%20c", so it stays within one path segment.
    return QString::fromLatin1(value.toUtf8().toPercentEncoding("!~*'()"));
}

std::optional<QDateTime> parseCreatedAt(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    // A full timestamp is tried first. A bare date falls back to the start of that day in local
    // time. Text that neither accepts gives none instead of an error.
    QDateTime moment = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (moment.isValid()) {
        return moment;
    }
    const QDate date = QDate::fromString(*text, Qt::ISODate);
    if (date.isValid()) {
        return date.startOfDay();
    }
    return std::nullopt;
}

} // namespace

QString jsonText(const Json& value) {
    return QString::fromStdString(value.get_ref<const std::string&>());
}

// RelayConnection

RelayConnection::RelayConnection(QString url, QString token, QString deviceId, QString deviceName,
                                 QString firmName, std::optional<QString> firmToken)
    : url_(std::move(url))
    , token_(std::move(token))
    , deviceId_(std::move(deviceId))
    , deviceName_(std::move(deviceName))
    , firmName_(std::move(firmName))
    , firmToken_(std::move(firmToken)) {}

RelayConnection RelayConnection::fromJson(const Json& json) {
    requireObject(json, "connexion");
    // One statement per key: the keys are checked in their table order, so a record with several
    // faults is always refused for the same one (arguments of one call have no fixed order).
    QString url = requireText(json, "url");
    QString token = requireText(json, "token");
    QString deviceId = requireText(json, "device_id");
    QString deviceName = requireText(json, "device_name");
    QString firmName = requireText(json, "firm_name");
    std::optional<QString> firmToken = optionalText(json, "firm_token");
    return RelayConnection(std::move(url), std::move(token), std::move(deviceId),
                           std::move(deviceName), std::move(firmName), std::move(firmToken));
}

Json RelayConnection::toJson() const {
    Json json = Json::object();
    json["url"] = text(url_);
    json["token"] = text(token_);
    json["device_id"] = text(deviceId_);
    json["device_name"] = text(deviceName_);
    json["firm_name"] = text(firmName_);
    // When there is no firm token, it is written as null, which optionalText reads back as none.
    json["firm_token"] = firmToken_ ? text(*firmToken_) : Json(nullptr);
    return json;
}

QString RelayConnection::key() const {
    // The url and device id joined by '/': url "U" and device "D" give "U/D".
    return url_ + QLatin1Char('/') + deviceId_;
}

QUrl RelayConnection::pellixUri() const {
    // The firm token, when present, is percent-encoded as its own segment. Url "U" and token "x y"
    // give "U/x%20y/admin/print_jobs".
    QString address = url_ + QLatin1Char('/');
    if (firmToken_) {
        address += encodeUriComponent(*firmToken_) + QLatin1Char('/');
    }
    address += QStringLiteral("admin/print_jobs");
    return QUrl(address, QUrl::StrictMode);
}

RelayConnection RelayConnection::withFirmToken(std::optional<QString> firmToken) const {
    // The copy keeps every other field unchanged.
    RelayConnection copy = *this;
    copy.firmToken_ = std::move(firmToken);
    return copy;
}

// RelayJob

RelayJob RelayJob::fromJson(const Json& json) {
    requireObject(json, "travail");
    RelayJob job;
    job.id_ = requireText(json, "id");
    job.filename_ = requireText(json, "filename");
    job.status_ = requireText(json, "status");
    job.sha256_ = requireText(json, "sha256");
    const Json* reprint = find(json, "reprint");
    // Only a boolean true counts. A missing key, null or any other type reads as false, with no
    // error.
    job.reprint_ = reprint != nullptr && reprint->is_boolean() && reprint->get<bool>();
    job.orderNumber_ = optionalText(json, "order_number");
    job.carrier_ = optionalText(json, "carrier");
    job.error_ = optionalText(json, "error");
    // created_at must be text or null, or it is a DataError. Text that is not a readable date only
    // leaves the moment as none.
    job.createdAt_ = parseCreatedAt(optionalText(json, "created_at"));
    return job;
}

QString RelayJob::statusLabelOf(const QString& status) {
    static const std::pair<const char16_t*, const char16_t*> labels[] = {
        {u"queued", u"En attente"},
        {u"claimed", u"Préparation"},
        {u"printing", u"Transmission en cours"},
        {u"submitted_to_device", u"Transmis à l’imprimante"},
        {u"needs_review", u"À vérifier"},
        {u"failed_before_send", u"Échec avant envoi"},
        {u"cancelled", u"Annulé"},
        {u"resolved", u"Vérifié"},
    };
    for (const auto& [name, label] : labels) {
        if (status == QStringView(name)) {
            return QString::fromUtf16(label);
        }
    }
    // An unknown status is shown as its own name.
    return status;
}

QString RelayJob::statusLabel() const {
    return statusLabelOf(status_);
}

// Cancelled, resolved and submitted_to_device fall in neither this group nor inProgress.
bool RelayJob::needsAttention() const {
    return status_ == u"needs_review" || status_ == u"failed_before_send";
}

bool RelayJob::inProgress() const {
    return status_ == u"queued" || status_ == u"claimed" || status_ == u"printing";
}

// JobReport

QString JobReport::interruptedError() {
    return QStringLiteral("Interruption avant confirmation du résultat.");
}
QString JobReport::notSentError() {
    return QStringLiteral("Préparation impossible avant transmission.");
}

JobReport::JobReport(QString jobId, QString claimToken, QString state,
                     std::optional<QString> attemptId, QString error)
    : jobId_(std::move(jobId))
    , claimToken_(std::move(claimToken))
    , state_(std::move(state))
    , attemptId_(std::move(attemptId))
    , error_(std::move(error)) {}

// A fixed needs_review state and message, with no attempt id.
JobReport JobReport::interrupted(QString jobId, QString claimToken) {
    return JobReport(std::move(jobId), std::move(claimToken), QStringLiteral("needs_review"),
                     std::nullopt, interruptedError());
}

// A fixed failed_before_send state and message, with no attempt id.
JobReport JobReport::notSent(QString jobId, QString claimToken) {
    return JobReport(std::move(jobId), std::move(claimToken), QStringLiteral("failed_before_send"),
                     std::nullopt, notSentError());
}

JobReport JobReport::fromJson(const Json& json) {
    requireObject(json, "rapport");
    // In key order, one statement each (see RelayConnection::fromJson).
    QString jobId = requireText(json, "job_id");
    QString claimToken = requireText(json, "claim_token");
    QString state = requireText(json, "state");
    std::optional<QString> attemptId;
    // attempt_id may be absent, but if present it must be text: a null value is refused. toJson
    // leaves the key out when there is no attempt id.
    if (find(json, "attempt_id") != nullptr) {
        attemptId = requireText(json, "attempt_id");
    }
    // The error is required, even when it is an empty text.
    QString error = requireText(json, "error");
    return JobReport(std::move(jobId), std::move(claimToken), std::move(state),
                     std::move(attemptId), std::move(error));
}

Json JobReport::toJson() const {
    Json json = Json::object();
    json["job_id"] = text(jobId_);
    json["claim_token"] = text(claimToken_);
    json["state"] = text(state_);
    if (attemptId_) {
        json["attempt_id"] = text(*attemptId_);
    }
    json["error"] = text(error_);
    return json;
}

// PendingReport

PendingReport::PendingReport(QString connection, JobReport report)
    : connection_(std::move(connection))
    , report_(std::move(report)) {}

PendingReport PendingReport::fromJson(const Json& json) {
    requireObject(json, "résultat en attente");
    QString connection = requireText(json, "connection");
    // Any value is accepted here. JobReport::fromJson then refuses one that is not an object.
    const Json* report = find(json, "report");
    if (report == nullptr) {
        throw DataError(std::string("clé « report » manquante."));
    }
    return PendingReport(std::move(connection), JobReport::fromJson(*report));
}

Json PendingReport::toJson() const {
    Json json = Json::object();
    json["connection"] = text(connection_);
    json["report"] = report_.toJson();
    return json;
}

// ArchivedReport

ArchivedReport::ArchivedReport(PendingReport pending, Microseconds reviewedAt)
    : pending_(std::move(pending))
    , reviewedAt_(reviewedAt) {}

ArchivedReport ArchivedReport::fromJson(const Json& json) {
    // An archived report is a pending report with reviewed_at added to the same object.
    // PendingReport::fromJson reads past the extra key.
    PendingReport pending = PendingReport::fromJson(json);
    return ArchivedReport(std::move(pending), parseReviewedAt(requireText(json, "reviewed_at")));
}

Json ArchivedReport::toJson() const {
    Json json = pending_.toJson();
    json["reviewed_at"] = text(formatReviewedAt(reviewedAt_));
    return json;
}

QString ArchivedReport::formatReviewedAt(Microseconds moment) {
    using namespace std::chrono;
    // Flooring to whole days keeps the time since midnight within one day, even for moments before
    // the epoch.
    const sys_days day = floor<days>(moment);
    const year_month_day date(day);
    const auto sinceMidnight = moment - day;
    const hh_mm_ss<microseconds> time(sinceMidnight);
    const auto micros = time.subseconds().count();
    // Milliseconds are always written. A moment 5.006007 seconds past 03:04 is written
    // "03:04:05.006007", and one 5.006 seconds past it is written "03:04:05.006".
    QString result = QString::asprintf(
        "%04d-%02u-%02uT%02d:%02d:%02lld.%03lld", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<long long>(time.seconds().count()), static_cast<long long>(micros / 1000));
    if (micros % 1000 != 0) {
        result += QString::asprintf("%03lld", static_cast<long long>(micros % 1000));
    }
    return result + QLatin1Char('Z');
}

Microseconds ArchivedReport::parseReviewedAt(const QString& text) {
    // Anchored at the very end: "$" would also accept a final line end.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{3})(\\d{3})?Z")));
    const auto match = pattern.match(text);
    using namespace std::chrono;
    if (match.hasMatch()) {
        const year_month_day date(year(match.captured(1).toInt()),
                                  month(match.captured(2).toUInt()),
                                  day(match.captured(3).toUInt()));
        const int hour = match.captured(4).toInt();
        const int minute = match.captured(5).toInt();
        const int second = match.captured(6).toInt();
        // date.ok refuses impossible days, such as month 13 or 30 February. A second of 60 is
        // refused too.
        if (date.ok() && hour < 24 && minute < 60 && second < 60) {
            // Without the optional three digits, the moment has whole milliseconds.
            return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
                   milliseconds(match.captured(7).toInt()) +
                   microseconds(match.captured(8).isEmpty() ? 0 : match.captured(8).toInt());
        }
    }
    // A text that does not match and one with out-of-range fields give the same error.
    throw DataError(std::string("« reviewed_at » n’est pas une date UTC valide."));
}

} // namespace pellix::app
