/*
 * Finds the label printers on the bus through the LibusbCalls interface and opens one printer
 * interface at a time for printing. Each listing or open takes a fresh DeviceList, which gathers
 * the printer-class interfaces of matching devices, sorts them by bus, ports and interface number,
 * and names each by its sysfs path. open looks that path up, opens the device, refuses an
 * interface held by a kernel driver, claims it, selects its alternate setting and clears a halt
 * noted earlier, then hands the handle to a LibusbConnection. A connection reports a stalled write
 * back through noteStall, so the backend's stalled_ set, guarded by mutex_ along with the lazily
 * made libusb context, carries one job's stall over to the next open.
 */
#include "pellix_print/platform/linux/libusb_printer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <libusb.h>
#include <optional>
#include <system_error>
#include <tuple>

namespace pellix::platform {
namespace {

using printing::PortStatusReply;
using printing::WriteReply;

constexpr std::uint8_t kPrinterClass = 7;
// Printer class request GET_PORT_STATUS: class request to the interface, device to host.
constexpr std::uint8_t kGetPortStatusRequestType = 0xA1;
// Sent with value 0 and the interface number as index, asking for one status byte.
constexpr std::uint8_t kGetPortStatus = 1;

// One printer interface found on the bus.
struct FoundInterface {
    std::uint8_t bus = 0;
    // The port chain from the root hub, as getPortNumbers gives it, at most eight levels.
    std::vector<std::uint8_t> ports;
    std::uint8_t configuration = 0;
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t outEndpoint = 0; // 0: none
    std::string path;
    libusb_device* device = nullptr; // valid while the device list is held

    // Sort key: ports compare element by element, so 1-2 comes before 1-2.1 and both before 1-3;
    // configuration and alternate setting take no part.
    auto order() const { return std::tie(bus, ports, interfaceNumber); }
};

// For example, bus 1, ports 2 and 3, configuration 1 and interface 0 give
// /sys/bus/usb/devices/1-2.3:1.0.
std::string interfacePath(const FoundInterface& found) {
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string as overlapping.
    std::string path = "/sys/bus/usb/devices/";
    path += std::to_string(found.bus);
    path += '-';
    for (std::size_t index = 0; index < found.ports.size(); ++index) {
        if (index > 0) {
            path += '.';
        }
        path += std::to_string(found.ports[index]);
    }
    path += ':';
    path += std::to_string(found.configuration);
    path += '.';
    path += std::to_string(found.interfaceNumber);
    return path;
}

// The printer-class interfaces of one device, with the setting that carries a bulk OUT endpoint.
void collectInterfaces(LibusbCalls& usb, libusb_device* device,
                       std::vector<FoundInterface>& found) {
    libusb_device_descriptor descriptor{};
    // A device whose descriptor cannot be read, or that has another vendor or product, adds
    // nothing.
    if (usb.getDeviceDescriptor(device, &descriptor) != 0 ||
        descriptor.idVendor != printing::kLabelPrinterVendor ||
        descriptor.idProduct != printing::kLabelPrinterProduct) {
        return;
    }
    libusb_config_descriptor* config = nullptr;
    if (usb.getActiveConfigDescriptor(device, &config) != 0) {
        return; // not configured (yet): not usable as a printer now
    }
    std::array<std::uint8_t, 8> ports{};
    // A port count of zero or a failure skips the interface loop, so such a device adds nothing,
    // while its config descriptor is still freed below.
    const int portCount = usb.getPortNumbers(device, ports.data(), static_cast<int>(ports.size()));
    for (int i = 0; i < config->bNumInterfaces && portCount > 0; ++i) {
        const libusb_interface& usbInterface = config->interface[i];
        // Settings are scanned in order; the first printer-class one makes the entry, and later
        // settings of that interface are not looked at.
        for (int a = 0; a < usbInterface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = usbInterface.altsetting[a];
            if (setting.bInterfaceClass != kPrinterClass) {
                continue;
            }
            FoundInterface entry;
            entry.bus = usb.getBusNumber(device);
            entry.ports.assign(ports.begin(), ports.begin() + portCount);
            entry.configuration = config->bConfigurationValue;
            entry.interfaceNumber = setting.bInterfaceNumber;
            entry.alternateSetting = setting.bAlternateSetting;
            // The first bulk endpoint with the direction bit 0x80 clear becomes outEndpoint; when
            // there is none it stays 0, and write answers EOPNOTSUPP.
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                const bool bulk = (endpoint.bmAttributes & 0x03U) == LIBUSB_TRANSFER_TYPE_BULK;
                const bool out = (endpoint.bEndpointAddress & 0x80U) == LIBUSB_ENDPOINT_OUT;
                if (bulk && out) {
                    entry.outEndpoint = endpoint.bEndpointAddress;
                    break;
                }
            }
            // The raw device pointer is valid only while the DeviceList that produced it lives;
            // open uses it before that list is freed.
            entry.device = device;
            entry.path = interfacePath(entry);
            found.push_back(std::move(entry));
            break; // one entry per interface: its first printer-class setting
        }
    }
    // Reached on every path after the config descriptor was obtained.
    usb.freeConfigDescriptor(config);
}

// The device list, freed with the object; devices stay referenced while it lives.
class DeviceList {
public:
    DeviceList(LibusbCalls& usb, libusb_context* context) : usb_(usb) {
        // A negative count is a libusb error: devices_ is reset so the destructor frees nothing,
        // and the error becomes an errno value in a system_error.
        const ssize_t count = usb_.getDeviceList(context, &devices_);
        if (count < 0) {
            devices_ = nullptr;
            throw std::system_error(errnoFromLibusb(static_cast<int>(count)),
                                    std::generic_category());
        }
        for (ssize_t index = 0; index < count; ++index) {
            collectInterfaces(usb_, devices_[index], interfaces_);
        }
        // Sorting makes the listing order independent of the order in which libusb returns
        // devices.
        std::ranges::sort(interfaces_, [](const FoundInterface& left, const FoundInterface& right) {
            return left.order() < right.order();
        });
    }
    ~DeviceList() {
        if (devices_ != nullptr) {
            // unrefDevices 1 drops the list's reference to each device, which is why
            // FoundInterface::device must not be used after the list goes.
            usb_.freeDeviceList(devices_, 1);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    const std::vector<FoundInterface>& interfaces() const { return interfaces_; }

private:
    LibusbCalls& usb_;
    libusb_device** devices_ = nullptr;
    std::vector<FoundInterface> interfaces_;
};

// For example, a limit of 0 ms or a negative one becomes 1 ms, while 250 ms stays 250.
unsigned int milliseconds(std::chrono::milliseconds limit) {
    // libusb reads 0 as "no limit"; a limit is always at least a millisecond here.
    return static_cast<unsigned int>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
}

class LibusbConnection : public printing::UsbPrinterConnection {
public:
    LibusbConnection(LibusbCalls& usb, LibusbPrinterBackend& backend, libusb_device_handle* handle,
                     const FoundInterface& found)
        : usb_(usb)
        , backend_(backend)
        , handle_(handle)
        , path_(found.path)
        , interfaceNumber_(found.interfaceNumber)
        , outEndpoint_(found.outEndpoint) {}
    // Releases the claimed interface and closes the handle, undoing what open set up before
    // handing the handle over.
    ~LibusbConnection() override {
        usb_.releaseInterface(handle_, interfaceNumber_);
        usb_.close(handle_);
    }
    LibusbConnection(const LibusbConnection&) = delete;
    LibusbConnection& operator=(const LibusbConnection&) = delete;

    // Answers 0 or the errno value, then the number of bytes received (0 or 1) and the status
    // byte; a failure gives zeros for both.
    PortStatusReply readPortStatus(std::chrono::milliseconds limit) override {
        unsigned char status = 0;
        const int result =
            usb_.controlTransfer(handle_, kGetPortStatusRequestType, kGetPortStatus, 0,
                                 interfaceNumber_, &status, 1, milliseconds(limit));
        if (result < 0) {
            return {errnoFromLibusb(result), 0, 0};
        }
        return {0, static_cast<std::size_t>(result), status};
    }

    WriteReply write(std::span<const std::uint8_t> chunk,
                     std::chrono::milliseconds limit) override {
        if (outEndpoint_ == 0) {
            return {EOPNOTSUPP, 0};
        }
        int transferred = 0;
        // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
        const int result =
            usb_.bulkTransfer(handle_, outEndpoint_, const_cast<unsigned char*>(chunk.data()),
                              static_cast<int>(chunk.size()), &transferred, milliseconds(limit));
        if (result == LIBUSB_ERROR_PIPE) {
            // The endpoint stays halted until it is cleared: the next open does that, so that
            // one stall does not fail every later job.
            backend_.noteStall(path_);
        }
        // A partial write keeps its byte count next to the error, e.g. a timeout after some bytes
        // gives ETIMEDOUT with the count that went out, so the caller knows how much reached the
        // printer.
        return {result < 0 ? errnoFromLibusb(result) : 0,
                static_cast<std::size_t>(std::max(transferred, 0))};
    }

private:
    LibusbCalls& usb_;
    LibusbPrinterBackend& backend_;
    libusb_device_handle* handle_;
    std::string path_;
    std::uint8_t interfaceNumber_;
    std::uint8_t outEndpoint_;
};

// libusb itself.
class SystemLibusb : public LibusbCalls {
public:
    // Each member forwards to the libusb function of the same purpose, passing its arguments and
    // answer unchanged.
    int init(libusb_context** context) override { return libusb_init(context); }
    void exit(libusb_context* context) override { libusb_exit(context); }
    ssize_t getDeviceList(libusb_context* context, libusb_device*** list) override {
        return libusb_get_device_list(context, list);
    }
    void freeDeviceList(libusb_device** list, int unrefDevices) override {
        libusb_free_device_list(list, unrefDevices);
    }
    int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) override {
        return libusb_get_device_descriptor(device, descriptor);
    }
    int getActiveConfigDescriptor(libusb_device* device,
                                  libusb_config_descriptor** config) override {
        return libusb_get_active_config_descriptor(device, config);
    }
    void freeConfigDescriptor(libusb_config_descriptor* config) override {
        libusb_free_config_descriptor(config);
    }
    std::uint8_t getBusNumber(libusb_device* device) override {
        return libusb_get_bus_number(device);
    }
    int getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) override {
        return libusb_get_port_numbers(device, ports, length);
    }
    int open(libusb_device* device, libusb_device_handle** handle) override {
        return libusb_open(device, handle);
    }
    void close(libusb_device_handle* handle) override { libusb_close(handle); }
    int kernelDriverActive(libusb_device_handle* handle, int interfaceNumber) override {
        return libusb_kernel_driver_active(handle, interfaceNumber);
    }
    int claimInterface(libusb_device_handle* handle, int interfaceNumber) override {
        return libusb_claim_interface(handle, interfaceNumber);
    }
    int releaseInterface(libusb_device_handle* handle, int interfaceNumber) override {
        return libusb_release_interface(handle, interfaceNumber);
    }
    int setInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber,
                               int alternateSetting) override {
        return libusb_set_interface_alt_setting(handle, interfaceNumber, alternateSetting);
    }
    int clearHalt(libusb_device_handle* handle, unsigned char endpoint) override {
        return libusb_clear_halt(handle, endpoint);
    }
    int controlTransfer(libusb_device_handle* handle, std::uint8_t requestType,
                        std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        unsigned char* data, std::uint16_t length, unsigned int timeout) override {
        return libusb_control_transfer(handle, requestType, request, value, index, data, length,
                                       timeout);
    }
    int bulkTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                     int length, int* transferred, unsigned int timeout) override {
        return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
    }
};

} // namespace

LibusbCalls& systemLibusb() {
    // A function-local static: one instance for the whole process, made on the first call.
    static SystemLibusb calls;
    return calls;
}

int errnoFromLibusb(int libusbError) {
    switch (libusbError) {
    case LIBUSB_SUCCESS:
        return 0;
    case LIBUSB_ERROR_IO:
        return EIO;
    case LIBUSB_ERROR_INVALID_PARAM:
        return EINVAL;
    case LIBUSB_ERROR_ACCESS:
        return EACCES;
    case LIBUSB_ERROR_NO_DEVICE:
        return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND:
        return ENOENT;
    case LIBUSB_ERROR_BUSY:
        return EBUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW:
        return EOVERFLOW;
    case LIBUSB_ERROR_PIPE:
        return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED:
        return EINTR;
    case LIBUSB_ERROR_NO_MEM:
        return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return EOPNOTSUPP;
    default:
        return EIO;
    }
}

// libusb is exited only if context() ever made a context; connections hold a reference to this
// backend and a handle of its context, so they must be destroyed first.
LibusbPrinterBackend::~LibusbPrinterBackend() {
    if (context_ != nullptr) {
        usb_.exit(context_);
    }
}

// Made lazily under mutex_; a failed init leaves context_ null, so the next call tries again.
libusb_context* LibusbPrinterBackend::context() {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) {
        const int result = usb_.init(&context_);
        if (result != 0) {
            context_ = nullptr;
            throw std::system_error(errnoFromLibusb(result), std::generic_category());
        }
    }
    return context_;
}

std::vector<std::string> LibusbPrinterBackend::listPrinterPaths() {
    // Every call enumerates the bus afresh; the list and its device references are freed on
    // return.
    const DeviceList list(usb_, context());
    std::vector<std::string> paths;
    for (const FoundInterface& found : list.interfaces()) {
        paths.push_back(found.path);
    }
    return paths;
}

// A failure gives nullptr with error set to an errno value; a success sets error to 0.
std::unique_ptr<printing::UsbPrinterConnection> LibusbPrinterBackend::open(const std::string& path,
                                                                           int& error) {
    libusb_context* usb = nullptr;
    try {
        usb = context();
    } catch (const std::system_error& failure) {
        error = failure.code().value();
        return nullptr;
    }
    // Held in an optional so that its constructor's exception can be caught here while the list
    // still lives past the try.
    std::optional<DeviceList> list;
    try {
        list.emplace(usb_, usb);
    } catch (const std::system_error& failure) {
        error = failure.code().value();
        return nullptr;
    }
    // Matched by the exact sysfs path: a printer that was unplugged or moved to another socket
    // gives ENODEV.
    const auto found = std::ranges::find(list->interfaces(), path, &FoundInterface::path);
    if (found == list->interfaces().end()) {
        error = ENODEV;
        return nullptr;
    }
    // 1. Open the device.
    libusb_device_handle* handle = nullptr;
    int result = usb_.open(found->device, &handle);
    if (result != 0) {
        error = errnoFromLibusb(result);
        return nullptr;
    }
    // Undoes what is done so far: it releases the interface only when it was claimed, always
    // closes the handle, sets error and returns null, so each failure below is a single return.
    const auto giveUp = [&](int code, bool claimed) {
        if (claimed) {
            usb_.releaseInterface(handle, found->interfaceNumber);
        }
        usb_.close(handle);
        error = code;
        return nullptr;
    };
    // 2. A kernel driver bound to the interface (usblp) holds the printer for whoever has its
    //    device node open: the station never detaches it. Where the platform cannot tell, the
    //    claim below fails with "busy" instead.
    result = usb_.kernelDriverActive(handle, found->interfaceNumber);
    if (result == 1) {
        return giveUp(EBUSY, false);
    }
    // LIBUSB_ERROR_NOT_SUPPORTED means the platform cannot tell, so the claim is tried anyway.
    if (result < 0 && result != LIBUSB_ERROR_NOT_SUPPORTED) {
        return giveUp(errnoFromLibusb(result), false);
    }
    // 3. Claim it; another program's claim makes this fail with "busy".
    result = usb_.claimInterface(handle, found->interfaceNumber);
    if (result != 0) {
        return giveUp(errnoFromLibusb(result), false);
    }
    // Setting 0 is the one an interface starts in, so only another setting is selected.
    if (found->alternateSetting != 0) {
        result =
            usb_.setInterfaceAltSetting(handle, found->interfaceNumber, found->alternateSetting);
        if (result != 0) {
            return giveUp(errnoFromLibusb(result), true);
        }
    }
    // 4. A halt left by an earlier transfer is cleared before anything is sent.
    bool stalled = false;
    {
        // The lock covers only the set lookups, not the USB calls, so clearHalt does not hold up
        // another open or noteStall.
        std::lock_guard lock(mutex_);
        stalled = stalled_.contains(path);
    }
    // A stall noted for a printer without an OUT endpoint stays in the set.
    if (stalled && found->outEndpoint != 0) {
        result = usb_.clearHalt(handle, found->outEndpoint);
        if (result != 0) {
            return giveUp(errnoFromLibusb(result), true);
        }
        std::lock_guard lock(mutex_);
        // The path leaves the set only after the halt was cleared, so a failed clear is tried
        // again on the next open.
        stalled_.erase(path);
    }
    error = 0;
    // The connection copies path, interface and endpoint out of *found, so it does not depend on
    // the DeviceList freed on return; the handle stays open in it.
    return std::make_unique<LibusbConnection>(usb_, *this, handle, *found);
}

void LibusbPrinterBackend::noteStall(const std::string& path) {
    // Takes mutex_ because open reads and erases the same set.
    std::lock_guard lock(mutex_);
    stalled_.insert(path);
}

} // namespace pellix::platform
