// The update helper's command line (`pellix_print --pellix-update PATH SHA256 SIZE VERSION PID
// SESSION`), as anyone who can start the program may write it: arguments are the input split at
// NUL bytes. Nothing reaches the installation before the installer verified; the helper answers
// none, 0 or 1, and a failure is one line of the station's text.

#include "fuzz/fuzz_support.h"
#include "fuzz/update_fuzz_system.h"

#include <sstream>

using namespace pellix;
using pellix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments = {"/p/pellix_print", update::kHelperModeArgument};
    std::string current;
    for (std::size_t index = 0; index < size; ++index) {
        if (data[index] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[index]);
        }
    }
    arguments.push_back(current);

    fuzz::RefusingVerificationSystem system;
    fuzz::UnreachableInstallation installation;
    update::InstallerVerifier verifier(system, "1.0.0+1", "KELMORAN");
    update::UpdateHelper helper(
        installation, verifier, [] { return std::string(fuzz::kUpdateFolder); },
        [](std::span<std::uint8_t>) { return false; });
    std::ostringstream errors;
    const std::optional<int> code = helper.runHelperMode(arguments, errors);
    require(code == 1, "a helper that cannot verify its installer fails");
    const std::string line = errors.str();
    require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1 &&
                fuzz::isWholeUtf8(line),
            "one line of text");
    if (system.opened) {
        require(fuzz::acceptablePath(*system.opened), "only the staged installer is opened");
    }
    return 0;
}
