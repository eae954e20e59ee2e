#pragma once

#include "pellix_print/printing/usb_printer.h"

#include <mutex>

struct libusb_context;

namespace pellix::platform {

// The error number (errno value) that stands for a libusb outcome in the USB texts:
// LIBUSB_SUCCESS 0, IO EIO, INVALID_PARAM EINVAL, ACCESS EACCES, NO_DEVICE ENODEV, NOT_FOUND
// ENOENT, BUSY EBUSY, TIMEOUT ETIMEDOUT, OVERFLOW EOVERFLOW, PIPE EPIPE, INTERRUPTED EINTR, NO_MEM
// ENOMEM, NOT_SUPPORTED EOPNOTSUPP, OTHER and anything unknown EIO.
int errnoFromLibusb(int libusbError);

// The label printers on the USB bus, through libusb: every interface of class printer (7) of a
// vendor 0x5958 / product 0x0130 device. Identifiers are the interfaces' sysfs paths
// ("/sys/bus/usb/devices/<bus>-<port>.<port>:<configuration>.<interface>"), which stay the same
// while the printer stays in the same socket, in the order of bus, ports and interface.
class LibusbPrinterBackend : public printing::UsbBackend {
public:
    LibusbPrinterBackend() = default;
    ~LibusbPrinterBackend() override;
    LibusbPrinterBackend(const LibusbPrinterBackend&) = delete;
    LibusbPrinterBackend& operator=(const LibusbPrinterBackend&) = delete;

    std::vector<std::string> listPrinterPaths() override;
    // Claims the interface, detaching the kernel's usblp driver for as long as we hold it.
    std::unique_ptr<printing::UsbPrinterConnection> open(const std::string& path,
                                                         int& error) override;

private:
    libusb_context* context();

    std::mutex mutex_;
    libusb_context* context_ = nullptr;
};

} // namespace pellix::platform
