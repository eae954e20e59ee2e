#pragma once

#include "pellix_print/update/update_helper.h"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Processes held by a pidfd (Linux 5.3 and later): started by the update path or opened for
// waiting, never confused with a later process that reuses the number.
namespace pellix::platform {

// Waits until one of the descriptors is readable; answers its index (the first one listed wins
// when several are), -1 on time-out, -2 on failure. No limit waits without one.
int waitReadable(std::initializer_list<int> descriptors,
                 std::optional<std::chrono::milliseconds> limit);

class PidfdProcess : public update::ParentProcess {
public:
    // Takes `pidfd`; a `child` of this process is reaped once it has ended.
    PidfdProcess(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
    ~PidfdProcess() override;
    PidfdProcess(const PidfdProcess&) = delete;
    PidfdProcess& operator=(const PidfdProcess&) = delete;

    // Readable once the process has ended.
    int pidfd() const { return pidfd_; }

    Wait waitForEnd(std::optional<std::chrono::milliseconds> limit) override;
    std::optional<int> exitCode() override { return exitCode_; }
    // SIGKILL to the process and to its group (a started process leads its own), then a wait
    // of at most ten seconds.
    void end() override;
    std::optional<std::string> imagePath() override;
    // Whether the program the process runs is the file open at `descriptor` (the same inode);
    // none once the process has ended.
    std::optional<bool> runsFile(int descriptor);

private:
    pid_t pid_;
    int pidfd_;
    bool child_;
    bool reaped_ = false;
    std::optional<int> exitCode_;
};

// The three raise std::system_error naming what failed.

// Starts the program at `executable` (absolute) with these arguments, in its own folder and
// session, standard input, output and error on /dev/null, nothing else inherited.
std::unique_ptr<update::Process> spawnProgram(const std::string& executable,
                                              const std::vector<std::string>& arguments);
// The same, starting the bytes behind the open `image` descriptor; `executable` is the name
// and folder it starts with.
std::unique_ptr<update::Process> spawnImage(int image, const std::string& executable,
                                            const std::vector<std::string>& arguments);
// A running process, not a child of this one.
std::unique_ptr<update::ParentProcess> openRunningProcess(pid_t pid);

} // namespace pellix::platform
