// A station installed by the Debian package is told apart from a build in a clone or in the
// user's home by dpkg's file list, and then never installs an update itself.

#include "pellix_print/platform/linux/system_package.h"
#include "pellix_print/platform/linux/update_setup.h"
#include "tests/support/test_support.h"

#include <fstream>
#include <gtest/gtest.h>

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SystemPackage, OnlyTheProgramThatDpkgListsIsPackaged) {
    test::TempDir root;
    const fs::path usr = root.path() / "usr" / "bin";
    const fs::path home = root.path() / "home" / "build";
    fs::create_directories(usr);
    fs::create_directories(home);
    const fs::path packaged = usr / "pellix-print";
    writeText(packaged, "program");
    writeText(home / "pellix_print", "program");
    // A link to the packaged program (as /bin is to /usr/bin) resolves to the listed path.
    fs::create_symlink(packaged, root.path() / "pellix-print-link");

    const struct {
        const char* row;
        std::string list; // as dpkg-query -L prints it
        fs::path executable;
        bool expected;
    } rows[] = {
        {"listed", "/.\n/usr\n" + packaged.string() + "\n/usr/share/doc\n", packaged, true},
        {"listed last, without a line end", "/.\n" + packaged.string(), packaged, true},
        {"listed, reached through a link", packaged.string() + "\n",
         root.path() / "pellix-print-link", true},
        {"a home build", packaged.string() + "\n", home / "pellix_print", false},
        {"no package installed", "", packaged, false},
        {"only a folder of the package", usr.string() + "\n", packaged, false},
        {"a longer path that starts alike", packaged.string() + "-old\n", packaged, false},
        {"a missing program", packaged.string() + "\n", usr / "gone", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(installedBySystemPackage(row.executable, row.list), row.expected) << row.row;
    }
}

TEST(SystemPackage, APackagedProgramRefusesToRunTheUpdateHelper) {
    UpdateSetup setup = defaultUpdateSetup();
    // The test program itself is named by no package.
    EXPECT_FALSE(setup.systemPackage);
    setup.systemPackage = true;
    // Well-formed helper arguments: a packaged program refuses before looking at them.
    std::string arguments[] = {"pellix-print",
                               "--pellix-update",
                               "/tmp/installer.exe",
                               std::string(64, 'a'),
                               "10",
                               "1.0.0+2",
                               "1",
                               "{00000000-0000-0000-0000-000000000000}"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    EXPECT_EQ(runUpdateHelperMode(static_cast<int>(argv.size()), argv.data(), setup), 1);
}

} // namespace
} // namespace pellix::platform
