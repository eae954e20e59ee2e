#pragma once

#include "pellix_print/printing/attempt_journal.h"
#include "pellix_print/printing/label_canvas.h"
#include "pellix_print/printing/label_image.h"
#include "pellix_print/printing/operation.h"
#include "pellix_print/printing/pdf_engine.h"
#include "pellix_print/printing/usb_printer.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace pellix::printing {

namespace text {
inline constexpr const char* kPdfMissing = "PDF absent.";
inline constexpr const char* kPdfTooLarge = "Le PDF dépasse 20 Mo.";
inline constexpr const char* kPdfUnreadable = "Lecture du PDF impossible.";
inline constexpr const char* kPrintNotReady =
    "Préparer le PDF, sélectionner l’imprimante et confirmer le papier.";
inline constexpr const char* kCalibrationName = "Étiquette de calibration";
} // namespace text

// The encoder suffix of every prepared document's name: " · 130B-white1-win-v1".
std::string encoderSuffix();

// Digests and random numbers of cryptographic quality.
class Crypto {
public:
    virtual ~Crypto() = default;
    // SHA-256 of the bytes as 64 lower-case hexadecimal characters.
    virtual std::string sha256Hex(std::span<const std::uint8_t> bytes) = 0;
    // Fills the buffer from a cryptographic random source; raises a platform failure when none
    // answers.
    virtual void randomBytes(std::span<std::uint8_t> buffer) = 0;
};

// A new identifier for a prepared document or a print attempt: a random (version 4) GUID as 36
// upper-case hexadecimal characters in groups of 8-4-4-4-12.
std::string newIdentifier(Crypto& crypto);

// What the printer operations use of the system; owned by whoever builds the group.
struct PrinterServices {
    PdfEngine& pdfEngine;
    PngEncoder& pngEncoder;
    LabelCanvasFactory& canvases;
    UsbBackend& usb;
    UsbTimeLimits usbLimits;
    AttemptJournal& journal;
    Crypto& crypto;
};

// The printer channel's operations ("printers", "preparePDF", "selectPDF", "calibration",
// "print") with the one prepared label they keep between calls. Every operation runs on the
// channel host's worker, one at a time, so the slot needs no lock.
class PrinterOperations : public OperationGroup {
public:
    explicit PrinterOperations(PrinterServices services)
        : services_(services)
        , usb_(services.usb, services.usbLimits) {}

    void addTo(OperationTable& table) override;

    engine::Value printers();
    engine::Value preparePdf(const engine::Value& arguments);
    engine::Value selectPdf(const engine::Value& arguments);
    engine::Value calibration(const engine::Value& arguments);
    engine::Value print(const engine::Value& arguments);

    // The prepared-label slot: the label of the last preparation and its identifier, empty when
    // there is nothing to print.
    const std::string& preparedId() const { return preparedId_; }

private:
    engine::Value storePrepared(LabelImage label, const std::string& name);

    PrinterServices services_;
    UsbPrinterAccess usb_;
    LabelImage preparedLabel_;
    std::string preparedId_;
};

} // namespace pellix::printing
