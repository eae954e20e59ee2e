#include "app/services/system_package_updates.h"

#include "app/core/failure.h"

#include <QCoreApplication>
#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QProcess>
#include <memory>
#include <unistd.h>

namespace pellix::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.PackageKit");
const QString kPath = QStringLiteral("/org/freedesktop/PackageKit");
const QString kInterface = QStringLiteral("org.freedesktop.PackageKit");
const QString kTransactionInterface = QStringLiteral("org.freedesktop.PackageKit.Transaction");
const QString kCreateTransaction = QStringLiteral("CreateTransaction");
const QString kRefreshCache = QStringLiteral("RefreshCache");
const QString kGetUpdates = QStringLiteral("GetUpdates");
const QString kUpdatePackages = QStringLiteral("UpdatePackages");

// PackageKit's bitfields and enumerations: the "none" filter, the "only trusted" transaction
// flag, and the "success" exit.
constexpr quint64 kFilterNone = quint64(1) << 1;
constexpr quint64 kOnlyTrusted = quint64(1) << 1;
constexpr uint kExitSuccess = 1;

constexpr int kCallTimeoutMs = 30000;

// What one transaction said, gathered from its signals.
class Transaction : public QObject {
    Q_OBJECT
public:
    QStringList packageIds;
    QString error;
    std::optional<uint> exit;

public Q_SLOTS:
    void onPackage(uint, const QString& packageId, const QString&) { packageIds << packageId; }
    void onErrorCode(uint, const QString& details) { error = details; }
    void onFinished(uint exitCode, uint) {
        exit = exitCode;
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();
};

QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message) {
    QDBusPendingCall pending = bus.asyncCall(message, kCallTimeoutMs);
    const QDBusMessage answer = co_await pending;
    if (answer.type() != QDBusMessage::ReplyMessage) {
        throw AppError(QStringLiteral("PackageKit: ") + answer.errorName() + QStringLiteral(" ") +
                       answer.errorMessage());
    }
    co_return answer;
}

// Creates a transaction, runs `method` in it and waits until it finished: signals are listened
// to before the method is called, so none is missed.
QCoro::Task<std::unique_ptr<Transaction>> runTransaction(QDBusConnection bus, QString method,
                                                         QVariantList arguments,
                                                         std::chrono::milliseconds limit) {
    // 1. A transaction of our own.
    const QDBusMessage create =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, kCreateTransaction);
    const QDBusMessage created = co_await call(bus, create);
    const QString path = qvariant_cast<QDBusObjectPath>(created.arguments().value(0)).path();
    if (path.isEmpty()) {
        throw AppError(QStringLiteral("PackageKit: no transaction"));
    }
    // 2. Its signals.
    auto transaction = std::make_unique<Transaction>();
    bus.connect(kService, path, kTransactionInterface, QStringLiteral("Package"), transaction.get(),
                SLOT(onPackage(uint, QString, QString)));
    bus.connect(kService, path, kTransactionInterface, QStringLiteral("ErrorCode"),
                transaction.get(), SLOT(onErrorCode(uint, QString)));
    bus.connect(kService, path, kTransactionInterface, QStringLiteral("Finished"),
                transaction.get(), SLOT(onFinished(uint, uint)));
    // 3. The method, then its end.
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, path, kTransactionInterface, method);
    message.setArguments(arguments);
    std::exception_ptr failure;
    try {
        co_await call(bus, message);
        if (!transaction->exit) {
            co_await qCoro(transaction.get(), &Transaction::finished, limit);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    bus.disconnect(kService, path, kTransactionInterface, QStringLiteral("Package"),
                   transaction.get(), SLOT(onPackage(uint, QString, QString)));
    bus.disconnect(kService, path, kTransactionInterface, QStringLiteral("ErrorCode"),
                   transaction.get(), SLOT(onErrorCode(uint, QString)));
    bus.disconnect(kService, path, kTransactionInterface, QStringLiteral("Finished"),
                   transaction.get(), SLOT(onFinished(uint, uint)));
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!transaction->exit) {
        throw AppError(QStringLiteral("PackageKit: ") + method + QStringLiteral(" did not end"));
    }
    co_return transaction;
}

QString readLink(const QString& link) {
    char target[4096];
    const ssize_t length = ::readlink(QFile::encodeName(link).constData(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return {};
    }
    return QFile::decodeName(QByteArray(target, static_cast<int>(length)));
}

} // namespace

std::optional<SystemPackageUpdate> stationPackageUpdate(const QString& packageId) {
    const QStringList parts = packageId.split(QLatin1Char(';'));
    if (parts.size() != 4 || parts[0] != QLatin1String(kStationPackageName) || parts[1].isEmpty()) {
        return std::nullopt;
    }
    return SystemPackageUpdate{packageId, parts[1]};
}

RunningProgram RunningProgram::of(const QString& exeLink) {
    static const QString deleted = QStringLiteral(" (deleted)");
    RunningProgram program;
    program.path = exeLink;
    if (exeLink.endsWith(deleted)) {
        program.path.chop(deleted.size());
        program.replaced = true;
    }
    return program;
}

PackageKitUpdates::PackageKitUpdates(QDBusConnection bus, QString exeLink)
    : PackageKitUpdates(std::move(bus), std::move(exeLink), Limits{}) {}

PackageKitUpdates::PackageKitUpdates(QDBusConnection bus, QString exeLink, Limits limits)
    : quit([] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    })
    , bus_(std::move(bus))
    , exeLink_(std::move(exeLink))
    , limits_(limits) {}

QCoro::Task<std::optional<SystemPackageUpdate>> PackageKitUpdates::newerVersion() {
    // Where there is no system bus or no PackageKit, the system's own updates are all there is.
    const QDBusConnection bus = bus_;
    const std::chrono::milliseconds limit = limits_.query;
    if (!bus.isConnected()) {
        co_return std::nullopt;
    }
    try {
        // 1. The sources' newest lists, when the system lets us ask (it needs no password for
        // the person at the desk); the lists already there serve otherwise.
        // (Arguments are built before each wait: GCC 12 cannot keep a braced list across one.)
        const QVariantList notForced{QVariant(false)};
        try {
            co_await runTransaction(bus, kRefreshCache, notForced, limit);
        } catch (...) {
        }
        // 2. The updates the system holds, kept to ours.
        const QVariantList anyPackage{QVariant::fromValue(kFilterNone)};
        const std::unique_ptr<Transaction> updates =
            co_await runTransaction(bus, kGetUpdates, anyPackage, limit);
        if (updates->exit != kExitSuccess) {
            co_return std::nullopt;
        }
        for (const QString& packageId : updates->packageIds) {
            if (std::optional<SystemPackageUpdate> found = stationPackageUpdate(packageId)) {
                co_return found;
            }
        }
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<> PackageKitUpdates::install(SystemPackageUpdate update) {
    const QDBusConnection bus = bus_;
    const std::chrono::milliseconds limit = limits_.install;
    const QVariantList onlyTrustedPackage{QVariant::fromValue(kOnlyTrusted),
                                          QVariant(QStringList{update.packageId})};
    const std::unique_ptr<Transaction> done =
        co_await runTransaction(bus, kUpdatePackages, onlyTrustedPackage, limit);
    if (done->exit != kExitSuccess) {
        throw AppError(QStringLiteral("PackageKit: ") +
                       (done->error.isEmpty() ? QStringLiteral("not installed") : done->error));
    }
}

bool PackageKitUpdates::programReplaced() const {
    const RunningProgram program = RunningProgram::of(readLink(exeLink_));
    // A package removed rather than upgraded leaves nothing to start again.
    return program.replaced && QFileInfo(program.path).isExecutable();
}

bool PackageKitUpdates::restart() {
    const RunningProgram program = RunningProgram::of(readLink(exeLink_));
    if (program.path.isEmpty()) {
        return false;
    }
    // A fixed script: the process to wait for, the program and its arguments are its arguments,
    // never part of its text. The new station starts once this one has let go of everything.
    QStringList arguments{
        QStringLiteral("-c"),
        QStringLiteral("pid=$1; program=$2; shift 2; "
                       "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done; "
                       "exec \"$program\" \"$@\""),
        QStringLiteral("pellix-print-restart"),
        QString::number(QCoreApplication::applicationPid()),
        program.path,
    };
    arguments += QCoreApplication::arguments().mid(1);
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), arguments)) {
        return false;
    }
    if (quit) {
        quit();
    }
    return true;
}

} // namespace pellix::app

#include "system_package_updates.moc"
