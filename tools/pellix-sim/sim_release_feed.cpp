/*
 * Serves the simulated update server: the feed reads the station's query, compares its version
 * with the configured release and answers either a fixed "no update" object or the computed offer,
 * while the download endpoint hands out the installer bytes at the one path the offer names. Both
 * handlers record each request first and then run their work through withFault, which may replace
 * or distort the answer and counts down a fault's remaining uses. The offer is rebuilt on every
 * call, so a changed release, patch, omitted keys or origin port shows up in the next answer and
 * in stateJson.
 */
#include "tools/pellix-sim/sim_release_feed.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrl>
#include <array>
#include <optional>
#include <stdexcept>

namespace pellix::sim {

namespace {

// Builds an {"error": message} body through the JSON library, so quotes or accented characters in
// the message are escaped.
HttpResponse failure(int status, const char* message) {
    Json body = Json::object();
    body["error"] = message;
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}

// A form-style query: "+" is a space, the rest percent-decoded.
std::map<QString, QString> formQuery(const QByteArray& query) {
    std::map<QString, QString> values;
    for (QByteArray pair : query.split('&')) {
        // Plus becomes a space before percent-decoding, so "current_version=1.3.0%2B5" decodes to
        // "1.3.0+5", while a raw "1.3.0+5" becomes "1.3.0 5" and fails the version pattern.
        pair.replace('+', ' ');
        const qsizetype equals = pair.indexOf('=');
        const QByteArray name = equals < 0 ? pair : pair.left(equals);
        const QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        // emplace keeps the first value of a repeated name, so "channel=stable&channel=beta" reads
        // as stable; a pair without "=" maps its name to an empty value.
        values.emplace(QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value));
    }
    return values;
}

// "major.minor.patch+build" as four numbers, or none.
std::optional<std::array<qint64, 4>> versionParts(const QString& text) {
    // Each part has one to five digits, so toLongLong cannot overflow; "\z" anchors at the very
    // end, so a trailing newline fails the match. Example: "1.4.0+12" gives {1, 4, 0, 12}.
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{1,5})\\.([0-9]{1,5})\\.([0-9]{1,5})\\+([0-9]{1,5})\\z"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    std::array<qint64, 4> parts{};
    for (int i = 0; i < 4; ++i) {
        parts[static_cast<std::size_t>(i)] = match.captured(i + 1).toLongLong();
    }
    return parts;
}

} // namespace

const std::vector<QString>& ReleaseFeed::endpoints() {
    static const std::vector<QString> names = {QStringLiteral("release"),
                                               QStringLiteral("download")};
    return names;
}

// Starts with the bytes "MZ" and fills up to 300000 bytes with shift-and-xor steps from a fixed
// seed, so every run serves identical bytes and the offered SHA-256 stays the same.
QByteArray ReleaseFeed::defaultInstaller() {
    QByteArray bytes("MZ");
    bytes.reserve(300000);
    quint32 state = 0x2545F491u;
    while (bytes.size() < 300000) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes.append(static_cast<char>(state & 0xFFu));
    }
    return bytes;
}

ReleaseFeed::ReleaseFeed(std::function<QString()> origin) : origin_(std::move(origin)) {}

QByteArray ReleaseFeed::downloadPath() const {
    // The segments are joined as stored, without encoding them again, so "%2B" stays as it is, and
    // handleDownload compares request paths against this byte for byte.
    return "/downloads/" + release_.downloadChannel + '/' + release_.downloadFile;
}

Json ReleaseFeed::offer() const {
    Json answer = Json::object();
    answer["available"] = true;
    answer["update_available"] = true;
    answer["version"] = release_.version.toStdString();
    answer["build_number"] = release_.buildNumber;
    // origin_ is asked on each call, so the URL carries the port the server is listening on at
    // that moment.
    answer["download_url"] = (origin_().toUtf8() + downloadPath()).toStdString();
    answer["sha256"] = QCryptographicHash::hash(release_.installer, QCryptographicHash::Sha256)
                           .toHex()
                           .toStdString();
    answer["byte_size"] = release_.installer.size();
    answer["notes"] = release_.notes.toStdString();
    answer["signature"] = "authenticode";
    answer["installation"] = "one_click";
    // Patched keys overwrite or add to the computed ones, and omitted keys are erased afterwards,
    // so a key that is both patched and omitted is absent.
    for (const auto& [key, value] : answerPatch_.items()) {
        answer[key] = value;
    }
    for (const std::string& key : omittedKeys_) {
        answer.erase(key);
    }
    return answer;
}

HttpResponse ReleaseFeed::handleFeed(const HttpRequest& request) {
    // Recorded before routing and faults, so rejected and faulted requests are counted too.
    requests_.push_back(request);
    return withFault(QStringLiteral("release"), [&] {
        if (request.path != "/api/v1/releases/latest") {
            return failure(404, "Adresse inconnue.");
        }
        if (request.method != "GET") {
            return failure(405, "Méthode non prise en charge.");
        }
        const std::map<QString, QString> query = formQuery(request.query);
        const auto value = [&](const char* name) {
            const auto found = query.find(QString::fromLatin1(name));
            return found == query.end() ? QString() : found->second;
        };
        const auto current = versionParts(value("current_version"));
        if (!current || value("channel") != u"stable") {
            return failure(400, "Requête de mise à jour invalide.");
        }
        const bool served = (value("platform") == u"windows" && value("arch") == u"x64") ||
                            (value("platform") == u"macos" && value("arch") == u"universal");
        // The offered version goes through the same pattern, so a release version such as "1.4"
        // leaves offered empty and every station is told no update is available.
        const auto offered = versionParts(release_.version + QLatin1Char('+') +
                                          QString::number(release_.buildNumber));
        // std::array compares part by part: a current 1.4.0+12 equals the default offer, so no
        // update; 1.3.9+40 is older because the minor part decides before the build.
        if (!served || !offered || *offered <= *current) {
            return HttpResponse::json(200, R"({"available":false,"update_available":false})");
        }
        return HttpResponse::json(200, QByteArray::fromStdString(offer().dump()));
    });
}

HttpResponse ReleaseFeed::handleDownload(const HttpRequest& request) {
    requests_.push_back(request);
    return withFault(QStringLiteral("download"), [&] {
        // Any query string at all, even "?x", makes the download unknown.
        if (request.path != downloadPath() || !request.query.isEmpty()) {
            return failure(404, "Fichier inconnu.");
        }
        if (request.method != "GET") {
            return failure(405, "Méthode non prise en charge.");
        }
        HttpResponse response;
        response.headers.emplace_back(QByteArray("Content-Type"),
                                      QByteArray("application/octet-stream"));
        response.body = release_.installer;
        return response;
    });
}

void ReleaseFeed::setFault(const QString& endpoint, Fault fault) {
    const auto& names = endpoints();
    if (std::find(names.begin(), names.end(), endpoint) == names.end()) {
        throw std::invalid_argument("unknown endpoint " + endpoint.toStdString());
    }
    faults_[endpoint] = std::move(fault);
}

void ReleaseFeed::clearFaults() {
    faults_.clear();
}

HttpResponse ReleaseFeed::withFault(const QString& endpoint,
                                    const std::function<HttpResponse()>& run) {
    const auto it = faults_.find(endpoint);
    if (it == faults_.end()) {
        return run();
    }
    const Fault fault = it->second;
    // The fault is copied before its count is lowered, so its last use still applies after the
    // entry is erased; a count of zero or below is never lowered and keeps the fault until
    // clearFaults.
    if (fault.times > 0 && --it->second.times == 0) {
        faults_.erase(it);
    }
    return fault.apply(run);
}

Json ReleaseFeed::stateJson() const {
    Json state = Json::object();
    state["version"] = release_.version.toStdString();
    state["build_number"] = release_.buildNumber;
    state["download_path"] = downloadPath().toStdString();
    state["installer_bytes"] = release_.installer.size();
    state["offer"] = offer();
    // Only the count of requests is reported, not their contents.
    state["requests"] = requests_.size();
    return state;
}

} // namespace pellix::sim
