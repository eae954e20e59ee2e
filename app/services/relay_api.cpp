/*
 * Speaks the instance's print API over HTTPS through one BoundedHttpClient. request() builds each
 * call under the API path, with the bearer and claim tokens as headers and an optional JSON body.
 * exchange() then waits for the head, refuses a declared length over the limit, reads the body
 * within size and gap limits, and turns a status outside 200 to 299 into an AppError carrying the
 * instance's error text with those tokens masked. The public calls decode the body by its declared
 * charset, check its shape with member() and build records; jobs() also keeps each connection's
 * firm token in firmTokens_.
 */
#include "app/services/relay_api.h"

#include "app/core/failure.h"
#include "app/core/json_reader.h"
#include "app/models/connection_invitation.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>

namespace pellix::app {

namespace {

// The instance's own error text with the secrets of the request it answers masked: an instance
// that echoes what it received must not make the station show its access or claim token.
QString withoutSecrets(QString text, const QNetworkRequest& request) {
    // Only the part after the 7-byte Bearer prefix with its space is the secret, so mid(7) leaves
    // the token alone; an absent header gives an empty entry that is skipped.
    const QByteArray authorization = request.rawHeader("Authorization");
    const QByteArray secrets[] = {
        authorization.startsWith("Bearer ") ? authorization.mid(7) : QByteArray(),
        request.rawHeader("X-Pellix-Claim-Token"),
    };
    for (const QByteArray& secret : secrets) {
        if (!secret.isEmpty()) {
            text.replace(QString::fromUtf8(secret), QStringLiteral("•••"));
        }
    }
    return text;
}

// The media type (lower case) and the "charset" parameter (lower case, unquoted) of a
// content type.
std::pair<QByteArray, QByteArray> splitContentType(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    // For Application/JSON; Charset="UTF-8" this yields application/json and utf-8; a later
    // charset parameter overrides an earlier one, and a part without '=' is ignored.
    QByteArray mediaType = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = parameter.mid(equals + 1).trimmed();
        // Quotes are stripped only when both ends carry one, so a lone quote stays part of the
        // value.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        charset = value.toLower();
    }
    return {mediaType, charset};
}

QString decodeStrict(const QByteArray& bytes, QStringConverter::Encoding encoding) {
    QStringDecoder decoder(encoding);
    QString text = decoder.decode(bytes);
    // Any invalid byte fails the whole body instead of decoding to replacement characters.
    if (decoder.hasError()) {
        throw DataError(std::string("texte mal encodé dans la réponse."));
    }
    return text;
}

// A body as text: by its declared charset when known, UTF-8 for JSON that declares none, else
// Latin-1 (so also JSON that declares a charset we do not know).
QString decodeText(const QByteArray& bytes, const QByteArray& contentType) {
    const auto [mediaType, charset] = splitContentType(contentType);
    if (charset.isEmpty()) {
        return mediaType == "application/json" ? decodeStrict(bytes, QStringConverter::Utf8)
                                               : QString::fromLatin1(bytes);
    }
    static const QByteArrayList asciiNames = {"us-ascii",       "ascii", "us",     "iso646-us",
                                              "ansi_x3.4-1968", "cp367", "ibm367", "csascii"};
    // ASCII names are checked by hand: any byte above 0x7f fails, and what remains decodes the
    // same as Latin-1.
    if (asciiNames.contains(charset)) {
        if (std::any_of(bytes.begin(), bytes.end(),
                        [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
            throw DataError(std::string("texte mal encodé dans la réponse."));
        }
        return QString::fromLatin1(bytes);
    }
    const auto encoding = QStringConverter::encodingForName(charset.constData());
    // A name that resolves to System is not used, so the body falls to Latin-1 like an unknown
    // charset.
    if (encoding && *encoding != QStringConverter::System) {
        return decodeStrict(bytes, *encoding);
    }
    return QString::fromLatin1(bytes);
}

QByteArray headerOf(const std::map<QByteArray, QByteArray>& headers, const QByteArray& name) {
    const auto it = headers.find(name);
    // exchange() stores header names in lower case, so callers look them up in lower case.
    return it == headers.end() ? QByteArray() : it->second;
}

enum class Expected { object, list, text };

const Json& member(const Json& object, const char* key, Expected expected) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw DataError(std::string("clé « ") + key + " » manquante dans la réponse.");
    }
    // The returned reference points into object and lives only as long as object does.
    const bool matches = expected == Expected::object ? it->is_object()
                         : expected == Expected::list ? it->is_array()
                                                      : it->is_string();
    if (!matches) {
        const char* wanted = expected == Expected::object ? "objet attendu"
                             : expected == Expected::list ? "liste attendue"
                                                          : "texte attendu";
        throw DataError(std::string("« ") + key + " » : " + wanted + " dans la réponse.");
    }
    return *it;
}

} // namespace

QString RelayApi::normalizeUrl(const QString& text) {
    QString candidate = text.trimmed();
    // Text without a scheme is taken as https; text written with another scheme keeps it and fails
    // the check below.
    if (!candidate.contains(QStringLiteral("://"))) {
        candidate.prepend(QStringLiteral("https://"));
    }
    const QUrl url(candidate, QUrl::StrictMode);
    const QString path = url.path(QUrl::FullyEncoded);
    // Refused: an invalid URL or one without a host, any user info, query or fragment, a path
    // other than empty or a single slash, and any scheme but https.
    if (!url.isValid() || url.host().isEmpty() ||
        url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) || url.hasQuery() ||
        url.hasFragment() || !(path.isEmpty() || path == QStringLiteral("/")) ||
        url.scheme().toLower() != QStringLiteral("https")) {
        throw FormatError(ConnectionInvitation::badUrlMessage());
    }
    QUrl origin;
    origin.setScheme(QStringLiteral("https"));
    origin.setHost(url.host());
    // Port -1 means none was written; 443 is left out too, so the same instance written with and
    // without it yields the same origin.
    if (url.port() != -1 && url.port() != 443) {
        origin.setPort(url.port());
    }
    return origin.toString(QUrl::FullyEncoded);
}

RelayApi::RelayApi(RelayApiSettings settings)
    : settings_(std::move(settings))
    , client_(settings_.makeClient, settings_.extraCaCertificates) {}

RelayApi::~RelayApi() {
    // A call still waiting ends now, while this object lives, rather than resuming later on a
    // reply and timers that are gone.
    close();
}

void RelayApi::close() {
    client_.close();
}

void RelayApi::releaseConnections() {
    // Idle connections are released only on an open client with no reply running, so no call in
    // flight loses its connection.
    if (client_.isClosed() || client_.isBusy()) {
        return;
    }
    client_.clearConnections();
}

QCoro::Task<RelayApi::Response> RelayApi::request(QString root, QString path, QByteArray method,
                                                  std::optional<QString> token,
                                                  std::optional<QString> claimToken,
                                                  std::optional<Json> body,
                                                  std::optional<qint64> maxBytes) {
    // A closed client refuses before anything is sent, with the same message its running calls end
    // on.
    if (client_.isClosed()) {
        throw HttpClientError(BoundedHttpClient::closedMessage());
    }
    // path is appended as given, so a job id becomes part of the URL's path.
    const QUrl url(root + QStringLiteral("/api/v2/print/") + path);
    if (!url.isValid()) {
        throw FormatError(QStringLiteral("adresse de requête invalide."));
    }
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    if (token) {
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    }
    if (claimToken) {
        request.setRawHeader("X-Pellix-Claim-Token", claimToken->toUtf8());
    }
    std::optional<QByteArray> payload;
    if (body) {
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");
        // The body is sent as compact JSON text from dump(); with no body the request goes out
        // without a payload or content type.
        payload = QByteArray::fromStdString(body->dump());
    }
    // The exchange lives in this frame until the awaited result returns, so its reply leaves the
    // client's running list only then.
    HttpExchange running(client_, client_.send(request, method, payload));
    co_return co_await exchange(running, maxBytes.value_or(settings_.maxBodyBytes));
}

QCoro::Task<RelayApi::Response> RelayApi::exchange(HttpExchange& running, qint64 maxBytes) {
    QNetworkReply* reply = running.reply();
    co_await running.awaitHead(settings_.headTimeout,
                               QStringLiteral("aucune réponse de l’instance en %1 s."));

    Response response;
    response.status = running.status();
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        // Names are lowered for lookups; of repeated headers, the last one read wins.
        response.headers[name.toLower()] = value;
    }
    const QVariant declaredLength = reply->header(QNetworkRequest::ContentLengthHeader);
    // A declared length over the limit fails before any body is read; the read below still counts
    // bytes, since the body may not match its declaration.
    if (declaredLength.isValid() && declaredLength.toLongLong() > maxBytes) {
        running.drop();
        throw AppError(std::string("Document trop volumineux."));
    }

    BodyLimits limits;
    limits.maxBytes = maxBytes;
    limits.tooLargeText = QStringLiteral("Réponse trop volumineuse.");
    limits.gapTimeout = settings_.chunkTimeout;
    limits.gapTimeoutText = QStringLiteral("aucune donnée reçue de l’instance en %1 s.");
    response.body = co_await running.readBody(std::move(limits));

    // The body is read in full before the status is judged, so an error answer can lend its own
    // message. For status 404 with an object whose error member is text, that text, masked,
    // replaces the default.
    if (response.status < 200 || response.status > 299) {
        QString message = QStringLiteral("Pellix indisponible (%1).").arg(response.status);
        try {
            const Json answer =
                readJson(decodeText(response.body, headerOf(response.headers, "content-type"))
                             .toStdString());
            if (answer.is_object()) {
                const auto error = answer.find("error");
                if (error != answer.end() && error->is_string()) {
                    message = withoutSecrets(jsonText(*error), reply->request());
                }
            }
        } catch (const DataError&) {
            // An unreadable error body keeps the default message.
        } catch (const nlohmann::json::exception&) {
            // Same for a body that is not JSON.
        }
        throw AppError(message);
    }
    co_return response;
}

Json RelayApi::decodeJson(const Response& response) {
    const QString text = decodeText(response.body, headerOf(response.headers, "content-type"));
    try {
        return readJson(text.toStdString());
    } catch (const nlohmann::json::exception&) {
        // Not the library's message: it may quote the bytes read last, perhaps a token.
        throw DataError(std::string("réponse JSON illisible."));
    }
}

QCoro::Task<RelayConnection> RelayApi::pair(QString instance, QString pairingToken) {
    const QString url = normalizeUrl(instance);
    Json body = Json::object();
    body["pairing_token"] = pairingToken.trimmed().toStdString();
    body["platform"] = "windows";
    const Response response = co_await request(url, QStringLiteral("pairings"), "POST",
                                               std::nullopt, std::nullopt, std::move(body));
    const Json answer = decodeJson(response);
    if (!answer.is_object()) {
        throw DataError(std::string("réponse : objet JSON attendu."));
    }
    Json data = member(answer, "data", Expected::object);
    // The normalized origin joins the answer's data, so the connection records the address it was
    // paired with.
    data["url"] = url.toStdString();
    co_return RelayConnection::fromJson(data);
}

QCoro::Task<std::vector<RelayJob>> RelayApi::jobs(RelayConnection connection) {
    const Response response =
        co_await request(connection.url(), QStringLiteral("jobs"), "GET", connection.token());
    const Json answer = decodeJson(response);
    if (!answer.is_object()) {
        throw DataError(std::string("réponse : objet JSON attendu."));
    }
    const auto meta = answer.find("meta");
    // A null "meta" says as little as a missing one.
    if (meta != answer.end() && !meta->is_null()) {
        if (!meta->is_object()) {
            throw DataError(std::string("« meta » : objet attendu dans la réponse."));
        }
        const auto firmToken = meta->find("firm_token");
        // A firm token that is absent or not text leaves any earlier one for this connection in
        // place.
        if (firmToken != meta->end() && firmToken->is_string()) {
            firmTokens_[connection.key()] = jsonText(*firmToken);
        }
    }
    std::vector<RelayJob> jobs;
    // Each element is read by RelayJob::fromJson; a data member that is missing or not a list
    // fails the whole call.
    for (const Json& element : member(answer, "data", Expected::list)) {
        jobs.push_back(RelayJob::fromJson(element));
    }
    co_return jobs;
}

QCoro::Task<QString> RelayApi::claim(RelayConnection connection, RelayJob job) {
    const Response response = co_await request(
        connection.url(), QStringLiteral("jobs/") + job.id() + QStringLiteral("/claim"), "POST",
        connection.token(), std::nullopt, Json::object());
    const Json answer = decodeJson(response);
    if (!answer.is_object()) {
        throw DataError(std::string("réponse : objet JSON attendu."));
    }
    co_return jsonText(
        member(member(answer, "data", Expected::object), "claim_token", Expected::text));
}

QCoro::Task<RelayDocument> RelayApi::document(RelayConnection connection, RelayJob job,
                                              QString claimToken) {
    Response response = co_await request(
        connection.url(), QStringLiteral("jobs/") + job.id() + QStringLiteral("/document"), "GET",
        connection.token(), claimToken, std::nullopt, settings_.maxDocumentBytes);
    QByteArray contentType = headerOf(response.headers, "content-type");
    // Only the start of the content type is checked, so parameters after application/pdf are
    // accepted; the comparison is case-sensitive.
    if (!contentType.startsWith("application/pdf")) {
        throw AppError(std::string("Le document reçu n’est pas un PDF."));
    }
    co_return RelayDocument{std::move(response.body), std::move(contentType)};
}

QCoro::Task<> RelayApi::printing(RelayConnection connection, QString jobId, QString claimToken) {
    Json body = Json::object();
    body["claim_token"] = claimToken.toStdString();
    // The answer's body is read but not used: only its failures count.
    co_await request(connection.url(),
                     QStringLiteral("jobs/") + jobId + QStringLiteral("/printing"), "POST",
                     connection.token(), std::nullopt, std::move(body));
}

QCoro::Task<> RelayApi::report(RelayConnection connection, JobReport report) {
    // Converts the report and goes through the Json overload, which checks its shape.
    co_await this->report(std::move(connection), report.toJson());
}

QCoro::Task<> RelayApi::report(RelayConnection connection, Json report) {
    if (!report.is_object()) {
        throw DataError(std::string("« report » : objet attendu."));
    }
    const auto jobId = report.find("job_id");
    // The job id taken from the report itself names the path, so a report without a textual job_id
    // is refused before any request.
    if (jobId == report.end() || !jobId->is_string()) {
        throw DataError(std::string("« job_id » : texte attendu dans le compte rendu."));
    }
    const QString path = QStringLiteral("jobs/") + jsonText(*jobId) + QStringLiteral("/report");
    co_await request(connection.url(), path, "POST", connection.token(), std::nullopt,
                     std::move(report));
}

} // namespace pellix::app
