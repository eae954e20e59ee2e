#pragma once

#include "pellix_print/platform/linux/installation_folders.h"
#include "pellix_print/platform/linux/mime_apps_list.h"
#include "pellix_print/update/update_helper.h"

#include <filesystem>
#include <memory>
#include <string>

// The installation as the installer leaves it for one user, and the hand-over between the
// station and its update helper, on Linux:
// - the managed installation: "$XDG_DATA_HOME/Programs/Pellix Print", one folder per version,
//   each holding pellix_print;
// - the registration: "$XDG_DATA_HOME/PellixPrint/installation/uninstall.ini", whose line
//   "InstallLocation=<folder>" names the installed version's folder (no trailing separator);
// - the link-scheme registration: the handler "$XDG_DATA_HOME/applications/
//   pellix-print-link.desktop" and its "x-scheme-handler/pellixprint=" line in the
//   "[Default Applications]" group of "$XDG_CONFIG_HOME/mimeapps.list";
// - the launcher: "$XDG_DATA_HOME/applications/pellix-print.desktop";
// - the copies of one update: "<update folder>/rollback/<session>/Uninstall" and ".../Protocol";
// - the hand-over signals: two FIFOs of the user's runtime folder, "PellixPrint.Update.Ready."
//   and "PellixPrint.Update.Go." followed by the session, waited on together with a pidfd.
namespace pellix::platform {

// The names on disk, which installed stations and the installer share.
inline constexpr const char* kManagedInstallFolder = "Programs/Pellix Print";
inline constexpr const char* kRegistrationFileName = "uninstall.ini";
inline constexpr const char* kInstallLocationKey = "InstallLocation";
inline constexpr const char* kLauncherFileName = "pellix-print.desktop";
inline constexpr const char* kLinkHandlerFileName = "pellix-print-link.desktop";
inline constexpr const char* kLinkSchemeMimeType = "x-scheme-handler/pellixprint";

class RegistrationTree;

// The update's view of the installation; each failure is answered by its operator's text and
// its cause (the system's error and the path) written to the log.
class LinuxInstallation : public update::InstallationSystem {
public:
    explicit LinuxInstallation(InstallationFolders folders) : folders_(std::move(folders)) {}

    std::string runningExecutable() override;
    std::uint32_t processId() override;
    std::string managedInstallFolder() override;
    std::string shortcutPath() override;
    std::string readInstallLocation() override;
    void copyRegistrationTree(const std::string& source, const std::string& target) override;
    void deleteRegistrationTree(const std::string& key) override;
    std::unique_ptr<update::ApplicationSignals> createSignals(const std::string& session) override;
    std::unique_ptr<update::HelperSignals> openSignals(const std::string& session) override;
    std::unique_ptr<update::Process>
    launchProcess(const std::string& executable,
                  const std::vector<std::string>& arguments) override;
    std::unique_ptr<update::Process>
    launchVerified(const update::InstallerFile& image, bool sealedCopy,
                   const std::string& executable,
                   const std::vector<std::string>& arguments) override;
    bool runsVerifiedBytes(update::Process& started, const update::InstallerFile& image) override;
    std::unique_ptr<update::ParentProcess> openParent(std::uint32_t processId) override;

    // Places of the files above, for the installer and tests.
    std::filesystem::path registrationFile() const;
    std::filesystem::path launcherFile() const;
    std::filesystem::path linkHandlerFile() const;
    std::filesystem::path mimeAppsFile() const;

private:
    // The registration tree a key names, as stored here.
    std::unique_ptr<RegistrationTree> tree(const std::string& key) const;

    InstallationFolders folders_;
};

} // namespace pellix::platform
