#include "app/services/relay_store.h"

#include "app/core/failure.h"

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

[[noreturn]] void throwJobFailure(const QKeychain::Job& job) {
    throw SecureStorageError(QStringLiteral("Stockage sécurisé : ") + job.errorString());
}

} // namespace

SecureStorageError::SecureStorageError(const QString& message)
    : std::runtime_error(message.toStdString()) {}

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
        throwJobFailure(job);
    }
    co_return job.textData();
}

QCoro::Task<> KeychainEntryStorage::writeEntry(QString key, QString value) {
    QKeychain::WritePasswordJob job(serviceName_);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    job.setTextData(value);
    JobFinished finished(job);
    co_await finished;
    if (job.error() != QKeychain::NoError) {
        throwJobFailure(job);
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
        throwJobFailure(job);
    }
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
    const std::optional<QString> readBack = co_await storage->readEntry(entryKey());
    if (!readBack || *readBack != value) {
        throw StateError(unverifiedMessage());
    }
}

} // namespace pellix::app
