#include "pellix_print/platform/linux/linux_installation.h"

#include "pellix_print/platform/linux/posix_durable_files.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_paths.h"
#include "pellix_print/update/update_texts.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/close_range.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;
namespace text = update::text;
using printing::OperationError;

constexpr const char* kReadyPrefix = "PellixPrint.Update.Ready.";
constexpr const char* kGoPrefix = "PellixPrint.Update.Go.";
constexpr const char* kRollbackPrefix = "UpdateRollback/";
constexpr const char* kMimeAppsEntry = "mimeapps-default";
constexpr std::size_t kRegistrationMaxBytes = 64 * 1024;

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr || found->pw_dir == nullptr) {
        throw std::system_error(error != 0 ? error : ENOENT, std::generic_category());
    }
    return found->pw_dir;
}

fs::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value != nullptr && fs::path(value).is_absolute()) {
        return value;
    }
    return {};
}

std::string readWholeFile(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno != 0 ? errno : ENOENT, std::generic_category());
    }
    std::string content;
    std::array<char, 16384> block{};
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        content.append(block.data(), static_cast<std::size_t>(in.gcount()));
        if (content.size() > limit) {
            throw std::length_error("file too large");
        }
    }
    if (in.bad()) {
        throw std::system_error(EIO, std::generic_category());
    }
    return content;
}

// Written beside the file and renamed over it, so a reader never sees half of it; the folders
// below the user's own `base` folder are opened and made without following a link, and a link
// at the file's name is replaced, never followed.
void replaceFile(const fs::path& base, const fs::path& file, const std::string& content) {
    update::replaceFileBelow(base, file, content, true, 0644);
}

bool fileExists(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("status", file, error);
    }
    return fs::exists(status);
}

// A FIFO of the user's runtime folder that belongs to this user alone.
bool privateFifo(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// Waits until one of the descriptors is readable; answers its index, -1 on time-out, -2 on
// failure. A negative limit waits without one.
int waitReadable(std::initializer_list<int> descriptors,
                 std::optional<std::chrono::milliseconds> limit) {
    std::vector<pollfd> watched;
    for (int descriptor : descriptors) {
        watched.push_back(pollfd{descriptor, POLLIN, 0});
    }
    const auto deadline =
        std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        int timeout = -1;
        if (limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        const int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -2;
        }
        if (ready == 0) {
            return -1;
        }
        // The first one listed wins when several are readable.
        for (std::size_t index = 0; index < watched.size(); ++index) {
            if ((watched[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                return static_cast<int>(index);
            }
        }
    }
}

// Writes one byte to a FIFO without letting a reader that went away end this process.
bool signalFifo(int descriptor) {
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const char byte = '1';
    ssize_t written = -1;
    do {
        written = ::write(descriptor, &byte, 1);
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE) {
        const timespec none{};
        sigtimedwait(&pipeOnly, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written == 1;
}

class LinuxProcess : public update::ParentProcess {
public:
    LinuxProcess(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
    ~LinuxProcess() override {
        if (child_ && !reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, WNOHANG); // an ended child is reaped; a running one stays
        }
        ::close(pidfd_);
    }
    LinuxProcess(const LinuxProcess&) = delete;
    LinuxProcess& operator=(const LinuxProcess&) = delete;

    int pidfd() const { return pidfd_; }

    Wait waitForEnd(std::optional<std::chrono::milliseconds> limit) override {
        if (reaped_) {
            return Wait::ended;
        }
        const int ready = waitReadable({pidfd_}, limit);
        if (ready == -1) {
            return Wait::running;
        }
        if (ready != 0) {
            return Wait::failed;
        }
        if (child_) {
            int status = 0;
            pid_t done = -1;
            do {
                done = ::waitpid(pid_, &status, 0);
            } while (done < 0 && errno == EINTR);
            if (done != pid_) {
                return Wait::failed;
            }
            reaped_ = true;
            if (WIFEXITED(status)) {
                exitCode_ = WEXITSTATUS(status);
            }
        }
        return Wait::ended;
    }

    std::optional<int> exitCode() override { return exitCode_; }

    std::optional<std::string> imagePath() override {
        std::vector<char> buffer(32769);
        const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
            return std::nullopt;
        }
        // Read from the process the pidfd names: it must not have ended meanwhile (its number
        // could name another process by now).
        if (waitReadable({pidfd_}, std::chrono::milliseconds(0)) != -1) {
            return std::nullopt;
        }
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    }

private:
    pid_t pid_;
    int pidfd_;
    bool child_;
    bool reaped_ = false;
    std::optional<int> exitCode_;
};

class FifoApplicationSignals : public update::ApplicationSignals {
public:
    FifoApplicationSignals(fs::path ready, fs::path go, int readyDescriptor)
        : ready_(std::move(ready))
        , go_(std::move(go))
        , readyDescriptor_(readyDescriptor) {}
    // The names go with the application's handles; a helper holds its own open ends.
    ~FifoApplicationSignals() override {
        ::close(readyDescriptor_);
        ::unlink(ready_.c_str());
        ::unlink(go_.c_str());
    }
    FifoApplicationSignals(const FifoApplicationSignals&) = delete;
    FifoApplicationSignals& operator=(const FifoApplicationSignals&) = delete;

    ReadyWait waitReady(update::Process& helper, std::chrono::milliseconds limit) override {
        auto* process = dynamic_cast<LinuxProcess*>(&helper);
        if (process == nullptr) {
            return ReadyWait::failed;
        }
        switch (waitReadable({readyDescriptor_, process->pidfd()}, limit)) {
        case 0:
            return ReadyWait::ready;
        case 1:
            return ReadyWait::helperEnded;
        case -1:
            return ReadyWait::timedOut;
        default:
            return ReadyWait::failed;
        }
    }

    bool signalGo() override {
        const int descriptor = ::open(go_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) {
            return false; // nobody waits for it (ENXIO): the helper is gone
        }
        const bool signalled = privateFifo(descriptor) && signalFifo(descriptor);
        ::close(descriptor);
        return signalled;
    }

private:
    fs::path ready_;
    fs::path go_;
    int readyDescriptor_;
};

class FifoHelperSignals : public update::HelperSignals {
public:
    FifoHelperSignals(int ready, int go) : ready_(ready), go_(go) {}
    ~FifoHelperSignals() override {
        ::close(ready_);
        ::close(go_);
    }
    FifoHelperSignals(const FifoHelperSignals&) = delete;
    FifoHelperSignals& operator=(const FifoHelperSignals&) = delete;

    bool signalReady() override { return signalFifo(ready_); }
    bool waitGo(std::chrono::milliseconds limit) override {
        return waitReadable({go_}, limit) == 0;
    }

private:
    int ready_;
    int go_;
};

// A descriptor that becomes readable when the process ends (Linux 5.3 and later).
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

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

} // namespace

// One registration tree: a set of named values, as files, or the link scheme's two places.
class LinuxInstallation::Tree {
public:
    virtual ~Tree() = default;
    virtual bool exists() = 0;
    virtual std::map<std::string, std::string> read() = 0;
    virtual void write(const std::map<std::string, std::string>& entries) = 0;
    virtual void clear() = 0;
    virtual void removeSelf() = 0;
};

namespace {

class FolderTree : public LinuxInstallation::Tree {
public:
    FolderTree(fs::path root, fs::path base) : root_(std::move(root)), base_(std::move(base)) {}

    bool exists() override { return fileExists(root_); }

    std::map<std::string, std::string> read() override {
        if (!fs::is_directory(fs::symlink_status(root_))) {
            throw std::runtime_error("not a folder");
        }
        std::map<std::string, std::string> entries;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
            const fs::file_status status = entry.symlink_status();
            if (fs::is_directory(status)) {
                continue;
            }
            if (!fs::is_regular_file(status)) {
                throw std::runtime_error("neither a file nor a folder");
            }
            entries[fs::relative(entry.path(), root_).string()] =
                readWholeFile(entry.path(), 16U * 1024U * 1024U);
        }
        return entries;
    }

    void write(const std::map<std::string, std::string>& entries) override {
        ::close(update::openFolderBelow(base_, root_, true));
        for (const auto& [name, content] : entries) {
            if (!update::isLexicallyNormal(name) || update::isAbsolutePath(name)) {
                throw std::runtime_error("a name outside the tree");
            }
            replaceFile(base_, root_ / name, content);
        }
    }

    void clear() override {
        if (fs::is_symlink(fs::symlink_status(root_))) {
            fs::remove(root_); // the link goes, never what it points at
            return;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
            fs::remove_all(entry.path());
        }
    }

    void removeSelf() override {
        std::error_code ignored;
        fs::remove(root_, ignored);
    }

private:
    fs::path root_;
    fs::path base_; // the user's data folder
};

// The handler's desktop entry and its line in mimeapps.list.
class ProtocolTree : public LinuxInstallation::Tree {
public:
    ProtocolTree(fs::path handler, fs::path mimeApps, fs::path data, fs::path config)
        : handler_(std::move(handler))
        , mimeApps_(std::move(mimeApps))
        , data_(std::move(data))
        , config_(std::move(config)) {}

    bool exists() override { return fileExists(handler_) || association().has_value(); }

    std::map<std::string, std::string> read() override {
        if (!fs::is_regular_file(fs::symlink_status(handler_))) {
            throw std::runtime_error("no link handler");
        }
        std::map<std::string, std::string> entries;
        entries[kLinkHandlerFileName] = readWholeFile(handler_, 1024U * 1024U);
        if (const std::optional<std::string> application = association()) {
            entries[kMimeAppsEntry] = *application;
        }
        return entries;
    }

    void write(const std::map<std::string, std::string>& entries) override {
        for (const auto& [name, content] : entries) {
            if (name == kLinkHandlerFileName) {
                replaceFile(data_, handler_, content);
            } else if (name == kMimeAppsEntry) {
                setAssociation(content);
            } else {
                throw std::runtime_error("an unknown part of the link registration");
            }
        }
    }

    void clear() override {
        fs::remove(handler_);
        if (association()) {
            setAssociation(std::nullopt);
        }
    }

    void removeSelf() override {}

private:
    std::string mimeAppsText() {
        return fileExists(mimeApps_) ? readWholeFile(mimeApps_, 16U * 1024U * 1024U)
                                     : std::string();
    }
    std::optional<std::string> association() {
        return defaultApplication(mimeAppsText(), kLinkSchemeMimeType);
    }
    void setAssociation(const std::optional<std::string>& application) {
        replaceFile(config_, mimeApps_,
                    withDefaultApplication(mimeAppsText(), kLinkSchemeMimeType, application));
    }

    fs::path handler_;
    fs::path mimeApps_;
    fs::path data_;   // the user's data folder
    fs::path config_; // and configuration folder
};

} // namespace

InstallationFolders userInstallationFolders() {
    InstallationFolders folders;
    folders.dataFolder = [] { return localDataFolder(); };
    folders.configFolder = [] {
        const fs::path config = absoluteFromEnvironment("XDG_CONFIG_HOME");
        return config.empty() ? homeFolder() / ".config" : config;
    };
    folders.runtimeFolder = [] {
        const fs::path runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR");
        if (runtime.empty()) {
            throw std::system_error(ENOENT, std::generic_category());
        }
        return runtime;
    };
    folders.executable = [] {
        std::vector<char> buffer(32768);
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
            throw OperationError(text::kExecutableNotFound);
        }
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    };
    return folders;
}

std::string LinuxInstallation::runningExecutable() {
    try {
        return folders_.executable();
    } catch (const OperationError&) {
        throw;
    } catch (...) {
        throw OperationError(text::kExecutableNotFound);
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
        return (data / "Programs" / "Pellix Print").string();
    } catch (const std::system_error&) {
        throw OperationError(text::kUserFolderUnavailable);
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
        fs::create_directories(launcher.parent_path());
        return launcher.string();
    } catch (const std::system_error&) {
        throw OperationError(text::kUserFolderUnavailable);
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
    } catch (...) {
        // an unreadable registration is no registration
    }
    throw OperationError(text::kInstallationMissing);
}

std::unique_ptr<LinuxInstallation::Tree> LinuxInstallation::tree(const std::string& key,
                                                                 const char* failure) const {
    if (key == update::kUninstallRegistration) {
        return std::make_unique<FolderTree>(registrationFile().parent_path(),
                                            folders_.dataFolder());
    }
    if (key == update::kProtocolRegistration) {
        return std::make_unique<ProtocolTree>(linkHandlerFile(), mimeAppsFile(),
                                              folders_.dataFolder(), folders_.configFolder());
    }
    const std::string prefix = kRollbackPrefix;
    if (key.rfind(prefix, 0) == 0) {
        const std::string rest = key.substr(prefix.size());
        const std::string session = rest.substr(0, rest.find('/'));
        const std::string part =
            rest.size() > session.size() ? rest.substr(session.size() + 1) : "";
        if (sessionName(session) && (part.empty() || part == update::kUninstallRegistration ||
                                     part == update::kProtocolRegistration)) {
            return std::make_unique<FolderTree>(fs::path(updateFolderIn(folders_.dataFolder)) /
                                                    "rollback" / rest,
                                                folders_.dataFolder());
        }
    }
    throw OperationError(failure);
}

void LinuxInstallation::copyRegistrationTree(const std::string& source, const std::string& target) {
    try {
        const std::unique_ptr<Tree> from = tree(source, text::kBackupFailed);
        if (!from->exists()) {
            throw OperationError(text::kBackupFailed);
        }
        const std::map<std::string, std::string> entries = from->read();
        tree(target, text::kBackupFailed)->write(entries);
    } catch (...) {
        throw OperationError(text::kBackupFailed);
    }
}

void LinuxInstallation::deleteRegistrationTree(const std::string& key) {
    std::unique_ptr<Tree> doomed;
    try {
        doomed = tree(key, text::kRestoreFailed);
        if (!doomed->exists()) {
            return;
        }
        doomed->clear();
    } catch (...) {
        throw OperationError(text::kRestoreFailed);
    }
    doomed->removeSelf();
}

std::unique_ptr<update::ApplicationSignals>
LinuxInstallation::createSignals(const std::string& session) {
    fs::path runtime;
    try {
        runtime = folders_.runtimeFolder();
    } catch (...) {
        throw OperationError(text::kSessionUnavailable);
    }
    if (!sessionName(session) || !runtime.is_absolute()) {
        throw OperationError(text::kSessionUnavailable);
    }
    const fs::path ready = runtime / (kReadyPrefix + session);
    const fs::path go = runtime / (kGoPrefix + session);
    if (::mkfifo(ready.c_str(), 0600) != 0) {
        throw OperationError(text::kSessionUnavailable);
    }
    if (::mkfifo(go.c_str(), 0600) != 0) {
        ::unlink(ready.c_str());
        throw OperationError(text::kSessionUnavailable);
    }
    // Open for reading and writing: waiting never blocks, and never sees a writer's end.
    const int readyDescriptor = ::open(ready.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (readyDescriptor < 0 || !privateFifo(readyDescriptor)) {
        if (readyDescriptor >= 0) {
            ::close(readyDescriptor);
        }
        ::unlink(ready.c_str());
        ::unlink(go.c_str());
        throw OperationError(text::kSessionUnavailable);
    }
    return std::make_unique<FifoApplicationSignals>(ready, go, readyDescriptor);
}

std::unique_ptr<update::HelperSignals> LinuxInstallation::openSignals(const std::string& session) {
    fs::path runtime;
    try {
        runtime = folders_.runtimeFolder();
    } catch (...) {
        throw OperationError(text::kSessionExpired);
    }
    if (!sessionName(session) || !runtime.is_absolute()) {
        throw OperationError(text::kSessionExpired);
    }
    // Writing to ready needs the application's open end (ENXIO without it).
    const int ready = ::open((runtime / (kReadyPrefix + session)).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    const int go = ::open((runtime / (kGoPrefix + session)).c_str(),
                          O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (ready < 0 || go < 0 || !privateFifo(ready) || !privateFifo(go)) {
        if (ready >= 0) {
            ::close(ready);
        }
        if (go >= 0) {
            ::close(go);
        }
        throw OperationError(text::kSessionExpired);
    }
    return std::make_unique<FifoHelperSignals>(ready, go);
}

namespace {

// The argv of a program to start: pointers into `words`, which must outlive it, ending in null.
std::vector<char*> argumentVector(std::vector<std::string>& words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// A child just started, held by a pidfd. Without a handle nobody could wait for it: it must not
// run unattended.
std::unique_ptr<update::Process> attachStarted(pid_t pid) {
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        ::kill(pid, SIGKILL);
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        throw OperationError(text::kLaunchFailed);
    }
    return std::make_unique<LinuxProcess>(pid, pidfd, true);
}

} // namespace

std::unique_ptr<update::Process>
LinuxInstallation::launchProcess(const std::string& executable,
                                 const std::vector<std::string>& arguments) {
    update::quoteArgument(executable);
    const fs::path program(executable);
    if (!program.is_absolute()) {
        throw OperationError(text::kLaunchFailed);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attributes;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attributes);
        }
    } cleanup{&actions, &attributes};
    // Standard input, output and error on /dev/null, nothing else inherited, in its own folder
    // and session, with the default signal handling.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, signal);
    }
    const std::string folder = program.parent_path().string();
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0 ||
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) != 0 ||
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSID) != 0 ||
        posix_spawnattr_setsigmask(&attributes, &none) != 0 ||
        posix_spawnattr_setsigdefault(&attributes, &defaults) != 0) {
        throw OperationError(text::kLaunchFailed);
    }
    std::vector<std::string> words = {executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = argumentVector(words);
    pid_t pid = 0;
    if (posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
        throw OperationError(text::kLaunchFailed);
    }
    return attachStarted(pid);
}

std::unique_ptr<update::Process>
LinuxInstallation::launchVerified(const update::InstallerFile& image, bool sealedCopy,
                                  const std::string& executable,
                                  const std::vector<std::string>& arguments) {
    update::quoteArgument(executable);
    const fs::path program(executable);
    const int descriptor = sealedCopy ? image.sealedCopyDescriptor() : image.openedFileDescriptor();
    if (!program.is_absolute() || descriptor < 0) {
        throw OperationError(text::kLaunchFailed);
    }
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // in a copy of a threaded process.
    std::vector<std::string> words = {executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = argumentVector(words);
    const std::string folder = program.parent_path().string();
    int report[2] = {-1, -1}; // the child writes its errno here when it cannot start
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw OperationError(text::kLaunchFailed);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw OperationError(text::kLaunchFailed);
    }
    if (pid == 0) {
        ::close(report[0]);
        // Standard input, output and error on /dev/null, nothing else inherited (the image's
        // descriptor closes as it starts), in its own folder and session, with the default
        // signal handling and no signal blocked.
        const int started = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        bool ready = started >= 0 && null >= 0 && ::dup2(null, 0) == 0 && ::dup2(null, 1) == 1 &&
                     ::dup2(null, 2) == 2 &&
                     ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0 &&
                     ::chdir(folder.c_str()) == 0 && ::setsid() >= 0;
        for (int number : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
            ready = ready && ::signal(number, SIG_DFL) != SIG_ERR;
        }
        sigset_t none;
        sigemptyset(&none);
        ready = ready && ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
        if (ready) {
            ::fexecve(started, argv.data(), environ);
        }
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int childError = 0;
    ssize_t read = -1;
    do {
        read = ::read(report[0], &childError, sizeof childError);
    } while (read < 0 && errno == EINTR);
    ::close(report[0]);
    if (read != 0) {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        throw OperationError(text::kLaunchFailed);
    }
    return attachStarted(pid);
}

std::unique_ptr<update::ParentProcess> LinuxInstallation::openParent(std::uint32_t processId) {
    if (processId == 0 ||
        processId > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        throw OperationError(text::kParentMissing);
    }
    const auto pid = static_cast<pid_t>(processId);
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        throw OperationError(text::kParentMissing);
    }
    return std::make_unique<LinuxProcess>(pid, pidfd, false);
}

std::optional<std::string> defaultApplication(const std::string& mimeApps,
                                              const std::string& mimeType) {
    std::istringstream lines(mimeApps);
    std::string line;
    bool inGroup = false;
    const std::string key = mimeType + "=";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            inGroup = line == kDefaultApplicationsGroup;
        } else if (inGroup && line.rfind(key, 0) == 0) {
            return line.substr(key.size());
        }
    }
    return std::nullopt;
}

std::string withDefaultApplication(const std::string& mimeApps, const std::string& mimeType,
                                   const std::optional<std::string>& application) {
    std::vector<std::string> lines;
    {
        std::istringstream in(mimeApps);
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
    }
    const std::string key = mimeType + "=";
    const std::optional<std::string> entry =
        application ? std::optional<std::string>(key + *application) : std::nullopt;
    bool inGroup = false;
    bool groupSeen = false;
    bool placed = false;
    std::size_t groupEnd = 0; // after the last non-empty line of the group
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        const std::string bare =
            !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
        if (!bare.empty() && bare.front() == '[') {
            inGroup = bare == kDefaultApplicationsGroup;
            groupSeen = groupSeen || inGroup;
            kept.push_back(line);
            if (inGroup) {
                groupEnd = kept.size();
            }
            continue;
        }
        if (inGroup && bare.rfind(key, 0) == 0) {
            if (entry && !placed) {
                kept.push_back(*entry); // in place
                placed = true;
                groupEnd = kept.size();
            }
            continue;
        }
        kept.push_back(line);
        if (inGroup && !bare.empty()) {
            groupEnd = kept.size();
        }
    }
    if (entry && !placed) {
        if (groupSeen) {
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(groupEnd), *entry);
        } else {
            if (!kept.empty() && !kept.back().empty()) {
                kept.emplace_back();
            }
            kept.emplace_back(kDefaultApplicationsGroup);
            kept.push_back(*entry);
        }
    }
    std::string text;
    for (const std::string& line : kept) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace pellix::platform
