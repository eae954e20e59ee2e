#pragma once

#include "pellix_print/printing/usb_printer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pellix::platform {

// How the virtual printer behaves, read from "control.json" in its folder before each of its
// steps, so that a test or another program can change it while the station runs. Keys (all
// optional):
//   "attached": bool (true)             the printer is plugged in
//   "listError": errno (0)              the list of devices cannot be read
//   "status": 0-255 (24 = 0x18, ready)  the port status byte; or "unsupported" (the request is
//                                       refused, status unknown) or "none" (no byte answered)
//   "statusError": errno (0)            the status request fails with this error number
//   "heldOpen": bool (false)            another program holds the printer: opening fails "busy"
//   "stallAfterBytes": n                after n bytes the printer stops taking data; the chunk
//                                       then never completes within its time limit
//   "shortTransferBytes": n             each transfer takes at most n bytes and completes
//   "writeError": errno (0)             every transfer fails with this error number
struct VirtualPrinterControl {
    bool attached = true;
    int listError = 0;
    // The status byte; nullopt with statusUnsupported false means "no byte".
    std::optional<std::uint8_t> status = std::uint8_t{0x18};
    bool statusUnsupported = false;
    int statusError = 0;
    bool heldOpen = false;
    std::optional<std::uint64_t> stallAfterBytes;
    std::optional<std::uint64_t> shortTransferBytes;
    int writeError = 0;

    // The control of a folder; defaults when it has no control file. A file that cannot be read
    // as such is reported on the standard error and counts as defaults.
    static VirtualPrinterControl load(const std::filesystem::path& folder);
    // Writes the control file (through a temporary file, so a reader never sees half of it).
    void save(const std::filesystem::path& folder) const;
};

// A label printer that exists only in a folder, for demos and tests; it is used only when asked
// for explicitly. It shows as one attached printer and takes the stream as a real one would;
// every job's bytes go to "job-NNNN.tspl" and every label it prints to
// "job-NNNN-label-K.png" (one grey pixel per dot, black or white). Another program holds it
// open by holding an exclusive flock on "device.lock" in the folder.
class VirtualLabelPrinter : public printing::UsbBackend {
public:
    static constexpr const char* kDevicePath = "/virtual/usb/1-1:1.0";

    explicit VirtualLabelPrinter(std::filesystem::path folder);

    std::vector<std::string> listPrinterPaths() override;
    std::unique_ptr<printing::UsbPrinterConnection> open(const std::string& path,
                                                         int& error) override;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

} // namespace pellix::platform
