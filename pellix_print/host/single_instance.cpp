#include "pellix_print/host/single_instance.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <algorithm>

namespace pellix::host {
namespace {

// A request is one line of JSON; anything longer is not ours.
constexpr qint64 kMaxRequestBytes = 64 * 1024;
constexpr int kForwardTimeoutMs = 2000;
// Activation tokens and startup identifiers are short printable ASCII texts.
constexpr qsizetype kMaxTokenLength = 1024;

const QString kRaiseKey = QStringLiteral("raise");
const QString kLinkKey = QStringLiteral("link");
const QString kActivationTokenKey = QStringLiteral("activation_token");

bool isTokenText(const QString& token) {
    return token.size() <= kMaxTokenLength && std::all_of(token.begin(), token.end(), [](QChar c) {
               return c.unicode() > 0x20 && c.unicode() < 0x7F;
           });
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent)
    , folder_(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                               : std::move(folder)) {
    // Only this user may connect (the runtime folder is private as well).
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this,
                    [this, socket] { readRequest(socket); });
        }
    });
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::acquire() {
    if (folder_.isEmpty() || !QDir().mkpath(folder_)) {
        return Role::Failed;
    }
    lock_ = std::make_unique<QLockFile>(folder_ + QStringLiteral("/pellix-print.lock"));
    // A lock left by a station that died is taken over (QLockFile checks its process).
    if (lock_->tryLock(0)) {
        return Role::Station;
    }
    if (lock_->error() == QLockFile::LockFailedError) {
        return Role::SecondStart;
    }
    return Role::Failed;
}

QString SingleInstance::startActivationToken() {
    const QString wayland = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    return wayland.isEmpty() ? qEnvironmentVariable("DESKTOP_STARTUP_ID") : wayland;
}

bool SingleInstance::forward(const QString& link, const QString& activationToken) {
    QLocalSocket socket;
    socket.connectToServer(folder_ + QStringLiteral("/pellix-print.socket"));
    if (!socket.waitForConnected(kForwardTimeoutMs)) {
        return false;
    }
    QJsonObject request{{kRaiseKey, true}, {kLinkKey, link}};
    if (!activationToken.isEmpty()) {
        request.insert(kActivationTokenKey, activationToken);
    }
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    const bool written = socket.waitForBytesWritten(kForwardTimeoutMs);
    socket.disconnectFromServer();
    return written;
}

bool SingleInstance::listen() {
    const QString name = folder_ + QStringLiteral("/pellix-print.socket");
    // We hold the lock, so a socket file left there belongs to a station that died.
    QLocalServer::removeServer(name);
    return server_.listen(name);
}

void SingleInstance::readRequest(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequestBytes) {
            socket->abort();
        }
        return;
    }
    const QByteArray line = socket->readLine(kMaxRequestBytes);
    socket->disconnectFromServer();
    const QJsonDocument request = QJsonDocument::fromJson(line);
    if (!request.isObject() || !request.object().value(kRaiseKey).toBool()) {
        return;
    }
    // A token that cannot be one is dropped; the window then comes forward as the desktop allows.
    QString token = request.object().value(kActivationTokenKey).toString();
    if (!isTokenText(token)) {
        token.clear();
    }
    Q_EMIT activated(request.object().value(kLinkKey).toString(), token);
}

} // namespace pellix::host
