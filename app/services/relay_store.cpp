#include "app/services/relay_store.h"

#include "app/core/failure.h"
#include "app/services/secret_service_reader.h"

#include <QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLibrary>
#include <QObject>
#include <coroutine>
#include <qt6keychain/keychain.h>

namespace pellix::app {

namespace {

// Starts a keychain job and resumes once it has finished. The connection is made before the
// start, so an early finish cannot be missed; the resumption is queued, so the job is no longer
// inside its own signal when the caller goes on (and may delete it).
class JobFinished {
public:
    explicit JobFinished(QKeychain::Job& job) : job_(job) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        QObject::connect(
            &job_, &QKeychain::Job::finished, &job_, [waiting] { waiting.resume(); },
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        job_.start();
    }
    void await_resume() const noexcept {}

private:
    QKeychain::Job& job_;
};

const char* actionWords(KeyringAction action) {
    switch (action) {
    case KeyringAction::read:
        return "secure storage read";
    case KeyringAction::write:
        return "secure storage write";
    case KeyringAction::remove:
        return "secure storage removal";
    }
    return "secure storage";
}

// Whether some program owns the Secret Service's name on the session bus right now. QtKeychain
// only reports a D-Bus text; the bus itself tells a missing keyring from one that refused.
QCoro::Task<bool> secretServiceAnswers() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        co_return false;
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << QString::fromUtf8(secret_service::kBusName);
    // A named local: GCC 12 mishandles temporaries awaited in a coroutine.
    const QDBusPendingCall asking = bus.asyncCall(ask, 5000);
    const QDBusMessage reply = co_await asking;
    co_return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
        reply.arguments().constFirst().toBool();
}

// libsecret, under QtKeychain, keeps one connection to the Secret Service for the life of the
// process, with the encrypted session it opened there. A daemon started again (it ended, or the
// desktop session restarted it) knows nothing of that session, and every later write would fail
// until the station restarts. Dropping the connection makes the next job open a new session.
void reconnectSecretService() {
    using Disconnect = void (*)();
    static const auto disconnect = reinterpret_cast<Disconnect>(
        QLibrary::resolve(QStringLiteral("secret-1"), 0, "secret_service_disconnect"));
    if (disconnect != nullptr) {
        disconnect();
    }
}

} // namespace

SecureStorageError keyringFailure(QKeychain::Error error, const QString& libraryWords,
                                  KeyringAction action, bool serviceAnswers) {
    logLibraryWords(actionWords(action), libraryWords);
    return SecureStorageError(keyringFailureText(error, serviceAnswers, action));
}

QString keyringFailureText(QKeychain::Error error, bool serviceAnswers, KeyringAction action) {
    if (!serviceAnswers || error == QKeychain::NoBackendAvailable) {
        return noKeyringText();
    }
    switch (error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("Stockage sécurisé refusé : le trousseau de la session est "
                              "verrouillé ou a refusé l’accès. Déverrouiller le trousseau, puis "
                              "réessayer.");
    case QKeychain::NotImplemented:
        return QStringLiteral("Stockage sécurisé indisponible : le trousseau de la session ne "
                              "prend pas en charge cette opération. Utiliser GNOME Keyring ou "
                              "KWallet, puis réessayer.");
    default:
        break;
    }
    const QString what = action == KeyringAction::read    ? QStringLiteral("lire")
                         : action == KeyringAction::write ? QStringLiteral("enregistrer")
                                                          : QStringLiteral("effacer");
    return QStringLiteral("Stockage sécurisé : le trousseau de la session n’a pas pu %1 les "
                          "connexions du poste. Vérifier qu’il est démarré et déverrouillé, puis "
                          "réessayer.")
        .arg(what);
}

QString noKeyringText() {
    return QStringLiteral(
        "Stockage sécurisé indisponible : aucun service de trousseau (Secret Service) ne répond "
        "dans cette session. Démarrer le trousseau de la session (GNOME Keyring, KWallet ou "
        "KeePassXC), par exemple avec « gnome-keyring-daemon --start --components=secrets », "
        "puis réessayer.");
}

SecureStorageError::SecureStorageError(const QString& message) : ServiceError(message) {}

QCoro::Task<bool> EntryStorage::holds(QString key, QString value) {
    const std::optional<QString> text = co_await readEntry(std::move(key));
    co_return text.has_value() && *text == value;
}

QString KeychainEntryStorage::defaultServiceName() {
    return QStringLiteral("PellixPrint");
}

KeychainEntryStorage::KeychainEntryStorage(QString serviceName)
    : serviceName_(std::move(serviceName)) {}

QCoro::Task<std::optional<QString>> KeychainEntryStorage::readEntry(QString key) {
    QKeychain::ReadPasswordJob job(serviceName_);
    job.setAutoDelete(false);
    // Never a clear-text file in place of the Secret Service.
    job.setInsecureFallback(false);
    job.setKey(key);
    JobFinished finished(job);
    co_await finished;
    if (job.error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job.error() != QKeychain::NoError) {
        // The bus tells a missing keyring from one that refused.
        const bool answers = co_await secretServiceAnswers();
        throw keyringFailure(job.error(), job.errorString(), KeyringAction::read, answers);
    }
    co_return job.textData();
}

QCoro::Task<> KeychainEntryStorage::writeEntry(QString key, QString value) {
    // A failed write is tried once more on a new connection (see reconnectSecretService); the
    // same text stored twice is harmless, and the read-back still decides.
    for (int attempt = 1;; ++attempt) {
        QKeychain::WritePasswordJob job(serviceName_);
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(key);
        job.setTextData(value);
        JobFinished finished(job);
        co_await finished;
        if (job.error() == QKeychain::NoError) {
            co_return;
        }
        if (attempt == 2) {
            // The bus tells a missing keyring from one that refused.
            const bool answers = co_await secretServiceAnswers();
            throw keyringFailure(job.error(), job.errorString(), KeyringAction::write, answers);
        }
        reconnectSecretService();
    }
}

QCoro::Task<> KeychainEntryStorage::removeEntry(QString key) {
    QKeychain::DeletePasswordJob job(serviceName_);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    JobFinished finished(job);
    co_await finished;
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
        // The bus tells a missing keyring from one that refused.
        const bool answers = co_await secretServiceAnswers();
        throw keyringFailure(job.error(), job.errorString(), KeyringAction::remove, answers);
    }
}

QCoro::Task<bool> KeychainEntryStorage::holds(QString key, QString value) {
    // 1. The Secret Service itself: seeing exactly this text settles it. QtKeychain's own read
    //    would leave part of the secret allocated in libsecret at every save.
    const std::optional<QString> direct =
        co_await SecretServiceReader().readText(serviceName_, key);
    if (direct && *direct == value) {
        co_return true;
    }
    // 2. Anything else (a keyring other than the Secret Service behind QtKeychain, a locked
    //    collection, another text) is for QtKeychain's read to decide.
    co_return co_await EntryStorage::holds(std::move(key), std::move(value));
}

QString SecureRelayStore::entryKey() {
    return QStringLiteral("pellix_print_connections_v1");
}

QString SecureRelayStore::unverifiedMessage() {
    return QStringLiteral("L’enregistrement sécurisé n’a pas pu être vérifié.");
}

SecureRelayStore::SecureRelayStore(QString serviceName)
    : storage_(std::make_shared<KeychainEntryStorage>(std::move(serviceName))) {}

SecureRelayStore::SecureRelayStore(std::unique_ptr<EntryStorage> storage)
    : storage_(std::move(storage)) {}

QCoro::Task<std::optional<QString>> SecureRelayStore::read() {
    const std::shared_ptr<EntryStorage> storage = storage_;
    co_return co_await storage->readEntry(entryKey());
}

QCoro::Task<> SecureRelayStore::write(QString value) {
    const std::shared_ptr<EntryStorage> storage = storage_;
    // 1. Store the text.
    co_await storage->writeEntry(entryKey(), value);
    // 2. Read it back: a store that reported success but kept something else (or nothing) must
    //    not pass for a saved state.
    const bool kept = co_await storage->holds(entryKey(), value);
    if (!kept) {
        throw StateError(unverifiedMessage());
    }
}

} // namespace pellix::app
