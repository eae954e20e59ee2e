/*
 * Tests the Linux installation layer against a temporary session folder: saving and restoring
 * registration files under a rollback key, reading the registered install location, editing
 * mimeapps text, the FIFO handover signals between application and helper, launching programs, and
 * the failure log. Each fixture test builds a LinuxInstallation whose folder callbacks point into
 * its own TempDir, so files written by one test never reach another. Refusals are compared by
 * their OperationError text through failureOf. Files are compared by their raw contents through
 * readText, which tells an absent file from an empty one.
 */
#include "pellix_print/platform/linux/installation_files.h"
#include "pellix_print/platform/linux/linux_installation.h"
#include "pellix_print/printing/operation.h"
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update::testing::writeBytes;

// Reads the whole file unchanged. A file that cannot be opened reads as "<absent>", so an
// expectation can tell a removed file from an emptied one.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "<absent>";
}

// Creates missing parent folders first, since a fresh session has none of the registration
// folders. The stream truncates, so each call replaces the whole file.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Runs the action and returns the text of the OperationError it throws, or "none" when it returns.
// Any other exception passes through and fails the test.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const printing::OperationError& error) {
        return error.text();
    }
    return "none";
}

// Fixture whose installation sees data, config and run folders under the test's own session
// folder.
class Installation : public ::testing::Test {
protected:
    // session is declared before installation, so it is built first, and the folder callbacks read
    // it only when called. The run folder is made up front with owner-only permissions, because
    // the signal tests create their FIFOs there and later check that it is empty.
    Installation() : installation(folders()) {
        fs::create_directories(session.path() / "run");
        fs::permissions(session.path() / "run", fs::perms::owner_all);
    }

    // Each callback captures this and builds its path on every call rather than once. The
    // executable is fixed to /usr/bin/true.
    InstallationFolders folders() {
        InstallationFolders folders;
        folders.dataFolder = [this] { return session.path() / "data"; };
        folders.configFolder = [this] { return session.path() / "config"; };
        folders.runtimeFolder = [this] { return session.path() / "run"; };
        folders.executable = [] { return std::string("/usr/bin/true"); };
        return folders;
    }

    // Writes a registration file, a link handler and a mimeapps file whose scheme line points at
    // the link handler, among unrelated entries. A save or restore that dropped or reordered
    // anything would then show in the byte comparison.
    void registerInstallation() {
        writeText(installation.registrationFile(), "[PellixPrint]\nInstallLocation=/opt/a\n");
        writeText(installation.linkHandlerFile(), "[Desktop Entry]\nExec=a %u\n");
        writeText(installation.mimeAppsFile(),
                  "[Default Applications]\ntext/html=b.desktop\n"
                  "x-scheme-handler/pellixprint=pellix-print-link.desktop\n\n[Added "
                  "Associations]\ntext/plain=c.desktop;\n");
    }

    // Returns the three files in a fixed order, absent ones as "<absent>", so one EXPECT_EQ
    // compares all of them.
    std::vector<std::string> registrations() {
        return {readText(installation.registrationFile()), readText(installation.linkHandlerFile()),
                readText(installation.mimeAppsFile())};
    }

    test::TempDir session;
    LinuxInstallation installation;
    // Rollback key for one update session; saved trees live below it as rollback + "/Uninstall"
    // and rollback + "/Protocol".
    const std::string rollback = update::rollbackKey("{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}");
};

TEST_F(Installation, SavedRegistrationsComeBackByteForByte) {
    registerInstallation();
    const auto before = registrations();
    // Saves both trees before any change; restoring below must give back exactly these bytes.
    installation.copyRegistrationTree("Uninstall", rollback + "/Uninstall");
    installation.copyRegistrationTree("Protocol", rollback + "/Protocol");

    // what an installer does
    writeText(installation.registrationFile(), "[PellixPrint]\nInstallLocation=/opt/b\n");
    // A file the save never saw; restoring must not leave it behind.
    writeText(installation.registrationFile().parent_path() / "extra.ini", "x");
    writeText(installation.linkHandlerFile(), "[Desktop Entry]\nExec=b %u\n");
    writeText(installation.mimeAppsFile(), "[Default Applications]\ntext/html=b.desktop\n"
                                           "x-scheme-handler/pellixprint=other.desktop\n\n[Added "
                                           "Associations]\ntext/plain=c.desktop;\n");

    // Restoring is a delete followed by a copy from the rollback key back to the live key, in that
    // order, so nothing of the installer's version survives.
    for (const char* key : {"Uninstall", "Protocol"}) {
        installation.deleteRegistrationTree(key);
        installation.copyRegistrationTree(rollback + "/" + key, key);
    }
    EXPECT_EQ(registrations(), before);
    EXPECT_FALSE(fs::exists(installation.registrationFile().parent_path() / "extra.ini"));

    // Deleting the rollback key removes its folder under the data folder's updates/rollback. A
    // second delete of the now missing key must return without a refusal.
    installation.deleteRegistrationTree(rollback);
    EXPECT_FALSE(fs::exists(session.path() / "data" / "PellixPrint" / "updates" / "rollback" /
                            "{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}"));
    installation.deleteRegistrationTree(rollback); // gone already: nothing to do
}

TEST_F(Installation, RegistrationWritesNeverFollowALinkInTheUsersFolders) {
    registerInstallation();
    const fs::path elsewhere = session.path() / "elsewhere";
    writeText(elsewhere / "uninstall.ini", "untouched");
    // A link at the temporary name of each write that keeps its folder, and the rollback
    // folder itself a link.
    for (const fs::path& file : {installation.mimeAppsFile(), installation.linkHandlerFile()}) {
        // Both temporary names a write might use beside its file, a ".pellix-new" suffix and a
        // hidden dot-prefixed one, point at the same outside file.
        for (const std::string& temporary :
             {file.string() + ".pellix-new",
              (file.parent_path() / ("." + file.filename().string() + ".pellix-new")).string()}) {
            fs::create_symlink(elsewhere / "uninstall.ini", temporary);
        }
    }
    const fs::path rollbackFolder = session.path() / "data" / "PellixPrint" / "updates" /
                                    "rollback" / "{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}";
    fs::create_directories(rollbackFolder.parent_path());
    // The rollback folder itself becomes a link to elsewhere, so a save that followed it would
    // write outside the data folder.
    fs::create_directory_symlink(elsewhere, rollbackFolder);

    EXPECT_EQ(
        failureOf([&] { installation.copyRegistrationTree("Uninstall", rollback + "/Uninstall"); }),
        "Sauvegarde registre impossible.");
    // With the folder link gone the save works. The links at the temporary names stay in place, so
    // the restore below must write past them without following them.
    fs::remove(rollbackFolder);
    installation.copyRegistrationTree("Uninstall", rollback + "/Uninstall");
    installation.copyRegistrationTree("Protocol", rollback + "/Protocol");
    for (const char* key : {"Uninstall", "Protocol"}) {
        installation.deleteRegistrationTree(key);
        installation.copyRegistrationTree(rollback + "/" + key, key);
    }
    // The outside file keeps its text and the registration file its saved content, so no write
    // went through any link.
    EXPECT_EQ(readText(elsewhere / "uninstall.ini"), "untouched");
    EXPECT_EQ(readText(installation.registrationFile()), "[PellixPrint]\nInstallLocation=/opt/a\n");
}

TEST_F(Installation, SavingFailsWithoutTheLinkHandlerAndRestoringRemovesWhatWasNotThere) {
    registerInstallation();
    // Without the link handler there is nothing to save for Protocol, so the save refuses.
    fs::remove(installation.linkHandlerFile());
    EXPECT_EQ(
        failureOf([&] { installation.copyRegistrationTree("Protocol", rollback + "/Protocol"); }),
        "Sauvegarde registre impossible.");
    // Nothing was saved for Uninstall under the rollback key, so restoring it fails, and with the
    // save's refusal text rather than the restore's.
    EXPECT_EQ(
        failureOf([&] { installation.copyRegistrationTree(rollback + "/Uninstall", "Uninstall"); }),
        "Sauvegarde registre impossible."); // no copy to restore from

    // a link handler saved without its mimeapps line: restoring removes the line
    writeText(installation.linkHandlerFile(), "[Desktop Entry]\n");
    writeText(installation.mimeAppsFile(), "[Default Applications]\ntext/html=b.desktop\n");
    // This save records a mimeapps file without the scheme line. The line added afterwards must be
    // taken out on restore, so a restore brings back the absence of a line as well as its
    // presence.
    installation.copyRegistrationTree("Protocol", rollback + "/Protocol");
    writeText(installation.mimeAppsFile(),
              "[Default Applications]\ntext/html=b.desktop\n"
              "x-scheme-handler/pellixprint=pellix-print-link.desktop\n");
    installation.deleteRegistrationTree("Protocol");
    installation.copyRegistrationTree(rollback + "/Protocol", "Protocol");
    EXPECT_EQ(readText(installation.mimeAppsFile()),
              "[Default Applications]\ntext/html=b.desktop\n");

    // keys of other shapes are refused
    EXPECT_EQ(failureOf([&] { installation.deleteRegistrationTree("UpdateRollback/../x"); }),
              "Restauration registre impossible.");
}

// Each case writes the registration file and records either the folder read or the refusal text. A
// group header is optional, a trailing \r is dropped, and a missing or empty InstallLocation
// counts as absent. The 70000-byte line before an otherwise valid key makes the file count as
// absent too.
TEST_F(Installation, ReadsTheRegisteredFolder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[PellixPrint]\nInstallLocation=/opt/a b\n", "/opt/a b"},
        {"InstallLocation=/opt/a\r\n", "/opt/a"},
        {"DisplayName=x\n", "Installation absente."},
        {"InstallLocation=\n", "Installation absente."},
        {std::string(70000, '#') + "\nInstallLocation=/opt/a\n", "Installation absente."},
    };
    for (const auto& [content, expected] : cases) {
        writeText(installation.registrationFile(), content);
        std::string read;
        const std::string failure = failureOf([&] { read = installation.readInstallLocation(); });
        // One comparison covers both outcomes: the value read when nothing threw, the refusal text
        // otherwise.
        EXPECT_EQ(failure == "none" ? read : failure, expected);
    }
    // A missing file gives the same refusal as one without the key.
    fs::remove(installation.registrationFile());
    EXPECT_EQ(failureOf([&] { installation.readInstallLocation(); }), "Installation absente.");
}

TEST(MimeApps, SetsTheLinkSchemeLineInPlaceOrAtTheEndOfItsGroup) {
    const std::string type = "x-scheme-handler/pellixprint";
    struct Case {
        std::string before;
        std::optional<std::string> application;
        std::string after;
    };
    // withDefaultApplication on each text: an empty file gains the group, and a file without it
    // gets the group appended after a blank line. An existing line is replaced in place, and a new
    // line goes at the end of its group, before the blank line. nullopt removes the line from
    // [Default Applications] only, leaving the same key in [Other] alone.
    const std::vector<Case> cases = {
        {"", "a.desktop", "[Default Applications]\nx-scheme-handler/pellixprint=a.desktop\n"},
        {"[Added Associations]\nx=y\n", "a.desktop",
         "[Added Associations]\nx=y\n\n[Default Applications]\n"
         "x-scheme-handler/pellixprint=a.desktop\n"},
        {"[Default Applications]\nx-scheme-handler/pellixprint=b.desktop\nt=u\n", "a.desktop",
         "[Default Applications]\nx-scheme-handler/pellixprint=a.desktop\nt=u\n"},
        {"[Default Applications]\nt=u\n\n[Added Associations]\nx=y\n", "a.desktop",
         "[Default Applications]\nt=u\nx-scheme-handler/pellixprint=a.desktop\n\n"
         "[Added Associations]\nx=y\n"},
        {"[Default Applications]\nt=u\nx-scheme-handler/pellixprint=b.desktop\n\n[Other]\n"
         "x-scheme-handler/pellixprint=c.desktop\n",
         std::nullopt,
         "[Default Applications]\nt=u\n\n[Other]\nx-scheme-handler/pellixprint=c.desktop\n"},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(withDefaultApplication(testCase.before, type, testCase.application),
                  testCase.after)
            << testCase.before;
    }
    // defaultApplication reads only [Default Applications]; the scheme line in another group
    // counts as none.
    EXPECT_EQ(defaultApplication("[Other]\nx-scheme-handler/pellixprint=c.desktop\n", type),
              std::nullopt);
}

TEST_F(Installation, HandOverSignalsPassBetweenTheTwoSides) {
    const std::string id = "{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}";
    // No side has created the signals yet, so opening them as the helper fails.
    EXPECT_EQ(failureOf([&] { installation.openSignals(id); }), "Session expiree.");

    auto application = installation.createSignals(id);
    // A second creation for the same id is refused while the first pair exists.
    EXPECT_EQ(failureOf([&] { installation.createSignals(id); }), "Session indisponible.");
    const auto sleeper = installation.launchProcess("/usr/bin/sleep", {"2"});
    // No helper has opened the signals, so the wait runs out while the sleeper is still running.
    EXPECT_EQ(application->waitReady(*sleeper, 100ms),
              update::ApplicationSignals::ReadyWait::timedOut);
    EXPECT_FALSE(application->signalGo()); // nobody waits for go yet

    // The helper opens the pair the application created; waitGo times out until go is sent.
    auto helper = installation.openSignals(id);
    EXPECT_FALSE(helper->waitGo(50ms));
    ASSERT_TRUE(helper->signalReady());
    EXPECT_EQ(application->waitReady(*sleeper, 1s), update::ApplicationSignals::ReadyWait::ready);
    ASSERT_TRUE(application->signalGo());
    EXPECT_TRUE(helper->waitGo(1s));
    EXPECT_TRUE(helper->waitGo(0ms)); // it stays signalled

    // the application's side gone: the names go, a late ready fails without ending anything
    application.reset();
    // The empty run folder shows that both FIFOs are unlinked when the application object is
    // destroyed.
    EXPECT_TRUE(fs::is_empty(session.path() / "run"));
    EXPECT_FALSE(helper->signalReady());

    // a helper that ends before it is ready
    auto again = installation.createSignals("{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C23}");
    const auto quitter = installation.launchProcess("/usr/bin/true", {});
    // /usr/bin/true exits at once without ever signalling ready, so waitReady reports helperEnded
    // well before 5 s instead of timing out.
    EXPECT_EQ(again->waitReady(*quitter, 5s), update::ApplicationSignals::ReadyWait::helperEnded);
}

TEST_F(Installation, RefusesSignalsThatOthersCouldReach) {
    const std::string id = "{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}";
    const fs::path run = session.path() / "run";
    // A ready FIFO that anyone may read and write is made. chmod sets 0666 again because the umask
    // may clear bits from mkfifo's mode.
    ASSERT_EQ(::mkfifo((run / ("PellixPrint.Update.Ready." + id)).c_str(), 0666), 0);
    ASSERT_EQ(::chmod((run / ("PellixPrint.Update.Ready." + id)).c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((run / ("PellixPrint.Update.Go." + id)).c_str(), 0600), 0);
    // Holding the FIFO open for reading and writing keeps a reader present, so a missing reader
    // cannot be the reason openSignals refuses; only the permissions are left.
    const int reader =
        ::open((run / ("PellixPrint.Update.Ready." + id)).c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(failureOf([&] { installation.openSignals(id); }), "Session expiree.");
    ::close(reader);
}

TEST_F(Installation, StartsProgramsInTheirFolderWithNothingInherited) {
    // A script that writes what it was given, where it runs and what it holds open.
    const int leaked = ::open("/dev/null", O_RDONLY); // not close-on-exec
    const fs::path folder = session.path() / "with space";
    const fs::path report = session.path() / "report.txt";
    // The script writes its argument count and arguments, its working folder, what its standard
    // input and error point to, whether the leaked descriptor is still open, and PELLIX_PROBE,
    // then exits with 7.
    const std::string script = "#!/bin/sh\n"
                               "{ echo \"$#|$1|$2\"; pwd; readlink /proc/$$/fd/0 /proc/$$/fd/2;"
                               " [ -e /proc/$$/fd/" +
                               std::to_string(leaked) +
                               " ] && echo leaked || echo closed;"
                               " echo \"$PELLIX_PROBE\"; } > '" +
                               report.string() + "'\nexit 7\n";
    writeBytes(folder / "probe", std::vector<std::uint8_t>(script.begin(), script.end()), true);
    ::setenv("PELLIX_PROBE", "inherited", 1);
    // The argument with a space must arrive as one argument, and the child must start in the
    // program's own folder, whose name holds a space.
    const auto probe = installation.launchProcess((folder / "probe").string(), {"a b", "c"});
    ::close(leaked);
    ASSERT_EQ(probe->waitForEnd(10s), update::Process::Wait::ended);
    EXPECT_EQ(probe->exitCode(), 7);
    // Expected: two arguments kept whole, the program's folder as working folder, /dev/null as
    // standard input and error, the leaked descriptor closed, and the environment variable passed
    // on.
    EXPECT_EQ(readText(report),
              "2|a b|c\n" + folder.string() + "\n/dev/null\n/dev/null\nclosed\ninherited\n");

    EXPECT_EQ(failureOf([&] { installation.launchProcess("/no/such/program", {}); }),
              "Lancement impossible.");
    // A program path holding a double quote is refused with its own text, distinct from a program
    // that cannot be found.
    EXPECT_EQ(failureOf([&] { installation.launchProcess("/usr/bin/with\"quote", {}); }),
              "Argument de lancement invalide.");
    const auto sleeper = installation.launchProcess("/usr/bin/sleep", {"1"});
    // waitForEnd returns running when its timeout passes first, and ended once the one-second
    // sleep finishes.
    EXPECT_EQ(sleeper->waitForEnd(10ms), update::Process::Wait::running);
    EXPECT_EQ(sleeper->waitForEnd(10s), update::Process::Wait::ended);
}

// The launcher's folder is made when missing, never reached through a link: the launcher and
// its copy back are written there.
TEST_F(Installation, TheLaunchersFolderIsMadeWithoutFollowingALink) {
    const fs::path data = session.path() / "data";
    const fs::path elsewhere = session.path() / "elsewhere";
    fs::create_directories(data);
    // Asking for the shortcut path creates the data folder's applications folder as a real
    // directory, not a link, and the path is the launcher file's.
    EXPECT_EQ(installation.shortcutPath(), installation.launcherFile().string());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / "applications")));

    fs::remove(data / "applications");
    fs::create_directories(elsewhere);
    // Once applications is a link to another folder it is refused, and nothing is created or
    // written at the link's target.
    fs::create_directory_symlink(elsewhere, data / "applications");
    EXPECT_EQ(failureOf([&] { installation.shortcutPath(); }), "Dossier utilisateur indisponible.");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The operator reads only the refusal; the log keeps what failed, the system's error and the
// path.
TEST_F(Installation, EachRefusalLeavesItsCauseInTheLog) {
    std::vector<std::string> logged;
    // The failure log is swapped for a collector and the previous one is put back at the end, so
    // logged lines stay within this test.
    const FailureLog previous =
        setFailureLog([&logged](const std::string& line) { logged.push_back(line); });
    const std::string id = "{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}";
    const fs::path ready = session.path() / "run" / ("PellixPrint.Update.Ready." + id);
    // A regular file at the ready FIFO's name makes creating the signals fail with EEXIST, errno
    // 17.
    writeText(ready, "not a FIFO");
    struct Case {
        std::string what;
        std::function<void()> action;
        std::string text;
        std::vector<std::string> cause; // each is in the logged line
    };
    const std::vector<Case> cases = {
        {"no registration",
         [&] { installation.readInstallLocation(); },
         "Installation absente.",
         {installation.registrationFile().string(), "No such file or directory", "(error 2)"}},
        {"no link handler to save",
         [&] { installation.copyRegistrationTree("Protocol", rollback + "/Protocol"); },
         "Sauvegarde registre impossible.",
         {installation.linkHandlerFile().string(), "(error 2)"}},
        {"a file at a signal's name",
         [&] { installation.createSignals(id); },
         "Session indisponible.",
         {ready.string(), "File exists", "(error 17)"}},
        {"a program that is not there",
         [&] { installation.launchProcess("/no/such/program", {}); },
         "Lancement impossible.",
         {"/no/such/program", "No such file or directory", "(error 2)"}},
    };
    // Each refusal must log exactly one line holding the path involved, the system's error text
    // and its errno number, for example 2 for a missing file.
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        logged.clear();
        EXPECT_EQ(failureOf(testCase.action), testCase.text);
        ASSERT_EQ(logged.size(), 1U);
        for (const std::string& part : testCase.cause) {
            EXPECT_NE(logged[0].find(part), std::string::npos) << logged[0];
        }
    }
    setFailureLog(previous);
}

} // namespace
} // namespace pellix::platform
