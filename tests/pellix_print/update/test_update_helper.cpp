/*
 * Runs UpdateHelper against an in-memory installation that logs each registration copy or delete,
 * each process start and each end as a line of events. The test checks that a new version whose
 * file changed after its check is ended and rolled back, while an unchanged one stays. Separately,
 * it exercises LinuxInstallation's launchVerified and runsVerifiedBytes with real files: a copy of
 * /bin/sleep is opened for its check, optionally altered, then started from the opened file and
 * compared.
 */
#include "pellix_print/platform/linux/appended_signature.h"
#include "pellix_print/platform/linux/linux_installation.h"
#include "pellix_print/platform/linux/linux_verification.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_files.h"
#include "pellix_print/update/update_helper.h"
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pellix::update {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// These versions name the folders of the current and new program under the managed folder.
// kSession names the staging folder and the rollback key.
constexpr const char* kOwnVersion = "1.0.0+1";
constexpr const char* kNewVersion = "1.0.1+2";
constexpr const char* kSession = "{0E3C1D1A-6F0B-4C39-9B7E-2F6E0D6F3A11}";

// A process of the fake installation: it runs until it ends by itself or is ended.
class FakeProcess : public ParentProcess {
public:
    // waitForEnd ignores its timeout and answers from the flag alone. end logs "end <name>" and
    // clears the flag, so a later wait answers ended. imagePath always holds a value, which is
    // empty unless image is set.
    FakeProcess(std::vector<std::string>& events, std::string name, bool running)
        : events_(events)
        , name_(std::move(name))
        , running_(running) {}
    Wait waitForEnd(std::optional<std::chrono::milliseconds>) override {
        return running_ ? Wait::running : Wait::ended;
    }
    std::optional<int> exitCode() override { return 0; }
    void end() override {
        events_.push_back("end " + name_);
        running_ = false;
    }
    std::optional<std::string> imagePath() override { return image; }

    std::string image;

private:
    std::vector<std::string>& events_;
    std::string name_;
    bool running_;
};

// Answers ready and go at once, so the helper never waits on the application.
class AgreeingSignals : public HelperSignals {
public:
    bool signalReady() override { return true; }
    bool waitGo(std::chrono::milliseconds) override { return true; }
};

// The helper's view of the system, in memory: every change and start is a line of `events`,
// and the file of the new version changed after its check when `changedAfterCheck` holds.
class FakeInstallation : public InstallationSystem {
public:
    // Only the shortcut's folder is created here. The program files under the version folders are
    // written by the test.
    explicit FakeInstallation(const fs::path& root)
        : managed(root / "data" / "Programs" / "Pellix Print")
        , current(managed / kOwnVersion / kProgramFileName)
        , next(managed / kNewVersion / kProgramFileName)
        , shortcut(root / "applications" / "pellix-print.desktop") {
        fs::create_directories(shortcut.parent_path());
    }

    std::string runningExecutable() override { return current.string(); }
    std::uint32_t processId() override { return 4242; }
    std::string managedInstallFolder() override { return managed.string(); }
    std::string shortcutPath() override { return shortcut.string(); }
    // Reports the new version's folder once a sealed installer has run, and the current one before
    // that. This models the installer moving the install location.
    std::string readInstallLocation() override {
        return (installerRan ? next : current).parent_path().string();
    }
    void copyRegistrationTree(const std::string& source, const std::string& target) override {
        events.push_back("copy " + source + " to " + target);
    }
    void deleteRegistrationTree(const std::string& key) override {
        events.push_back("delete " + key);
    }
    // Throws so that any attempt by the helper to create application signals, rather than open
    // them, fails the test.
    std::unique_ptr<ApplicationSignals> createSignals(const std::string&) override {
        throw std::logic_error("the helper makes no signals");
    }
    std::unique_ptr<HelperSignals> openSignals(const std::string&) override {
        return std::make_unique<AgreeingSignals>();
    }
    std::unique_ptr<Process> launchProcess(const std::string& executable,
                                           const std::vector<std::string>&) override {
        events.push_back("start " + executable);
        return std::make_unique<FakeProcess>(events, executable, true);
    }
    // A sealed copy is the installer. Its process begins already ended, so the helper sees it
    // finish at once, and it latches installerRan. An opened launch, the new version, keeps
    // running until ended.
    std::unique_ptr<Process> launchVerified(const InstallerFile&, bool sealedCopy,
                                            const std::string& executable,
                                            const std::vector<std::string>&) override {
        events.push_back(std::string(sealedCopy ? "start sealed " : "start opened ") + executable);
        installerRan = installerRan || sealedCopy;
        return std::make_unique<FakeProcess>(events, executable, !sealedCopy);
    }
    // Logs "compare" and reports a mismatch exactly when changedAfterCheck is set.
    bool runsVerifiedBytes(Process&, const InstallerFile&) override {
        events.push_back("compare");
        return !changedAfterCheck;
    }
    // The parent starts out already ended, and its image is the current program's path.
    std::unique_ptr<ParentProcess> openParent(std::uint32_t) override {
        auto parent = std::make_unique<FakeProcess>(events, "application", false);
        parent->image = current.string();
        return parent;
    }

    fs::path managed;
    fs::path current;
    fs::path next;
    fs::path shortcut;
    bool installerRan = false;
    bool changedAfterCheck = false;
    std::vector<std::string> events;
};

TEST(UpdateHelper, EndsANewVersionWhoseFileChangedAfterItsCheckAndRollsBack) {
    const SigningKit& kit = SigningKit::instance();
    const std::string installed = "installed " + std::string(kNewVersion);
    const std::string refused =
        "failed; previous version restored: Signature KELMORAN invalide ou non verifiable.";
    // Both runs use identical files. Only changedAfterCheck differs, which decides whether the
    // compare after starting the new version fails.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed after the check" : "unchanged");
        test::TempDir root;
        FakeInstallation system(root.path());
        system.changedAfterCheck = changed;
        writeBytes(system.current, program(&kit.publisher, kOwnVersion), true);
        writeBytes(system.next, program(&kit.publisher, kNewVersion), true);
        const fs::path updates = root.path() / "data" / "PellixPrint" / "updates";
        const fs::path installer = updates / kSession / kInstallerFileName;
        const std::vector<std::uint8_t> bytes = program(&kit.publisher, kNewVersion);
        writeBytes(installer, bytes);
        const InstallerRequest request{installer.string(), sha256Hex(bytes),
                                       static_cast<std::int64_t>(bytes.size()), kNewVersion};

        platform::AppendedSignatureVerifier signatures(kit.rootPem);
        platform::LinuxVerificationSystem verification(signatures,
                                                       [&] { return root.path() / "data"; });
        InstallerVerifier verifier(verification, kOwnVersion, kPublisher);
        UpdateHelper helper(
            system, verifier, [&] { return updates.string(); },
            [](std::span<std::uint8_t>) { return false; });
        helper.runUpdateHelper(request, 4242, kSession);

        EXPECT_EQ(readLastResult([&] { return updates.string(); }), changed ? refused : installed);
        // The two events just before the first "compare" must be the sealed installer and then the
        // new version started from its opened file. So installation, then launch, then comparison.
        const std::vector<std::string> started = {"start sealed " + installer.string(),
                                                  "start opened " + system.next.string(),
                                                  "compare"};
        const auto compared = std::find(system.events.begin(), system.events.end(), "compare");
        ASSERT_NE(compared, system.events.end());
        EXPECT_EQ(std::vector<std::string>(compared - 2, compared + 1), started);
        const std::vector<std::string> after(compared + 1, system.events.end());
        // With matching bytes, the only event after the compare is deleting this session's
        // rollback copy.
        if (!changed) {
            // the new version stays, the copies go
            EXPECT_EQ(after, std::vector<std::string>{"delete " + rollbackKey(kSession)});
            continue;
        }
        // Ended at once, before anything is put back; the previous version starts last.
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front(), "end " + system.next.string());
        EXPECT_NE(std::find(after.begin(), after.end(), "delete Uninstall"), after.end());
        EXPECT_EQ(after.back(), "start " + system.current.string());
    }
}

// The Linux side with real files and processes: a program opened for its check, then started
// from the opened file.
class OpenedProgram {
public:
    // Members are built in declaration order: root exists before path and before the verification
    // folder lambda that reads it. The program is a copy of /bin/sleep, so starting it with "30"
    // gives a process that stays alive for the checks.
    OpenedProgram()
        : path(root.path() / "Programs" / "1.0.1+2" / "pellix_print")
        , original(readBytes("/bin/sleep"))
        , signatures(SigningKit::instance().rootPem)
        , verification(signatures, [this] { return root.path(); })
        , verifier(verification, kOwnVersion, kPublisher) {
        writeBytes(path, original, true);
    }

    test::TempDir root;
    fs::path path;
    std::vector<std::uint8_t> original;
    platform::AppendedSignatureVerifier signatures;
    platform::LinuxVerificationSystem verification;
    InstallerVerifier verifier;
    platform::LinuxInstallation installation{platform::InstallationFolders{}};
};

// Writes over the file's first bytes without making a new file: the inode opened stays.
void writeInPlace(const fs::path& file, const std::string& bytes) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    ::close(descriptor);
}

TEST(StartedProgram, RunsTheCheckedBytesOrIsRefused) {
    struct Case {
        const char* name;
        std::function<void(OpenedProgram&)> afterCheck;
        bool starts;
        bool runsVerifiedBytes;
    };
    // Renaming over the path swaps only the directory entry, so the opened descriptor still names
    // the checked inode, and both the start and the compare succeed. A byte flipped in place
    // changes that inode: it still starts, but the compare fails. A script header written in place
    // makes the launch throw.
    const std::vector<Case> cases = {
        {"unchanged", nullptr, true, true},
        {"renamed over (the opened file still runs)",
         [](OpenedProgram& p) {
             writeBytes(p.path.string() + ".new", readBytes("/bin/true"), true);
             fs::rename(p.path.string() + ".new", p.path);
         },
         true, true},
        {"one byte written in place at the end",
         [](OpenedProgram& p) {
             const int descriptor = ::open(p.path.c_str(), O_WRONLY | O_CLOEXEC);
             const char flipped = static_cast<char>(p.original.back() ^ 0x01);
             EXPECT_EQ(::pwrite(descriptor, &flipped, 1, static_cast<off_t>(p.original.size() - 1)),
                       1);
             ::close(descriptor);
         },
         true, false},
        {"a script header written in place (its interpreter cannot read it)",
         [](OpenedProgram& p) { writeInPlace(p.path, "#!/bin/sh\nexec sleep 30\n"); }, false,
         false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        OpenedProgram opened;
        // The check opens the file, and every later change in the cases happens between this check
        // and the launch.
        const std::unique_ptr<InstallerFile> program = opened.verifier.openProgram(opened.path);
        if (testCase.afterCheck) {
            testCase.afterCheck(opened);
        }
        std::unique_ptr<Process> started;
        try {
            started =
                opened.installation.launchVerified(*program, false, opened.path.string(), {"30"});
        } catch (const printing::OperationError& error) {
            EXPECT_STREQ(error.text(), "Lancement impossible.");
        }
        ASSERT_EQ(started != nullptr, testCase.starts);
        if (!started) {
            continue;
        }
        EXPECT_EQ(opened.installation.runsVerifiedBytes(*started, *program),
                  testCase.runsVerifiedBytes);
        // What the check relies on: while it runs, its file cannot be opened for writing.
        const int writer =
            ::open(("/proc/self/fd/" + std::to_string(program->openedFileDescriptor())).c_str(),
                   O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(writer, -1);
        EXPECT_EQ(errno, ETXTBSY);
        if (writer >= 0) {
            ::close(writer);
        }
        // waitForEnd with a zero timeout does not block. The process is running before end and
        // ended after it.
        EXPECT_EQ(started->waitForEnd(std::chrono::milliseconds(0)), Process::Wait::running);
        started->end();
        EXPECT_EQ(started->waitForEnd(std::chrono::milliseconds(0)), Process::Wait::ended);
    }
}

} // namespace
} // namespace pellix::update
