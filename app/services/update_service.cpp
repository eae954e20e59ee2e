#include "app/services/update_service.h"

#include "app/core/failure.h"
#include "app/core/json_reader.h"
#include "protocol/update_channel.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace pellix::app {

namespace update = protocol::update;

namespace {

constexpr qint64 maxInstallerBytes = 104857600;
constexpr qsizetype maxNotesLength = 20000;
constexpr qsizetype maxStatusLength = 500;
// The digest of a stored installer is read back in blocks of this size, letting the event loop
// run between them.
constexpr qint64 digestBlockBytes = 4 * 1024 * 1024;

// The staging file is reached from the root one folder at a time without following a link:
// a link placed on its path (a planted file or folder of the user's) is refused, never written,
// read or removed through. Each answers a descriptor, or -1 with errno.
class StagingPath {
public:
    explicit StagingPath(const QString& path) : file_(QFile::encodeName(path).toStdString()) {}

    int openFolder() const {
        const std::filesystem::path folder = file_.parent_path();
        if (!file_.is_absolute() || !file_.has_filename()) {
            errno = EINVAL;
            return -1;
        }
        int current = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const std::filesystem::path& element : folder.relative_path()) {
            if (current < 0) {
                break;
            }
            if (element.empty() || element == ".") {
                continue;
            }
            int next = -1;
            if (element == "..") {
                errno = EINVAL;
            } else {
                next = ::openat(current, element.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            const int error = errno;
            ::close(current);
            errno = error;
            current = next;
        }
        return current;
    }

    int open(int flags) const {
        const int folder = openFolder();
        if (folder < 0) {
            return -1;
        }
        const int file =
            ::openat(folder, file_.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
        const int error = errno;
        ::close(folder);
        errno = error;
        return file;
    }

    void remove() const {
        const int folder = openFolder();
        if (folder >= 0) {
            ::unlinkat(folder, file_.filename().c_str(), 0);
            ::close(folder);
        }
    }

private:
    std::filesystem::path file_;
};

// A staging file that could not be opened: where, and what to check. Logs the system's words.
ServiceError stagingFailure(const QString& path, int error) {
    logLibraryWords("file " + path.toStdString(), QString::fromLocal8Bit(std::strerror(error)));
    return ServiceError(QStringLiteral("Fichier inaccessible : « %1 » n’a pas pu être ouvert. "
                                       "Vérifier que son dossier existe et reste accessible, "
                                       "puis réessayer.")
                            .arg(path));
}

QString closedClientMessage() {
    return BoundedHttpClient::closedMessage();
}
QString invalidVersionText() {
    return QStringLiteral("Version invalide.");
}
QString versionOutOfRangeText() {
    return QStringLiteral("Version hors limite.");
}
QString invalidAnswerText() {
    return QStringLiteral("Réponse de mise à jour invalide.");
}
QString downloadNotAllowedText() {
    return QStringLiteral("Téléchargement non autorisé.");
}
QString feedUnavailableText() {
    return QStringLiteral("Recherche de mise à jour indisponible.");
}
QString answerTooLargeText() {
    return QStringLiteral("Réponse trop volumineuse.");
}
QString downloadRefusedText() {
    return QStringLiteral("Téléchargement refusé ou incomplet.");
}
QString downloadOutOfBoundsText() {
    return QStringLiteral("Téléchargement hors limite.");
}
QString integrityText() {
    return QStringLiteral("Intégrité de la mise à jour incorrecte.");
}
// "%1" stands for the limit in seconds.
QString noHeadText() {
    return QStringLiteral("aucune réponse du serveur de mise à jour en %1 s.");
}
QString noDataText() {
    return QStringLiteral("aucune donnée du serveur de mise à jour en %1 s.");
}

// The value of a key when it has that JSON type.
const Json* typed(const Json& object, const char* key, Json::value_t type) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return nullptr;
    }
    if (type == Json::value_t::number_integer) {
        return it->is_number_integer() ? &*it : nullptr;
    }
    return it->type() == type ? &*it : nullptr;
}

bool isTrue(const Json& object, const char* key) {
    const Json* value = typed(object, key, Json::value_t::boolean);
    return value != nullptr && value->get<bool>();
}

bool isFalse(const Json& object, const char* key) {
    const Json* value = typed(object, key, Json::value_t::boolean);
    return value != nullptr && !value->get<bool>();
}

QString textOf(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// The offered version: "version" + "+" + "build_number" in decimal.
AppVersion offeredVersion(const Json& answer) {
    // dump() writes a JSON integer, signed or not, in plain decimal.
    return AppVersion::parse(textOf(answer.at("version")) + QLatin1Char('+') +
                             QString::fromStdString(answer.at("build_number").dump()));
}

// "byte_size" when it is 1..104857600.
std::optional<qint64> allowedByteSize(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto size = value.get<std::uint64_t>();
        return size >= 1 && size <= static_cast<std::uint64_t>(maxInstallerBytes)
                   ? std::optional<qint64>(static_cast<qint64>(size))
                   : std::nullopt;
    }
    const auto size = value.get<std::int64_t>();
    return size >= 1 && size <= maxInstallerBytes ? std::optional<qint64>(size) : std::nullopt;
}

// The download path: "/downloads/<channel>/<file>.exe" in its percent-encoded form, and no
// segment that decodes to something holding "..", "/" or "\".
bool allowedDownloadPath(const QUrl& uri) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("/downloads/[A-Za-z0-9_-]+/[A-Za-z0-9_.+%-]+\\.exe")));
    const QString path = uri.path(QUrl::FullyEncoded);
    if (!pattern.match(path).hasMatch()) {
        return false;
    }
    // Decoded again and again until nothing changes: a "%252e" hides its dot one level deeper,
    // and whoever serves or stores the file may decode once more.
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        QString decoded = segment;
        for (;;) {
            if (decoded.contains(QStringLiteral("..")) || decoded.contains(QLatin1Char('/')) ||
                decoded.contains(QLatin1Char('\\'))) {
                return false;
            }
            const QString next = QUrl::fromPercentEncoding(decoded.toUtf8());
            if (next == decoded) {
                break;
            }
            decoded = next;
        }
    }
    return true;
}

// A form-style query value: everything but the unreserved characters is percent-encoded, so
// the "+" of a version travels as %2B.
QString formValue(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString mapText(const engine::ValueMap& map, const char* key) {
    const std::string* text = map.get(key).ifString();
    return text ? QString::fromStdString(*text) : QString();
}

} // namespace

// --- AppVersion

AppVersion AppVersion::parse(const QString& text) {
    // The whole text, nothing after it (not even a line end), digits 0 to 9 only.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\+(0|[1-9][0-9]*)")));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        throw FormatError(invalidVersionText());
    }
    // Each group as a decimal integer, in order.
    std::array<qint64, 4> values{};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[static_cast<std::size_t>(i)] = match.captured(i + 1).toLongLong(&ok);
        if (!ok) {
            throw FormatError(QStringLiteral("nombre trop grand pour un entier de 64 bits."));
        }
    }
    // Each part fits 16 bits.
    for (const qint64 value : values) {
        if (value > 0xFFFF) {
            throw FormatError(versionOutOfRangeText());
        }
    }
    return AppVersion(static_cast<quint16>(values[0]), static_cast<quint16>(values[1]),
                      static_cast<quint16>(values[2]), static_cast<quint16>(values[3]));
}

int AppVersion::compareTo(const AppVersion& other) const {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (parts_[i] != other.parts_[i]) {
            return parts_[i] < other.parts_[i] ? -1 : 1;
        }
    }
    return 0;
}

QString AppVersion::toString() const {
    return releaseText() + QLatin1Char('+') + QString::number(parts_[3]);
}

QString AppVersion::releaseText() const {
    return QStringLiteral("%1.%2.%3").arg(parts_[0]).arg(parts_[1]).arg(parts_[2]);
}

// --- UpdateRelease

bool UpdateRelease::trustedOrigin(const QUrl& uri, const QUrl& origin) {
    // QUrl holds hosts in lower case.
    return uri.scheme().toLower() == QStringLiteral("https") && !uri.host().isEmpty() &&
           uri.host() == origin.host() && uri.port(443) == origin.port(443) &&
           uri.userInfo().isEmpty() && !uri.hasFragment();
}

std::optional<UpdateRelease> UpdateRelease::parse(const Json& answer, const AppVersion& current,
                                                  const std::optional<QString>& platform,
                                                  const QUrl& origin) {
    if (!answer.is_object()) {
        throw DataError(std::string("réponse de mise à jour : objet JSON attendu."));
    }
    using Type = Json::value_t;
    // The short answer without an offer.
    if (isFalse(answer, "available") && isFalse(answer, "update_available")) {
        return std::nullopt;
    }
    const Json* notes = typed(answer, "notes", Type::string);

    // The macOS variant: the appcast on the update server is the download.
    if (platform == QStringLiteral("macos")) {
        if (!isTrue(answer, "available") || !typed(answer, "update_available", Type::boolean) ||
            !typed(answer, "version", Type::string) ||
            !typed(answer, "build_number", Type::number_integer) || !notes ||
            textOf(*notes).size() > maxNotesLength) {
            throw AppError(invalidAnswerText());
        }
        const AppVersion offered = offeredVersion(answer);
        if (offered.compareTo(current) <= 0 || isFalse(answer, "update_available")) {
            return std::nullopt;
        }
        QUrl appcast = origin;
        appcast.setPath(QStringLiteral("/macos/appcast.xml"));
        return UpdateRelease(offered, appcast, QString(), 0);
    }

    // Any other platform: every key present with its type.
    const Json* signature = typed(answer, "signature", Type::string);
    const Json* installation = typed(answer, "installation", Type::string);
    if (!isTrue(answer, "available") || !typed(answer, "update_available", Type::boolean) ||
        !typed(answer, "version", Type::string) || !typed(answer, "download_url", Type::string) ||
        !typed(answer, "sha256", Type::string) || !notes ||
        !typed(answer, "build_number", Type::number_integer) ||
        !typed(answer, "byte_size", Type::number_integer) || !signature ||
        signature->get<std::string>() != "authenticode" || !installation ||
        installation->get<std::string>() != "one_click") {
        throw AppError(invalidAnswerText());
    }
    // The offered version, then its download address read strictly.
    const AppVersion offered = offeredVersion(answer);
    const QUrl download(textOf(answer.at("download_url")), QUrl::StrictMode);
    if (!download.isValid()) {
        throw FormatError(QStringLiteral("adresse de téléchargement illisible."));
    }
    // The address, digest, size and notes within the rules.
    static const QRegularExpression digestPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-fA-F0-9]{64}")));
    const QString sha256 = textOf(answer.at("sha256"));
    const std::optional<qint64> byteSize = allowedByteSize(answer.at("byte_size"));
    if (!trustedOrigin(download, origin) || download.hasQuery() || !allowedDownloadPath(download) ||
        !digestPattern.match(sha256).hasMatch() || !byteSize ||
        textOf(*notes).size() > maxNotesLength) {
        throw AppError(downloadNotAllowedText());
    }
    // Only now, with every rule checked, whether the offer is newer.
    if (offered.compareTo(current) <= 0 || isFalse(answer, "update_available")) {
        return std::nullopt;
    }
    return UpdateRelease(offered, download, sha256.toLower(), *byteSize);
}

// --- NativeUpdateInstaller

NativeUpdateInstaller::NativeUpdateInstaller(engine::Messenger& toHost, engine::Messenger& fromHost)
    : channel_(toHost, update::kChannelName)
    , incoming_(fromHost, update::kChannelName) {
    incoming_.setMethodCallHandler(
        [this](const engine::MethodCall& call, engine::MethodResult result) {
            handleHostCall(call, std::move(result));
        });
}

NativeUpdateInstaller::~NativeUpdateInstaller() {
    detach();
}

void NativeUpdateInstaller::detach() {
    incoming_.setMethodCallHandler(nullptr);
}

void NativeUpdateInstaller::handleHostCall(const engine::MethodCall& call,
                                           engine::MethodResult result) {
    // Only a status text of reasonable length is passed on; everything else is ignored. Every
    // call is answered, with null.
    if (call.method == update::method::kUpdateStatus && onStatus) {
        if (const std::string* text = call.arguments.ifString()) {
            const QString status = QString::fromStdString(*text);
            if (status.size() <= maxStatusLength) {
                // The receiver may end this installer; answer first.
                const auto receiver = onStatus;
                result.success();
                receiver(status);
                return;
            }
        }
    }
    result.success();
}

engine::Value NativeUpdateInstaller::arguments(const QString& path, const UpdateRelease& release) {
    engine::ValueMap map;
    map.set(update::key::kPath, path.toStdString());
    map.set(update::key::kSha256, release.sha256().toStdString());
    map.set(update::key::kByteSize, std::int64_t{release.byteSize()});
    map.set(update::key::kVersion, release.version().releaseText().toStdString());
    map.set(update::key::kBuildNumber, std::int64_t{release.version().build()});
    return engine::Value(std::move(map));
}

QCoro::Task<engine::ValueMap> NativeUpdateInstaller::info() {
    const engine::Value answer = co_await channel_.invoke(update::method::kInfo);
    if (!answer.isMap()) {
        throw DataError(std::string("réponse « info » : table attendue."));
    }
    co_return answer.asMap();
}

QCoro::Task<QString> NativeUpdateInstaller::prepare() {
    const engine::Value answer = co_await channel_.invoke(update::method::kPrepare);
    if (!answer.isString()) {
        throw DataError(std::string("réponse « prepare » : chemin attendu."));
    }
    co_return QString::fromStdString(answer.asString());
}

QCoro::Task<> NativeUpdateInstaller::verify(QString path, UpdateRelease release) {
    co_await channel_.invoke(update::method::kVerify, arguments(path, release));
}

QCoro::Task<> NativeUpdateInstaller::install(QString path, UpdateRelease release) {
    co_await channel_.invoke(update::method::kInstallUpdate, arguments(path, release));
}

// --- UpdateService

UpdateService::UpdateService(std::unique_ptr<NativeUpdateInstaller> installer,
                             UpdateServiceSettings settings)
    : installer_(std::move(installer))
    , settings_(std::move(settings))
    , client_(settings_.makeClient, settings_.extraCaCertificates) {}

UpdateService::~UpdateService() {
    // A request still waiting ends now, while this object lives.
    close();
}

void UpdateService::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    installer_->detach();
    client_.close();
}

QNetworkReply* UpdateService::get(const QUrl& url) {
    QNetworkRequest request(url);
    // The bytes counted and digested are the bytes sent: no transparent decompression.
    request.setRawHeader("Accept-Encoding", "identity");
    return client_.get(std::move(request));
}

QCoro::Task<std::optional<UpdateRelease>> UpdateService::check() {
    const engine::LifeGuard self(alive_);
    if (closed_) {
        throw HttpClientError(closedClientMessage());
    }
    // Which version runs where.
    engine::ValueMap info = co_await installer_->info();
    if (!self || closed_) {
        throw HttpClientError(closedClientMessage());
    }
    // Recorded before the platform test, so also when no request follows.
    lastUpdateFailed_ =
        mapText(info, update::key::kLastResult).startsWith(QStringLiteral("failed"));
    // The platform, which decides how the feed's answer reads.
    const std::string* platform = info.get(update::key::kPlatform).ifString();
    platform_ = platform ? std::optional<QString>(QString::fromStdString(*platform)) : std::nullopt;
    // The system's package manager updates a packaged station: nothing to look for.
    systemUpdates_ = info.get(update::key::kSystemUpdates) == engine::Value(true);
    if (systemUpdates_) {
        co_return std::nullopt;
    }
    co_return co_await checkFeed(std::move(info));
}

QCoro::Task<std::optional<UpdateRelease>> UpdateService::checkFeed(engine::ValueMap info) {
    // Only the platforms that the feed serves.
    const std::string* platform = info.get(update::key::kPlatform).ifString();
    const std::string* arch = info.get(update::key::kArch).ifString();
    const bool supported = platform && arch &&
                           ((*platform == "windows" && *arch == "x64") ||
                            (*platform == "macos" && *arch == "universal"));
    if (!supported) {
        co_return std::nullopt;
    }
    // The running version.
    const engine::Value& versionValue = info.get(update::key::kVersion);
    if (!versionValue.isString()) {
        throw DataError(std::string("réponse « info » : version attendue."));
    }
    const AppVersion current = AppVersion::parse(QString::fromStdString(versionValue.asString()));

    // The feed address.
    QUrl url = settings_.origin;
    url.setPath(QStringLiteral("/api/v1/releases/latest"));
    url.setQuery(QStringLiteral("platform=") + formValue(QString::fromStdString(*platform)) +
                     QStringLiteral("&arch=") + formValue(QString::fromStdString(*arch)) +
                     QStringLiteral("&current_version=") + formValue(current.toString()) +
                     QStringLiteral("&channel=stable"),
                 QUrl::StrictMode);

    // The request, without redirects.
    HttpExchange exchange(client_, get(url));
    co_await exchange.awaitHead(settings_.feedHeadTimeout, noHeadText());

    // Anything but 200, redirects included. The body is dropped with the connection.
    if (exchange.status() != 200) {
        exchange.drop();
        throw AppError(feedUnavailableText());
    }

    // The body, bounded in size and in time.
    BodyLimits limits;
    limits.maxBytes = settings_.maxFeedBytes;
    limits.deadline = QDeadlineTimer(settings_.feedBodyTime);
    limits.tooLargeText = answerTooLargeText();
    limits.gapTimeout = settings_.feedChunkTimeout;
    limits.gapTimeoutText = noDataText();
    const QByteArray kept = co_await exchange.readBody(std::move(limits));

    // UTF-8 JSON, an object.
    // Stateless: a character cut at the end is an error now, not kept for a next call.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(kept);
    if (decoder.hasError()) {
        throw DataError(std::string("réponse de mise à jour mal encodée."));
    }
    const Json answer = readJson(text.toStdString());
    if (!answer.is_object()) {
        throw DataError(std::string("réponse de mise à jour : objet JSON attendu."));
    }
    // The offer, by the answer's rules.
    co_return UpdateRelease::parse(answer, current, platform_, settings_.origin);
}

QCoro::Task<QString> UpdateService::download(UpdateRelease release) {
    const engine::LifeGuard self(alive_);
    if (closed_) {
        throw HttpClientError(closedClientMessage());
    }
    // The staging path; nothing exists yet when this fails.
    const QString path = co_await installer_->prepare();
    if (!self || closed_) {
        throw HttpClientError(closedClientMessage());
    }
    try {
        co_return co_await downloadAndCheck(std::move(release), path);
    } catch (...) {
        // No partial or unverified installer stays behind; a failure to remove it is left to
        // the next download, which uses a new folder anyway.
        StagingPath(path).remove();
        throw;
    }
}

// The body of a download into its staging file. Answers the bytes received.
QCoro::Task<qint64> UpdateService::receive(const UpdateRelease& release, const QString& path) {
    // The request, without redirects.
    HttpExchange exchange(client_, get(release.downloadUrl()));
    co_await exchange.awaitHead(settings_.downloadHeadTimeout, noHeadText());

    // Status 200 and, when declared, the announced length.
    const QVariant declared = exchange.reply()->header(QNetworkRequest::ContentLengthHeader);
    if (exchange.status() != 200 ||
        (declared.isValid() && declared.toLongLong() != release.byteSize())) {
        exchange.drop();
        throw AppError(downloadRefusedText());
    }

    // The staging file, new or cut to nothing, never through a link. Closed on every way out.
    const int descriptor = StagingPath(path).open(O_WRONLY | O_CREAT | O_TRUNC);
    if (descriptor < 0) {
        const int error = errno;
        exchange.drop();
        throw stagingFailure(path, error);
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        exchange.drop();
        throw fileFailure(file);
    }
    // The time of the whole body runs from here.
    BodyLimits limits;
    limits.deadline = QDeadlineTimer(settings_.downloadTime);
    // The body, chunk by chunk; the bounds are checked before each write, so at most
    // `byteSize` bytes reach the disk.
    limits.maxBytes = release.byteSize();
    limits.tooLargeText = downloadOutOfBoundsText();
    limits.gapTimeout = settings_.downloadChunkTimeout;
    limits.gapTimeoutText = noDataText();
    // A body that ends before its declared length is a short body, judged below like one
    // without a declared length.
    limits.closedConnectionEndsBody = true;
    qint64 received = 0;
    co_await exchange.readBody(std::move(limits), [&file, &received](const QByteArray& chunk) {
        if (file.write(chunk) != chunk.size()) {
            throw fileFailure(file);
        }
        received += chunk.size();
    });
    // Everything written is in the file before it is read back.
    if (!file.flush()) {
        throw fileFailure(file);
    }
    file.close();
    co_return received;
}

QCoro::Task<QString> UpdateService::downloadAndCheck(UpdateRelease release, QString path) {
    const engine::LifeGuard self(alive_);
    const qint64 received = co_await receive(release, path);

    // The digest of the file as stored.
    if (received == release.byteSize()) {
        // Non-blocking: a pipe placed there must not hold the download forever.
        const int descriptor = StagingPath(path).open(O_RDONLY | O_NONBLOCK);
        if (descriptor < 0) {
            throw stagingFailure(path, errno);
        }
        QFile stored;
        if (!stored.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(descriptor);
            throw fileFailure(stored);
        }
        QCryptographicHash digest(QCryptographicHash::Sha256);
        for (;;) {
            const QByteArray block = stored.read(digestBlockBytes);
            if (block.isEmpty()) {
                break;
            }
            digest.addData(block);
            // Let the screens breathe between blocks.
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            if (!self || closed_) {
                throw HttpClientError(closedClientMessage());
            }
        }
        if (stored.error() != QFileDevice::NoError) {
            throw fileFailure(stored);
        }
        if (QString::fromLatin1(digest.result().toHex()) == release.sha256()) {
            co_return path;
        }
    }
    // Ended early, or another content.
    throw AppError(integrityText());
}

} // namespace pellix::app
