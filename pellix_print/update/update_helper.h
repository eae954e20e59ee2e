#pragma once

#include "pellix_print/update/installer_verification.h"
#include "pellix_print/update/update_files.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The hand-over of an update to a helper process of the same program: the application starts
// the helper and closes; the helper waits for it to end, saves what the installer will change,
// runs the installer, checks and starts the new version, and puts everything back and starts the
// previous version when anything goes wrong.
namespace pellix::update {

inline constexpr const char* kHelperModeArgument = "--pellix-update";
// Asks the installer to install without a question. Installers of released versions read this
// very argument, so it keeps the form they know.
inline constexpr const char* kInstallerUnattendedArgument = "/S";
inline constexpr const char* kProgramFileName = "pellix_print";

// The registrations the installer changes (the installation's registration file, and the link
// handler with its mimeapps.list line), and where the helper keeps their copies: names that the
// platform maps onto its files. A copy's own parts are named by appending "/" and the part; those
// parts are also the names of the copies' folders on disk, which keep their form.
inline constexpr const char* kInstallRegistration = "Uninstall";
inline constexpr const char* kLinkHandlerRegistration = "Protocol";
inline std::string rollbackKey(const std::string& session) {
    return "UpdateRollback/" + session;
}

struct HelperTimeLimits {
    std::chrono::milliseconds ready = std::chrono::seconds(60);
    std::chrono::milliseconds go = std::chrono::seconds(60);
    std::chrono::milliseconds applicationEnd = std::chrono::seconds(120);
    std::chrono::milliseconds newVersion = std::chrono::seconds(5);
};

// A process that was started or opened for waiting.
class Process {
public:
    virtual ~Process() = default;
    enum class Wait { ended, running, failed };
    // Waits for the end, at most `limit` (none: without limit).
    virtual Wait waitForEnd(std::optional<std::chrono::milliseconds> limit) = 0;
    // The exit code of an ended process; none when it cannot be read (ended by a signal).
    virtual std::optional<int> exitCode() = 0;
    // Ends a started process at once, with what it started in its own group, and waits (a
    // bounded time) for its end.
    virtual void end() = 0;
};

// The application that started the helper.
class ParentProcess : public Process {
public:
    // The full path of its executable; none when it cannot be read.
    virtual std::optional<std::string> imagePath() = 0;
};

// The application's side of the two hand-over signals.
class ApplicationSignals {
public:
    virtual ~ApplicationSignals() = default;
    enum class ReadyWait { ready, helperEnded, timedOut, failed };
    // Waits for the helper's ready signal or its end, whichever comes first; ready wins when
    // both hold.
    virtual ReadyWait waitReady(Process& helper, std::chrono::milliseconds limit) = 0;
    virtual bool signalGo() = 0;
};

// The helper's side.
class HelperSignals {
public:
    virtual ~HelperSignals() = default;
    virtual bool signalReady() = 0;
    // True once go was signalled within the limit.
    virtual bool waitGo(std::chrono::milliseconds limit) = 0;
};

// What the hand-over and the helper need of the operating system. Failures are OperationError
// with the texts named here; anything else is a failure of the system.
class InstallationSystem {
public:
    virtual ~InstallationSystem() = default;
    // Fails with "Executable introuvable.".
    virtual std::string runningExecutable() = 0;
    virtual std::uint32_t processId() = 0;
    // Where each installed version has its folder; fails with "Dossier utilisateur
    // indisponible.".
    virtual std::string managedInstallFolder() = 0;
    // The application's launcher (its folders are made when missing, none reached through a
    // link); fails with "Dossier utilisateur indisponible.".
    virtual std::string shortcutPath() = 0;
    // The folder the installation is registered at; fails with "Installation absente.".
    virtual std::string readInstallLocation() = 0;
    // Copies every value and part of one tree into another, creating it; fails (also for a
    // missing source) with "Sauvegarde registre impossible.".
    virtual void copyRegistrationTree(const std::string& source, const std::string& target) = 0;
    // Removes a tree; one that does not exist is left alone. Fails with "Restauration registre
    // impossible.".
    virtual void deleteRegistrationTree(const std::string& key) = 0;
    // The application creates both signals unsignalled (fails with "Session indisponible."); the
    // helper opens them (fails with "Session expiree.").
    virtual std::unique_ptr<ApplicationSignals> createSignals(const std::string& session) = 0;
    virtual std::unique_ptr<HelperSignals> openSignals(const std::string& session) = 0;
    // Starts the executable in its own folder with these arguments, nothing inherited but the
    // environment; fails with "Lancement impossible.".
    virtual std::unique_ptr<Process> launchProcess(const std::string& executable,
                                                   const std::vector<std::string>& arguments) = 0;
    // The same, starting exactly the bytes that were verified, never what the path names now:
    // the sealed copy (an installer), or the opened file itself (an installed program, which
    // must see its own path to find its installation). `executable` is its name and folder.
    virtual std::unique_ptr<Process> launchVerified(const InstallerFile& image, bool sealedCopy,
                                                    const std::string& executable,
                                                    const std::vector<std::string>& arguments) = 0;
    // Right after a start from the opened file: true only when the process runs that very file
    // (while it still runs) and the file holds exactly the bytes of the sealed copy that was
    // verified. False also when either cannot be read.
    virtual bool runsVerifiedBytes(Process& started, const InstallerFile& image) = 0;
    // Fails with "Application parente absente.".
    virtual std::unique_ptr<ParentProcess> openParent(std::uint32_t processId) = 0;
};

// The path between double quotes; fails with "Argument de lancement invalide." for a path that
// holds a double quote or ends with a backslash (it could not be read back as one argument).
std::string quoteArgument(const std::string& path);

// Names of the points of the helper's installation, once the application has ended, in the
// order they are passed; tests stop the helper hard at one.
namespace helper_step {
inline constexpr std::string_view kApplicationEnded = "application_ended";   // nothing changed yet
inline constexpr std::string_view kSaveRegistrations = "save_registrations"; // before their copies
inline constexpr std::string_view kSaveLauncher = "save_launcher";           // before its copy
inline constexpr std::string_view kCopiesSaved = "copies_saved"; // a failure now restores them
inline constexpr std::string_view kMarkInstalling = "mark_installing"; // before "installing"
inline constexpr std::string_view kStartInstaller = "start_installer";
inline constexpr std::string_view kInstallerEnded = "installer_ended";    // it answered success
inline constexpr std::string_view kCheckNewVersion = "check_new_version"; // its signature, version
inline constexpr std::string_view kStartNewVersion = "start_new_version";
inline constexpr std::string_view kNewVersionRuns = "new_version_runs"; // nothing is undone now
inline constexpr std::string_view kResultWritten = "result_written";    // before deleting copies
inline constexpr std::string_view kCopiesDeleted = "copies_deleted";
// After a failure of the installation:
inline constexpr std::string_view kRollBack = "roll_back";               // before restoring
inline constexpr std::string_view kRestartPrevious = "restart_previous"; // result written
} // namespace helper_step

// Called with each helper_step name as the helper passes it. Empty in the station.
using HelperStepHook = std::function<void(std::string_view step)>;

class UpdateHelper {
public:
    UpdateHelper(InstallationSystem& system, InstallerVerifier& verifier,
                 std::function<std::string()> updateFolder, RandomSource random,
                 HelperTimeLimits limits = {}, HelperStepHook stepHook = {})
        : system_(system)
        , verifier_(verifier)
        , updateFolder_(std::move(updateFolder))
        , random_(std::move(random))
        , limits_(limits)
        , stepHook_(std::move(stepHook)) {}

    // In the application, on the channel host's worker: verifies the installer again, starts
    // the helper and hands over to it. Returns once the helper has taken over; the application
    // must then end.
    void startUpdateHelper(const InstallerRequest& request);

    // The helper process. Fails (exit code 1) before the application has ended; afterwards a
    // failure is rolled back, written to the result files, and the previous version started.
    void runUpdateHelper(const InstallerRequest& request, std::uint32_t parent,
                         const std::string& session);

    // The program entry's first step: none when the arguments (the program path first) do not
    // ask for the helper; otherwise runs it and answers the exit code, 0 or 1, writing a failure
    // as one line to `errors`.
    std::optional<int> runHelperMode(const std::vector<std::string>& arguments,
                                     std::ostream& errors);

private:
    void step(std::string_view name) const;
    // What a failed installation puts back, and where its result goes.
    struct RollbackPlan {
        std::string previousExecutable; // started again after a failure
        std::string stagingFolder;      // the installer's folder: results, the launcher's copy
        std::string rollback;           // the key of the registrations' copies
        std::string shortcut;           // the launcher
        std::string savedShortcut;      // and its copy
        bool shortcutExisted = false;   // a launcher to put back, or none to remove
        bool restoreNeeded = false;     // the copies are made: a failure restores them
    };
    void installAndCheck(const InstallerRequest& request, const InstallerFile& installer,
                         RollbackPlan& plan);
    void rollBack(const std::string& failure, const RollbackPlan& plan);

    InstallationSystem& system_;
    InstallerVerifier& verifier_;
    std::function<std::string()> updateFolder_;
    RandomSource random_;
    HelperTimeLimits limits_;
    HelperStepHook stepHook_;
};

} // namespace pellix::update
