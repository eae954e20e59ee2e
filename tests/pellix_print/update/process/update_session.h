#pragma once

#include "pellix_print/platform/linux/linux_installation.h"
#include "pellix_print/update/installer_verification.h"
#include "tests/support/test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace pellix::update::testing {

// How long the helpers of the tests' stations watch a newly installed version before they call
// it started (the station's own limit is longer).
inline constexpr std::chrono::milliseconds kNewVersionWatch{1000};

// One user's session for the update: private HOME and XDG folders, the station installed as the
// current version of the managed installation and registered as the installer would, a next
// version to install and a signed installer staged for it.
class UpdateSession {
public:
    UpdateSession();
    ~UpdateSession();

    platform::InstallationFolders folders() const;

    // The station build signed as a release of the build's own version, in its version folder,
    // with its registration, launcher (unless told otherwise) and link handler.
    void installCurrent(bool withLauncher = true);
    // The station build carrying the next version, signed, for the installer to install.
    void prepareNextVersion();
    // The test installer, carrying the next version, signed, staged as the download; answers the
    // request that announces it.
    InstallerRequest stageInstaller();

    // The registration, launcher, link handler and mimeapps.list as they are now.
    std::map<std::string, std::string> registrations() const;

    // The environment of a station of this session: the session's folders, the test root
    // trusted, the installer's knobs, and the hand-over of `request` when one is given.
    QProcessEnvironment environment(const std::string& installerMode = {},
                                    const std::optional<InstallerRequest>& request = {}) const;
    std::unique_ptr<QProcess> start(const std::filesystem::path& program,
                                    const QProcessEnvironment& environment,
                                    const QStringList& arguments = {}) const;

    // The station that holds the session's lock, when one runs.
    std::optional<pid_t> runningStation() const;
    // Waits until a station of that program runs; answers its process.
    std::optional<pid_t> waitForStation(const std::filesystem::path& program,
                                        std::chrono::milliseconds limit) const;
    // Processes of this session's programs that still run (helpers included).
    std::vector<pid_t> runningPrograms() const;
    bool waitUntilNoProgramRuns(std::chrono::milliseconds limit) const;
    void stopEverything() const;

    std::string lastResult() const;
    std::string sessionResult() const;
    // The program the launcher starts.
    std::filesystem::path launcherProgram() const;

    test::TempDir root;
    std::filesystem::path home;
    std::filesystem::path data;
    std::filesystem::path config;
    std::filesystem::path runtime;
    std::filesystem::path managed;
    std::filesystem::path currentFolder;
    std::filesystem::path currentProgram;
    std::filesystem::path nextFolder;
    std::filesystem::path nextPayload;
    std::filesystem::path updates;
    std::filesystem::path staging;
    std::string nextVersion;
    platform::LinuxInstallation installation;
};

std::string readText(const std::filesystem::path& file);
bool alive(pid_t pid);

} // namespace pellix::update::testing
