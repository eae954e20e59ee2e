/*
 * Sets up one user's update session inside a private temporary root and drives the station
 * processes started from it. The constructor derives every path from `root`, creates the XDG
 * folders and works out `nextVersion`, and `installation` reads those folders through the lambdas
 * that `folders()` hands it. Tests call `installCurrent`, `prepareNextVersion` and
 * `stageInstaller` to lay out the installed, next and downloaded builds. They then launch programs
 * with `environment` and `start`. The `/proc` scans find and stop only processes whose executable
 * lies under the root, and the destructor kills any that remain.
 */
#include "tests/pellix_print/update/process/update_session.h"

#include "pellix_print/platform/linux/appended_signature.h"
#include "pellix_print/platform/linux/elf_version_note.h"
#include "tests/pellix_print/update/signing_kit.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace pellix::update::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMimeAppsBefore = "[Default Applications]\n"
                                        "text/html=firefox-esr.desktop\n"
                                        "x-scheme-handler/pellixprint=pellix-print-link.desktop\n"
                                        "\n"
                                        "[Added Associations]\n"
                                        "text/plain=org.gnome.TextEditor.desktop;\n";

// With no version, the build's own version note is kept. Either way the bytes are signed by the
// kit's build publisher.
std::vector<std::uint8_t> signedRelease(const fs::path& program,
                                        const std::optional<std::string>& version) {
    std::vector<std::uint8_t> bytes = readBytes(program);
    if (version) {
        platform::setVersionNote(bytes, parseVersion(*version));
    }
    const Signer& signer = SigningKit::instance().buildPublisher;
    return platform::appendSignature(bytes, signer.keyPem, signer.certificatePem, {});
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // Truncating means each call replaces the whole file rather than adding to it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string announcedVersion(const std::string& version) {
    return version.substr(0, version.find('+'));
}

std::string announcedBuild(const std::string& version) {
    return version.substr(version.find('+') + 1);
}

} // namespace

// A missing file gives the marker "<absent>" rather than an empty string, so a map or comparison
// can tell "not written" apart from "written empty".
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return "<absent>";
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process that has no readable stat line, because it has gone or cannot be read, counts as not
// alive.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // "pid (name) S ...": a zombie has ended.
    const std::size_t close = line.rfind(')');
    // `rfind` skips any ')' inside the name. The state letter sits two characters after the last
    // ')'. Example: "42 (a) R 1" has ')' at index 5, so index 7 holds 'R'.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The members are set up in their declared order, so every path exists before `installation` is
// built from `folders()`.
UpdateSession::UpdateSession()
    : home(root.path() / "home")
    , data(root.path() / "data")
    , config(root.path() / "config")
    , runtime(root.path() / "run")
    , managed(data / "Programs" / "Pellix Print")
    , currentFolder(managed / PELLIX_APP_VERSION)
    , currentProgram(currentFolder / "pellix_print")
    , nextFolder(managed / "next")
    , nextPayload(root.path() / "payload" / "pellix_print")
    , updates(data / "PellixPrint" / "updates")
    , staging(updates / "{5B0E8D3C-2A41-4C7E-9F11-0D3B6A7E9C22}")
    , installation(folders()) {
    // `managed` and its version folders are not made here. `writeBytes` creates them when a
    // program is written.
    for (const fs::path& folder : {home, data, config, runtime, staging}) {
        fs::create_directories(folder);
    }
    // This replaces the mode with 0700, the owner-only mode expected of an XDG runtime folder.
    fs::permissions(runtime, fs::perms::owner_all);
    VersionNumbers next = parseVersion(PELLIX_APP_VERSION);
    // Only the fourth part is raised by one, so the next version always differs from the build's
    // own version in that last part.
    next.parts[3] += 1;
    nextVersion = versionText(next);
}

UpdateSession::~UpdateSession() {
    stopEverything();
}

platform::InstallationFolders UpdateSession::folders() const {
    platform::InstallationFolders folders;
    // The lambdas capture `this`, so they read the session's current paths and are only valid
    // while the session lives.
    folders.dataFolder = [this] { return data; };
    folders.configFolder = [this] { return config; };
    folders.runtimeFolder = [this] { return runtime; };
    folders.executable = [] { return std::string(); };
    return folders;
}

void UpdateSession::installCurrent(bool withLauncher) {
    // The program is marked executable and placed under the build's own version folder, as an
    // installed release would be.
    writeBytes(currentProgram, signedRelease(PELLIX_STATION_PATH, std::nullopt), true);
    // InstallLocation points at the version folder, not at the program inside it.
    writeText(installation.registrationFile(),
              "[PellixPrint]\nDisplayName=Pellix Print\nInstallLocation=" + currentFolder.string() +
                  "\n");
    if (withLauncher) {
        writeText(installation.launcherFile(),
                  "[Desktop Entry]\nType=Application\nName=Pellix Print\nExec=\"" +
                      currentProgram.string() + "\"\nTerminal=false\nCategories=Office;\n");
    }
    // The link handler is written even without a launcher. Its `%u` lets the desktop pass the
    // `pellixprint:` link as an argument.
    writeText(installation.linkHandlerFile(),
              "[Desktop Entry]\nType=Application\nName=Pellix Print\nExec=\"" +
                  currentProgram.string() +
                  "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/"
                  "pellixprint;\n");
    // Every install resets mimeapps.list to the same starting text, so a test can compare it with
    // what an update leaves behind.
    writeText(installation.mimeAppsFile(), kMimeAppsBefore);
}

void UpdateSession::prepareNextVersion() {
    writeBytes(nextPayload, signedRelease(PELLIX_STATION_PATH, nextVersion), true);
}

InstallerRequest UpdateSession::stageInstaller() {
    const std::vector<std::uint8_t> bytes = signedRelease(PELLIX_TEST_INSTALLER, nextVersion);
    const fs::path installer = staging / "installer.exe";
    // No executable flag is given. The hash and size returned below describe exactly these written
    // bytes.
    writeBytes(installer, bytes); // as downloaded: not executable
    return InstallerRequest{installer.string(), sha256Hex(bytes),
                            static_cast<std::int64_t>(bytes.size()), nextVersion};
}

std::map<std::string, std::string> UpdateSession::registrations() const {
    return {{"registration", readText(installation.registrationFile())},
            {"launcher", readText(installation.launcherFile())},
            {"link handler", readText(installation.linkHandlerFile())},
            {"mimeapps.list", readText(installation.mimeAppsFile())}};
}

QProcessEnvironment
UpdateSession::environment(const std::string& installerMode,
                           const std::optional<InstallerRequest>& request) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // `insert` replaces any value inherited from the system environment.
    const auto set = [&environment](const char* name, const std::string& value) {
        environment.insert(QString::fromLatin1(name), QString::fromStdString(value));
    };
    set("HOME", home.string());
    set("XDG_DATA_HOME", data.string());
    set("XDG_CONFIG_HOME", config.string());
    set("XDG_RUNTIME_DIR", runtime.string());
    set("XDG_CACHE_HOME", (root.path() / "cache").string());
    // A display platform already chosen by the caller is kept. Otherwise the station runs
    // offscreen.
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
        set("QT_QPA_PLATFORM", "offscreen");
    }
    set("PELLIX_TEST_INSTALLER_ANCHORS", SigningKit::instance().rootFile.string());
    set("PELLIX_TEST_INSTALLER_PAYLOAD", nextPayload.string());
    set("PELLIX_TEST_INSTALLER_FOLDER", nextFolder.filename().string());
    set("PELLIX_TEST_INSTALLER_MODE", installerMode);
    // The helper's watch of the new version: long enough for a version that exits at once to be
    // seen, without the station's seconds in every test.
    set("PELLIX_TEST_HELPER_WATCH_MS", std::to_string(kNewVersionWatch.count()));
    // These variables are removed first so values inherited from the test runner never reach the
    // station. The install request below is only present when `request` is given.
    environment.remove(QStringLiteral("PELLIX_TEST_INSTALL_UPDATE"));
    environment.remove(QStringLiteral("PELLIX_TEST_HELPER_STOP_AT"));
    // The hand-over is five tab-separated fields: path, hash, size, the version before '+', and
    // the build after it.
    if (request) {
        set("PELLIX_TEST_INSTALL_UPDATE", request->path + "\t" + request->sha256 + "\t" +
                                              std::to_string(request->byteSize) + "\t" +
                                              announcedVersion(request->version) + "\t" +
                                              announcedBuild(request->version));
    }
    return environment;
}

std::unique_ptr<QProcess> UpdateSession::start(const fs::path& program,
                                               const QProcessEnvironment& environment,
                                               const QStringList& arguments) const {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(QString::fromStdString(program.string()), arguments);
    // The wait's outcome is not returned. The process's own state tells the caller whether it
    // started.
    process->waitForStarted(10000);
    return process;
}

std::optional<pid_t> UpdateSession::runningStation() const {
    std::ifstream lock(runtime / "pellix-print.lock");
    long pid = 0;
    // This fails on a missing or unreadable lock, on a pid of zero or less, and on a process that
    // has ended or become a zombie.
    if (!(lock >> pid) || pid <= 0 || !alive(static_cast<pid_t>(pid))) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

std::optional<pid_t> UpdateSession::waitForStation(const fs::path& program,
                                                   std::chrono::milliseconds limit) const {
    std::optional<pid_t> found;
    // The wait ends only when the lock holder runs `program` and its socket exists. `found` keeps
    // the last pid seen.
    test::waitUntil(
        [&] {
            found = runningStation();
            std::error_code error;
            return found &&
                   fs::read_symlink("/proc/" + std::to_string(*found) + "/exe", error) == program &&
                   fs::exists(runtime / "pellix-print.socket");
        },
        limit);
    std::error_code error;
    // After the wait, a matching executable is enough, so a station found before its socket
    // appears is still returned.
    if (found && fs::read_symlink("/proc/" + std::to_string(*found) + "/exe", error) == program) {
        return found;
    }
    return std::nullopt;
}

std::vector<pid_t> UpdateSession::runningPrograms() const {
    std::vector<pid_t> found;
    // The trailing '/' keeps a sibling folder whose name merely starts with the root's name from
    // matching.
    const std::string prefix = root.path().string() + "/";
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the numeric entries of `/proc` are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        const auto pid = static_cast<pid_t>(std::stol(name));
        // Processes whose `exe` link cannot be read, such as those of other users, are skipped.
        if (!error && exe.string().rfind(prefix, 0) == 0 && alive(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

bool UpdateSession::waitUntilNoProgramRuns(std::chrono::milliseconds limit) const {
    return test::waitUntil([this] { return runningPrograms().empty(); }, limit);
}

void UpdateSession::stopEverything() const {
    // Only this session's own programs: their executables lie in its private folder.
    for (pid_t pid : runningPrograms()) {
        ::kill(pid, SIGKILL);
    }
    // This waits up to ten seconds for killed processes to leave the table, so the temporary root
    // is not removed under a running program.
    test::waitUntil([this] { return runningPrograms().empty(); }, 10s);
}

std::string UpdateSession::lastResult() const {
    return readText(updates / "last-result.txt");
}

std::string UpdateSession::sessionResult() const {
    return readText(staging / "result.txt");
}

// An absent launcher reads as "<absent>", which has no Exec line, so the result is an empty path.
fs::path UpdateSession::launcherProgram() const {
    std::istringstream lines(readText(installation.launcherFile()));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Exec=\"", 0) == 0) {
            // The path is taken between the opening quote and the next one. Example: `Exec="/a/b"`
            // gives "/a/b".
            return line.substr(6, line.find('"', 6) - 6);
        }
    }
    return {};
}

} // namespace pellix::update::testing
