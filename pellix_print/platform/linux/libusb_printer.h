#pragma once

#include "pellix_print/printing/usb_printer.h"

#include <cstdint>
#include <libusb.h>
#include <mutex>
#include <set>
#include <string>

namespace pellix::platform {

// The libusb calls that the backend makes, one member each (same arguments and answers): libusb
// itself in the station, a simulated bus in tests. There is deliberately no call that detaches a
// kernel driver.
class LibusbCalls {
public:
    virtual ~LibusbCalls() = default;
    virtual int init(libusb_context** context) = 0;
    virtual void exit(libusb_context* context) = 0;
    virtual ssize_t getDeviceList(libusb_context* context, libusb_device*** list) = 0;
    virtual void freeDeviceList(libusb_device** list, int unrefDevices) = 0;
    virtual int getDeviceDescriptor(libusb_device* device,
                                    libusb_device_descriptor* descriptor) = 0;
    virtual int getActiveConfigDescriptor(libusb_device* device,
                                          libusb_config_descriptor** config) = 0;
    virtual void freeConfigDescriptor(libusb_config_descriptor* config) = 0;
    virtual std::uint8_t getBusNumber(libusb_device* device) = 0;
    virtual int getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) = 0;
    virtual int open(libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    virtual int kernelDriverActive(libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int claimInterface(libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int setInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber,
                                       int alternateSetting) = 0;
    virtual int clearHalt(libusb_device_handle* handle, unsigned char endpoint) = 0;
    virtual int controlTransfer(libusb_device_handle* handle, std::uint8_t requestType,
                                std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                unsigned char* data, std::uint16_t length,
                                unsigned int timeout) = 0;
    virtual int bulkTransfer(libusb_device_handle* handle, unsigned char endpoint,
                             unsigned char* data, int length, int* transferred,
                             unsigned int timeout) = 0;
};

// libusb itself.
LibusbCalls& systemLibusb();

// The error number (errno value) that stands for a libusb outcome in the USB texts:
// LIBUSB_SUCCESS 0, IO EIO, INVALID_PARAM EINVAL, ACCESS EACCES, NO_DEVICE ENODEV, NOT_FOUND
// ENOENT, BUSY EBUSY, TIMEOUT ETIMEDOUT, OVERFLOW EOVERFLOW, PIPE EPIPE, INTERRUPTED EINTR, NO_MEM
// ENOMEM, NOT_SUPPORTED EOPNOTSUPP, OTHER and anything unknown EIO.
int errnoFromLibusb(int libusbError);

// The label printers on the USB bus, through libusb: every interface of class printer (7) of a
// vendor 0x5958 / product 0x0130 device. Identifiers are the interfaces' sysfs paths
// ("/sys/bus/usb/devices/<bus>-<port>.<port>:<configuration>.<interface>"), which stay the same
// while the printer stays in the same socket, in the order of bus, ports and interface.
//
// Opening is exclusive and never takes the printer from anyone: an interface that a kernel
// driver is bound to (the kernel's usblp, which the shipped udev rule keeps off this printer) or
// that another program has claimed is held, and the open fails with EBUSY. The station never
// detaches a driver, so a job of another program is never cut off.
class LibusbPrinterBackend : public printing::UsbBackend {
public:
    explicit LibusbPrinterBackend(LibusbCalls& usb = systemLibusb()) : usb_(usb) {}
    ~LibusbPrinterBackend() override;
    LibusbPrinterBackend(const LibusbPrinterBackend&) = delete;
    LibusbPrinterBackend& operator=(const LibusbPrinterBackend&) = delete;

    std::vector<std::string> listPrinterPaths() override;
    // Claims the interface when nobody holds it. After a transfer that ended on a stalled bulk
    // OUT endpoint, the next open of that printer clears the halt before anything is sent (an
    // open fails when it cannot).
    std::unique_ptr<printing::UsbPrinterConnection> open(const std::string& path,
                                                         int& error) override;

    // A transfer on the printer of this path ended on a stalled endpoint.
    void noteStall(const std::string& path);

private:
    libusb_context* context();

    LibusbCalls& usb_;
    std::mutex mutex_;
    libusb_context* context_ = nullptr;
    std::set<std::string> stalled_; // paths whose bulk OUT endpoint is to be cleared
};

} // namespace pellix::platform
