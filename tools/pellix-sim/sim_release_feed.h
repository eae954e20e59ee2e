#pragma once

#include "tools/pellix-sim/sim_http.h"
#include "tools/pellix-sim/sim_print_api.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <vector>

namespace pellix::sim {

// The update server: the release feed "/api/v1/releases/latest" and the installer downloads
// below "/downloads/", on the simulator's HTTPS origin.
//
// The feed offers the configured release to a station whose "current_version" is older, and
// answers {"available": false, "update_available": false} to one that is up to date. The offer
// names the installer at "/downloads/<channel>/<file>" with its real size and SHA-256, unless
// the answer is patched.
class ReleaseFeed {
public:
    struct Release {
        QString version = QStringLiteral("1.4.0");
        qint64 buildNumber = 12;
        QString notes = QStringLiteral("Corrections et améliorations.");
        // The path segments of the download, as sent (percent-encoded).
        QByteArray downloadChannel = "stable";
        QByteArray downloadFile = "PellixPrint-1.4.0%2B12.exe";
        // The installer served; by default 300000 bytes of a fixed pattern.
        QByteArray installer = defaultInstaller();
    };

    // The endpoints that faults can be set on.
    static const std::vector<QString>& endpoints(); // "release", "download"

    static QByteArray defaultInstaller();

    // `origin` answers the simulator's "https://127.0.0.1:<port>" when asked.
    explicit ReleaseFeed(std::function<QString()> origin);

    HttpResponse handleFeed(const HttpRequest& request);
    HttpResponse handleDownload(const HttpRequest& request);

    void setRelease(Release release) { release_ = std::move(release); }
    const Release& release() const { return release_; }
    // Keys set over the computed offer (any JSON, null included)...
    void setAnswerPatch(Json patch) { answerPatch_ = std::move(patch); }
    // ...and keys left out of it.
    void setOmittedKeys(std::vector<std::string> keys) { omittedKeys_ = std::move(keys); }
    // The download path, percent-encoded: "/downloads/stable/PellixPrint-1.4.0%2B12.exe".
    QByteArray downloadPath() const;
    // The offer as the feed would answer it to an older station.
    Json offer() const;

    void setFault(const QString& endpoint, Fault fault);
    void clearFaults();

    // Every request received, oldest first.
    const std::vector<HttpRequest>& requests() const { return requests_; }
    Json stateJson() const;

private:
    HttpResponse withFault(const QString& endpoint, const std::function<HttpResponse()>& run);

    std::function<QString()> origin_;
    Release release_;
    Json answerPatch_ = Json::object();
    std::vector<std::string> omittedKeys_;
    std::map<QString, Fault> faults_;
    std::vector<HttpRequest> requests_;
};

} // namespace pellix::sim
