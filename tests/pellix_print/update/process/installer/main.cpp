// pellix-test-installer: installs a pellix_print build the way a release's installer does, with
// knobs for the ways an installer can go wrong.
//
// Run as "pellix-test-installer /S" (any other run ends at once with 0, so a copy installed as
// the program itself is a program that exits at once). Read from the environment:
//   PELLIX_TEST_INSTALLER_PAYLOAD  the pellix_print build to install (required unless the mode
//                                  says otherwise)
//   PELLIX_TEST_INSTALLER_FOLDER   the new version's folder name (default "next")
//   PELLIX_TEST_INSTALLER_MODE     knobs, separated by commas:
//     fail          install everything, then exit with 1
//     same-folder   register the folder that is registered now again, install nothing
//     quick-exit    install this installer itself as pellix_print (it exits at once)
//     drop-scheme   remove the link-scheme registration first
// The user's folders are the station's: $XDG_DATA_HOME and $XDG_CONFIG_HOME (or their
// defaults). Next to itself it leaves "installer-ran.txt" with the mode it ran with, and
// "installer-error.txt" with the reason it could not install.

#include "pellix_print/platform/linux/linux_installation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace pellix::platform;

std::string environment(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

bool hasKnob(const std::string& mode, const std::string& knob) {
    std::stringstream knobs(mode);
    std::string item;
    while (std::getline(knobs, item, ',')) {
        if (item == knob) {
            return true;
        }
    }
    return false;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// The installer runs from a sealed copy of itself, started in its staging folder: its own
// bytes are read through /proc/self/exe, its folder is the working one.
fs::path selfPath() {
    return "/proc/self/exe";
}

fs::path ownFolder() {
    return fs::current_path();
}

int install(const std::string& mode) {
    LinuxInstallation installation(userInstallationFolders());
    writeText(ownFolder() / "installer-ran.txt", mode + "\n");

    if (hasKnob(mode, "drop-scheme")) {
        fs::remove(installation.linkHandlerFile());
        const std::string mimeApps = readText(installation.mimeAppsFile());
        writeText(installation.mimeAppsFile(),
                  withDefaultApplication(mimeApps, kLinkSchemeMimeType, std::nullopt));
    }

    fs::path folder;
    if (hasKnob(mode, "same-folder")) {
        folder = installation.readInstallLocation();
    } else {
        folder = fs::path(installation.managedInstallFolder()) /
                 environment("PELLIX_TEST_INSTALLER_FOLDER", "next");
        const fs::path program = hasKnob(mode, "quick-exit")
                                     ? selfPath()
                                     : fs::path(environment("PELLIX_TEST_INSTALLER_PAYLOAD"));
        fs::create_directories(folder);
        fs::copy_file(program, folder / "pellix_print", fs::copy_options::overwrite_existing);
        fs::permissions(folder / "pellix_print",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string program = (folder / "pellix_print").string();

    writeText(installation.registrationFile(),
              "[PellixPrint]\nDisplayName=Pellix Print\nInstallLocation=" + folder.string() + "\n");
    writeText(installation.launcherFile(),
              "[Desktop Entry]\nType=Application\nName=Pellix Print\nExec=\"" + program +
                  "\"\nTerminal=false\nCategories=Office;\n");
    writeText(installation.linkHandlerFile(),
              "[Desktop Entry]\nType=Application\nName=Pellix Print\nExec=\"" + program +
                  "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=" + kLinkSchemeMimeType + ";\n");
    writeText(installation.mimeAppsFile(),
              withDefaultApplication(readText(installation.mimeAppsFile()), kLinkSchemeMimeType,
                                     std::string(kLinkHandlerFileName)));
    return hasKnob(mode, "fail") ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "/S") {
        return 0;
    }
    try {
        return install(environment("PELLIX_TEST_INSTALLER_MODE"));
    } catch (const std::exception& error) {
        // Standard error goes nowhere under the update helper: the failure is left beside us.
        std::ofstream(ownFolder() / "installer-error.txt") << error.what() << "\n";
        std::cerr << "pellix-test-installer: " << error.what() << "\n";
        return 2;
    }
}
