#include "pellix_print/platform/linux/linux_installation.h"

#include "pellix_print/platform/linux/installation_files.h"
#include "pellix_print/platform/linux/installation_processes.h"
#include "pellix_print/platform/linux/installation_signals.h"
#include "pellix_print/platform/linux/installation_trees.h"
#include "pellix_print/platform/linux/linux_verification.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_files.h"
#include "pellix_print/update/update_texts.h"

#include <cctype>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;
namespace text = update::text;
using printing::OperationError;

constexpr const char* kRollbackPrefix = "UpdateRollback/";
constexpr std::size_t kRegistrationMaxBytes = 64 * 1024;

bool sessionName(const std::string& session) {
    if (session.size() != 38 || session.front() != '{' || session.back() != '}') {
        return false;
    }
    for (char c : session.substr(1, 36)) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') {
            return false;
        }
    }
    return true;
}

// The runtime folder that holds a session's hand-over signals.
fs::path signalFolder(const FolderLookup& runtimeFolder, const std::string& session) {
    const fs::path runtime = runtimeFolder();
    if (!sessionName(session) || !runtime.is_absolute()) {
        throw std::invalid_argument("session " + session + " in " + runtime.string());
    }
    return runtime;
}

} // namespace

std::string LinuxInstallation::runningExecutable() {
    try {
        return folders_.executable();
    } catch (const OperationError&) {
        throw;
    } catch (...) {
        failLogged(text::kExecutableNotFound, "the running program");
    }
}

std::uint32_t LinuxInstallation::processId() {
    return static_cast<std::uint32_t>(::getpid());
}

std::string LinuxInstallation::managedInstallFolder() {
    try {
        const fs::path data = folders_.dataFolder();
        if (!data.is_absolute()) {
            throw OperationError(text::kUserFolderUnavailable);
        }
        return (data / kManagedInstallFolder).string();
    } catch (const std::system_error&) {
        failLogged(text::kUserFolderUnavailable, "the managed installation's folder");
    }
}

fs::path LinuxInstallation::registrationFile() const {
    return folders_.dataFolder() / "PellixPrint" / "installation" / kRegistrationFileName;
}

fs::path LinuxInstallation::launcherFile() const {
    return folders_.dataFolder() / "applications" / kLauncherFileName;
}

fs::path LinuxInstallation::linkHandlerFile() const {
    return folders_.dataFolder() / "applications" / kLinkHandlerFileName;
}

fs::path LinuxInstallation::mimeAppsFile() const {
    return folders_.configFolder() / "mimeapps.list";
}

std::string LinuxInstallation::shortcutPath() {
    try {
        const fs::path launcher = launcherFile();
        if (!launcher.is_absolute()) {
            throw OperationError(text::kUserFolderUnavailable);
        }
        // Each missing folder is made relative to the open one above it, and none is entered
        // through a link: the launcher is written, and put back, below them.
        try {
            ::close(update::openFolderBelow(folders_.dataFolder(), launcher.parent_path(), true));
        } catch (const std::system_error& error) {
            throw fs::filesystem_error("make the folder", launcher.parent_path(), error.code());
        }
        return launcher.string();
    } catch (const std::system_error&) {
        failLogged(text::kUserFolderUnavailable, "the launcher's folder");
    }
}

std::string LinuxInstallation::readInstallLocation() {
    try {
        const std::string content = readWholeFile(registrationFile(), kRegistrationMaxBytes);
        std::istringstream lines(content);
        std::string line;
        const std::string key = std::string(kInstallLocationKey) + "=";
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.rfind(key, 0) == 0 && line.size() > key.size()) {
                return line.substr(key.size());
            }
        }
        throw std::runtime_error(std::string("no ") + kInstallLocationKey + " line");
    } catch (...) {
        // an unreadable registration is no registration
        failLogged(text::kInstallationMissing, "the installation's registration");
    }
}

std::unique_ptr<RegistrationTree> LinuxInstallation::tree(const std::string& key) const {
    if (key == update::kInstallRegistration) {
        return folderTree(registrationFile().parent_path(), folders_.dataFolder());
    }
    if (key == update::kLinkHandlerRegistration) {
        return linkHandlerTree(linkHandlerFile(), mimeAppsFile(), folders_.dataFolder(),
                               folders_.configFolder());
    }
    const std::string prefix = kRollbackPrefix;
    if (key.rfind(prefix, 0) == 0) {
        const std::string rest = key.substr(prefix.size());
        const std::string session = rest.substr(0, rest.find('/'));
        const std::string part =
            rest.size() > session.size() ? rest.substr(session.size() + 1) : "";
        if (sessionName(session) && (part.empty() || part == update::kInstallRegistration ||
                                     part == update::kLinkHandlerRegistration)) {
            return folderTree(fs::path(updateFolderIn(folders_.dataFolder)) / "rollback" / rest,
                              folders_.dataFolder());
        }
    }
    throw std::invalid_argument("no registration tree is named " + key);
}

void LinuxInstallation::copyRegistrationTree(const std::string& source, const std::string& target) {
    try {
        const std::unique_ptr<RegistrationTree> from = tree(source);
        if (!from->exists()) {
            throw fs::filesystem_error("copy, nothing there", from->place(),
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        const std::map<std::string, std::string> entries = from->read();
        tree(target)->write(entries);
    } catch (...) {
        failLogged(text::kBackupFailed, "copying the registration " + source + " to " + target);
    }
}

void LinuxInstallation::deleteRegistrationTree(const std::string& key) {
    std::unique_ptr<RegistrationTree> doomed;
    try {
        doomed = tree(key);
        if (!doomed->exists()) {
            return;
        }
        doomed->clear();
    } catch (...) {
        failLogged(text::kRestoreFailed, "deleting the registration " + key);
    }
    doomed->removeSelf();
}

std::unique_ptr<update::ApplicationSignals>
LinuxInstallation::createSignals(const std::string& session) {
    try {
        return createFifoSignals(signalFolder(folders_.runtimeFolder, session), session);
    } catch (...) {
        failLogged(text::kSessionUnavailable, "making the hand-over signals");
    }
}

std::unique_ptr<update::HelperSignals> LinuxInstallation::openSignals(const std::string& session) {
    try {
        return openFifoSignals(signalFolder(folders_.runtimeFolder, session), session);
    } catch (...) {
        failLogged(text::kSessionExpired, "opening the hand-over signals");
    }
}

std::unique_ptr<update::Process>
LinuxInstallation::launchProcess(const std::string& executable,
                                 const std::vector<std::string>& arguments) {
    update::quoteArgument(executable);
    try {
        return spawnProgram(executable, arguments);
    } catch (...) {
        failLogged(text::kLaunchFailed, "starting a program");
    }
}

std::unique_ptr<update::Process>
LinuxInstallation::launchVerified(const update::InstallerFile& image, bool sealedCopy,
                                  const std::string& executable,
                                  const std::vector<std::string>& arguments) {
    update::quoteArgument(executable);
    try {
        return spawnImage(sealedCopy ? image.sealedCopyDescriptor() : image.openedFileDescriptor(),
                          executable, arguments);
    } catch (...) {
        failLogged(text::kLaunchFailed, "starting a verified program");
    }
}

// Why a check after the start is enough: Linux refuses to start a file that someone holds open
// for writing (ETXTBSY), and from the start on, for as long as the process runs that file, it
// refuses every new opening for writing and every truncation (ETXTBSY again). So when the
// process runs the very inode that was opened, its bytes cannot have changed between the start
// and now, and if they equal the sealed copy now, the bytes that started are the ones that were
// verified. The start goes through the opened descriptor (fexecve), which also refuses a script
// header written over the program (the descriptor closes at the start, so no interpreter could
// read it): the process's executable is that file itself, which `runsFile` confirms.
// What this relies on: those two refusals of the kernel, a local file system (a file written
// from another machine over the network is not held back), and the new version being one ELF
// program. Bytes written over the file before the start still run for the moment between the
// start and this check; the process and its group are then ended.
bool LinuxInstallation::runsVerifiedBytes(update::Process& started,
                                          const update::InstallerFile& image) {
    auto* process = dynamic_cast<PidfdProcess*>(&started);
    if (process == nullptr) {
        return false;
    }
    // First what it runs (nothing, once it has ended: the wait after says so), then the bytes.
    if (process->runsFile(image.openedFileDescriptor()) == false) {
        return false;
    }
    return openedFileMatchesSealedCopy(image);
}

std::unique_ptr<update::ParentProcess> LinuxInstallation::openParent(std::uint32_t processId) {
    try {
        if (processId == 0 ||
            processId > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
            throw std::out_of_range("process number " + std::to_string(processId));
        }
        return openRunningProcess(static_cast<pid_t>(processId));
    } catch (...) {
        failLogged(text::kParentMissing, "opening the application's process");
    }
}

} // namespace pellix::platform
