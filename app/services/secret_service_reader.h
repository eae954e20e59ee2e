#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QString>
#include <optional>

namespace pellix::app {

// The Secret Service's D-Bus interface as this reader speaks it, and the attributes under which
// QtKeychain keeps a text entry.
namespace secret_service {
inline constexpr char kBusName[] = "org.freedesktop.secrets";
inline constexpr char kServicePath[] = "/org/freedesktop/secrets";
inline constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
inline constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";
inline constexpr char kSessionInterface[] = "org.freedesktop.Secret.Session";
inline constexpr char kOpenSession[] = "OpenSession";
inline constexpr char kSearchItems[] = "SearchItems";
inline constexpr char kGetSecret[] = "GetSecret";
inline constexpr char kCloseSession[] = "Close";
// The signatures of their replies.
inline constexpr char kOpenSessionReply[] = "vo";
inline constexpr char kSearchItemsReply[] = "aoao";
inline constexpr char kGetSecretReply[] = "(oayays)";
// Diffie-Hellman over the 1024-bit MODP group, HKDF-SHA256, AES-128-CBC with PKCS#7 padding.
inline constexpr char kAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

inline constexpr char kUserAttribute[] = "user";
inline constexpr char kServerAttribute[] = "server";
inline constexpr char kTypeAttribute[] = "type";
inline constexpr char kPlainTextType[] = "plaintext";
} // namespace secret_service

// Reads a text entry that QtKeychain wrote to the session's Secret Service, straight over D-Bus.
// QtKeychain reads through libsecret, which keeps about a kilobyte of every secret it fetches for
// the life of the process; a store that reads back each of its writes would grow with every save.
// The secret crosses the bus in an encrypted session of the reader's own, opened and closed for
// each read, never in clear.
class SecretServiceReader {
public:
    explicit SecretServiceReader(QDBusConnection bus = QDBusConnection::sessionBus());

    // The text of the one unlocked item kept under this service name and key; none when the bus
    // or the Secret Service cannot be reached, when no such item or more than one exists, when it
    // is locked, or when its secret cannot be decrypted. Never asks the person to unlock anything.
    QCoro::Task<std::optional<QString>> readText(QString service, QString key) const;

private:
    QDBusConnection bus_;
};

} // namespace pellix::app
