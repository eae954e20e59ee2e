#pragma once

#include "app/core/failure.h"

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <qt6keychain/keychain.h>

namespace pellix::app {

// A failure of the encrypted store itself (no Secret Service, access refused, ...): a French text
// that says what failed and what to do; the keyring's own words went to the log.
class SecureStorageError : public ServiceError {
public:
    explicit SecureStorageError(const QString& message);
};

enum class KeyringAction { read, write, remove };

// The text of a failed keyring job, by QtKeychain's error code and by whether a Secret Service
// owns its name on the session bus (without one, whatever the code, no keyring answers).
QString keyringFailureText(QKeychain::Error error, bool serviceAnswers, KeyringAction action);
// The same as a failure; QtKeychain's own words go to the log.
SecureStorageError keyringFailure(QKeychain::Error error, const QString& libraryWords,
                                  KeyringAction action, bool serviceAnswers);
// "No keyring service answers", with how to start one.
QString noKeyringText();

// Where the relay state document is kept. The document holds the access tokens, so it is kept
// here and nowhere else.
class RelayStore {
public:
    virtual ~RelayStore() = default;

    // The saved text, or none when nothing was saved yet. Failures of the store reach the caller.
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    // Saves the text; completes once the store is known to hold exactly this text.
    virtual QCoro::Task<> write(QString value) = 0;
};

// One text per key in an encrypted per-user store.
class EntryStorage {
public:
    virtual ~EntryStorage() = default;

    // None when the key has no entry.
    virtual QCoro::Task<std::optional<QString>> readEntry(QString key) = 0;
    virtual QCoro::Task<> writeEntry(QString key, QString value) = 0;
    // Removing a missing entry is not a failure.
    virtual QCoro::Task<> removeEntry(QString key) = 0;
    // Whether the key's entry holds exactly this text: it is read, unless the storage has a
    // cheaper way to be sure. Failures of the store reach the caller. The storage must outlive
    // the call.
    virtual QCoro::Task<bool> holds(QString key, QString value);
};

// The Secret Service of the session (through QtKeychain), under one service name. Never falls
// back to a clear-text file: without a reachable Secret Service every call fails.
class KeychainEntryStorage : public EntryStorage {
public:
    // The service name under which the station keeps its entry.
    static QString defaultServiceName();

    explicit KeychainEntryStorage(QString serviceName = defaultServiceName());

    QCoro::Task<std::optional<QString>> readEntry(QString key) override;
    QCoro::Task<> writeEntry(QString key, QString value) override;
    QCoro::Task<> removeEntry(QString key) override;
    // Asks the Secret Service directly first (see SecretServiceReader): only a read through
    // QtKeychain when that does not show exactly this text.
    QCoro::Task<bool> holds(QString key, QString value) override;

    const QString& serviceName() const { return serviceName_; }

private:
    QString serviceName_;
};

// The relay state's store: one entry "pellix_print_connections_v1", and every write read back
// before it counts as done.
class SecureRelayStore : public RelayStore {
public:
    static QString entryKey();
    static QString unverifiedMessage();

    // The station's store: the session's Secret Service under the given service name.
    explicit SecureRelayStore(QString serviceName = KeychainEntryStorage::defaultServiceName());
    explicit SecureRelayStore(std::unique_ptr<EntryStorage> storage);

    QCoro::Task<std::optional<QString>> read() override;
    // Throws StateError(unverifiedMessage()) when the text read back is not exactly `value`
    // (also when nothing is read back); failures of the store itself pass unchanged.
    QCoro::Task<> write(QString value) override;

private:
    // Shared with running calls, so a call that outlives the store still has its storage.
    std::shared_ptr<EntryStorage> storage_;
};

} // namespace pellix::app
