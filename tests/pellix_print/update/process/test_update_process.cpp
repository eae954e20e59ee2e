/*
 * Drives the real update process end to end on Linux. An UpdateSession installs a current station,
 * prepares a signed next version and stages an installer request; runUpdate then starts the
 * installed station with that request, the station hands over to its helper, and the helper runs
 * the test installer with the mode knobs passed in the environment. Each test then reads back the
 * session's last result and session result, the registrations, the launcher's target and the
 * programs still running. Two parameterized suites roll back each kind of installer failure and
 * kill the helper before each named step. Other tests run an UpdateHelper inside this test
 * program, with a HelperInThisProgram installation and a SessionEnvironment, to probe hand-over
 * failures and a new version rewritten after its check.
 */
#include "pellix/build_config.h"
#include "pellix_print/platform/linux/update_setup.h"
#include "pellix_print/update/update_helper.h"
#include "pellix_print/update/update_operations.h"
#include "tests/pellix_print/update/process/update_session.h"
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellix::update::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for runUpdate's wait on the started station to exit; converted to milliseconds
// below, 90s becomes 90000.
constexpr auto kStationEnds = 90s;
// Upper bound for waiting on the helper's final result or on its exit, in the rollback and
// killed-helper tests.
constexpr auto kHelperEnds = 90s;

// Result files are compared with a CRLF line end, so "installed " + version is expected as
// "installed " + version + "\r\n".
std::string withLineEnd(const std::string& line) {
    return line + "\r\n";
}

// What "info" of the installed station's update channel answers as last result.
std::string infoLastResult(const UpdateSession& session) {
    // Builds the update operations the station itself registers, pointed at this session's
    // folders, so the value comes through the "info" operation rather than from reading the result
    // file directly; unlike lastResult(), it carries no CRLF.
    platform::UpdateSetup setup = platform::defaultUpdateSetup();
    setup.folders = session.folders();
    printing::OperationTable table;
    const std::unique_ptr<printing::OperationGroup> group = platform::makeUpdateOperations(setup);
    group->addTo(table);
    return table.updateInfo().asMap().get("last_result").asString();
}

// Starts the installed station with the installer handed over at once; waits until it has
// closed (it closes once the helper has taken over). Its helper watches the new version for
// `watch`.
void runUpdate(UpdateSession& session, const InstallerRequest& request, const std::string& mode,
               const std::string& stopAt = {}, std::chrono::milliseconds watch = kNewVersionWatch) {
    // The mode reaches the test installer as its knobs; the watch and stop-at values are extra
    // settings read by the helper.
    QProcessEnvironment environment = session.environment(mode, request);
    environment.insert(QStringLiteral("PELLIX_TEST_HELPER_WATCH_MS"),
                       QString::number(watch.count()));
    // An empty stopAt means the helper runs through; otherwise it names the helper step before
    // which the helper is killed (used by HelperKilled).
    if (!stopAt.empty()) {
        environment.insert(QStringLiteral("PELLIX_TEST_HELPER_STOP_AT"),
                           QString::fromStdString(stopAt));
    }
    const std::unique_ptr<QProcess> station = session.start(session.currentProgram, environment);
    // QProcess takes an int in milliseconds; on timeout the station's standard error is printed
    // with the failure.
    ASSERT_TRUE(station->waitForFinished(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kStationEnds).count())))
        << station->readAllStandardError().toStdString();
    // A station that refuses the request logs "installUpdate answered ..." (see the
    // outside-station test); its absence here means the station handed over rather than refusing.
    EXPECT_EQ(station->exitCode(), 0);
    const std::string errors = station->readAllStandardError().toStdString();
    EXPECT_EQ(errors.find("installUpdate answered"), std::string::npos) << errors;
}

// The successful path: the new station starts and stays up, registrations and launcher point to
// the new folder, the copies are deleted, and both the staged installer and the previous version's
// files remain.
TEST(UpdateProcess, InstallsTheNewVersionAndSeesItStayUp) {
    UpdateSession session;
    session.installCurrent();
    session.prepareNextVersion();
    const InstallerRequest request = session.stageInstaller();

    runUpdate(session, request, "");
    const fs::path next = session.nextFolder / "pellix_print";
    // Gives the pid of a station running from `next`, or nothing after 60s.
    const std::optional<pid_t> station = session.waitForStation(next, 60s);
    ASSERT_TRUE(station.has_value());
    ASSERT_TRUE(test::waitUntil(
        [&] { return session.lastResult() == withLineEnd("installed " + session.nextVersion); },
        60s))
        << session.lastResult() << readText(session.staging / "installer-error.txt");
    EXPECT_EQ(session.sessionResult(), withLineEnd("installed " + session.nextVersion));
    EXPECT_TRUE(alive(*station)); // still up once the helper is satisfied
    EXPECT_EQ(session.installation.readInstallLocation(), session.nextFolder.string());
    EXPECT_EQ(session.launcherProgram(), next);
    // the copies are gone, the staging folder stays
    ASSERT_TRUE(test::waitUntil([&] { return session.runningPrograms().size() == 1; }, 30s));
    // The rollback folder may never have been created, or may be left empty once the copies are
    // deleted.
    EXPECT_TRUE(!fs::exists(session.updates / "rollback") ||
                fs::is_empty(session.updates / "rollback"));
    EXPECT_TRUE(fs::exists(request.path));
    EXPECT_TRUE(fs::exists(session.currentProgram)); // the previous version's files stay
    EXPECT_EQ(infoLastResult(session), "installed " + session.nextVersion);
}

// Each failure of the installation, rolled back: one test per row, so the rows run side by side.
struct RollBackCase {
    // Readable row name, used for the scoped trace, PrintTo and the generated test name.
    const char* name;
    // Comma-separated knobs for the test installer; an empty string installs normally.
    std::string mode;
    // Optional change made to the session before the installer is staged; null for most rows.
    std::function<void(UpdateSession&)> before;
    // Reason expected after "failed; previous version restored: " in both result files.
    std::string failure;
    // Whether installer-ran.txt should exist afterwards, i.e. whether the helper got as far as
    // running the installer.
    bool installerRuns = true;
};

// A row is named by its words in the test's output.
void PrintTo(const RollBackCase& row, std::ostream* out) {
    *out << row.name;
}

// One gtest instance per RollBackCase row, so each row runs in its own session.
class RollsBackEveryFailure : public ::testing::TestWithParam<RollBackCase> {};

TEST_P(RollsBackEveryFailure, AndStartsThePreviousVersionAgain) {
    const RollBackCase& testCase = GetParam();
    SCOPED_TRACE(testCase.name);
    UpdateSession session;
    session.installCurrent();
    session.prepareNextVersion();
    if (testCase.before) {
        testCase.before(session);
    }
    const InstallerRequest request = session.stageInstaller();
    // Snapshot taken after `before`, so a launcher removed by the row counts as absent both before
    // and after; the rollback must restore exactly this.
    const auto before = session.registrations();

    runUpdate(session, request, testCase.mode);
    const std::string expected =
        withLineEnd("failed; previous version restored: " + testCase.failure);
    ASSERT_TRUE(test::waitUntil([&] { return session.lastResult() == expected; }, kHelperEnds))
        << session.lastResult();
    EXPECT_EQ(session.sessionResult(), expected);
    const std::optional<pid_t> previous = session.waitForStation(session.currentProgram, 60s);
    EXPECT_TRUE(previous.has_value()) << "the previous version runs again";
    EXPECT_EQ(session.registrations(), before);
    // The test installer writes installer-ran.txt before anything else, so this file tells whether
    // it was started at all.
    EXPECT_EQ(fs::exists(session.staging / "installer-ran.txt"), testCase.installerRuns);
    // the copies stay after a failure
    EXPECT_TRUE(fs::exists(session.updates / "rollback"));
    // Same text as the result files minus the two-character CRLF, since "info" answers without a
    // line end.
    EXPECT_EQ(infoLastResult(session), expected.substr(0, expected.size() - 2));
}

// Row by row: "fail" installs everything then exits 1; "same-folder" re-registers the running
// folder so no new installation appears; "quick-exit" installs the installer itself, which exits
// at once with 0 when started without "/S"; "drop-scheme,fail" also removes the link-scheme
// registration, which must come back; the launcher row checks that an absent launcher is restored
// as absent; the last row fails while saving registrations, before the installer runs.
INSTANTIATE_TEST_SUITE_P(
    UpdateProcess, RollsBackEveryFailure,
    ::testing::Values(RollBackCase{"the installer fails after changing everything", "fail", nullptr,
                                   "L'installateur a refuse ou echoue."},
                      RollBackCase{"the installer registers the running folder again",
                                   "same-folder", nullptr, "Nouvelle installation absente."},
                      RollBackCase{"the new version exits at once", "quick-exit", nullptr,
                                   "La nouvelle application n'a pas demarre."},
                      RollBackCase{"the installer drops the link-scheme registration and fails",
                                   "drop-scheme,fail", nullptr,
                                   "L'installateur a refuse ou echoue."},
                      RollBackCase{"no launcher existed before", "fail",
                                   [](UpdateSession& session) {
                                       // Done before staging and before the registrations
                                       // snapshot, so the expected state has no launcher.
                                       fs::remove(session.installation.launcherFile());
                                   },
                                   "L'installateur a refuse ou echoue."},
                      RollBackCase{"the link-scheme registration is missing", "",
                                   [](UpdateSession& session) {
                                       // With the link handler missing, the helper's save of
                                       // registrations fails, so installerRuns is false for this
                                       // row.
                                       fs::remove(session.installation.linkHandlerFile());
                                   },
                                   "Sauvegarde registre impossible.", false}),
    [](const ::testing::TestParamInfo<RollBackCase>& row) {
        // The row's name in words, as a test name: "TheInstallerFailsAfterChangingEverything".
        std::string name;
        // Every character that is not a letter or digit is dropped and capitalizes the next kept
        // one, e.g. "the new version exits at once" gives "TheNewVersionExitsAtOnce" and
        // "link-scheme" gives "LinkScheme"; gtest requires names made of letters, digits and
        // underscores.
        bool upper = true;
        for (const char* c = row.param.name; *c != 0; ++c) {
            // The cast to unsigned char keeps isalnum and toupper defined for bytes above 127.
            if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
                upper = true;
                continue;
            }
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
        return name;
    });

// A failure after the new version has started (deleting the copies) must not roll back: the result
// is still "installed" and the new station keeps running.
TEST(UpdateProcess, AFailureAfterTheNewVersionStartedKeepsIt) {
    UpdateSession session;
    session.installCurrent();
    session.prepareNextVersion();
    const InstallerRequest request = session.stageInstaller();
    // The station's own watch of the new version: the test needs that time to act in it.
    runUpdate(session, request, "", {}, HelperTimeLimits{}.newVersion);

    // While the helper watches the new version, its copies become something it cannot delete
    // (a file where it keeps a folder; permissions would not stop a test run as root). Not
    // earlier: while it still saves them, the change would be a failed save, rolled back.
    const fs::path next = session.nextFolder / "pellix_print";
    // Set inside the wait: the last entry of the rollback folder, i.e. the helper's saved copies.
    fs::path copies;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            // The wait below succeeds only once some session program runs from the new folder (its
            // /proc exe link resolves to `next`) and the copies contain "Protocol", which is taken
            // as the sign that they are in place.
            const std::vector<pid_t> running = session.runningPrograms();
            if (std::none_of(running.begin(), running.end(),
                             [&](pid_t pid) {
                                 std::error_code error;
                                 // With an error_code, read_symlink returns an empty path for a
                                 // process that has ended, which never equals `next`.
                                 return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe",
                                                         error) == next;
                             }) ||
                !fs::exists(session.updates / "rollback")) {
                return false;
            }
            for (const auto& entry : fs::directory_iterator(session.updates / "rollback")) {
                copies = entry.path();
            }
            return !copies.empty() && fs::exists(copies / "Protocol");
        },
        30s));
    // The real copies are moved out of the helper's reach, then a one-byte regular file takes
    // their path.
    fs::rename(copies, session.root.path() / "copies-moved-aside");
    writeBytes(copies, {'x'});

    ASSERT_TRUE(test::waitUntil(
        [&] { return session.lastResult() == withLineEnd("installed " + session.nextVersion); },
        60s))
        << session.lastResult();
    // Only 10s here: the new station was already seen running inside the wait above.
    const std::optional<pid_t> station = session.waitForStation(next, 10s);
    ASSERT_TRUE(test::waitUntil([&] { return session.runningPrograms().size() == 1; }, 30s));
    EXPECT_TRUE(station && alive(*station)) << "the new version keeps running";
    // The helper's failed deletion leaves the blocking file where it was.
    EXPECT_TRUE(fs::is_regular_file(copies)) << "what could not be deleted stays";
    EXPECT_EQ(session.installation.readInstallLocation(), session.nextFolder.string());
    EXPECT_EQ(session.launcherProgram(), next);
}

// A station started from the build tree, not from the managed installation, must answer
// installUpdate with an error, keep running and change nothing.
TEST(UpdateProcess, AStationOutsideTheManagedInstallationRefusesAndKeepsRunning) {
    UpdateSession session;
    session.installCurrent();
    session.prepareNextVersion();
    const InstallerRequest request = session.stageInstaller();
    const auto before = session.registrations();

    // environment("", request) carries the request with no installer knobs.
    const std::unique_ptr<QProcess> station =
        session.start(PELLIX_STATION_PATH, session.environment("", request));
    std::string errors;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            // Polls every 20ms; readAllStandardError drains the pipe, so the text is accumulated
            // across polls.
            station->waitForReadyRead(20);
            errors += station->readAllStandardError().toStdString();
            return errors.find("installUpdate answered") != std::string::npos;
        },
        60s))
        << errors;
    EXPECT_NE(errors.find("installUpdate answered update_error: Installez d'abord la version "
                          "signee de Pellix Print."),
              std::string::npos)
        << errors;
    // Half a second more shows the refusal did not lead to the station quitting.
    test::processEvents(500ms);
    EXPECT_EQ(station->state(), QProcess::Running);
    EXPECT_EQ(session.registrations(), before);
    // "<absent>" is what lastResult() gives when no result file was written.
    EXPECT_EQ(session.lastResult(), "<absent>");
    // Unlike the installed station, this one never exits on its own, so the test ends it.
    station->kill();
    station->waitForFinished(10000);
}

// The helper's command line is "--pellix-update", then path, digest, size and version of the
// installer, then a parent pid and a session; each case breaks one part and must end with exit
// code 1, its exact message and no change at all.
TEST(UpdateProcess, AHelperStartedByHandWithWrongArgumentsChangesNothing) {
    UpdateSession session;
    session.installCurrent();
    session.prepareNextVersion();
    const InstallerRequest request = session.stageInstaller();
    const auto before = session.registrations();

    // A real process that is not a station, so its pid exists but belongs to another program.
    QProcess other; // a process of another program
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    const QString otherPid = QString::number(other.processId());
    const QString validSession = QStringLiteral("{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}");
    // The five request arguments as stageInstaller produced them; cases append the pid and the
    // session, or swap single items by index.
    const QStringList request7 = {
        QStringLiteral("--pellix-update"), QString::fromStdString(request.path),
        QString::fromStdString(request.sha256), QString::number(request.byteSize),
        QString::fromStdString(request.version)};
    struct Case {
        const char* name;
        QStringList arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a session of another form", request7 + QStringList{otherPid, QStringLiteral("{bad}")},
         "Session invalide."},
        {"the process of another program", request7 + QStringList{otherPid, validSession},
         "Application parente incorrecte."},
        {"a process that does not exist",
         request7 + QStringList{QStringLiteral("4194304"), validSession},
         "Application parente absente."},
        {"too few arguments", request7 + QStringList{otherPid}, "Arguments invalides."},
        {"a size that is no number",
         QStringList{request7[0], request7[1], request7[2], QStringLiteral("12a"), request7[4],
                     otherPid, validSession},
         "Arguments numeriques invalides."},
        {"process 0", request7 + QStringList{QStringLiteral("0"), validSession}, "PID invalide."},
        {"a digest that is no ASCII",
         QStringList{request7[0], request7[1], QStringLiteral("é"), request7[3], request7[4],
                     otherPid, validSession},
         "Argument non ASCII."},
        {"an installer that is not the announced one",
         QStringList{request7[0], request7[1], QString::fromStdString(std::string(64, 'a')),
                     request7[3], request7[4], otherPid, validSession},
         "Empreinte SHA256 incorrecte."},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::unique_ptr<QProcess> helper =
            session.start(session.currentProgram, session.environment(), testCase.arguments);
        ASSERT_TRUE(helper->waitForFinished(60000));
        EXPECT_EQ(helper->exitCode(), 1);
        // The message must be the only output on standard error, with a single line end.
        EXPECT_EQ(helper->readAllStandardError().toStdString(), testCase.expected + "\n");
        EXPECT_EQ(session.registrations(), before);
        EXPECT_EQ(session.lastResult(), "<absent>");
        EXPECT_EQ(session.sessionResult(), "<absent>");
        EXPECT_FALSE(session.runningStation().has_value()) << "a helper opens no station";
    }
    // The sleep would otherwise outlive the test by up to 30s.
    other.kill();
    other.waitForFinished();
}

// The application's side with a helper that never signals ready, and one that ends at once:
// the station stays, with the installer closed again.
TEST(UpdateProcess, AHelperThatIsNeverReadyLeavesTheStationAsItWas) {
    // Calls the application's side of the hand-over directly, with a signed shell script standing
    // in for the helper program.
    UpdateSession session;
    const SigningKit& kit = SigningKit::instance();
    const auto script = [&](const std::string& body) {
        const std::string text = "#!/bin/sh\n" + body + "\n";
        // The script is signed with the build publisher's key and written executable (the final
        // true), so it passes the helper's signature check and is actually started.
        const fs::path program = session.managed / "scripted" / "pellix_print";
        writeBytes(program,
                   platform::appendSignature(std::vector<std::uint8_t>(text.begin(), text.end()),
                                             kit.buildPublisher.keyPem,
                                             kit.buildPublisher.certificatePem, {}),
                   true);
        return program.string();
    };
    platform::UpdateSetup setup = platform::defaultUpdateSetup();
    setup.trustAnchorsPem = kit.rootPem;
    setup.folders = session.folders();
    std::string executable;
    // Read at each startUpdateHelper call, so each loop round below starts the script written for
    // that round.
    setup.folders.executable = [&executable] { return executable; };
    platform::AppendedSignatureVerifier signatures(kit.rootPem);
    platform::LinuxVerificationSystem system(signatures, setup.folders.dataFolder);
    InstallerVerifier verifier(system, PELLIX_APP_VERSION, build::kInstallerPublisher);
    platform::LinuxInstallation installation(setup.folders);
    HelperTimeLimits limits;
    // A 1s readiness limit keeps the wait short; "sleep 3" outlasts it and "exit 0" ends before
    // signalling.
    limits.ready = 1s;
    UpdateHelper helper(
        installation, verifier, [&] { return session.updates.string(); },
        [](std::span<std::uint8_t> buffer) {
            for (std::uint8_t& byte : buffer) {
                // Fills the buffer with std::rand bytes and reports success.
                byte = static_cast<std::uint8_t>(std::rand());
            }
            return true;
        },
        limits);
    session.prepareNextVersion();
    const InstallerRequest request = session.stageInstaller();

    // Neither body ever signals ready, so both rounds must end in the same "not ready" error.
    for (const std::string& body : {std::string("exec sleep 3"), std::string("exit 0")}) {
        SCOPED_TRACE(body);
        executable = script(body);
        try {
            helper.startUpdateHelper(request);
            ADD_FAILURE() << "the hand-over went through";
        } catch (const printing::OperationError& error) {
            EXPECT_STREQ(error.text(), "L'assistant de mise a jour n'est pas pret.");
        }
        // the installer is closed again, the signals are gone
        const int descriptor = ::open(request.path.c_str(), O_RDWR | O_CLOEXEC);
        // A non-blocking exclusive flock succeeds only if no other open file description still
        // holds a lock on the installer, showing the hand-over released it.
        EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
        ::close(descriptor);
        // The runtime folder is where the hand-over's signals are created; empty means all were
        // removed.
        EXPECT_TRUE(fs::is_empty(session.runtime));
    }
}

// SIGKILL of the helper before each step of its installation, then a start from the launcher.
// What each leaves is measured and printed as one row; the one thing that must hold is that the
// previous version's files are never lost and that the launcher starts a station.
// A step, and the installer's knobs (a failing installer to reach the rollback's steps).
class HelperKilled : public ::testing::TestWithParam<std::pair<std::string_view, const char*>> {};

TEST_P(HelperKilled, LeavesAStationThatTheLauncherStarts) {
    // Step name before which the helper is killed, and installer knobs for the row.
    const std::string step(GetParam().first);
    const std::string mode = GetParam().second;
    UpdateSession session;
    session.installCurrent();
    session.prepareNextVersion();
    const InstallerRequest request = session.stageInstaller();
    // The one hard check: after any kill, the previous program's bytes are unchanged.
    const std::vector<std::uint8_t> previousBytes = readBytes(session.currentProgram);

    runUpdate(session, request, mode, step);
    // The helper is gone once no program of the session runs from the previous version's
    // folder (a new version may run).
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (pid_t pid : session.runningPrograms()) {
                std::error_code error;
                // A process that ended meanwhile gives an empty path and an error, which does not
                // count as running from the previous folder.
                if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) ==
                    session.currentProgram) {
                    return false;
                }
            }
            return true;
        },
        kHelperEnds));

    // Labels a program path for the printed row: "previous", "new", "none" for an empty path,
    // otherwise the path itself.
    const auto which = [&](const fs::path& program) {
        if (program == session.currentProgram) {
            return std::string("previous");
        }
        if (program == session.nextFolder / "pellix_print") {
            return std::string("new");
        }
        return program.empty() ? std::string("none") : program.string();
    };
    std::string registration = "unreadable";
    // Reading the install location can throw when a kill left the registration missing or broken;
    // the row then shows "unreadable".
    try {
        registration = which(fs::path(session.installation.readInstallLocation()) / "pellix_print");
    } catch (...) {
    }
    const std::string handler = session.registrations().at("link handler");
    // The handler's text is searched for the new folder first, then the previous one; neither
    // gives "none".
    const std::string handlerTarget =
        handler.find(session.nextFolder.string()) != std::string::npos      ? "new"
        : handler.find(session.currentFolder.string()) != std::string::npos ? "previous"
                                                                            : "none";
    std::string last = session.lastResult();
    // Strips the CRLF for printing; "<absent>" is kept as it is.
    if (last.size() >= 2 && last.compare(last.size() - 2, 2, "\r\n") == 0) {
        last.resize(last.size() - 2);
    }
    const bool copiesLeft =
        fs::exists(session.updates / "rollback") && !fs::is_empty(session.updates / "rollback");

    // A start from the launcher.
    const fs::path launched = session.launcherProgram();
    // An empty launcher target would leave nothing to start, which fails the row.
    ASSERT_FALSE(launched.empty());
    const std::unique_ptr<QProcess> start = session.start(launched, session.environment());
    std::optional<pid_t> running;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            running = session.runningStation();
            // A station counts as started once it runs and its socket exists in the runtime
            // folder.
            return running && fs::exists(session.runtime / "pellix-print.socket");
        },
        60s));
    std::error_code error;
    const std::string starts =
        which(fs::read_symlink("/proc/" + std::to_string(*running) + "/exe", error));
    // One summary line per killed step, e.g. "killed before step X | registration previous |
    // launcher previous | ... | the launcher starts the previous version"; apart from the byte
    // check below, these values are printed, not asserted.
    std::cout << "killed before step " << step << (mode.empty() ? "" : " (installer " + mode + ")")
              << " | registration " << registration << " | launcher " << which(launched)
              << " | link handler " << handlerTarget << " | last result \"" << last
              << "\" | copies " << (copiesLeft ? "kept" : "none") << " | the launcher starts the "
              << starts << " version\n";

    EXPECT_EQ(readBytes(session.currentProgram), previousBytes);
    start->kill();
    start->waitForFinished(10000);
}

// The two rollback steps are reached only when the installer fails, so only those rows pass
// "fail".
INSTANTIATE_TEST_SUITE_P(
    EachStep, HelperKilled,
    ::testing::Values(
        std::pair(helper_step::kApplicationEnded, ""),
        std::pair(helper_step::kSaveRegistrations, ""), std::pair(helper_step::kSaveLauncher, ""),
        std::pair(helper_step::kCopiesSaved, ""), std::pair(helper_step::kMarkInstalling, ""),
        std::pair(helper_step::kStartInstaller, ""), std::pair(helper_step::kInstallerEnded, ""),
        std::pair(helper_step::kCheckNewVersion, ""), std::pair(helper_step::kStartNewVersion, ""),
        std::pair(helper_step::kNewVersionRuns, ""), std::pair(helper_step::kResultWritten, ""),
        std::pair(helper_step::kCopiesDeleted, ""), std::pair(helper_step::kRollBack, "fail"),
        std::pair(helper_step::kRestartPrevious, "fail")),
    [](const ::testing::TestParamInfo<std::pair<std::string_view, const char*>>& step) {
        // Gives names such as "Before_" followed by the step name; the step names must be made of
        // letters, digits and underscores for gtest to accept them.
        return "Before_" + std::string(step.param.first);
    });

// The environment of this test program set to a session's for a while: what the helper starts
// (the installer, the new version) inherits it.
class SessionEnvironment {
public:
    // Each key's previous value, or its absence, is saved before setenv overwrites it, so the
    // destructor can restore the exact earlier state.
    explicit SessionEnvironment(const QProcessEnvironment& environment) {
        for (const QString& name : environment.keys()) {
            const std::string key = name.toStdString();
            const char* before = std::getenv(key.c_str());
            saved_.emplace_back(key, before != nullptr ? std::optional<std::string>(before)
                                                       : std::nullopt);
            ::setenv(key.c_str(), environment.value(name).toStdString().c_str(), 1);
        }
    }
    // Variables that did not exist before are unset, not set to empty.
    ~SessionEnvironment() {
        for (const auto& [key, value] : saved_) {
            if (value) {
                ::setenv(key.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(key.c_str());
            }
        }
    }
    // Copying is deleted so one saved state is never restored twice.
    SessionEnvironment(const SessionEnvironment&) = delete;
    SessionEnvironment& operator=(const SessionEnvironment&) = delete;

private:
    // Key and the value it had before, with nullopt for a variable that was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The helper's installation as the station has it, but with the application's side played by
// the test: an application that has ended already, and signals that agree.
class HelperInThisProgram : public platform::LinuxInstallation {
public:
    using LinuxInstallation::LinuxInstallation;

    // The pid argument is ignored: any parent the helper opens is an already-ended application
    // whose image is `application`.
    std::unique_ptr<ParentProcess> openParent(std::uint32_t) override {
        return std::make_unique<EndedApplication>(application);
    }
    // Signals that always report ready and always receive "go", so the helper never waits on a
    // real station.
    std::unique_ptr<HelperSignals> openSignals(const std::string&) override {
        return std::make_unique<AgreeingSignals>();
    }

    // Program path reported as the parent's image; set it before running the helper.
    std::string application;

private:
    class EndedApplication : public ParentProcess {
    public:
        explicit EndedApplication(std::string image) : image_(std::move(image)) {}
        // Reports the application as ended whatever the wait limit, with exit code 0; end() does
        // nothing.
        Wait waitForEnd(std::optional<std::chrono::milliseconds>) override { return Wait::ended; }
        std::optional<int> exitCode() override { return 0; }
        void end() override {}
        std::optional<std::string> imagePath() override { return image_; }

    private:
        std::string image_;
    };
    class AgreeingSignals : public HelperSignals {
    public:
        bool signalReady() override { return true; }
        bool waitGo(std::chrono::milliseconds) override { return true; }
    };
};

// The installed program written over in place (the same file, one byte of its signature
// changed) between its check and its start: the real helper, installer and stations.
TEST(UpdateProcess, ANewVersionWrittenOverAfterItsCheckIsEndedAndRolledBack) {
    // Runs twice: once untouched as a control that must install, once with the new program
    // modified between its check and its start.
    const SigningKit& kit = SigningKit::instance();
    for (const bool writtenOver : {false, true}) {
        SCOPED_TRACE(writtenOver ? "written over after the check" : "left as checked");
        UpdateSession session;
        session.installCurrent();
        session.prepareNextVersion();
        const InstallerRequest request = session.stageInstaller();
        const auto before = session.registrations();
        const fs::path next = session.nextFolder / "pellix_print";

        // Held for the whole round, so the installer and new version started by the in-process
        // helper inherit the session's environment.
        const SessionEnvironment environment(session.environment());
        platform::InstallationFolders folders = session.folders();
        folders.executable = [&session] { return session.currentProgram.string(); };
        HelperInThisProgram installation(folders);
        installation.application = session.currentProgram.string();
        platform::AppendedSignatureVerifier signatures(kit.rootPem);
        platform::LinuxVerificationSystem verification(signatures, folders.dataFolder);
        InstallerVerifier verifier(verification, PELLIX_APP_VERSION, build::kInstallerPublisher);
        // Hook called by the helper with each step name; it acts only in the written-over round
        // and only at kStartNewVersion.
        const auto writeOver = [&](std::string_view step) {
            if (!writtenOver || step != helper_step::kStartNewVersion) {
                return;
            }
            const std::vector<std::uint8_t> bytes = readBytes(next);
            // Flips the lowest bit of the last byte, e.g. 0x41 becomes 0x40; pwrite writes it in
            // place in the same file, without truncating or replacing it.
            const char changed = static_cast<char>(bytes.back() ^ 0x01);
            const int file = ::open(next.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(file, 0);
            EXPECT_EQ(::pwrite(file, &changed, 1, static_cast<off_t>(bytes.size() - 1)), 1);
            ::close(file);
        };
        UpdateHelper helper(
            installation, verifier, [&] { return session.updates.string(); },
            [](std::span<std::uint8_t>) { return false; }, HelperTimeLimits{}, writeOver);
        // The parent pid passed here is ignored by HelperInThisProgram::openParent.
        helper.runUpdateHelper(request, 1, "{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}");

        // Control round: the unmodified new version is installed and stays registered.
        if (!writtenOver) {
            EXPECT_EQ(session.lastResult(), withLineEnd("installed " + session.nextVersion));
            EXPECT_TRUE(session.waitForStation(next, 60s).has_value());
            EXPECT_EQ(session.installation.readInstallLocation(), session.nextFolder.string());
            continue;
        }
        // The modified program fails its signature check at start, so the result is a rollback
        // naming the installer publisher's signature.
        EXPECT_EQ(session.lastResult(),
                  withLineEnd("failed; previous version restored: Signature " +
                              std::string(build::kInstallerPublisher) +
                              " invalide ou non verifiable."));
        EXPECT_EQ(session.registrations(), before);
        EXPECT_TRUE(session.waitForStation(session.currentProgram, 60s).has_value());
        // Every remaining session program must run from somewhere other than the modified file.
        for (pid_t pid : session.runningPrograms()) {
            std::error_code error;
            EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error), next)
                << "the new version was ended";
        }
    }
}

} // namespace
} // namespace pellix::update::testing
