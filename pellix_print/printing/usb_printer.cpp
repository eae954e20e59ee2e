/*
 * Talks to label printers through a UsbBackend: it lists the attached printer paths, opens each
 * one to read its port status, and sends one job in chunks. sendJob runs its steps in a fixed
 * order: the path must still be listed, then an exclusive open, a status check and the writes. Its
 * outcome state tells whether no byte was sent, the job may have printed in part, or every chunk
 * was accepted. Operating-system error numbers become French user texts built by usbFailureText.
 */
#include "pellix_print/printing/usb_printer.h"

#include "protocol/printer_channel.h"

#include <algorithm>
#include <system_error>

namespace pellix::printing {

namespace state = protocol::printer::state;

std::string usbFailureText(std::uint32_t code) {
#ifdef _WIN32
    // The code is shown unsigned, so a negative error number appears as its 32-bit wrap-around: -1
    // shows as 4294967295.
    return "Connexion USB indisponible (Windows " + std::to_string(code) +
#else
    return "Connexion USB indisponible (erreur système " + std::to_string(code) +
#endif
           "). Vérifier le câble, l’alimentation et qu’aucune autre application n’utilise "
           "l’imprimante.";
}

std::vector<std::string> UsbPrinterAccess::listPaths() {
    try {
        return backend_.listPrinterPaths();
    } catch (const std::system_error& failure) {
        // Turns the backend's system_error into a UsbFailure, so callers handle a single exception
        // type carrying the user text.
        throw UsbFailure(failure.code().value());
    }
}

std::vector<UsbPrinterEntry> UsbPrinterAccess::listLabelPrinters() {
    std::vector<UsbPrinterEntry> entries;
    for (std::string& path : listPaths()) {
        UsbPrinterEntry entry;
        entry.devicePath = std::move(path);
        int error = 0;
        // The connection lives only inside this branch, so each printer is released before the
        // next one is opened. A status failure is stored in the entry instead of ending the
        // listing.
        if (auto connection = backend_.open(entry.devicePath, error)) {
            entry.accessible = true;
            try {
                entry.issue = readPrinterStatus(*connection, &entry.statusNote);
            } catch (const UsbFailure& failure) {
                entry.issue = failure.text();
            }
        } else {
            entry.error = usbFailureText(static_cast<std::uint32_t>(error));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string UsbPrinterAccess::readPrinterStatus(UsbPrinterConnection& connection,
                                                std::string* note) {
    const PortStatusReply reply = connection.readPortStatus(limits_.status);
    if (reply.error != 0) {
        const bool notSupported = std::ranges::find(kStatusNotSupportedErrors, reply.error) !=
                                  std::end(kStatusNotSupportedErrors);
        if (!notSupported) {
            throw UsbFailure(reply.error);
        }
    } else if (reply.received >= 1 && reply.status != 0) {
        const std::uint8_t status = reply.status;
        if ((status & 0x20U) != 0) {
            return text::kPaperEmpty;
        }
        if ((status & 0x10U) == 0) {
            return text::kPrinterOffline;
        }
        if ((status & 0x08U) != 0) {
            return {};
        }
        return text::kPrinterError;
    }
    // Not supported, no byte, or a zero byte: the status is unknown, which does not stop a job.
    if (note != nullptr) {
        *note = text::kStatusUnavailable;
    }
    return {};
}

SendOutcome UsbPrinterAccess::sendJob(const std::string& devicePath,
                                      std::span<const std::uint8_t> stream) {
    // 1-2. The printer must still be attached under exactly this path.
    const std::vector<std::string> paths = listPaths();
    // A path that disappeared or changed fails before anything is opened, so the job never goes to
    // a device under a different path.
    if (std::ranges::find(paths, devicePath) == paths.end()) {
        return {state::kFailedBeforeSend, text::kPrinterDisconnected, 0};
    }
    // 3. Exclusive for the whole job; the connection closes whatever happens below.
    int error = 0;
    const std::unique_ptr<UsbPrinterConnection> connection = backend_.open(devicePath, error);
    if (!connection) {
        return {state::kFailedBeforeSend, usbFailureText(static_cast<std::uint32_t>(error)), 0};
    }
    // 4. A reported problem stops the job before any byte; an unknown status does not.
    try {
        std::string issue = readPrinterStatus(*connection, nullptr);
        if (!issue.empty()) {
            return {state::kFailedBeforeSend, std::move(issue), 0};
        }
    } catch (const UsbFailure& failure) {
        return {state::kFailedBeforeSend, failure.text(), 0};
    }
    // 5. From the first chunk on, anything short of the whole stream may have printed.
    std::uint32_t accepted = 0;
    while (accepted < stream.size()) {
        const std::size_t chunk = std::min(kWriteChunkBytes, stream.size() - accepted);
        const WriteReply reply = connection->write(stream.subspan(accepted, chunk), limits_.chunk);
        if (reply.error != 0) {
            // Whatever the device took of a failed chunk is not counted.
            return {state::kNeedsReview, usbFailureText(static_cast<std::uint32_t>(reply.error)),
                    accepted};
        }
        // A short transfer counts as none of the chunk, so accepted grows only by whole chunks and
        // stays a multiple of kWriteChunkBytes until the last one.
        if (reply.transferred < chunk) {
            return {state::kNeedsReview, usbFailureText(kShortWriteError), accepted};
        }
        accepted += static_cast<std::uint32_t>(chunk);
    }
    return {state::kSubmittedToDevice, {}, accepted};
}

} // namespace pellix::printing
