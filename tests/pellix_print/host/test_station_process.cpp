/*
 * Runs the built station binary as a child process in throwaway session folders and checks from
 * outside its start, its drawing, its options and the handover from a second start to a running
 * station, including under a headless Wayland compositor. StationProcess wraps one QProcess: the
 * constructor fixes the environment, start adds the store arguments and launches, finish waits for
 * the exit code and standardError gathers the error output across calls. Handover tests first wait
 * for the station's socket in the runtime folder, then start a second process on the same session.
 * Tests needing Xvfb, mutter, a D-Bus session or Qt's Wayland plug-in skip themselves when these
 * are absent.
 */
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace pellix::host {
namespace {

using namespace std::chrono_literals;

// A station process with its own runtime and data folders, as another user session would have.
class StationProcess {
public:
    // Later steps win: the session folders replace inherited ones, offscreen is a default only
    // when the inherited environment names no platform, and the caller's "NAME=value" entries are
    // applied last.
    explicit StationProcess(const test::TempDir& session, QStringList environment = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir(session));
        env.insert(QStringLiteral("XDG_DATA_HOME"),
                   QString::fromStdString((session.path() / "data").string()));
        if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        for (const QString& entry : environment) {
            // Split at the first '=': "WAYLAND_DISPLAY=pellix-test-wayland" gives the name and the
            // value, a value with more '=' signs stays whole, and an entry without '=' sets an
            // empty value.
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        }
        process.setProcessEnvironment(env);
    }

    // Creates session/run if needed and makes it owner-only, the form Qt's standard paths accept
    // for XDG_RUNTIME_DIR; lock, socket and compositor socket paths are all derived from it, and
    // repeated calls only redo the same steps.
    static QString runtimeDir(const test::TempDir& session) {
        const QString dir = QString::fromStdString((session.path() / "run").string());
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner);
        return dir;
    }

    void start(QStringList arguments) {
        // Prepended in reverse, giving "--secure-store-service pellix-station-test" before the
        // test's arguments.
        arguments.prepend(QStringLiteral("pellix-station-test"));
        arguments.prepend(QStringLiteral("--secure-store-service"));
        process.start(QStringLiteral(PELLIX_STATION_PATH), arguments);
        // The ASSERT only leaves this helper; a child that never started makes finish answer -1.
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Waits for the end; answers the exit code, or -1 when it did not end in time.
    int finish(std::chrono::milliseconds limit = 30s) {
        if (!process.waitForFinished(static_cast<int>(limit.count()))) {
            return -1;
        }
        // A crash or kill answers -2, which no normal exit code can be.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    QString standardError() {
        // The drained text is kept, so each call returns all output seen so far and polling loops
        // can search it whole.
        errors += QString::fromUtf8(process.readAllStandardError());
        return errors;
    }

    ~StationProcess() {
        // Reaps the child before the session's TempDir, declared ahead of this object, is removed.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Waits until the station listens for later starts.
    static bool waitUntilListening(const test::TempDir& session) {
        // The socket file existing stands for "second starts can reach the station"; polled for up
        // to 30 s.
        const QString socket = runtimeDir(session) + QStringLiteral("/pellix-print.socket");
        return test::waitUntil([&] { return QFileInfo::exists(socket); }, 30s);
    }

    QProcess process;
    QString errors;
};

// Lines that would tell of a fault while the station starts: QML warnings, missing modules,
// binding loops, failed loads.
void expectCleanStart(const QString& standardError) {
    // Lines are checked one by one so a failure names the offending line; "QML", "warning" and
    // "error" match in any case.
    for (const QString& line : standardError.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_FALSE(line.contains(QLatin1String(".qml")) ||
                     line.contains(QLatin1String("QML"), Qt::CaseInsensitive) ||
                     line.contains(QLatin1String("warning"), Qt::CaseInsensitive) ||
                     line.contains(QLatin1String("error"), Qt::CaseInsensitive))
            << qPrintable(line);
    }
}

void expectStationPicture(const QString& path) {
    QImage picture(path);
    // Stops here on a missing or unreadable file, so the size and colour are never read from a
    // null image.
    ASSERT_FALSE(picture.isNull()) << qPrintable(path);
    EXPECT_EQ(picture.size(), QSize(1280, 720));
    // the page background of the theme, below the header
    EXPECT_EQ(picture.pixelColor(640, 700), QColor(0xF7, 0xF8, 0xFC));
}

TEST(StationProcess, StartsOffscreenDrawsItsWindowWithoutWarnings) {
    test::TempDir session;
    StationProcess station(session);
    const QString picture = QString::fromStdString((session.path() / "window.png").string());
    // --screenshot makes the station write its window and end by itself, expected with exit code
    // 0.
    station.start({QStringLiteral("--screenshot"), picture});
    EXPECT_EQ(station.finish(), 0);
    expectCleanStart(station.standardError());
    expectStationPicture(picture);
}

TEST(StationProcess, StartsUnderXvfbWithoutWarnings) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    QProcess server;
    // -displayfd 1 makes Xvfb print its chosen display number on standard output when ready;
    // -nolisten tcp keeps it local.
    server.start(xvfb,
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1600x900x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    ASSERT_TRUE(server.waitForStarted(5000));
    // Each round waits up to 50 ms for output, done once a full line can be read.
    ASSERT_TRUE(test::waitUntil([&] {
        server.waitForReadyRead(50);
        return server.canReadLine();
    }));
    // A number such as "1" becomes ":1" for DISPLAY.
    const QString display = QStringLiteral(":") + QString::fromLatin1(server.readLine()).trimmed();

    test::TempDir session;
    StationProcess station(session, {QStringLiteral("QT_QPA_PLATFORM=xcb"),
                                     QStringLiteral("QT_QUICK_BACKEND=software"),
                                     QStringLiteral("DISPLAY=") + display});
    const QString picture = QString::fromStdString((session.path() / "window.png").string());
    station.start({QStringLiteral("--screenshot"), picture});
    EXPECT_EQ(station.finish(), 0);
    expectCleanStart(station.standardError());
    expectStationPicture(picture);
    // Reached only when no ASSERT above returned early; otherwise QProcess's destructor kills the
    // server.
    server.terminate();
    server.waitForFinished(5000);
}

// The second start must exit 0 within 10 s, the first must log the handover, keep running and
// never print the pairing token.
TEST(StationProcess, ASecondStartHandsItsLinkToTheRunningStationAndEnds) {
    test::TempDir session;
    StationProcess first(session);
    first.start({});
    ASSERT_TRUE(StationProcess::waitUntilListening(session));

    StationProcess second(session);
    second.start({QStringLiteral("pellixprint://connect?instance=https%3A%2F%2F127.0.0.1&"
                                 "pairing_token=secret-token-not-to-be-printed")});
    EXPECT_EQ(second.finish(10s), 0);

    ASSERT_TRUE(test::waitUntil(
        [&] {
            // Waiting for readable data lets the child's error output reach the buffer
            // standardError drains.
            first.process.waitForReadyRead(20);
            return first.standardError().contains(QLatin1String("a link was handed over"));
        },
        10s));
    EXPECT_FALSE(first.standardError().contains(QLatin1String("secret-token")));
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

// Qt's own options, a second link and an option the station does not know: the second start
// still wakes the station and hands over its first link.
TEST(StationProcess, ASecondStartAlwaysReachesTheHandOver) {
    test::TempDir session;
    StationProcess first(session);
    first.start({});
    ASSERT_TRUE(StationProcess::waitUntilListening(session));

    StationProcess second(session);
    second.start({QStringLiteral("-platform"), QStringLiteral("offscreen"),
                  QStringLiteral("pellixprint://connect?instance=https%3A%2F%2F127.0.0.1&"
                                 "pairing_token=ABCD-EFGH-JKMN"),
                  QStringLiteral("pellixprint://connect?instance=b"),
                  QStringLiteral("--no-such-option")});
    EXPECT_EQ(second.finish(10s), 0);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            first.process.waitForReadyRead(20);
            return first.standardError().contains(QLatin1String("a link was handed over"));
        },
        10s));
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

TEST(StationProcess, AStationTakesQtsOwnOptions) {
    test::TempDir session;
    StationProcess station(session);
    const QString picture = QString::fromStdString((session.path() / "window.png").string());
    // Qt's -platform pair before --screenshot must not stop the station from drawing and exiting
    // 0.
    station.start({QStringLiteral("-platform"), QStringLiteral("offscreen"),
                   QStringLiteral("--screenshot"), picture});
    EXPECT_EQ(station.finish(), 0);
    expectStationPicture(picture);
}

// Under a real Wayland compositor (GNOME's mutter, headless with a virtual monitor): the second
// start's activation token reaches the compositor with the station's request to come forward.
// Whether mutter then raises the window needs a token it issued for a person's action, which a
// headless session has none of; the request itself is what the station can be held to.
TEST(StationProcess, UnderWaylandTheSecondStartsTokenGoesWithTheRequestToComeForward) {
    // Three preconditions, each a skip when unmet: the mutter binary, a D-Bus session bus, and
    // Qt's generic Wayland plug-in in Qt's plug-in folder.
    const QString mutter = QStandardPaths::findExecutable(QStringLiteral("mutter"));
    if (mutter.isEmpty()) {
        GTEST_SKIP() << "mutter is not installed";
    }
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "mutter needs a D-Bus session: run the tests through tools/test.sh";
    }
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    if (!QFileInfo::exists(plugins + QStringLiteral("/platforms/libqwayland-generic.so"))) {
        GTEST_SKIP() << "Qt's Wayland platform plug-in (qt6-wayland) is not installed";
    }
    test::TempDir session;
    const QString display = QStringLiteral("pellix-test-wayland");
    QProcess compositor;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // mutter gets the session's runtime folder, so its Wayland socket lands where the stations,
    // given the same folder, look for WAYLAND_DISPLAY.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), StationProcess::runtimeDir(session));
    compositor.setProcessEnvironment(env);
    // mutter's error output goes straight to the test's own, unbuffered, and is never searched.
    compositor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Headless, Wayland only, one 1280x720 virtual monitor and a fixed socket name, so the socket
    // path is known in advance.
    compositor.start(mutter,
                     {QStringLiteral("--headless"), QStringLiteral("--wayland"),
                      QStringLiteral("--no-x11"), QStringLiteral("--virtual-monitor"),
                      QStringLiteral("1280x720"), QStringLiteral("--wayland-display"), display});
    ASSERT_TRUE(compositor.waitForStarted(10000));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            // The compositor is ready once its socket file runtime/pellix-test-wayland exists,
            // waited for up to 20 s.
            return QFileInfo::exists(StationProcess::runtimeDir(session) + QLatin1Char('/') +
                                     display);
        },
        20s));

    const QStringList wayland = {QStringLiteral("QT_QPA_PLATFORM=wayland"),
                                 QStringLiteral("WAYLAND_DISPLAY=") + display,
                                 QStringLiteral("QT_QUICK_BACKEND=software")};
    // WAYLAND_DEBUG=1 makes the Wayland client library trace each protocol request on the first
    // station's error output, which is where the activation request is searched for.
    StationProcess first(session, wayland + QStringList{QStringLiteral("WAYLAND_DEBUG=1")});
    first.start({});
    ASSERT_TRUE(StationProcess::waitUntilListening(session));

    StationProcess second(
        session, wayland + QStringList{QStringLiteral("XDG_ACTIVATION_TOKEN=pellix-test-token")});
    second.start({QStringLiteral("pellixprint://connect?instance=https%3A%2F%2Fa")});
    EXPECT_EQ(second.finish(10s), 0);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            first.process.waitForReadyRead(20);
            const QString errors = first.standardError();
            return errors.contains(QLatin1String("a link was handed over")) &&
                   errors.contains(QRegularExpression(QStringLiteral(
                       R"re(xdg_activation_v1@\d+\.activate\("pellix-test-token",)re")));
        },
        20s));
    // Explicit teardown: the station ends first, then the compositor gets 5 s to stop on terminate
    // before it is killed.
    first.process.kill();
    first.process.waitForFinished(5000);
    compositor.terminate();
    if (!compositor.waitForFinished(5000)) {
        compositor.kill();
        compositor.waitForFinished(5000);
    }
}

TEST(StationProcess, ASecondStartThatFindsNoWindowDoesNothingAndEnds) {
    test::TempDir session;
    // A station that holds the lock but does not listen yet (still starting).
    QLockFile lock(StationProcess::runtimeDir(session) + QStringLiteral("/pellix-print.lock"));
    // A timeout of 0 tries once without waiting.
    ASSERT_TRUE(lock.tryLock(0));
    StationProcess second(session);
    second.start({QStringLiteral("pellixprint://connect?instance=https%3A%2F%2Fa")});
    // Expected to give up quietly with exit 0 within 10 s, neither waiting on nor replacing the
    // holder.
    EXPECT_EQ(second.finish(10s), 0);
}

TEST(StationProcess, AStationThatDiedLeavesNoLockBehind) {
    test::TempDir session;
    {
        StationProcess first(session);
        first.start({});
        ASSERT_TRUE(StationProcess::waitUntilListening(session));
        // A kill leaves the station no chance to remove its lock or socket files.
        first.process.kill();
        first.process.waitForFinished(5000);
    }
    // The next start is a station again, not a second start.
    StationProcess next(session);
    const QString picture = QString::fromStdString((session.path() / "window.png").string());
    next.start({QStringLiteral("--screenshot"), picture});
    EXPECT_EQ(next.finish(), 0);
    EXPECT_TRUE(QFileInfo::exists(picture));
}

TEST(StationProcess, AnswersHelpAndRefusesUnknownOptions) {
    test::TempDir session;
    StationProcess help(session);
    // Help must exit 0 and list --virtual-printer on standard output; an unknown option must exit
    // with code 2.
    help.start({QStringLiteral("--help")});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_TRUE(help.process.readAllStandardOutput().contains("--virtual-printer"));

    StationProcess wrong(session);
    wrong.start({QStringLiteral("--no-such-option")});
    EXPECT_EQ(wrong.finish(), 2);
}

} // namespace
} // namespace pellix::host
