#include "app/core/failure.h"
#include "app/services/relay_store.h"
#include "tests/support/test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace pellix::app::testing {
namespace {

using test::run;

std::string failureOf(QCoro::Task<> task) {
    try {
        run(std::move(task));
        return "no failure";
    } catch (...) {
        return displayText(std::current_exception());
    }
}

// A session bus and a gnome-keyring-daemon of this program's own. The bus is chosen before
// anything in the process speaks D-Bus (each test program is a process of its own).
class PrivateSecretService {
public:
    std::optional<std::string> start() {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
            return "dbus-daemon or gnome-keyring-daemon is not installed";
        }
        if (!folder_.isValid()) {
            return "no temporary folder";
        }
        const QString runtime = folder_.filePath(QStringLiteral("run"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        qputenv("XDG_DATA_HOME", folder_.filePath(QStringLiteral("data")).toUtf8());
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
        if (!bus_.waitForReadyRead(10000)) {
            return "the bus did not start";
        }
        address_ = QString::fromUtf8(bus_.readLine().trimmed());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
        return startKeyring();
    }

    // Ends the daemon as a crash would, and starts a new one on the same keyring files.
    std::optional<std::string> restartKeyring() {
        keyring_.kill();
        keyring_.waitForFinished();
        return startKeyring();
    }

    ~PrivateSecretService() {
        for (QProcess* process : {&keyring_, &bus_}) {
            process->kill();
            process->waitForFinished();
        }
    }

private:
    std::optional<std::string> startKeyring() {
        keyring_.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                        QStringLiteral("--components=secrets"), QStringLiteral("--replace")});
        if (!keyring_.waitForStarted(10000)) {
            return "the Secret Service daemon could not be started";
        }
        // It reads its password before it serves anything.
        keyring_.write("pellix-test");
        keyring_.waitForBytesWritten(10000);
        keyring_.closeWriteChannel();
        // A connection of its own: the application may have met its session bus before the
        // address was set.
        const QDBusConnection bus =
            QDBusConnection::connectToBus(address_, QStringLiteral("pellix-private-session"));
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
                return std::nullopt;
            }
            QThread::msleep(50);
        }
        return "the Secret Service daemon did not start";
    }

    QTemporaryDir folder_;
    QString address_;
    QProcess bus_;
    QProcess keyring_;
};

// The station keeps saving after the session's Secret Service daemon was started again: the
// first save opens its session with the first daemon, the second meets a daemon that never
// heard of it.
TEST(SecureStoreDaemonTest, SavesAfterTheSecretServiceDaemonStartedAgain) {
    PrivateSecretService service;
    if (const auto reason = service.start()) {
        GTEST_SKIP() << *reason;
    }
    SecureRelayStore store(QStringLiteral("PellixPrintDaemonTest"));
    ASSERT_EQ(failureOf(store.write(QStringLiteral("{\"first\":1}"))), "no failure");
    ASSERT_EQ(service.restartKeyring(), std::nullopt);
    EXPECT_EQ(failureOf(store.write(QStringLiteral("{\"second\":2}"))), "no failure");
    EXPECT_EQ(run(store.read()), QStringLiteral("{\"second\":2}"));
}

} // namespace
} // namespace pellix::app::testing
