/*
 * Hands an update over between the application and its helper through two FIFOs in the runtime
 * folder, named by prefix plus session. The application side creates both FIFOs and keeps ready
 * open for reading and writing. It waits on ready together with the helper's pidfd, and it signals
 * go by opening the go FIFO for writing and sending one byte. The helper side opens ready for
 * writing and go for reading and writing, writes one byte to ready, then waits for go, so it must
 * open its ends after createFifoSignals and before the application object's destructor unlinks
 * both names. Every open checks that the descriptor is a FIFO owned by the effective user with no
 * group or other permission bits.
 */
#include "pellix_print/platform/linux/installation_signals.h"

#include "pellix_print/platform/linux/installation_processes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;

// For example, session "42" gives PellixPrint.Update.Ready.42 and PellixPrint.Update.Go.42 below
// the runtime folder.
constexpr const char* kReadyPrefix = "PellixPrint.Update.Ready.";
constexpr const char* kGoPrefix = "PellixPrint.Update.Go.";

// The errno value goes into the generic category, so callers can compare the code with std::errc
// values.
[[noreturn]] void failAt(const char* doing, const fs::path& fifo, int error) {
    throw fs::filesystem_error(doing, fifo, std::error_code(error, std::generic_category()));
}

// A FIFO of the user's runtime folder that belongs to this user alone; answers 0 or why not.
int privateFifoError(int descriptor) {
    struct stat status {};
    // fstat on the descriptor checks the file that was actually opened, not whatever the name
    // points to afterwards.
    if (::fstat(descriptor, &status) != 0) {
        return errno;
    }
    if (!S_ISFIFO(status.st_mode)) {
        return EINVAL;
    }
    // 077 masks the group and other permission bits: a FIFO made with 0600 passes, while one with
    // 0620 or with another owner gives EPERM.
    return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0 ? 0 : EPERM;
}

// Opens a FIFO that must be this user's alone; raises why it cannot.
int openPrivateFifo(const fs::path& fifo, int flags) {
    // O_NONBLOCK keeps open from waiting for the other end (a write-only open with no reader fails
    // with ENXIO), and O_NOFOLLOW refuses a symlink as the last component.
    const int descriptor = ::open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        failAt("open", fifo, errno);
    }
    // The descriptor is closed before raising, so a failed check leaves nothing open.
    if (const int error = privateFifoError(descriptor); error != 0) {
        ::close(descriptor);
        failAt("open, not a private FIFO", fifo, error);
    }
    return descriptor;
}

// Writes one byte to a FIFO without letting a reader that went away end this process.
bool signalFifo(int descriptor) {
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // SIGPIPE is blocked for this thread only, so writing to a FIFO with no reader returns EPIPE
    // instead of ending the process; the old mask is kept to restore.
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const char byte = '1';
    ssize_t written = -1;
    // Only EINTR is retried; EAGAIN on a full nonblocking FIFO ends the loop and is reported as
    // false.
    do {
        written = ::write(descriptor, &byte, 1);
    } while (written < 0 && errno == EINTR);
    // After EPIPE the blocked SIGPIPE stays pending; the zero-timeout sigtimedwait takes it
    // without waiting, so restoring the mask does not deliver it.
    if (written < 0 && errno == EPIPE) {
        const timespec none{};
        sigtimedwait(&pipeOnly, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written == 1;
}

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
        auto* process = dynamic_cast<PidfdProcess*>(&helper);
        if (process == nullptr) {
            return ReadyWait::failed;
        }
        // The switch reads waitReadable's answer as the index of the descriptor that became
        // readable (0 ready, 1 the helper's pidfd), -1 as the limit passing and anything else as
        // failure; a helper that is not a PidfdProcess has no pidfd and gives failed.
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
        // Opened afresh for each signal, so the open succeeds only while the helper still holds
        // its end of go.
        const int descriptor = ::open(go_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) {
            return false; // nobody waits for it (ENXIO): the helper is gone
        }
        // The ownership check comes before the byte is written, and the descriptor is closed on
        // every path.
        const bool signalled = privateFifoError(descriptor) == 0 && signalFifo(descriptor);
        ::close(descriptor);
        return signalled;
    }

private:
    fs::path ready_;
    fs::path go_;
    // Opened O_RDWR by createFifoSignals and owned here until the destructor closes it.
    int readyDescriptor_;
};

// Owns both descriptors from openFifoSignals and only closes them; unlinking the names is left to
// the application side.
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
        // Go counts only when the go descriptor, index 0, becomes readable; a timeout and an error
        // both give false.
        return waitReadable({go_}, limit) == 0;
    }

private:
    int ready_;
    int go_;
};

} // namespace

std::unique_ptr<update::ApplicationSignals> createFifoSignals(const fs::path& runtime,
                                                              const std::string& session) {
    const fs::path ready = runtime / (kReadyPrefix + session);
    const fs::path go = runtime / (kGoPrefix + session);
    // mkfifo fails with EEXIST when the name is already there, so a leftover FIFO of the same
    // session stops creation instead of being reused.
    if (::mkfifo(ready.c_str(), 0600) != 0) {
        failAt("mkfifo", ready, errno);
    }
    if (::mkfifo(go.c_str(), 0600) != 0) {
        // errno is saved first because unlink may overwrite it.
        const int error = errno;
        ::unlink(ready.c_str());
        failAt("mkfifo", go, error);
    }
    // Open for reading and writing: waiting never blocks, and never sees a writer's end.
    try {
        return std::make_unique<FifoApplicationSignals>(ready, go, openPrivateFifo(ready, O_RDWR));
    } catch (...) {
        ::unlink(ready.c_str());
        ::unlink(go.c_str());
        // Both names are unlinked before the exception goes on, so a failed create leaves no FIFO
        // behind.
        throw;
    }
}

std::unique_ptr<update::HelperSignals> openFifoSignals(const fs::path& runtime,
                                                       const std::string& session) {
    // Writing to ready needs the application's open end (ENXIO without it).
    const int ready = openPrivateFifo(runtime / (kReadyPrefix + session), O_WRONLY);
    try {
        return std::make_unique<FifoHelperSignals>(
            ready, openPrivateFifo(runtime / (kGoPrefix + session), O_RDWR));
    } catch (...) {
        ::close(ready);
        // The ready descriptor, opened first, is closed when opening go raises.
        throw;
    }
}

} // namespace pellix::platform
