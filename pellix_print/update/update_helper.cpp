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
    // 1. The installer, verified again, stays open (and unchangeable) until the helper has
    //    verified it for itself.
    const std::unique_ptr<InstallerFile> installer = verifier_.verifyInstaller(request);
    // 2.
    const std::string executable = system_.runningExecutable();
    if (executable.empty() || executable.size() > 32767) {
        throw OperationError(text::kExecutableNotFound);
    }
    // 3. Only a version that the installer put in place can be replaced by the next one.
    const std::string managed = system_.managedInstallFolder();
    if (!samePath(parentPath(parentPath(executable)), managed)) {
        throw OperationError(text::kNotManaged);
    }
    // 4.
    verifier_.checkPublisher(executable, nullptr);
    // 5.–6.
    const std::string session = newSessionId(random_);
    const std::unique_ptr<ApplicationSignals> signals = system_.createSignals(session);
    // 7. The installer's path must read back as one argument wherever it is written out.
    quoteArgument(executable);
    quoteArgument(request.path);
    const std::unique_ptr<Process> helper =
        system_.launchProcess(executable, {kHelperModeArgument, request.path, request.sha256,
                                           std::to_string(request.byteSize), request.version,
                                           std::to_string(system_.processId()), session});
    // 8.
    if (signals->waitReady(*helper, limits_.ready) != ApplicationSignals::ReadyWait::ready) {
        throw OperationError(text::kHelperNotReady);
    }
    // 9.
    if (!signals->signalGo()) {
        throw OperationError(text::kInstallNotStarted);
    }
    // 10.–11. The helper, the signals and the installer close on return.
}

void UpdateHelper::runUpdateHelper(const InstallerRequest& request, std::uint32_t parent,
                                   const std::string& session) {
    // Phase A, while the application may still run: a failure changes nothing.
    // 1.
    if (!sessionForm(session)) {
        throw OperationError(text::kSessionInvalid);
    }
    // 2. The installer stays open until the helper ends.
    const std::unique_ptr<InstallerFile> installer = verifier_.verifyInstaller(request);
    // 3. This program is the registered installation.
    const std::string executable = system_.runningExecutable();
    if (executable.empty() || executable.size() > 32767) {
        throw OperationError(text::kExecutableNotFound);
    }
    const std::string managed = system_.managedInstallFolder();
    if (!samePath(parentPath(parentPath(executable)), managed) ||
        !samePath(parentPath(executable), system_.readInstallLocation())) {
        throw OperationError(text::kOutsideManaged);
    }
    // 4.
    verifier_.rejectLinks(executable);
    verifier_.checkPublisher(executable, nullptr);
    // 5. The parent is a running copy of this very program.
    const std::unique_ptr<ParentProcess> application = system_.openParent(parent);
    const std::optional<std::string> image = application->imagePath();
    if (!image || !samePath(*image, executable)) {
        throw OperationError(text::kParentIncorrect);
    }
    // 6.
    const std::unique_ptr<HelperSignals> signals = system_.openSignals(session);
    // 7.
    const std::string stagingFolder = parentPath(request.path);
    const std::string shortcut = system_.shortcutPath();
    const std::string savedShortcut = childPath(stagingFolder, kSavedShortcutFileName);
    const std::string rollback = rollbackKey(session);
    std::error_code status;
    const bool shortcutExisted = fs::exists(fs::symlink_status(shortcut, status));
    if (status && status != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("shortcut", shortcut, status);
    }
    // 8.
    if (!signals->signalReady()) {
        throw OperationError(text::kSessionUnavailable);
    }
    // 9.
    if (!signals->waitGo(limits_.go)) {
        throw OperationError(text::kInstallCancelled);
    }
    // 10.
    if (application->waitForEnd(limits_.applicationEnd) != Process::Wait::ended) {
        throw OperationError(text::kApplicationStillRunning);
    }

    // Phase B, the application has ended: a failure is rolled back.
    // 11.
    step(helper_step::kApplicationEnded);
    bool restoreNeeded = false;
    try {
        installAndCheck(request, *installer, stagingFolder, executable, restoreNeeded, rollback,
                        shortcut, savedShortcut, shortcutExisted);
    } catch (...) {
        const std::string failure = printing::operationFailureText(std::current_exception());
        rollBack(failure, restoreNeeded, rollback, stagingFolder, shortcut, savedShortcut,
                 shortcutExisted, executable);
        return;
    }
    // 20.–21. The new version runs: nothing is undone any more. A failure here is told on the
    //         way out (exit code 1); the "installed " line stays if it was written, and a copy
    //         that could not be deleted stays beside the update folder, unused.
    std::exception_ptr late;
    step(helper_step::kNewVersionRuns);
    try {
        writeUpdateResult(stagingFolder, text::kResultInstalled + request.version, updateFolder_);
    } catch (...) {
        late = std::current_exception();
    }
    step(helper_step::kResultWritten);
    try {
        system_.deleteRegistrationTree(rollback);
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
                                   const std::string& stagingFolder, const std::string& executable,
                                   bool& restoreNeeded, const std::string& rollback,
                                   const std::string& shortcut, const std::string& savedShortcut,
                                   bool shortcutExisted) {
    // 12. Copies of what the installer changes.
    step(helper_step::kSaveRegistrations);
    system_.copyRegistrationTree(kUninstallRegistration, rollback + "/" + kUninstallRegistration);
    system_.copyRegistrationTree(kProtocolRegistration, rollback + "/" + kProtocolRegistration);
    // 13.
    step(helper_step::kSaveLauncher);
    verifier_.rejectLinks(parentPath(shortcut));
    if (shortcutExisted) {
        verifier_.rejectLinks(shortcut);
        replaceFileBelow("/", savedShortcut, readFileNoFollow(shortcut, kMaxShortcutBytes), false);
    }
    // 14.
    step(helper_step::kCopiesSaved);
    restoreNeeded = true;
    // 15.
    step(helper_step::kMarkInstalling);
    writeUpdateResult(stagingFolder, text::kResultInstalling, updateFolder_);
    // 16. The very bytes verified in step 2, whatever lies at the path by now.
    step(helper_step::kStartInstaller);
    const std::unique_ptr<Process> installerProcess =
        system_.launchVerified(installer, true, request.path, {kInstallerSilentArgument});
    if (installerProcess->waitForEnd(std::nullopt) != Process::Wait::ended) {
        throw OperationError(text::kInstallerStateUnknown);
    }
    if (installerProcess->exitCode() != 0) {
        throw OperationError(text::kInstallerFailed);
    }
    // 17. A new folder of the managed installation, not this one.
    step(helper_step::kInstallerEnded);
    const std::string location = system_.readInstallLocation();
    const std::string newExecutable = childPath(location, kProgramFileName);
    if (!samePath(parentPath(location), system_.managedInstallFolder()) ||
        samePath(newExecutable, executable)) {
        throw OperationError(text::kNewInstallationMissing);
    }
    // 18. Opened once: its signature and version are read from one copy, and the file opened
    //     is the one that starts.
    step(helper_step::kCheckNewVersion);
    const std::unique_ptr<InstallerFile> program = verifier_.openProgram(newExecutable);
    verifier_.checkPublisher(newExecutable, program.get());
    verifier_.checkFileVersion(*program, request.version);
    // 19. The new version must still run after its first seconds.
    step(helper_step::kStartNewVersion);
    const std::unique_ptr<Process> newVersion =
        system_.launchVerified(*program, false, newExecutable, {});
    if (newVersion->waitForEnd(limits_.newVersion) != Process::Wait::running) {
        throw OperationError(text::kNewVersionNotStarted);
    }
}

void UpdateHelper::rollBack(const std::string& failure, bool restoreNeeded,
                            const std::string& rollback, const std::string& stagingFolder,
                            const std::string& shortcut, const std::string& savedShortcut,
                            bool shortcutExisted, const std::string& executable) {
    // 1. Nothing was changed yet.
    bool restored = true;
    // 2. Otherwise the copies go back, in order, up to the first failure.
    if (restoreNeeded) {
        try {
            step(helper_step::kRollBack);
            system_.deleteRegistrationTree(kUninstallRegistration);
            system_.copyRegistrationTree(rollback + "/" + kUninstallRegistration,
                                         kUninstallRegistration);
            system_.deleteRegistrationTree(kProtocolRegistration);
            system_.copyRegistrationTree(rollback + "/" + kProtocolRegistration,
                                         kProtocolRegistration);
            // Put back by a rename over the name: a link the installer left there is replaced,
            // never followed.
            if (shortcutExisted) {
                replaceFileBelow("/", shortcut, readFileNoFollow(savedShortcut, kMaxShortcutBytes),
                                 false, 0644);
            } else {
                fs::remove(shortcut);
            }
        } catch (...) {
            restored = false;
        }
    }
    // 3.
    writeUpdateResult(stagingFolder,
                      (restored ? text::kResultRestored : text::kResultRecoveryRequired) + failure,
                      updateFolder_);
    // 4. The previous version starts again.
    step(helper_step::kRestartPrevious);
    system_.launchProcess(executable, {});
    // 5. The copies stay.
}

std::optional<int> UpdateHelper::runHelperMode(const std::vector<std::string>& arguments,
                                               std::ostream& errors) {
    // 1.
    if (arguments.size() < 2 || arguments[1] != kHelperModeArgument) {
        return std::nullopt;
    }
    try {
        // 2.–4.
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
        // 5.
        const InstallerRequest request{arguments[2], arguments[3], std::stoll(arguments[4]),
                                       arguments[5]};
        if (!asciiOnly(request.sha256) || !asciiOnly(request.version)) {
            throw OperationError(text::kNonAscii);
        }
        // 6.
        runUpdateHelper(request, static_cast<std::uint32_t>(parent), arguments[7]);
        return 0;
    } catch (...) {
        errors << printing::operationFailureText(std::current_exception()) << "\n";
        errors.flush();
        return 1;
    }
}

} // namespace pellix::update
