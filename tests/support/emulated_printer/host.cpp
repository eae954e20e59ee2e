// pellix-emulated-printer: one emulated RealWriter 130B on a USB bus of its own (umockdev), for
// running the real station, through the real libusb, without a printer.
//
//   pellix-emulated-printer --folder DIR [--bus N] [--port N] [--env-out FILE] [-- COMMAND...]
//
// Jobs and the labels they print go to DIR as the virtual printer writes them (job-NNNN.tspl,
// job-NNNN-label-K.png). The printer follows DIR/control.json, read every 50 ms, with the
// virtual printer's keys played at the USB level ("attached": unplugged and plugged again with
// uevents; "heldOpen": the interface claimed by another program; "status"/"statusError": the
// port status answer, a stalled or unanswered request; "stallAfterBytes": transfers that never
// complete; "shortTransferBytes": short transfers; "writeError": a stalled endpoint), and
// "usbPort": the socket it is plugged into when plugged again (another path).
//
// With a COMMAND, runs it on the bus and ends with its exit status. Without one, runs until
// SIGTERM or SIGINT; FILE then receives the environment (UMOCKDEV_DIR, LD_PRELOAD) under which
// other programs see the bus. The program runs itself under umockdev-wrapper.
#include "pellix_print/platform/linux/virtual_label_printer.h"
#include "tests/support/emulated_printer/emulated_printer.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile pid_t child = 0;

void onStop(int signal) {
    stopRequested = 1;
    if (child > 0) {
        ::kill(child, signal);
    }
}

int usage() {
    std::cerr << "usage: pellix-emulated-printer --folder DIR [--bus N] [--port N] "
                 "[--env-out FILE] [-- COMMAND...]\n";
    return 2;
}

std::optional<int> usbPort(const std::filesystem::path& folder) {
    std::ifstream in(folder / "control.json");
    if (!in) {
        return std::nullopt;
    }
    const nlohmann::json control = nlohmann::json::parse(in, nullptr, false);
    if (control.is_object() && control.contains("usbPort") &&
        control["usbPort"].is_number_integer()) {
        return control["usbPort"].get<int>();
    }
    return std::nullopt;
}

// Plays the control file on the printer.
class Follower {
public:
    Follower(pellix::emulated::Bus& bus, pellix::emulated::Printer& printer,
             std::filesystem::path folder)
        : bus_(bus)
        , printer_(printer)
        , folder_(std::move(folder)) {}

    void follow() {
        using pellix::emulated::StatusFault;
        const auto control = pellix::platform::VirtualPrinterControl::load(folder_);
        if (!control.attached && plugged_) {
            bus_.unplug(printer_);
            plugged_ = false;
        } else if (control.attached && !plugged_) {
            bus_.plugAgain(printer_, usbPort(folder_));
            plugged_ = true;
            writePath();
        }
        printer_.setClaimedElsewhere(control.heldOpen);
        printer_.setStatus(control.status);
        if (control.statusError != 0) {
            printer_.setStatusFault(StatusFault::Hang);
        } else if (control.statusUnsupported) {
            printer_.setStatusFault(StatusFault::Stall);
        } else {
            printer_.setStatusFault(StatusFault::None);
        }
        printer_.setJobFaults(
            {control.stallAfterBytes, control.shortTransferBytes, control.writeError != 0});
    }

    void writePath() const {
        std::ofstream(folder_ / "device-path.txt") << printer_.devicePath() << '\n';
    }

private:
    pellix::emulated::Bus& bus_;
    pellix::emulated::Printer& printer_;
    std::filesystem::path folder_;
    bool plugged_ = true;
};

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder;
    std::filesystem::path envOut;
    pellix::emulated::PrinterOptions options;
    std::vector<char*> command;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        if (argument == "--folder") {
            folder = argv[++i];
        } else if (argument == "--bus") {
            options.bus = std::atoi(argv[++i]);
        } else if (argument == "--port") {
            options.port = std::atoi(argv[++i]);
        } else if (argument == "--env-out") {
            envOut = argv[++i];
        } else {
            return usage();
        }
    }
    if (folder.empty()) {
        return usage();
    }
    // (umockdev_in_mock_environment() only answers once a testbed exists.)
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        std::vector<char*> again = {const_cast<char*>("umockdev-wrapper")};
        again.insert(again.end(), argv, argv + argc);
        again.push_back(nullptr);
        ::execvp(again[0], again.data());
        std::cerr << "pellix-emulated-printer: cannot run umockdev-wrapper: "
                  << std::strerror(errno) << '\n';
        return 1;
    }
    std::filesystem::create_directories(folder);
    options.folder = folder;

    pellix::emulated::Bus bus;
    pellix::emulated::Printer& printer = bus.add(options);
    Follower follower(bus, printer, folder);
    follower.follow();
    follower.writePath();

    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    if (!command.empty()) {
        command.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execvp(command[0], command.data());
            std::cerr << "pellix-emulated-printer: cannot run " << command[0] << ": "
                      << std::strerror(errno) << '\n';
            ::_exit(127);
        }
        child = pid;
    } else if (!envOut.empty()) {
        const char* dir = std::getenv("UMOCKDEV_DIR");
        std::ofstream(envOut.string() + ".part")
            << "UMOCKDEV_DIR=" << (dir != nullptr ? dir : "") << '\n'
            << "LD_PRELOAD=" << preload << '\n';
        std::filesystem::rename(envOut.string() + ".part", envOut);
    }
    while (stopRequested == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        follower.follow();
        if (child > 0) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
    }
    return 0;
}
