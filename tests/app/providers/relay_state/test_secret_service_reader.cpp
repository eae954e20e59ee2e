// The direct Secret Service reader against a service of the test's own, over a private peer
// connection: replies of the wrong types are refused, never read.

#include "app/services/secret_service_reader.h"
#include "tests/support/test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServer>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace pellix::app::testing {
namespace {

using test::run;
namespace ss = secret_service;

// Answers OpenSession as a service would (a valid half of the key agreement), and every later
// call with the reply the case gives.
class FakeSecretService : public QDBusVirtualObject {
public:
    // Supplies the reply to every call other than OpenSession and CloseSession; each case sets its
    // own.
    std::function<QVariantList(const QDBusMessage&)> answer;
    // Member names of incoming calls in arrival order, so a case can check which methods the
    // reader reached.
    QStringList calls;

    QString introspect(const QString&) const override { return {}; }

    // Every message is answered and reported handled. OpenSession gets a one-byte key and the
    // session path /s/1 so the reader goes on to search; CloseSession gets an empty reply.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.append(message.member());
        QVariantList arguments;
        if (message.member() == QLatin1String(ss::kOpenSession)) {
            arguments = {QVariant::fromValue(QDBusVariant(QByteArray(1, '\x02'))),
                         QVariant::fromValue(QDBusObjectPath(QStringLiteral("/s/1")))};
        } else if (message.member() == QLatin1String(ss::kCloseSession)) {
            arguments = {};
        } else {
            arguments = answer(message);
        }
        connection.send(message.createReply(arguments));
        return true;
    }
};

// The server listens on a socket in a temporary folder; each peer that connects gets the fake
// registered at the root with SubPath, so calls to any object path beneath it reach the fake.
TEST(SecretServiceReader, RefusesRepliesWhoseSignatureIsNotTheInterfacesOwn) {
    QTemporaryDir folder;
    QDBusServer server(QStringLiteral("unix:dir=") + folder.path());
    ASSERT_TRUE(server.isConnected());
    FakeSecretService service;
    QObject::connect(&server, &QDBusServer::newConnection, [&service](QDBusConnection peer) {
        peer.registerVirtualObject(QStringLiteral("/"), &service, QDBusConnection::SubPath);
    });
    const QDBusConnection bus =
        QDBusConnection::connectToPeer(server.address(), QStringLiteral("fake-secrets"));
    ASSERT_TRUE(bus.isConnected());

    struct Case {
        const char* name;
        std::function<QVariantList(const QDBusMessage&)> answer;
    };
    // Each case answers SearchItems with a reply that differs in one way from a pair of
    // object-path lists: numbers in the first list, the second list missing, or an extra integer.
    // In every case readText() must return nullopt having called SearchItems but never GetSecret.
    const std::vector<Case> cases = {
        // a list of numbers where the list of unlocked items belongs
        {"SearchItems typed aiao",
         [](const QDBusMessage&) {
             return QVariantList{QVariant::fromValue(QList<int>{1, 2, 3}),
                                 QVariant::fromValue(QList<QDBusObjectPath>{})};
         }},
        {"SearchItems typed ao",
         [](const QDBusMessage&) {
             return QVariantList{QVariant::fromValue(
                 QList<QDBusObjectPath>{QDBusObjectPath(QStringLiteral("/s/item"))})};
         }},
        {"SearchItems typed aoaoi",
         [](const QDBusMessage&) {
             return QVariantList{QVariant::fromValue(QList<QDBusObjectPath>{
                                     QDBusObjectPath(QStringLiteral("/s/item"))}),
                                 QVariant::fromValue(QList<QDBusObjectPath>{}), QVariant(7)};
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        service.calls.clear();
        service.answer = testCase.answer;
        // A new reader per case, over the same peer connection, so only the reply differs between
        // cases.
        const SecretServiceReader reader(bus);
        EXPECT_EQ(run(reader.readText(QStringLiteral("service"), QStringLiteral("key"))),
                  std::nullopt);
        EXPECT_TRUE(service.calls.contains(QLatin1String(ss::kSearchItems)));
        EXPECT_FALSE(service.calls.contains(QLatin1String(ss::kGetSecret)));
    }
    // Releases the named peer connection so the name is free again.
    QDBusConnection::disconnectFromPeer(QStringLiteral("fake-secrets"));
}

} // namespace
} // namespace pellix::app::testing
