#include "pellix_print/update/update_helper.h"

#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_paths.h"
#include "pellix_print/update/update_texts.h"

#include <filesystem>

namespace pellix::update {
namespace {

using printing::OperationError;
namespace fs = std::filesystem;

constexpr const char* kSavedShortcutFileName = "previous.desktop";
constexpr std::size_t kMaxShortcutBytes = 1024 * 1024;

bool digitsOnly(const std::string& text, std::size_t longest) {
    if (text.empty() || text.size() > longest) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool asciiOnly(const std::string& text) {
    for (char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 1 || code > 127) {
            return false;
        }
    }
    return true;
}

// "{" + 36 hexadecimal digits or hyphens + "}".
bool sessionForm(const std::string& session) {
    if (session.size() != 38 || session.front() != '{' || session.back() != '}') {
        return false;
    }
    for (std::size_t index = 1; index + 1 < session.size(); ++index) {
        const char c = session[index];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') {
            return false;
        }
    }
    return true;
}

std::string childPath(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / name).string();
}

} // namespace

std::string quoteArgument(const std::string& path) {
    if (path.find('"') != std::string::npos || (!path.empty() && path.back() == '\\')) {
        throw OperationError(text::kLaunchArgumentInvalid);
    }
    return "\"" + path + "\"";
}

void UpdateHelper::step(std::string_view name) const {
    if (stepHook_) {
        stepHook_(name);
    }
}

void UpdateHelper::startUpdateHelper(const InstallerRequest& request) {
    // Hand-over, in the application: the installer, verified again, stays open (and
    // unchangeable) until the helper has verified it for itself.
    const std::unique_ptr<InstallerFile> installer = verifier_.verifyInstaller(request);
    const std::string executable = system_.runningExecutable();
    if (executable.empty() || executable.size() > 32767) {
        throw OperationError(text::kExecutableNotFound);
    }
    // Only a version that the installer put in place can be replaced by the next one.
    const std::string managed = system_.managedInstallFolder();
    if (!samePath(parentPath(parentPath(executable)), managed)) {
        throw OperationError(text::kNotManaged);
    }
    verifier_.checkPublisher(executable, nullptr);
    const std::string session = newSessionId(random_);
    const std::unique_ptr<ApplicationSignals> signals = system_.createSignals(session);
    // The helper is this program; the installer's path must read back as one argument wherever
    // it is written out.
    quoteArgument(executable);
    quoteArgument(request.path);
    const std::unique_ptr<Process> helper =
        system_.launchProcess(executable, {kHelperModeArgument, request.path, request.sha256,
                                           std::to_string(request.byteSize), request.version,
                                           std::to_string(system_.processId()), session});
    if (signals->waitReady(*helper, limits_.ready) != ApplicationSignals::ReadyWait::ready) {
        throw OperationError(text::kHelperNotReady);
    }
    if (!signals->signalGo()) {
        throw OperationError(text::kInstallNotStarted);
    }
    // The helper, the signals and the installer close on return.
}

void UpdateHelper::runUpdateHelper(const InstallerRequest& request, std::uint32_t parent,
                                   const std::string& session) {
    // Checks, while the application may still run: a failure changes nothing.
    if (!sessionForm(session)) {
        throw OperationError(text::kSessionInvalid);
    }
    // The installer stays open until the helper ends.
    const std::unique_ptr<InstallerFile> installer = verifier_.verifyInstaller(request);
    // This program is the registered installation.
    RollbackPlan plan;
    plan.previousExecutable = system_.runningExecutable();
    const std::string& executable = plan.previousExecutable;
    if (executable.empty() || executable.size() > 32767) {
        throw OperationError(text::kExecutableNotFound);
    }
    const std::string managed = system_.managedInstallFolder();
    if (!samePath(parentPath(parentPath(executable)), managed) ||
        !samePath(parentPath(executable), system_.readInstallLocation())) {
        throw OperationError(text::kOutsideManaged);
    }
    verifier_.rejectLinks(executable);
    verifier_.checkPublisher(executable, nullptr);
    // The parent is a running copy of this very program.
    const std::unique_ptr<ParentProcess> application = system_.openParent(parent);
    const std::optional<std::string> image = application->imagePath();
    if (!image || !samePath(*image, executable)) {
        throw OperationError(text::kParentIncorrect);
    }
    const std::unique_ptr<HelperSignals> signals = system_.openSignals(session);
    // Where the copies of what the installer changes will go.
    plan.stagingFolder = parentPath(request.path);
    plan.shortcut = system_.shortcutPath();
    plan.savedShortcut = childPath(plan.stagingFolder, kSavedShortcutFileName);
    plan.rollback = rollbackKey(session);
    std::error_code status;
    plan.shortcutExisted = fs::exists(fs::symlink_status(plan.shortcut, status));
    if (status && status != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("shortcut", plan.shortcut, status);
    }
    // The hand-over: ready, go, and the application's end.
    if (!signals->signalReady()) {
        throw OperationError(text::kSessionUnavailable);
    }
    if (!signals->waitGo(limits_.go)) {
        throw OperationError(text::kInstallCancelled);
    }
    if (application->waitForEnd(limits_.applicationEnd) != Process::Wait::ended) {
        throw OperationError(text::kApplicationStillRunning);
    }

    // Installation, the application has ended: a failure is rolled back.
    step(helper_step::kApplicationEnded);
    try {
        installAndCheck(request, *installer, plan);
    } catch (...) {
        rollBack(printing::operationFailureText(std::current_exception()), plan);
        return;
    }
    // The new version runs: nothing is undone any more. A failure here is told on the way out
    // (exit code 1); the "installed " line stays if it was written, and a copy that could not
    // be deleted stays beside the update folder, unused.
    std::exception_ptr late;
    step(helper_step::kNewVersionRuns);
    try {
        writeUpdateResult(plan.stagingFolder, text::kResultInstalled + request.version,
                          updateFolder_);
    } catch (...) {
        late = std::current_exception();
    }
    step(helper_step::kResultWritten);
    try {
        system_.deleteRegistrationTree(plan.rollback);
    } catch (...) {
        if (!late) {
            late = std::current_exception();
        }
    }
    step(helper_step::kCopiesDeleted);
    if (late) {
        std::rethrow_exception(late);
    }
}

void UpdateHelper::installAndCheck(const InstallerRequest& request, const InstallerFile& installer,
                                   RollbackPlan& plan) {
    // Copies of what the installer changes: the registrations, then the launcher.
    step(helper_step::kSaveRegistrations);
    system_.copyRegistrationTree(kInstallRegistration, plan.rollback + "/" + kInstallRegistration);
    system_.copyRegistrationTree(kLinkHandlerRegistration,
                                 plan.rollback + "/" + kLinkHandlerRegistration);
    step(helper_step::kSaveLauncher);
    verifier_.rejectLinks(parentPath(plan.shortcut));
    if (plan.shortcutExisted) {
        verifier_.rejectLinks(plan.shortcut);
        replaceFileBelow("/", plan.savedShortcut,
                         readFileNoFollow(plan.shortcut, kMaxShortcutBytes), false);
    }
    step(helper_step::kCopiesSaved);
    plan.restoreNeeded = true;
    step(helper_step::kMarkInstalling);
    writeUpdateResult(plan.stagingFolder, text::kResultInstalling, updateFolder_);
    // The very bytes verified before the hand-over, whatever lies at the path by now.
    step(helper_step::kStartInstaller);
    const std::unique_ptr<Process> installerProcess =
        system_.launchVerified(installer, true, request.path, {kInstallerUnattendedArgument});
    if (installerProcess->waitForEnd(std::nullopt) != Process::Wait::ended) {
        throw OperationError(text::kInstallerStateUnknown);
    }
    if (installerProcess->exitCode() != 0) {
        throw OperationError(text::kInstallerFailed);
    }
    // A new folder of the managed installation, not this one.
    step(helper_step::kInstallerEnded);
    const std::string location = system_.readInstallLocation();
    const std::string newExecutable = childPath(location, kProgramFileName);
    if (!samePath(parentPath(location), system_.managedInstallFolder()) ||
        samePath(newExecutable, plan.previousExecutable)) {
        throw OperationError(text::kNewInstallationMissing);
    }
    // Opened once: its signature and version are read from a sealed copy, and the file opened
    // is the one that starts (from its own path, where it finds its installation).
    step(helper_step::kCheckNewVersion);
    const std::unique_ptr<InstallerFile> program = verifier_.openProgram(newExecutable);
    verifier_.checkPublisher(newExecutable, program.get());
    verifier_.checkFileVersion(*program, request.version);
    step(helper_step::kStartNewVersion);
    const std::unique_ptr<Process> newVersion =
        system_.launchVerified(*program, false, newExecutable, {});
    // The file could still be written between the copy and the start. Once it runs, nobody can
    // write it any more: if it holds the checked bytes now, those are the bytes that run.
    // Otherwise it is no program of ours, and goes at once.
    bool verified = false;
    try {
        verified = system_.runsVerifiedBytes(*newVersion, *program);
    } catch (...) {
        newVersion->end();
        throw;
    }
    if (!verified) {
        newVersion->end();
        throw OperationError(text::signatureInvalid(verifier_.publisher()));
    }
    // The new version must still run after its first seconds.
    if (newVersion->waitForEnd(limits_.newVersion) != Process::Wait::running) {
        throw OperationError(text::kNewVersionNotStarted);
    }
}

void UpdateHelper::rollBack(const std::string& failure, const RollbackPlan& plan) {
    // Nothing was changed yet, or the copies go back, in order, up to the first failure.
    bool restored = true;
    if (plan.restoreNeeded) {
        try {
            step(helper_step::kRollBack);
            system_.deleteRegistrationTree(kInstallRegistration);
            system_.copyRegistrationTree(plan.rollback + "/" + kInstallRegistration,
                                         kInstallRegistration);
            system_.deleteRegistrationTree(kLinkHandlerRegistration);
            system_.copyRegistrationTree(plan.rollback + "/" + kLinkHandlerRegistration,
                                         kLinkHandlerRegistration);
            // Put back by a rename over the name: a link the installer left there is replaced,
            // never followed.
            if (plan.shortcutExisted) {
                replaceFileBelow("/", plan.shortcut,
                                 readFileNoFollow(plan.savedShortcut, kMaxShortcutBytes), false,
                                 0644);
            } else {
                fs::remove(plan.shortcut);
            }
        } catch (...) {
            restored = false;
        }
    }
    writeUpdateResult(plan.stagingFolder,
                      (restored ? text::kResultRestored : text::kResultRecoveryRequired) + failure,
                      updateFolder_);
    // The previous version starts again; the copies stay.
    step(helper_step::kRestartPrevious);
    system_.launchProcess(plan.previousExecutable, {});
}

std::optional<int> UpdateHelper::runHelperMode(const std::vector<std::string>& arguments,
                                               std::ostream& errors) {
    if (arguments.size() < 2 || arguments[1] != kHelperModeArgument) {
        return std::nullopt;
    }
    try {
        // Eight arguments: the mode, the installer (path, SHA-256, size, version), the parent
        // and the session.
        if (arguments.size() != 8) {
            throw OperationError(text::kArgumentsInvalid);
        }
        if (!digitsOnly(arguments[4], 9) || !digitsOnly(arguments[6], 10)) {
            throw OperationError(text::kNumericArgumentsInvalid);
        }
        const std::uint64_t parent = std::stoull(arguments[6]);
        if (parent < 1 || parent > 4294967295U) {
            throw OperationError(text::kPidInvalid);
        }
        const InstallerRequest request{arguments[2], arguments[3], std::stoll(arguments[4]),
                                       arguments[5]};
        if (!asciiOnly(request.sha256) || !asciiOnly(request.version)) {
            throw OperationError(text::kNonAscii);
        }
        runUpdateHelper(request, static_cast<std::uint32_t>(parent), arguments[7]);
        return 0;
    } catch (...) {
        errors << printing::operationFailureText(std::current_exception()) << "\n";
        errors.flush();
        return 1;
    }
}

} // namespace pellix::update
