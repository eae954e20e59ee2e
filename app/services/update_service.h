#pragma once

#include "app/models/relay.h"
#include "app/services/http_exchange.h"
#include "engine/life_guard.h"
#include "engine/method_channel.h"
#include "engine/value.h"

#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <array>
#include <chrono>
#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pellix::engine {
class Messenger;
}

namespace pellix::app {

// A version number major.minor.patch+build, each part 0..65535. Ordered part by part, the build
// number included: 1.2.3+4 is newer than 1.2.3+3.
class AppVersion {
public:
    AppVersion() = default;
    AppVersion(quint16 major, quint16 minor, quint16 patch, quint16 build)
        : parts_{major, minor, patch, build} {}

    // Reads "major.minor.patch+build" (decimal, no sign, no spaces, no leading zeros). Throws
    // FormatError("Version invalide.") for any other form, FormatError("Version hors limite.")
    // for a part above 65535, and the integer reader's FormatError for a part that does not
    // even fit 64 bits.
    static AppVersion parse(const QString& text);

    const std::array<quint16, 4>& parts() const { return parts_; }
    quint16 build() const { return parts_[3]; }

    // Negative, zero or positive as this version is older, equal or newer.
    int compareTo(const AppVersion& other) const;
    friend std::strong_ordering operator<=>(const AppVersion&, const AppVersion&) = default;
    friend bool operator==(const AppVersion&, const AppVersion&) = default;

    // "1.4.0+12"
    QString toString() const;
    // "1.4.0": major, minor and patch, without the build number.
    QString releaseText() const;

private:
    std::array<quint16, 4> parts_{0, 0, 0, 0};
};

// An offer of a newer release from the release feed.
class UpdateRelease {
public:
    UpdateRelease(AppVersion version, QUrl downloadUrl, QString sha256, qint64 byteSize)
        : version_(version)
        , downloadUrl_(std::move(downloadUrl))
        , sha256_(std::move(sha256))
        , byteSize_(byteSize) {}

    const AppVersion& version() const { return version_; }
    // Where the installer is downloaded (macOS: the appcast on the update server).
    const QUrl& downloadUrl() const { return downloadUrl_; }
    // 64 lower-case hexadecimal digits (macOS: empty).
    const QString& sha256() const { return sha256_; }
    // 1..104857600 (macOS: 0).
    qint64 byteSize() const { return byteSize_; }

    // Turns the decoded feed answer into an offer: none when the answer offers nothing newer
    // than `current`. Every check runs before the comparison, so a faulty answer fails even when
    // it offers nothing newer. Throws AppError("Réponse de mise à jour invalide.") for a missing
    // or mistyped key, AppError("Téléchargement non autorisé.") for an address, digest, size or
    // notes outside the rules, and the failures of AppVersion::parse and of the URI reader.
    // `origin` is the update server's.
    static std::optional<UpdateRelease> parse(const Json& answer, const AppVersion& current,
                                              const std::optional<QString>& platform,
                                              const QUrl& origin);

    // An https address on the update server's host and port, without user information or
    // fragment.
    static bool trustedOrigin(const QUrl& uri, const QUrl& origin);

private:
    AppVersion version_;
    QUrl downloadUrl_;
    QString sha256_;
    qint64 byteSize_;
};

// The application's client of the update channel: calls to the host program, and the handler
// of the host's own calls ("updateStatus").
class NativeUpdateInstaller {
public:
    // Calls go to the host on `toHost`; the handler of the host's calls is installed on
    // `fromHost` at once.
    NativeUpdateInstaller(engine::Messenger& toHost, engine::Messenger& fromHost);
    ~NativeUpdateInstaller();
    NativeUpdateInstaller(const NativeUpdateInstaller&) = delete;
    NativeUpdateInstaller& operator=(const NativeUpdateInstaller&) = delete;

    // The "info" answer. Throws DataError when it is not a map.
    QCoro::Task<engine::ValueMap> info();
    // The staging path of a new download. Throws DataError when it is not a text.
    QCoro::Task<QString> prepare();
    QCoro::Task<> verify(QString path, UpdateRelease release);
    // On success the host closes the application and never answers.
    QCoro::Task<> install(QString path, UpdateRelease release);
    // Removes the handler of the host's calls.
    void detach();

    // Receives each status text of at most 500 characters that the host sends.
    std::function<void(const QString& text)> onStatus;

    // The arguments of "verify" and "installUpdate": "path", "sha256", "byte_size", "version"
    // (without the build number), "build_number", in this order.
    static engine::Value arguments(const QString& path, const UpdateRelease& release);

private:
    void handleHostCall(const engine::MethodCall& call, engine::MethodResult result);

    engine::MethodChannel channel_;
    engine::MethodChannel incoming_;
};

// Limits of the update client. The defaults are those of the station; tests shorten them.
struct UpdateServiceSettings {
    // The update server: "https://host" (port 443) in the station, the simulator's in tests.
    QUrl origin;
    // Release feed: from the request to the response head, between two body chunks, and from
    // the head to the end of the body.
    std::chrono::milliseconds feedHeadTimeout{std::chrono::seconds(20)};
    std::chrono::milliseconds feedChunkTimeout{std::chrono::seconds(20)};
    std::chrono::milliseconds feedBodyTime{std::chrono::seconds(20)};
    qint64 maxFeedBytes = 64 * 1024;
    // Installer download: the same three limits.
    std::chrono::milliseconds downloadHeadTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds downloadChunkTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds downloadTime{std::chrono::minutes(10)};
    // Certificate authorities trusted in addition to the system's, for the simulated update
    // server in tests and the demo only. Empty in the shipped station.
    QList<QSslCertificate> extraCaCertificates;
    // Makes the HTTP client. Empty in the station, which makes a plain QNetworkAccessManager;
    // fuzzing answers the release feed from memory through a manager of its own.
    NetworkClientMaker makeClient;
};

// The release check and the installer download, with an HTTP client of its own. Each operation
// fails by throwing (see app/core/failure.h); the update workflow shows none of these texts.
class UpdateService {
public:
    UpdateService(std::unique_ptr<NativeUpdateInstaller> installer, UpdateServiceSettings settings);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    NativeUpdateInstaller& installer() { return *installer_; }
    const UpdateServiceSettings& settings() const { return settings_; }
    // The platform of the last "info" answer.
    const std::optional<QString>& platform() const { return platform_; }
    // The last installation attempt on this machine reported a failure.
    bool lastUpdateFailed() const { return lastUpdateFailed_; }
    // The last "info" answer said that the system's package manager brings the updates.
    bool systemUpdates() const { return systemUpdates_; }

    // Asks the host which version runs where, then the release feed for a newer release: none
    // when there is none or when the feed serves no release for this platform (then without a
    // request).
    QCoro::Task<std::optional<UpdateRelease>> check();

    // Downloads the release's installer into a new staging file that the host names, and
    // answers its path once its size and SHA-256 as stored match the release. A failed download
    // leaves no staging file.
    QCoro::Task<QString> download(UpdateRelease release);

    // Ends the running requests, refuses every later one and removes the installer's handler.
    void close();
    bool isClosed() const { return closed_; }

private:
    QNetworkReply* get(const QUrl& url);
    QCoro::Task<std::optional<UpdateRelease>> checkFeed(engine::ValueMap info);
    QCoro::Task<QString> downloadAndCheck(UpdateRelease release, QString path);
    QCoro::Task<qint64> receive(const UpdateRelease& release, const QString& path);

    std::unique_ptr<NativeUpdateInstaller> installer_;
    UpdateServiceSettings settings_;
    BoundedHttpClient client_;
    std::optional<QString> platform_;
    bool lastUpdateFailed_ = false;
    bool systemUpdates_ = false;
    bool closed_ = false;
    // Calls waiting on the channel may resume after the service is gone; they look here first.
    engine::Lifetime alive_;
};

} // namespace pellix::app
