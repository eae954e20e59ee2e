#include "pellix_print/platform/linux/installation_processes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void failWith(int error, const std::string& doing) {
    throw std::system_error(error, std::generic_category(), doing);
}

// A descriptor that becomes readable when the process ends.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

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
std::unique_ptr<update::Process> attachStarted(pid_t pid, const std::string& executable) {
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        failWith(error, "pidfd_open of the started " + executable);
    }
    return std::make_unique<PidfdProcess>(pid, pidfd, true);
}

} // namespace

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
        for (std::size_t index = 0; index < watched.size(); ++index) {
            if ((watched[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                return static_cast<int>(index);
            }
        }
    }
}

PidfdProcess::~PidfdProcess() {
    if (child_ && !reaped_) {
        int status = 0;
        ::waitpid(pid_, &status, WNOHANG); // an ended child is reaped; a running one stays
    }
    ::close(pidfd_);
}

update::Process::Wait PidfdProcess::waitForEnd(std::optional<std::chrono::milliseconds> limit) {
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

std::optional<std::string> PidfdProcess::imagePath() {
    std::vector<char> buffer(32769);
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    // Read from the process the pidfd names: it must not have ended meanwhile (its number could
    // name another process by now).
    if (waitReadable({pidfd_}, std::chrono::milliseconds(0)) != -1) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

void PidfdProcess::end() {
    if (reaped_) {
        return;
    }
    // A child not yet reaped keeps its number, so its group's number names nobody else.
    if (child_) {
        ::kill(-pid_, SIGKILL);
    }
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0U);
    waitForEnd(std::chrono::seconds(10));
}

std::optional<bool> PidfdProcess::runsFile(int descriptor) {
    struct stat expected {};
    if (::fstat(descriptor, &expected) != 0) {
        return false;
    }
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    struct stat running {};
    const bool same = ::stat(link.c_str(), &running) == 0 && running.st_dev == expected.st_dev &&
                      running.st_ino == expected.st_ino;
    // Read from the process the pidfd names, which must not have ended meanwhile.
    if (waitReadable({pidfd_}, std::chrono::milliseconds(0)) != -1) {
        return std::nullopt;
    }
    return same;
}

std::unique_ptr<update::Process> spawnProgram(const std::string& executable,
                                              const std::vector<std::string>& arguments) {
    const fs::path program(executable);
    if (!program.is_absolute()) {
        failWith(EINVAL, "start " + executable + ", not an absolute path");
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
    // The posix_spawn calls answer their error number instead of setting errno.
    for (const int error :
         {posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
          posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0),
          posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0),
          posix_spawn_file_actions_addclosefrom_np(&actions, 3),
          posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()),
          posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETSID),
          posix_spawnattr_setsigmask(&attributes, &none),
          posix_spawnattr_setsigdefault(&attributes, &defaults)}) {
        if (error != 0) {
            failWith(error, "prepare the start of " + executable);
        }
    }
    std::vector<std::string> words = {executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = argumentVector(words);
    pid_t pid = 0;
    if (const int error =
            posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
        error != 0) {
        failWith(error, "posix_spawn " + executable);
    }
    return attachStarted(pid, executable);
}

std::unique_ptr<update::Process> spawnImage(int image, const std::string& executable,
                                            const std::vector<std::string>& arguments) {
    const fs::path program(executable);
    if (!program.is_absolute()) {
        failWith(EINVAL, "start " + executable + ", not an absolute path");
    }
    if (image < 0) {
        failWith(EBADF, "start " + executable + ", its image is not open");
    }
    // Everything the child needs is made before the fork: after it, only calls that are safe in
    // a copy of a threaded process.
    std::vector<std::string> words = {executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = argumentVector(words);
    const std::string folder = program.parent_path().string();
    int report[2] = {-1, -1}; // the child writes its errno here when it cannot start
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failWith(errno, "pipe2 for the start of " + executable);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        failWith(error, "fork for " + executable);
    }
    if (pid == 0) {
        ::close(report[0]);
        // Standard input, output and error on /dev/null, nothing else inherited (the image's
        // descriptor closes as it starts), in its own folder and session, with the default
        // signal handling and no signal blocked.
        const int started = ::fcntl(image, F_DUPFD_CLOEXEC, 3);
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
    const int readError = errno;
    ::close(report[0]);
    if (read != 0) {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        failWith(read > 0 ? childError : readError, "fexecve " + executable);
    }
    return attachStarted(pid, executable);
}

std::unique_ptr<update::ParentProcess> openRunningProcess(pid_t pid) {
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        failWith(errno, "pidfd_open of process " + std::to_string(pid));
    }
    return std::make_unique<PidfdProcess>(pid, pidfd, false);
}

} // namespace pellix::platform
