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
constexpr std::uint8_t kGetPortStatus = 1;

// One printer interface found on the bus.
struct FoundInterface {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
    std::uint8_t configuration = 0;
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t outEndpoint = 0; // 0: none
    std::string path;
    libusb_device* device = nullptr; // valid while the device list is held

    auto order() const { return std::tie(bus, ports, interfaceNumber); }
};

std::string interfacePath(const FoundInterface& found) {
    std::string path = "/sys/bus/usb/devices/" + std::to_string(found.bus) + "-";
    for (std::size_t index = 0; index < found.ports.size(); ++index) {
        if (index > 0) {
            path += '.';
        }
        path += std::to_string(found.ports[index]);
    }
    path += ":" + std::to_string(found.configuration) + "." + std::to_string(found.interfaceNumber);
    return path;
}

// The printer-class interfaces of one device, with the setting that carries a bulk OUT endpoint.
void collectInterfaces(libusb_device* device, std::vector<FoundInterface>& found) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
        descriptor.idVendor != printing::kLabelPrinterVendor ||
        descriptor.idProduct != printing::kLabelPrinterProduct) {
        return;
    }
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) {
        return; // not configured (yet): not usable as a printer now
    }
    std::array<std::uint8_t, 8> ports{};
    const int portCount = libusb_get_port_numbers(device, ports.data(), ports.size());
    for (int i = 0; i < config->bNumInterfaces && portCount > 0; ++i) {
        const libusb_interface& usbInterface = config->interface[i];
        for (int a = 0; a < usbInterface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = usbInterface.altsetting[a];
            if (setting.bInterfaceClass != kPrinterClass) {
                continue;
            }
            FoundInterface entry;
            entry.bus = libusb_get_bus_number(device);
            entry.ports.assign(ports.begin(), ports.begin() + portCount);
            entry.configuration = config->bConfigurationValue;
            entry.interfaceNumber = setting.bInterfaceNumber;
            entry.alternateSetting = setting.bAlternateSetting;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                const bool bulk = (endpoint.bmAttributes & 0x03U) == LIBUSB_TRANSFER_TYPE_BULK;
                const bool out = (endpoint.bEndpointAddress & 0x80U) == LIBUSB_ENDPOINT_OUT;
                if (bulk && out) {
                    entry.outEndpoint = endpoint.bEndpointAddress;
                    break;
                }
            }
            entry.device = device;
            entry.path = interfacePath(entry);
            found.push_back(std::move(entry));
            break; // one entry per interface: its first printer-class setting
        }
    }
    libusb_free_config_descriptor(config);
}

// The device list, freed with the object; devices stay referenced while it lives.
class DeviceList {
public:
    explicit DeviceList(libusb_context* context) {
        const ssize_t count = libusb_get_device_list(context, &devices_);
        if (count < 0) {
            devices_ = nullptr;
            throw std::system_error(errnoFromLibusb(static_cast<int>(count)),
                                    std::generic_category());
        }
        for (ssize_t index = 0; index < count; ++index) {
            collectInterfaces(devices_[index], interfaces_);
        }
        std::ranges::sort(interfaces_, [](const FoundInterface& left, const FoundInterface& right) {
            return left.order() < right.order();
        });
    }
    ~DeviceList() {
        if (devices_ != nullptr) {
            libusb_free_device_list(devices_, 1);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    const std::vector<FoundInterface>& interfaces() const { return interfaces_; }

private:
    libusb_device** devices_ = nullptr;
    std::vector<FoundInterface> interfaces_;
};

unsigned int milliseconds(std::chrono::milliseconds limit) {
    // libusb reads 0 as "no limit"; a limit is always at least a millisecond here.
    return static_cast<unsigned int>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
}

class LibusbConnection : public printing::UsbPrinterConnection {
public:
    LibusbConnection(libusb_device_handle* handle, const FoundInterface& found)
        : handle_(handle)
        , interfaceNumber_(found.interfaceNumber)
        , outEndpoint_(found.outEndpoint) {}
    ~LibusbConnection() override {
        // Releasing gives the interface back to usblp (automatic detach is on).
        libusb_release_interface(handle_, interfaceNumber_);
        libusb_close(handle_);
    }
    LibusbConnection(const LibusbConnection&) = delete;
    LibusbConnection& operator=(const LibusbConnection&) = delete;

    PortStatusReply readPortStatus(std::chrono::milliseconds limit) override {
        unsigned char status = 0;
        const int result =
            libusb_control_transfer(handle_, kGetPortStatusRequestType, kGetPortStatus, 0,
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
            libusb_bulk_transfer(handle_, outEndpoint_, const_cast<unsigned char*>(chunk.data()),
                                 static_cast<int>(chunk.size()), &transferred, milliseconds(limit));
        return {result < 0 ? errnoFromLibusb(result) : 0,
                static_cast<std::size_t>(std::max(transferred, 0))};
    }

private:
    libusb_device_handle* handle_;
    std::uint8_t interfaceNumber_;
    std::uint8_t outEndpoint_;
};

} // namespace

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

LibusbPrinterBackend::~LibusbPrinterBackend() {
    if (context_ != nullptr) {
        libusb_exit(context_);
    }
}

libusb_context* LibusbPrinterBackend::context() {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) {
        const int result = libusb_init(&context_);
        if (result != 0) {
            context_ = nullptr;
            throw std::system_error(errnoFromLibusb(result), std::generic_category());
        }
    }
    return context_;
}

std::vector<std::string> LibusbPrinterBackend::listPrinterPaths() {
    const DeviceList list(context());
    std::vector<std::string> paths;
    for (const FoundInterface& found : list.interfaces()) {
        paths.push_back(found.path);
    }
    return paths;
}

std::unique_ptr<printing::UsbPrinterConnection> LibusbPrinterBackend::open(const std::string& path,
                                                                           int& error) {
    libusb_context* usb = nullptr;
    try {
        usb = context();
    } catch (const std::system_error& failure) {
        error = failure.code().value();
        return nullptr;
    }
    std::optional<DeviceList> list;
    try {
        list.emplace(usb);
    } catch (const std::system_error& failure) {
        error = failure.code().value();
        return nullptr;
    }
    const auto found = std::ranges::find(list->interfaces(), path, &FoundInterface::path);
    if (found == list->interfaces().end()) {
        error = ENODEV;
        return nullptr;
    }
    libusb_device_handle* handle = nullptr;
    int result = libusb_open(found->device, &handle);
    if (result != 0) {
        error = errnoFromLibusb(result);
        return nullptr;
    }
    // usblp lets go of the interface while we hold it and gets it back on release. Where the
    // platform cannot detach drivers, claiming below fails with "busy" when one is bound.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    result = libusb_claim_interface(handle, found->interfaceNumber);
    if (result != 0) {
        libusb_close(handle);
        error = errnoFromLibusb(result);
        return nullptr;
    }
    if (found->alternateSetting != 0) {
        result = libusb_set_interface_alt_setting(handle, found->interfaceNumber,
                                                  found->alternateSetting);
        if (result != 0) {
            libusb_release_interface(handle, found->interfaceNumber);
            libusb_close(handle);
            error = errnoFromLibusb(result);
            return nullptr;
        }
    }
    error = 0;
    return std::make_unique<LibusbConnection>(handle, *found);
}

} // namespace pellix::platform
