/*
 * Builds the Linux printer operations as one object that owns every service they use, taking the
 * virtual label printer or libusb as the setup asks. The services are declared first and
 * operations_ last, so each reference handed to PrinterOperations points at a member that is
 * already constructed and is destroyed only after it.
 */
#include "pellix_print/platform/linux/printer_setup.h"

#include "pellix_print/platform/linux/libusb_printer.h"
#include "pellix_print/platform/linux/openssl_crypto.h"
#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#include "pellix_print/platform/linux/posix_durable_files.h"
#include "pellix_print/platform/linux/qt_label_canvas.h"
#include "pellix_print/platform/linux/virtual_label_printer.h"
#include "pellix_print/platform/linux/zlib_png_encoder.h"
#include "pellix_print/printing/printer_operations.h"

namespace pellix::platform {
namespace {

// The operations together with the services they refer to, which live exactly as long.
class LinuxPrinterOperations : public printing::OperationGroup {
public:
    // The folder lambda runs at each record. An empty journalFolder therefore looks up
    // attemptsFolder at that point, and any system_error from it arises there, not here.
    explicit LinuxPrinterOperations(const PrinterSetup& setup)
        : usb_(setup.virtualPrinterFolder
                   ? std::unique_ptr<printing::UsbBackend>(
                         std::make_unique<VirtualLabelPrinter>(*setup.virtualPrinterFolder))
                   : std::make_unique<LibusbPrinterBackend>())
        , journal_(
              [folder = setup.journalFolder] { return folder.empty() ? attemptsFolder() : folder; },
              files_)
        , operations_(printing::PrinterServices{pdfEngine_, pngEncoder_, canvases_, *usb_,
                                                setup.usbLimits, journal_, crypto_}) {}

    void addTo(printing::OperationTable& table) override { operations_.addTo(table); }

private:
    PopplerPdfEngine pdfEngine_;
    ZlibPngEncoder pngEncoder_;
    QtLabelCanvasFactory canvases_;
    std::unique_ptr<printing::UsbBackend> usb_;
    // Declared before journal_, which is given a reference to it.
    PosixDurableFiles files_;
    printing::AttemptJournal journal_;
    OpensslCrypto crypto_;
    printing::PrinterOperations operations_;
};

} // namespace

std::unique_ptr<printing::OperationGroup> makePrinterOperations(const PrinterSetup& setup) {
    return std::make_unique<LinuxPrinterOperations>(setup);
}

} // namespace pellix::platform
