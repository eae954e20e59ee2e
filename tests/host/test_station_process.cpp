/*
 * Launches the built station binary as a child process in throwaway session folders and checks
 * from outside how it starts, draws its window, answers options and passes links from a second
 * start to a running one. StationProcess wraps one QProcess: the constructor fixes the
 * environment, start adds the fixed store arguments and launches, finish waits for the exit code,
 * and standardError gathers the child's error output across calls. Handover tests start a first
 * station, wait for its socket in the session's runtime folder, then start a second process
 * against the same session so both find the same lock and socket. The destructor kills whatever
 * still runs, so a failed assertion leaves no child behind.
 */
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace pellix::host {
namespace {

using namespace std::chrono_literals;

// A station process with its own runtime and data folders, as another user session would have.
class StationProcess {
public:
    // Later steps win: the session folders replace the inherited ones, offscreen is set only when
    // the inherited environment names no platform, and each "NAME=value" entry in environment is
    // applied last, so a test can still choose xcb or a display.
    explicit StationProcess(const test::TempDir& session, QStringList environment = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir(session));
        env.insert(QStringLiteral("XDG_DATA_HOME"),
                   QString::fromStdString((session.path() / "data").string()));
        if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        for (const QString& entry : environment) {
            // The entry is split at its first '=': section 0 is the name and section from 1 on is
            // the rest, so "DISPLAY=:1" gives DISPLAY and ":1", a value holding more '=' signs
            // stays whole, and an entry without '=' sets an empty value.
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        }
        process.setProcessEnvironment(env);
    }

    // Creates session/run when absent and narrows it to owner-only access, the form Qt's standard
    // paths accept for XDG_RUNTIME_DIR; the lock and socket paths the tests check are derived from
    // this folder, and calling it again only repeats the same steps.
    static QString runtimeDir(const test::TempDir& session) {
        const QString dir = QString::fromStdString((session.path() / "run").string());
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner);
        return dir;
    }

    void start(QStringList arguments) {
        // Prepending in reverse order gives "--secure-store-service pellix-station-test" ahead of
        // the test's own arguments.
        arguments.prepend(QStringLiteral("pellix-station-test"));
        arguments.prepend(QStringLiteral("--secure-store-service"));
        process.start(QStringLiteral(PELLIX_STATION_PATH), arguments);
        // ASSERT_TRUE inside a void helper only leaves start, not the test; a child that never
        // started then makes finish answer -1.
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Waits for the end; answers the exit code, or -1 when it did not end in time.
    int finish(std::chrono::milliseconds limit = 30s) {
        if (!process.waitForFinished(static_cast<int>(limit.count()))) {
            return -1;
        }
        // A crash or kill answers -2, so it cannot pass for a real exit code such as 0 or 2.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    QString standardError() {
        // readAllStandardError drains Qt's buffer, so the text is kept in errors; every call
        // returns everything seen so far, which lets polling loops search the whole output and not
        // just the latest chunk.
        errors += QString::fromUtf8(process.readAllStandardError());
        return errors;
    }

    ~StationProcess() {
        // Kills and reaps the child before the TempDir declared ahead of this object is removed.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Waits until the station listens for later starts.
    static bool waitUntilListening(const test::TempDir& session) {
        // The socket file appearing in the runtime folder is taken as the sign that second starts
        // can reach the station; polled for up to 30 s.
        const QString socket = runtimeDir(session) + QStringLiteral("/pellix-print.socket");
        return test::waitUntil([&] { return QFileInfo::exists(socket); }, 30s);
    }

    QProcess process;
    QString errors;
};

// Lines that would tell of a fault while the station starts: QML warnings, missing modules,
// binding loops, failed loads.
void expectCleanStart(const QString& standardError) {
    // Each non-empty line is judged on its own so a failure prints that line; "QML", "warning" and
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
    // ASSERT leaves this helper on a missing or unreadable file, so size and colour are never read
    // from a null image.
    ASSERT_FALSE(picture.isNull()) << qPrintable(path);
    EXPECT_EQ(picture.size(), QSize(1280, 720));
    // the page background of the theme, below the header
    EXPECT_EQ(picture.pixelColor(640, 700), QColor(0xF7, 0xF8, 0xFC));
}

// With --screenshot the station writes its window to the file and ends on its own, which finish
// expects as exit code 0.
TEST(StationProcess, StartsOffscreenDrawsItsWindowWithoutWarnings) {
    test::TempDir session;
    StationProcess station(session);
    const QString picture = QString::fromStdString((session.path() / "window.png").string());
    station.start({QStringLiteral("--screenshot"), picture});
    EXPECT_EQ(station.finish(), 0);
    expectCleanStart(station.standardError());
    expectStationPicture(picture);
}

TEST(StationProcess, StartsUnderXvfbWithoutWarnings) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    // Skipped, not failed, on machines without Xvfb.
    if (xvfb.isEmpty()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    QProcess server;
    // -displayfd 1 makes Xvfb print the display number it picked on its standard output once
    // ready; -nolisten tcp keeps it to local connections.
    server.start(xvfb,
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1600x900x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    ASSERT_TRUE(server.waitForStarted(5000));
    // Each round waits up to 50 ms for output and is done once a whole line can be read.
    ASSERT_TRUE(test::waitUntil([&] {
        server.waitForReadyRead(50);
        return server.canReadLine();
    }));
    // The number read, such as "1", is trimmed of its newline and prefixed with ':' to give ":1"
    // for DISPLAY.
    const QString display = QStringLiteral(":") + QString::fromLatin1(server.readLine()).trimmed();

    test::TempDir session;
    // These entries override the offscreen default: real X11 through xcb, software rendering, and
    // the display just found.
    StationProcess station(session, {QStringLiteral("QT_QPA_PLATFORM=xcb"),
                                     QStringLiteral("QT_QUICK_BACKEND=software"),
                                     QStringLiteral("DISPLAY=") + display});
    const QString picture = QString::fromStdString((session.path() / "window.png").string());
    station.start({QStringLiteral("--screenshot"), picture});
    EXPECT_EQ(station.finish(), 0);
    expectCleanStart(station.standardError());
    expectStationPicture(picture);
    // Reached only when every ASSERT above passed; QProcess's destructor kills the server on the
    // other paths.
    server.terminate();
    server.waitForFinished(5000);
}

// The second start must exit 0 within 10 s, the first must log the handover and keep running, and
// the pairing token must never appear in its error output.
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
            // Waiting for readable data lets the child's error output reach the buffer that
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

// -platform offscreen before --screenshot must not keep the station from drawing and exiting 0.
TEST(StationProcess, AStationTakesQtsOwnOptions) {
    test::TempDir session;
    StationProcess station(session);
    const QString picture = QString::fromStdString((session.path() / "window.png").string());
    station.start({QStringLiteral("-platform"), QStringLiteral("offscreen"),
                   QStringLiteral("--screenshot"), picture});
    EXPECT_EQ(station.finish(), 0);
    expectStationPicture(picture);
}

TEST(StationProcess, ASecondStartThatFindsNoWindowDoesNothingAndEnds) {
    test::TempDir session;
    // A station that holds the lock but does not listen yet (still starting).
    QLockFile lock(StationProcess::runtimeDir(session) + QStringLiteral("/pellix-print.lock"));
    // A timeout of 0 tries once without waiting.
    ASSERT_TRUE(lock.tryLock(0));
    StationProcess second(session);
    second.start({QStringLiteral("pellixprint://connect?instance=https%3A%2F%2Fa")});
    // The second start is expected to give up quietly with exit 0 within 10 s rather than wait or
    // become a station.
    EXPECT_EQ(second.finish(10s), 0);
}

TEST(StationProcess, AStationThatDiedLeavesNoLockBehind) {
    test::TempDir session;
    {
        StationProcess first(session);
        first.start({});
        ASSERT_TRUE(StationProcess::waitUntilListening(session));
        // Killing gives the station no chance to remove its lock or socket files.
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
