#include "pellix_print/host/single_instance.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>

namespace pellix::host {
namespace {

// A request is one line of JSON; anything longer is not ours.
constexpr qint64 kMaxRequestBytes = 64 * 1024;
constexpr int kForwardTimeoutMs = 2000;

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

bool SingleInstance::forward(const QString& link) {
    QLocalSocket socket;
    socket.connectToServer(folder_ + QStringLiteral("/pellix-print.socket"));
    if (!socket.waitForConnected(kForwardTimeoutMs)) {
        return false;
    }
    QJsonObject request{{QStringLiteral("raise"), true}, {QStringLiteral("link"), link}};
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
    if (!request.isObject() || !request.object().value(QStringLiteral("raise")).toBool()) {
        return;
    }
    Q_EMIT activated(request.object().value(QStringLiteral("link")).toString());
}

} // namespace pellix::host
