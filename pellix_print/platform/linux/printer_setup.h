#pragma once

#include "pellix_print/printing/operation.h"
#include "pellix_print/printing/usb_printer.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace pellix::platform {

// How the station's printer operations are put together.
struct PrinterSetup {
    // Print to the virtual label printer in this folder instead of the USB bus. Only for demos
    // and tests ("--virtual-printer DIR"); never chosen otherwise.
    std::optional<std::filesystem::path> virtualPrinterFolder;
    // Where the attempt records go; empty: "PellixPrint/attempts" in the per-user data folder,
    // looked up at each record.
    std::filesystem::path journalFolder;
    printing::UsbTimeLimits usbLimits;
};

// The printer channel's operations ("printers", "preparePDF", "selectPDF", "calibration",
// "print") with the Linux services they use; the channel host owns the group.
std::unique_ptr<printing::OperationGroup> makePrinterOperations(const PrinterSetup& setup);

} // namespace pellix::platform
