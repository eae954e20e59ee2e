#pragma once

#include "pellix_print/printing/operation.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pellix::printing {

// Error numbers inside the USB texts are the operating system's own (errno values on Linux).
// A device that refuses the port-status request answers one of these; the status is then
// unknown, not a failure.
// (A stall, EPIPE, is how a device refuses a class request it does not know.)
inline constexpr int kStatusNotSupportedErrors[] = {EOPNOTSUPP, EPIPE, EINVAL};
// A request that did not complete within its time limit.
inline constexpr int kTimeoutError = ETIMEDOUT;
// A chunk that the device accepted only in part.
inline constexpr int kShortWriteError = EIO;

inline constexpr const char* kLabelPrinterName = "MUNBYN RealWriter 130B";
inline constexpr std::uint16_t kLabelPrinterVendor = 0x5958;
inline constexpr std::uint16_t kLabelPrinterProduct = 0x0130;
inline constexpr std::size_t kWriteChunkBytes = 16384;

namespace text {
inline constexpr const char* kPrinterDisconnected = "Imprimante MUNBYN déconnectée.";
inline constexpr const char* kStatusUnavailable = "État papier/capot indisponible. Vérifier le "
                                                  "papier et fermer le capot avant d’imprimer.";
inline constexpr const char* kPaperEmpty =
    "Papier épuisé signalé par l’imprimante. Recharger puis confirmer le papier.";
inline constexpr const char* kPrinterOffline =
    "Imprimante hors ligne. Vérifier son alimentation et son état.";
inline constexpr const char* kPrinterError =
    "Erreur signalée par l’imprimante. Vérifier le papier et le capot.";
} // namespace text

// "Connexion USB indisponible (erreur système <code>). Vérifier le câble, …" ("(Windows <code>)"
// on Windows, whose error numbers they are): the code in unsigned decimal.
std::string usbFailureText(std::uint32_t code);

// A USB step failed: its text is usbFailureText of the error number.
class UsbFailure : public OperationError {
public:
    explicit UsbFailure(int code)
        : OperationError(usbFailureText(static_cast<std::uint32_t>(code)))
        , code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The answer of the printer class's GET_PORT_STATUS request.
struct PortStatusReply {
    int error = 0;            // 0: the request completed
    std::size_t received = 0; // bytes the device answered (0 or 1)
    std::uint8_t status = 0;  // the port status byte when received is 1
};

// One bulk transfer of a chunk.
struct WriteReply {
    int error = 0;               // 0: the transfer completed
    std::size_t transferred = 0; // bytes the device took, also when the transfer failed
};

// A printer interface opened exclusively: nobody else can use it until this object ends.
class UsbPrinterConnection {
public:
    virtual ~UsbPrinterConnection() = default;
    // Asks for the one-byte port status; gives up after `limit`.
    virtual PortStatusReply readPortStatus(std::chrono::milliseconds limit) = 0;
    // Sends one chunk; gives up after `limit`.
    virtual WriteReply write(std::span<const std::uint8_t> chunk,
                             std::chrono::milliseconds limit) = 0;
};

// Finds and opens label printers: the real USB bus, or the virtual printer of tests and demos.
class UsbBackend {
public:
    virtual ~UsbBackend() = default;
    // Path-like identifiers of every attached label printer interface, in a stable order. Raises
    // std::system_error (an errno value) when the list of devices cannot be read.
    virtual std::vector<std::string> listPrinterPaths() = 0;
    // Opens the interface exclusively; on failure answers nullptr and sets `error`.
    virtual std::unique_ptr<UsbPrinterConnection> open(const std::string& path, int& error) = 0;
};

// Time limits of the USB requests. Settings, so that tests can shorten them.
struct UsbTimeLimits {
    std::chrono::milliseconds status{1500};
    std::chrono::milliseconds chunk{10000};
};

struct UsbPrinterEntry {
    std::string devicePath;
    bool accessible = false;
    std::string error;
    std::string issue;
    std::string statusNote;
};

struct SendOutcome {
    std::string state;
    std::string error;
    std::uint32_t bytes = 0;
};

// Lists label printers, reads their status, and sends one job, classifying the outcome by
// whether the label may have been printed.
class UsbPrinterAccess {
public:
    explicit UsbPrinterAccess(UsbBackend& backend, UsbTimeLimits limits = {})
        : backend_(backend)
        , limits_(limits) {}

    // Every attached printer with whether it can be opened and what blocks it. Fails with a
    // UsbFailure when the list of devices cannot be read.
    std::vector<UsbPrinterEntry> listLabelPrinters();
    // The blocking problem the printer reports, or an empty text when it is ready or its status
    // is unknown (then `note`, when given, says so). Fails with a UsbFailure on a real I/O
    // failure.
    std::string readPrinterStatus(UsbPrinterConnection& connection, std::string* note);
    // Sends the stream in chunks to the printer of that exact path. Fails only when the list of
    // devices cannot be read.
    SendOutcome sendJob(const std::string& devicePath, std::span<const std::uint8_t> stream);

private:
    std::vector<std::string> listPaths();

    UsbBackend& backend_;
    UsbTimeLimits limits_;
};

} // namespace pellix::printing
