/*
 * Simulates the print service's API: handle records every request, maps its path under apiRoot to
 * one of six endpoints and an optional job id, and lets any Fault set for that endpoint replace or
 * alter the answer that route would give. route checks the method, authenticates the station by
 * bearer token and dispatches to the endpoint's method. State is shared in memory: grants_ holds
 * pairing codes and tokens not yet used, stations_ the paired stations, jobs_ the jobs and their
 * claims, faults_ one fault per endpoint and requests_ every request received. A station must pair
 * first, then claim a job to get the claim token that document, printing and report require.
 */
#include "tools/pellix-sim/sim_print_api.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QUrl>
#include <stdexcept>

namespace pellix::sim {

namespace {

const QByteArray apiRoot = "/api/v2/print/";

// The only caller checks is_string first; get<std::string> throws on any other type.
QString text(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

std::string utf8(const QString& value) {
    return value.toStdString();
}

// Every error answer has the same shape: a JSON object with a single "error" text.
HttpResponse failure(int status, const QString& message) {
    Json body = Json::object();
    body["error"] = utf8(message);
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}

HttpResponse success(int status, const Json& body) {
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}

// Malformed JSON, an empty body and any non-object value all give nullopt.
std::optional<Json> parseBody(const HttpRequest& request) {
    try {
        Json body = Json::parse(request.body.toStdString());
        if (body.is_object()) {
            return body;
        }
    } catch (const nlohmann::json::exception&) {
        // Answered as a bad request by the caller.
    }
    return std::nullopt;
}

std::optional<QString> textMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return text(*it);
}

// Absent and null both mean not set; any other non-integer, floats and texts included, throws
// invalid_argument naming the key.
template <typename T> std::optional<T> optionalNumber(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_number_integer()) {
        throw std::invalid_argument(std::string(key) + " must be an integer");
    }
    return it->get<T>();
}

std::optional<QByteArray> optionalBytes(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw std::invalid_argument(std::string(key) + " must be a text");
    }
    return QByteArray::fromStdString(it->get<std::string>());
}

} // namespace

// Eight 32-bit words fill the 32 bytes, and unpadded base64url turns them into 43 characters, the
// length pair() uses to tell a token from a typed code.
QString randomToken() {
    QByteArray bytes(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Any badly typed or negative field throws invalid_argument, so the caller gets either a complete
// fault or an exception.
Fault Fault::fromJson(const Json& json) {
    if (!json.is_object()) {
        throw std::invalid_argument("a fault is a JSON object");
    }
    Fault fault;
    fault.status = optionalNumber<int>(json, "status");
    if (const auto it = json.find("error"); it != json.end()) {
        // Kept as whatever JSON it is, so apply can answer with an object or a number as well as a
        // text.
        fault.error = *it;
    }
    fault.body = optionalBytes(json, "body");
    fault.redirect = optionalBytes(json, "redirect");
    fault.contentType = optionalBytes(json, "content_type");
    // Absent leaves the handler's Content-Type; null, read as nullopt above, becomes an empty
    // value, which apply turns into no Content-Type at all.
    if (const auto it = json.find("content_type"); it != json.end() && it->is_null()) {
        fault.contentType = QByteArray(); // null: no content type at all
    }
    fault.headDelay =
        std::chrono::milliseconds(optionalNumber<qint64>(json, "head_delay_ms").value_or(0));
    fault.stallAfter = optionalNumber<qint64>(json, "stall_after_bytes");
    // May be negative: the HTTP layer then sends no Content-Length and ends the body by closing.
    fault.declaredLength = optionalNumber<qint64>(json, "declared_length");
    fault.bodySize = optionalNumber<qint64>(json, "body_size");
    fault.extraBytes = optionalNumber<qint64>(json, "extra_bytes").value_or(0);
    fault.missingBytes = optionalNumber<qint64>(json, "missing_bytes").value_or(0);
    fault.changeByteAt = optionalNumber<qint64>(json, "change_byte_at");
    fault.dripBytes = optionalNumber<qint64>(json, "drip_bytes").value_or(0);
    fault.dripInterval =
        std::chrono::milliseconds(optionalNumber<qint64>(json, "drip_interval_ms").value_or(0));
    // Only these fields are range-checked; stall_after_bytes, declared_length and body_size are
    // taken as given.
    if (fault.extraBytes < 0 || fault.missingBytes < 0 || fault.dripBytes < 0 ||
        fault.dripInterval.count() < 0 || (fault.changeByteAt && *fault.changeByteAt < 0)) {
        throw std::invalid_argument("sizes, offsets and intervals cannot be negative");
    }
    if (const auto it = json.find("reset"); it != json.end()) {
        if (!it->is_boolean()) {
            throw std::invalid_argument("reset must be true or false");
        }
        fault.reset = it->get<bool>();
    }
    // The default -1 keeps the fault until it is cleared; applyFault uses up a positive count, and
    // 0 never counts down either.
    fault.times = optionalNumber<int>(json, "times").value_or(-1);
    // A redirect needs no status, since apply defaults it to 302.
    if ((fault.error || fault.body) && !fault.status) {
        throw std::invalid_argument("error and body need a status");
    }
    return fault;
}

const std::vector<QString>& PrintApi::endpoints() {
    // The one list used both for routing in handle and for the endpoint check in setFault.
    static const std::vector<QString> names = {
        QStringLiteral("pairings"), QStringLiteral("jobs"),     QStringLiteral("claim"),
        QStringLiteral("document"), QStringLiteral("printing"), QStringLiteral("report")};
    return names;
}

PrintApi::PrintApi() : PrintApi(Settings()) {}

PrintApi::PrintApi(Settings settings) : settings_(std::move(settings)) {}

QString PrintApi::newPairingCode(const QString& deviceName) {
    // 32 symbols, so bounded(32) can reach each of them; 12 draws give 60 random bits.
    static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    QString code;
    for (int i = 0; i < 12; ++i) {
        code += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(32)]);
    }
    // Stored without dashes, which is why pair() strips them; a repeated code overwrites the
    // earlier grant.
    grants_[code] = Grant{deviceName, std::chrono::steady_clock::now() + settings_.codeLifetime};
    // Shown as three groups of four, e.g. XXXX-XXXX-XXXX.
    return code.left(4) + QLatin1Char('-') + code.mid(4, 4) + QLatin1Char('-') + code.mid(8);
}

QString PrintApi::newPairingToken(const QString& deviceName) {
    const QString token = randomToken();
    // 43 characters long, so pair() looks it up exactly as given.
    grants_[token] = Grant{deviceName, std::chrono::steady_clock::now() + settings_.codeLifetime};
    return token;
}

QString PrintApi::addJob(QByteArray document, QString filename, std::optional<QString> orderNumber,
                         std::optional<QString> carrier, bool reprint) {
    Job job;
    job.id = QStringLiteral("job-%1").arg(nextJob_++);
    job.filename = std::move(filename);
    // Hashed before the document is moved into the job, while it still holds the bytes; hex gives
    // 64 lowercase characters.
    job.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(document, QCryptographicHash::Sha256).toHex());
    job.document = std::move(document);
    job.orderNumber = std::move(orderNumber);
    job.carrier = std::move(carrier);
    job.reprint = reprint;
    job.createdAt = QDateTime::currentDateTimeUtc();
    jobs_.push_back(std::move(job));
    return jobs_.back().id;
}

void PrintApi::setFault(const QString& endpoint, Fault fault) {
    const auto& names = endpoints();
    // An unknown name throws instead of being stored; a known one replaces its earlier fault.
    if (std::find(names.begin(), names.end(), endpoint) == names.end()) {
        throw std::invalid_argument("unknown endpoint " + endpoint.toStdString());
    }
    faults_[endpoint] = std::move(fault);
}

void PrintApi::clearFaults() {
    faults_.clear();
}

const PrintApi::Job* PrintApi::job(const QString& id) const {
    // Linear search; nullptr when no job has that id.
    for (const Job& candidate : jobs_) {
        if (candidate.id == id) {
            return &candidate;
        }
    }
    return nullptr;
}

PrintApi::Job* PrintApi::findJob(const QString& id) {
    // Reuses the const lookup; casting constness away is valid here because this object is not
    // const.
    return const_cast<Job*>(std::as_const(*this).job(id));
}

Json PrintApi::jobJson(const Job& job) {
    Json json = Json::object();
    json["id"] = utf8(job.id);
    json["filename"] = utf8(job.filename);
    json["status"] = utf8(job.status);
    json["sha256"] = utf8(job.sha256);
    json["reprint"] = job.reprint;
    // Absent optional fields go out as JSON null rather than being left out.
    json["order_number"] = job.orderNumber ? Json(utf8(*job.orderNumber)) : Json(nullptr);
    json["carrier"] = job.carrier ? Json(utf8(*job.carrier)) : Json(nullptr);
    json["error"] = job.error ? Json(utf8(*job.error)) : Json(nullptr);
    json["created_at"] = utf8(job.createdAt.toString(Qt::ISODateWithMs));
    return json;
}

Json PrintApi::stateJson() const {
    Json state = Json::object();
    state["firm_name"] = utf8(settings_.firmName);
    state["firm_token"] = utf8(settings_.firmToken);
    Json stations = Json::array();
    for (const Station& station : stations_) {
        stations.push_back(
            {{"device_id", utf8(station.deviceId)}, {"device_name", utf8(station.deviceName)}});
    }
    state["stations"] = stations;
    Json jobs = Json::array();
    for (const Job& job : jobs_) {
        Json entry = jobJson(job);
        // Adds what API answers never show: the claiming station, the attempt id and, once
        // claimed, how the claim answer went and how many requests named the job since.
        entry["claimed_by"] = utf8(job.claimedBy);
        entry["attempt_id"] = job.attemptId ? Json(utf8(*job.attemptId)) : Json(nullptr);
        if (!job.claimAnswer.isEmpty()) {
            entry["claim"] = {{"answer", utf8(job.claimAnswer)},
                              {"at_ms", job.claimedAtMs},
                              {"requests_since", job.requestsSinceClaim}};
        }
        jobs.push_back(entry);
    }
    state["jobs"] = jobs;
    // Refused requests count too, since handle records each one before routing.
    state["requests"] = requests_.size();
    return state;
}

const PrintApi::Station* PrintApi::authenticate(const HttpRequest& request) const {
    const QByteArray authorization = request.header("Authorization");
    // The scheme must be "Bearer " in exactly that case; everything after those 7 characters is
    // the token.
    if (!authorization.startsWith("Bearer ")) {
        return nullptr;
    }
    const QString token = QString::fromUtf8(authorization.mid(7));
    for (const Station& station : stations_) {
        // Tokens are compared exactly; the pointer returned refers into stations_.
        if (station.token == token) {
            return &station;
        }
    }
    return nullptr;
}

HttpResponse PrintApi::handle(const HttpRequest& request) {
    requests_.push_back(request);
    const QString rest = QString::fromUtf8(request.path.mid(apiRoot.size()));
    const QStringList parts = rest.split(QLatin1Char('/'));
    QString endpoint;
    QString jobId;
    // Example: /api/v2/print/jobs/job-3/claim gives jobs, job-3 and claim, while
    // /api/v2/print/jobs gives jobs alone; any other shape leaves endpoint empty, which matches no
    // name.
    if (parts.size() == 1 && (parts[0] == u"pairings" || parts[0] == u"jobs")) {
        endpoint = parts[0];
    } else if (parts.size() == 3 && parts[0] == u"jobs") {
        // Job ids arrive percent-encoded in the path.
        jobId = QUrl::fromPercentEncoding(parts[1].toUtf8());
        endpoint = parts[2];
    }
    const auto& names = endpoints();
    // The prefix is checked only here, so a path outside apiRoot is refused even when its tail
    // looks like an endpoint; jobs with a job id is refused too.
    if (!request.path.startsWith(apiRoot) ||
        std::find(names.begin(), names.end(), endpoint) == names.end() ||
        (endpoint == u"jobs" && !jobId.isEmpty())) {
        return failure(404, QStringLiteral("Adresse inconnue."));
    }
    Job* const named = jobId.isEmpty() ? nullptr : findJob(jobId);
    // The token from before the call lets the code below tell whether this request made a new
    // claim.
    const QString tokenBefore = named ? named->claimToken : QString();
    if (named && !tokenBefore.isEmpty()) {
        // Counts the requests naming the job after it was claimed; a new claim resets the count.
        ++named->requestsSinceClaim;
    }
    HttpResponse response =
        applyFault(endpoint, request, [&] { return route(request, endpoint, jobId); });
    // The token changes only when route's claim ran, which happens with no fault or with one
    // setting neither status nor redirect. The label records how that answer, carrying the new
    // token, was delivered, tested in this order; drip or a wrong declared length still counts as
    // sent.
    if (named && endpoint == u"claim" && named->claimToken != tokenBefore) {
        named->claimedAtMs = QDateTime::currentMSecsSinceEpoch();
        named->requestsSinceClaim = 0;
        named->claimAnswer = response.reset                   ? QStringLiteral("reset")
                             : response.stallAfter            ? QStringLiteral("stalled")
                             : response.headDelay.count() > 0 ? QStringLiteral("slow")
                                                              : QStringLiteral("sent");
    }
    return response;
}

HttpResponse PrintApi::applyFault(const QString& endpoint, const HttpRequest& request,
                                  const std::function<HttpResponse()>& run) {
    const auto it = faults_.find(endpoint);
    if (it == faults_.end()) {
        return run();
    }
    // Copied before the count goes down, so the fault still applies on the use that erases it.
    const Fault fault = it->second;
    // Example: times 2 covers two requests, and the second brings it to 0 and removes it.
    if (fault.times > 0 && --it->second.times == 0) {
        faults_.erase(it);
    }
    (void)request;
    return fault.apply(run);
}

HttpResponse Fault::apply(const std::function<HttpResponse()>& run) const {
    HttpResponse response;
    // A redirect comes first, then a fixed status, else the real handler; the changes below apply
    // to whichever answer was chosen.
    if (redirect) {
        response.status = status.value_or(302);
        response.headers.emplace_back(QByteArray("Location"), QByteArray(*redirect));
    } else if (status) {
        response.status = *status;
        if (error) {
            Json answer = Json::object();
            answer["error"] = *error;
            // Replaces the whole response, headers included, with the JSON error at that status.
            response = success(*status, answer);
        } else if (body) {
            response.headers.emplace_back(QByteArray("Content-Type"),
                                          QByteArray("text/plain; charset=utf-8"));
            response.body = *body;
        }
    } else {
        response = run();
    }
    // Every existing Content-Type is removed so the fault's value is the only one; an empty value
    // leaves none.
    if (contentType) {
        response.headers.removeIf([](const auto& header) {
            return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
        });
        if (!contentType->isEmpty()) {
            response.headers.emplace_back(QByteArray("Content-Type"), QByteArray(*contentType));
        }
    }
    // The body changes apply in this order. Example: 10 bytes with body_size 16 get 6 spaces (16),
    // extra_bytes 2 adds XX (18), missing_bytes 5 chops to 13, and change_byte_at 12 flips the
    // lowest bit of the last byte; body_size only pads and never shrinks.
    if (bodySize && response.body.size() < *bodySize) {
        response.body.append(QByteArray(*bodySize - response.body.size(), ' '));
    }
    if (extraBytes > 0) {
        response.body.append(QByteArray(extraBytes, 'X'));
    }
    if (missingBytes > 0) {
        // Capped at the body's size, so asking for more than there is leaves an empty body.
        response.body.chop(std::min<qint64>(missingBytes, response.body.size()));
    }
    // An offset past the end is ignored.
    if (changeByteAt && *changeByteAt < response.body.size()) {
        response.body[*changeByteAt] = static_cast<char>(response.body[*changeByteAt] ^ 0x01);
    }
    // Always copied, so a fault's zero defaults also turn off any delivery settings the handler
    // chose.
    response.headDelay = headDelay;
    response.stallAfter = stallAfter;
    response.declaredLength = declaredLength;
    response.dripBytes = dripBytes;
    response.dripInterval = dripInterval;
    response.reset = reset;
    return response;
}

HttpResponse PrintApi::route(const HttpRequest& request, const QString& endpoint,
                             const QString& jobId) {
    // The method is checked before authentication, so a wrong method gets 405 even without a
    // token.
    const QByteArray expectedMethod =
        endpoint == u"jobs" || endpoint == u"document" ? QByteArray("GET") : QByteArray("POST");
    if (request.method != expectedMethod) {
        return failure(405, QStringLiteral("Méthode non prise en charge."));
    }
    // Pairing is the one endpoint that needs no bearer token.
    if (endpoint == u"pairings") {
        return pair(request);
    }
    const Station* station = authenticate(request);
    if (station == nullptr) {
        return failure(401, QStringLiteral("Poste non reconnu. Le connecter à nouveau."));
    }
    if (endpoint == u"jobs") {
        return listJobs(*station);
    }
    // Only an authenticated station learns that a job is unknown.
    Job* job = findJob(jobId);
    if (job == nullptr) {
        return failure(404, QStringLiteral("Impression introuvable."));
    }
    if (endpoint == u"claim") {
        return claim(*station, *job);
    }
    if (endpoint == u"document") {
        return document(request, *station, *job);
    }
    if (endpoint == u"printing") {
        return printing(request, *station, *job);
    }
    // handle passes only names from endpoints(), so the one left is report.
    return report(request, *station, *job);
}

HttpResponse PrintApi::pair(const HttpRequest& request) {
    const std::optional<Json> body = parseBody(request);
    const std::optional<QString> token = body ? textMember(*body, "pairing_token") : std::nullopt;
    // A missing, malformed or non-object body and a token that is not a text all give 400.
    if (!token) {
        return failure(400, QStringLiteral("Jeton de connexion manquant."));
    }
    QString key = *token;
    // Example: "abcd-efgh-jkmn" becomes "ABCDEFGHJKMN", the form newPairingCode stores.
    if (key.size() != 43) {
        // Codes are read as people type them, like the instance's own form does.
        key.remove(QLatin1Char('-')).remove(QLatin1Char(' '));
        key = key.toUpper();
    }
    const auto grant = grants_.find(key);
    // An expired grant stays in the map and keeps getting 422.
    if (grant == grants_.end() || grant->second.expires < std::chrono::steady_clock::now()) {
        return failure(422, QStringLiteral("Code de connexion invalide ou expiré."));
    }
    Station station{QStringLiteral("station-%1").arg(nextStation_++), grant->second.deviceName,
                    randomToken()};
    // Once erased, a second pairing with the same code gets 422.
    grants_.erase(grant); // one use
    stations_.push_back(station);
    Json data = Json::object();
    data["token"] = utf8(station.token);
    data["device_id"] = utf8(station.deviceId);
    data["device_name"] = utf8(station.deviceName);
    data["firm_name"] = utf8(settings_.firmName);
    data["firm_token"] = utf8(settings_.firmToken);
    return success(201, Json{{"data", data}});
}

// The station is not used, so every station sees every job.
HttpResponse PrintApi::listJobs(const Station&) {
    Json data = Json::array();
    // Newest first, as the instance's own pages show them.
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        // A positive listLimit caps the count; 0 or less lists all jobs.
        if (settings_.listLimit > 0 && std::ssize(data) >= settings_.listLimit) {
            break;
        }
        data.push_back(jobJson(*it));
    }
    Json body = Json::object();
    body["data"] = data;
    body["meta"] = {{"firm_token", utf8(settings_.firmToken)}};
    return success(200, body);
}

HttpResponse PrintApi::claim(const Station& station, Job& job) {
    // Only a queued job can be claimed, so any second claim, from whichever station, gets 409.
    if (job.status != u"queued") {
        return failure(409, QStringLiteral("Cette impression n’est plus en attente."));
    }
    job.status = QStringLiteral("claimed");
    // Each claim draws a fresh token, which document, printing and report then require.
    job.claimToken = randomToken();
    job.claimedBy = station.deviceId;
    return success(200, Json{{"data", {{"claim_token", utf8(job.claimToken)}}}});
}

HttpResponse PrintApi::document(const HttpRequest& request, const Station& station, Job& job) {
    // An unclaimed job has an empty token, which a request lacking the header would match; the
    // isEmpty test refuses that case.
    if (job.claimedBy != station.deviceId ||
        QString::fromUtf8(request.header("X-Pellix-Claim-Token")) != job.claimToken ||
        job.claimToken.isEmpty()) {
        return failure(403, QStringLiteral("Jeton de prise en charge invalide."));
    }
    // After a report the job has a final status, so its document can no longer be fetched.
    if (job.status != u"claimed" && job.status != u"printing") {
        return failure(409, QStringLiteral("Document plus disponible."));
    }
    HttpResponse response;
    response.headers.emplace_back(QByteArray("Content-Type"), QByteArray("application/pdf"));
    response.headers.emplace_back(QByteArray("X-Content-SHA256"),
                                  QByteArray(job.sha256.toLatin1()));
    response.body = job.document;
    return response;
}

HttpResponse PrintApi::printing(const HttpRequest& request, const Station& station, Job& job) {
    const std::optional<Json> body = parseBody(request);
    const std::optional<QString> claimToken =
        body ? textMember(*body, "claim_token") : std::nullopt;
    // Here the claim token comes from the JSON body, not from a header as for document.
    if (job.claimedBy != station.deviceId || !claimToken || *claimToken != job.claimToken) {
        return failure(403, QStringLiteral("Jeton de prise en charge invalide."));
    }
    if (job.status != u"claimed" && job.status != u"printing") {
        return failure(409, QStringLiteral("Impression déjà terminée."));
    }
    // May be sent again while printing; the status simply stays printing.
    job.status = QStringLiteral("printing");
    return success(200, Json{{"data", jobJson(job)}});
}

HttpResponse PrintApi::report(const HttpRequest& request, const Station& station, Job& job) {
    const std::optional<Json> body = parseBody(request);
    const std::optional<QString> claimToken =
        body ? textMember(*body, "claim_token") : std::nullopt;
    const std::optional<QString> state = body ? textMember(*body, "state") : std::nullopt;
    const std::optional<QString> error = body ? textMember(*body, "error") : std::nullopt;
    // Checks run in this order: claim (403), then report content (422), then job state (409).
    if (job.claimedBy != station.deviceId || !claimToken || *claimToken != job.claimToken) {
        return failure(403, QStringLiteral("Jeton de prise en charge invalide."));
    }
    // error must be present as a text but may be empty, and job_id must repeat the job's own id;
    // an absent job_id gives nullopt, which never equals it.
    if (!state || !error ||
        (*state != u"submitted_to_device" && *state != u"failed_before_send" &&
         *state != u"needs_review") ||
        textMember(*body, "job_id") != job.id) {
        return failure(422, QStringLiteral("Compte rendu invalide."));
    }
    if (job.status != u"claimed" && job.status != u"printing") {
        // The same report sent again (after a restart) is accepted as it was.
        if (job.status == *state) {
            return success(200, Json{{"data", jobJson(job)}});
        }
        return failure(409, QStringLiteral("Compte rendu déjà reçu."));
    }
    job.status = *state;
    // An empty error is stored as none, so it is shown as null.
    job.error = error->isEmpty() ? std::nullopt : std::optional<QString>(*error);
    // An absent attempt_id clears any earlier one.
    job.attemptId = textMember(*body, "attempt_id");
    return success(200, Json{{"data", jobJson(job)}});
}

} // namespace pellix::sim
