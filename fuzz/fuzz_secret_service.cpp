// The station's direct Secret Service reader against a service that answers each of its three
// calls with replies drawn from the input: the right signature with any values, any other list of
// D-Bus values, or an error. The service runs in this process over a private peer connection, so
// every reply really crosses the bus and is read as the reader reads a daemon's.
//
// Properties: the reader ends (no loop, no hang) and answers nothing but a text it decrypted, and
// only when each reply had exactly its interface's signature.

#include "app/services/secret_service_reader.h"
#include "fuzz/fuzz_support.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServer>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace {

using pellix::fuzz::InputReader;
namespace ss = pellix::app::secret_service;

// A few bytes of the input, at most `limit`.
QByteArray takeBytes(InputReader& input, std::size_t limit) {
    const std::size_t size = input.choose(limit + 1);
    QByteArray bytes;
    for (std::size_t i = 0; i < size; ++i) {
        bytes.append(static_cast<char>(input.choose(256)));
    }
    return bytes;
}

// D-Bus strings are UTF-8 without NUL; anything else would never leave this side.
QString takeText(InputReader& input) {
    QByteArray bytes = takeBytes(input, 24);
    bytes.replace('\0', ' ');
    return QString::fromUtf8(bytes);
}

// The session paths the service hands out and the item paths it finds: a few fixed ones, so that
// a later reply can name the session the reader opened.
QDBusObjectPath takePath(InputReader& input) {
    static const char* const paths[] = {"/s/1", "/s/2", "/", "/org/freedesktop/secrets/item/1"};
    return QDBusObjectPath(QLatin1String(paths[input.choose(std::size(paths))]));
}

QList<QDBusObjectPath> takePaths(InputReader& input) {
    QList<QDBusObjectPath> paths;
    for (std::size_t i = input.choose(4); i > 0; --i) {
        paths.append(takePath(input));
    }
    return paths;
}

QVariant secretStructure(InputReader& input) {
    QDBusArgument secret;
    secret.beginStructure();
    secret << takePath(input) << takeBytes(input, 48) << takeBytes(input, 80) << takeText(input);
    secret.endStructure();
    return QVariant::fromValue(secret);
}

// One D-Bus value of a type drawn from the input, among those a confused or hostile service
// could send where another belongs.
QVariant anyValue(InputReader& input) {
    switch (input.choose(11)) {
    case 0:
        return takeText(input);
    case 1:
        return takeBytes(input, 64);
    case 2:
        return static_cast<int>(input.choose(256)) - 128;
    case 3:
        return QVariant::fromValue(takePath(input));
    case 4:
        return QVariant::fromValue(QDBusVariant(takeBytes(input, 64)));
    case 5:
        return QVariant::fromValue(QDBusVariant(takeText(input)));
    case 6: {
        QList<int> numbers;
        for (std::size_t i = input.choose(5); i > 0; --i) {
            numbers.append(static_cast<int>(input.choose(256)));
        }
        return QVariant::fromValue(numbers);
    }
    case 7:
        return QVariant::fromValue(takePaths(input));
    case 8:
        return secretStructure(input);
    case 9: {
        QDBusArgument pair;
        pair.beginStructure();
        pair << takePath(input) << takeBytes(input, 16);
        pair.endStructure();
        return QVariant::fromValue(pair);
    }
    default:
        return QVariant::fromValue(QMap<QString, QString>{{takeText(input), takeText(input)}});
    }
}

// The reply the interface gives the method, with values from the input.
QVariantList wellTyped(const QString& member, InputReader& input) {
    if (member == QLatin1String(ss::kOpenSession)) {
        // The service's half of the key agreement, of any length, usually as bytes.
        const QVariant half =
            input.choose(4) == 0 ? QVariant(takeText(input)) : QVariant(takeBytes(input, 160));
        return {QVariant::fromValue(QDBusVariant(half)), QVariant::fromValue(takePath(input))};
    }
    if (member == QLatin1String(ss::kSearchItems)) {
        return {QVariant::fromValue(takePaths(input)), QVariant::fromValue(takePaths(input))};
    }
    return {secretStructure(input)};
}

class FuzzedSecretService : public QDBusVirtualObject {
public:
    InputReader* input = nullptr;
    int calls = 0;
    bool allWellTyped = true;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String(ss::kCloseSession) || input == nullptr) {
            connection.send(message.createReply());
            return true;
        }
        ++calls;
        QDBusMessage reply;
        switch (input->choose(8)) {
        case 0:
            allWellTyped = false;
            reply = message.createErrorReply(
                QStringLiteral("org.freedesktop.Secret.Error.NoSuchObject"), takeText(*input));
            break;
        case 1:
        case 2: {
            allWellTyped = false;
            QVariantList values;
            for (std::size_t i = input->choose(4); i > 0; --i) {
                values.append(anyValue(*input));
            }
            reply = message.createReply(values);
            break;
        }
        default:
            reply = message.createReply(wellTyped(message.member(), *input));
        }
        // A reply that cannot cross the bus would leave the reader waiting for its timeout.
        if (!connection.send(reply)) {
            allWellTyped = false;
            connection.send(message.createErrorReply(QDBusError::Failed, QString()));
        }
        return true;
    }
};

struct Bus {
    QTemporaryDir folder;
    QDBusServer server{QStringLiteral("unix:dir=") + folder.path()};
    FuzzedSecretService service;
    QDBusConnection client{QString()};

    Bus() {
        QObject::connect(&server, &QDBusServer::newConnection, [this](QDBusConnection peer) {
            peer.registerVirtualObject(QStringLiteral("/"), &service, QDBusConnection::SubPath);
        });
        client = QDBusConnection::connectToPeer(server.address(), QStringLiteral("fuzzed-secrets"));
        pellix::fuzz::require(client.isConnected(), "the private bus connects");
    }
};

Bus* bus = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    qDBusRegisterMetaType<QMap<QString, QString>>();
    bus = new Bus;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader input(std::span(data, size));
    bus->service.input = &input;
    bus->service.calls = 0;
    bus->service.allWellTyped = true;

    const pellix::app::SecretServiceReader reader(bus->client);
    const std::optional<QString> text = pellix::fuzz::run(
        reader.readText(QStringLiteral("Pellix Print"), QStringLiteral("relay-state")));
    bus->service.input = nullptr;

    // A text comes only from a secret that crossed all three calls, each typed as the
    // interface says.
    pellix::fuzz::require(!text || (bus->service.calls == 3 && bus->service.allWellTyped),
                          "a text only from three well-typed replies");
    return 0;
}
