/*
 * Unit tests of UsbPrinterAccess over a fake backend, and of LibusbPrinterBackend over a simulated
 * libusb. FakeBus is the UsbBackend: its fields set what the listing, the open, the status request
 * and each chunk's write return, and the FakeConnection it opens writes the chunk sizes, time
 * limits and closes back into it, so a test arranges the bus, calls sendJob or listLabelPrinters,
 * then reads the bus. SimulatedLibusb works one level lower, answering the backend's libusb calls
 * for one printer and recording them in order, so the claim, halt clearing, status request, bulk
 * write, release and close sequence can be checked.
 */
#include "pellix_print/platform/linux/libusb_printer.h"
#include "pellix_print/printing/usb_printer.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <libusb.h>
#include <map>

namespace pellix::printing {
namespace {

// A bus whose answers the test sets, in the errno values the libusb backend gives.
class FakeBus : public UsbBackend {
public:
    // A set listError makes the listing throw with that errno, as when the device list cannot be
    // read.
    std::vector<std::string> listPrinterPaths() override {
        if (listError != 0) {
            throw std::system_error(listError, std::generic_category());
        }
        return paths;
    }
    std::unique_ptr<UsbPrinterConnection> open(const std::string& path, int& error) override;

    std::vector<std::string> paths = {"/sys/bus/usb/devices/1-2:1.0"};
    int listError = 0;
    int openError = 0;
    // An error-free reply carrying 0x18, the ready byte; tests replace it with {errno, 0, 0} to
    // make the request fail.
    PortStatusReply status{0, 1, 0x18};
    // The reply to the write of chunk n (counted from 0); absent: the whole chunk is taken.
    std::map<int, WriteReply> writes;
    // chunkSizes doubles as the write counter: its size before a push is the index looked up in
    // writes. limits receives the status limit first, then one per chunk.
    std::vector<std::size_t> chunkSizes;
    std::vector<std::chrono::milliseconds> limits;
    int opened = 0;
    int closed = 0;
};

class FakeConnection : public UsbPrinterConnection {
public:
    explicit FakeConnection(FakeBus& bus) : bus_(bus) {}
    // Each connection counts itself closed when destroyed, so opened equal to closed shows every
    // handle was let go.
    ~FakeConnection() override { ++bus_.closed; }
    PortStatusReply readPortStatus(std::chrono::milliseconds limit) override {
        bus_.limits.push_back(limit);
        return bus_.status;
    }
    WriteReply write(std::span<const std::uint8_t> chunk,
                     std::chrono::milliseconds limit) override {
        bus_.limits.push_back(limit);
        const int index = static_cast<int>(bus_.chunkSizes.size());
        bus_.chunkSizes.push_back(chunk.size());
        const auto reply = bus_.writes.find(index);
        // With no reply set for this index, the whole chunk is reported taken with no error.
        return reply != bus_.writes.end() ? reply->second : WriteReply{0, chunk.size()};
    }

private:
    FakeBus& bus_;
};

std::unique_ptr<UsbPrinterConnection> FakeBus::open(const std::string&, int& error) {
    // error is set on success too, to 0, so a caller never keeps a stale value.
    error = openError;
    if (openError != 0) {
        return nullptr;
    }
    ++opened;
    return std::make_unique<FakeConnection>(*this);
}

// 120,096 bytes: seven chunks of 16,384 and one of 5,408.
const std::vector<std::uint8_t> kStream(120096, 0x55);

TEST(UsbPrinterAccess, WritesTheStreamInChunksWithTheirTimeLimits) {
    FakeBus bus;
    // No limits given, so the access uses its own, checked below as 1.5 s and 10 s.
    UsbPrinterAccess access(bus);
    const SendOutcome outcome = access.sendJob(bus.paths[0], kStream);
    EXPECT_EQ(outcome.state, "submitted_to_device");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.bytes, 120096U);
    std::vector<std::size_t> expected(7, 16384);
    expected.push_back(5408);
    EXPECT_EQ(bus.chunkSizes, expected);
    // The status request within 1.5 s, each chunk within 10 s; the device closed at the end.
    ASSERT_EQ(bus.limits.size(), 9U);
    EXPECT_EQ(bus.limits[0], std::chrono::milliseconds(1500));
    EXPECT_EQ(bus.limits[1], std::chrono::milliseconds(10000));
    EXPECT_EQ(bus.opened, 1);
    EXPECT_EQ(bus.closed, 1);
}

// The libusb outcomes, mapped by the Linux backend, classified as the station reports them.
TEST(UsbPrinterAccess, ClassifiesLibusbOutcomesOfEachStep) {
    using platform::errnoFromLibusb;
    struct Case {
        const char* what;
        std::function<void(FakeBus&)> arrange;
        std::string state;
        std::string error;
        std::uint32_t bytes;
    };
    // The numbers passed to usbFailureText are Linux errno values: 19 ENODEV, 16 EBUSY, 13 EACCES,
    // 110 ETIMEDOUT, 5 EIO, 32 EPIPE.
    const std::vector<Case> cases = {
        {"device gone before the open",
         [](FakeBus& bus) { bus.openError = errnoFromLibusb(LIBUSB_ERROR_NO_DEVICE); },
         "failed_before_send", usbFailureText(19), 0},
        {"interface claimed by another program",
         [](FakeBus& bus) { bus.openError = errnoFromLibusb(LIBUSB_ERROR_BUSY); },
         "failed_before_send", usbFailureText(16), 0},
        {"no permission on the device node",
         [](FakeBus& bus) { bus.openError = errnoFromLibusb(LIBUSB_ERROR_ACCESS); },
         "failed_before_send", usbFailureText(13), 0},
        {"status request stalls: unknown status, job sent",
         [](FakeBus& bus) {
             // A stalled or unsupported status request leaves the status unknown and the whole
             // stream goes; a timed-out or failed one refuses the job.
             bus.status = {errnoFromLibusb(LIBUSB_ERROR_PIPE), 0, 0};
         },
         "submitted_to_device", "", 120096},
        {"status request not supported",
         [](FakeBus& bus) {
             bus.status = {errnoFromLibusb(LIBUSB_ERROR_NOT_SUPPORTED), 0, 0};
         },
         "submitted_to_device", "", 120096},
        {"status request times out",
         [](FakeBus& bus) {
             bus.status = {errnoFromLibusb(LIBUSB_ERROR_TIMEOUT), 0, 0};
         },
         "failed_before_send", usbFailureText(110), 0},
        {"status request fails",
         [](FakeBus& bus) {
             bus.status = {errnoFromLibusb(LIBUSB_ERROR_IO), 0, 0};
         },
         "failed_before_send", usbFailureText(5), 0},
        {"third chunk times out after a partial transfer",
         [](FakeBus& bus) {
             // The device took 9,000 bytes of the third chunk, but only the two whole ones,
             // 32,768, are counted.
             bus.writes[2] = {errnoFromLibusb(LIBUSB_ERROR_TIMEOUT), 9000};
         },
         "needs_review", usbFailureText(110), 32768},
        {"device unplugged during the second chunk",
         [](FakeBus& bus) {
             bus.writes[1] = {errnoFromLibusb(LIBUSB_ERROR_NO_DEVICE), 0};
         },
         "needs_review", usbFailureText(19), 16384},
        {"endpoint stalls on the first chunk",
         [](FakeBus& bus) {
             bus.writes[0] = {errnoFromLibusb(LIBUSB_ERROR_PIPE), 0};
         },
         "needs_review", usbFailureText(32), 0},
        {"last chunk completes short",
         [](FakeBus& bus) {
             // The last chunk ends without an error but one byte short: counted are the seven
             // whole chunks, 114,688, and the short write is reported as EIO.
             bus.writes[7] = {0, 5407};
         },
         "needs_review", usbFailureText(5), 114688},
        {"unknown libusb error",
         [](FakeBus& bus) {
             // An unmapped libusb error ends as EIO like other write failures.
             bus.writes[0] = {errnoFromLibusb(LIBUSB_ERROR_OTHER), 0};
         },
         "needs_review", usbFailureText(5), 0},
    };
    for (const Case& step : cases) {
        SCOPED_TRACE(step.what);
        FakeBus bus;
        step.arrange(bus);
        UsbPrinterAccess access(bus);
        const SendOutcome outcome = access.sendJob(bus.paths[0], kStream);
        EXPECT_EQ(outcome.state, step.state);
        EXPECT_EQ(outcome.error, step.error);
        EXPECT_EQ(outcome.bytes, step.bytes);
        // Whatever the outcome, each opened connection was destroyed.
        EXPECT_EQ(bus.closed, bus.opened);
    }
}

TEST(UsbPrinterAccess, FindsThePrinterOnlyUnderItsExactPath) {
    FakeBus bus;
    bus.paths = {"/sys/bus/usb/devices/1-2:1.0", "/sys/bus/usb/devices/1-3:1.0"};
    UsbPrinterAccess access(bus);
    // Other letter case, a trailing space, the device without its interface suffix and the empty
    // string: none equals a listed path, so none is opened.
    for (const std::string& path :
         {std::string("/SYS/BUS/USB/DEVICES/1-2:1.0"), std::string("/sys/bus/usb/devices/1-2:1.0 "),
          std::string("/sys/bus/usb/devices/1-2"), std::string()}) {
        const SendOutcome outcome = access.sendJob(path, kStream);
        EXPECT_EQ(outcome.state, "failed_before_send");
        EXPECT_EQ(outcome.error, "Imprimante MUNBYN déconnectée.");
    }
    EXPECT_EQ(bus.opened, 0);
    EXPECT_EQ(access.sendJob("/sys/bus/usb/devices/1-3:1.0", kStream).state, "submitted_to_device");
}

TEST(UsbPrinterAccess, AnUnreadableDeviceListFailsListingAndSending) {
    FakeBus bus;
    // LIBUSB_ERROR_NO_MEM maps to ENOMEM, 12, the number in the expected text.
    bus.listError = platform::errnoFromLibusb(LIBUSB_ERROR_NO_MEM);
    UsbPrinterAccess access(bus);
    const std::string expected =
        "Connexion USB indisponible (erreur système 12). Vérifier le câble, l’alimentation et "
        "qu’aucune autre application n’utilise l’imprimante.";
    try {
        access.listLabelPrinters();
        ADD_FAILURE() << "listing should fail";
    } catch (const OperationError& error) {
        EXPECT_EQ(std::string(error.text()), expected);
    }
    // A send finds its device through the same listing, so it throws too instead of returning an
    // outcome.
    EXPECT_THROW(access.sendJob(bus.paths[0], kStream), OperationError);
}

TEST(UsbPrinterAccess, ListsEachPrinterWithWhatKeepsItFromPrinting) {
    FakeBus bus;
    UsbPrinterAccess access(bus);
    // The open fails with EBUSY: the printer is still listed, marked not accessible, with the
    // failure text and no status.
    bus.openError = EBUSY;
    std::vector<UsbPrinterEntry> entries = access.listLabelPrinters();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_FALSE(entries[0].accessible);
    EXPECT_EQ(entries[0].error, usbFailureText(16));
    EXPECT_EQ(entries[0].issue, "");
    EXPECT_EQ(entries[0].statusNote, "");

    bus.openError = 0;
    // The open succeeds but the status request times out: accessible, with the timeout text as its
    // issue.
    bus.status = {ETIMEDOUT, 0, 0};
    entries = access.listLabelPrinters();
    EXPECT_TRUE(entries[0].accessible);
    EXPECT_EQ(entries[0].issue, usbFailureText(110));
    EXPECT_EQ(bus.closed, bus.opened); // each printer is let go after its look

    bus.paths.clear();
    // An empty path list gives an empty listing.
    EXPECT_TRUE(access.listLabelPrinters().empty());
}

TEST(UsbFailureText, WritesTheErrorNumberUnsigned) {
    // 4294967295 is UINT32_MAX, printed as such rather than as -1.
    EXPECT_EQ(usbFailureText(4294967295U),
              "Connexion USB indisponible (erreur système 4294967295). Vérifier le câble, "
              "l’alimentation et qu’aucune autre application n’utilise l’imprimante.");
}

TEST(LibusbPrinterBackend, ABusWithoutPrintersListsNothing) {
    // This machine has no USB bus at all; a real bus without our printer answers the same.
    platform::LibusbPrinterBackend backend;
    EXPECT_TRUE(backend.listPrinterPaths().empty());
    int error = 0;
    // An open of an unlisted path yields no connection and ENODEV.
    EXPECT_EQ(backend.open("/sys/bus/usb/devices/1-2:1.0", error), nullptr);
    EXPECT_EQ(error, ENODEV);

    UsbPrinterAccess access(backend);
    EXPECT_TRUE(access.listLabelPrinters().empty());
    const SendOutcome outcome = access.sendJob("/sys/bus/usb/devices/1-2:1.0", kStream);
    EXPECT_EQ(outcome.state, "failed_before_send");
    EXPECT_EQ(outcome.error, "Imprimante MUNBYN déconnectée.");
}

TEST(LibusbPrinterBackend, MapsEveryLibusbErrorToAnErrno) {
    const std::vector<std::pair<int, int>> cases = {
        {LIBUSB_SUCCESS, 0},
        {LIBUSB_ERROR_IO, EIO},
        {LIBUSB_ERROR_INVALID_PARAM, EINVAL},
        {LIBUSB_ERROR_ACCESS, EACCES},
        {LIBUSB_ERROR_NO_DEVICE, ENODEV},
        {LIBUSB_ERROR_NOT_FOUND, ENOENT},
        {LIBUSB_ERROR_BUSY, EBUSY},
        {LIBUSB_ERROR_TIMEOUT, ETIMEDOUT},
        {LIBUSB_ERROR_OVERFLOW, EOVERFLOW},
        {LIBUSB_ERROR_PIPE, EPIPE},
        {LIBUSB_ERROR_INTERRUPTED, EINTR},
        {LIBUSB_ERROR_NO_MEM, ENOMEM},
        {LIBUSB_ERROR_NOT_SUPPORTED, EOPNOTSUPP},
        {LIBUSB_ERROR_OTHER, EIO},
        {-1234, EIO},
    };
    for (const auto& [libusbError, expected] : cases) {
        EXPECT_EQ(platform::errnoFromLibusb(libusbError), expected) << libusbError;
    }
}

// --- the libusb calls of the backend, on a simulated bus ----------------------------------------

// One MUNBYN printer on bus 1, port 2, with its printer interface 0 (bulk OUT endpoint 0x01),
// answering the backend's libusb calls as the test says and writing each call down.
class SimulatedLibusb : public platform::LibusbCalls {
public:
    // Wires the descriptors into configuration 1 with one interface 0 of class 7, the USB printer
    // class, having one alternate setting and two bulk endpoints, 0x81 IN and 0x01 OUT, the
    // direction given by the high bit.
    SimulatedLibusb() {
        endpoints_[0].bEndpointAddress = 0x81;
        endpoints_[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        endpoints_[1].bEndpointAddress = 0x01;
        endpoints_[1].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        setting_.bInterfaceNumber = 0;
        setting_.bAlternateSetting = 0;
        setting_.bInterfaceClass = 7;
        setting_.bNumEndpoints = 2;
        setting_.endpoint = endpoints_;
        interface_.altsetting = &setting_;
        interface_.num_altsetting = 1;
        config_.bConfigurationValue = 1;
        config_.bNumInterfaces = 1;
        config_.interface = &interface_;
    }

    // The context handed out is this object's address; the overrides ignore their context and
    // handle arguments, so every call lands on this same object.
    int init(libusb_context** context) override {
        *context = reinterpret_cast<libusb_context*>(this);
        return 0;
    }
    void exit(libusb_context*) override {}
    ssize_t getDeviceList(libusb_context*, libusb_device*** list) override {
        // Always one device, followed by a null entry ending the list.
        list_[0] = device();
        list_[1] = nullptr;
        *list = list_;
        return 1;
    }
    void freeDeviceList(libusb_device**, int) override {}
    int getDeviceDescriptor(libusb_device*, libusb_device_descriptor* descriptor) override {
        *descriptor = {};
        descriptor->idVendor = 0x5958;
        descriptor->idProduct = 0x0130;
        return 0;
    }
    int getActiveConfigDescriptor(libusb_device*, libusb_config_descriptor** config) override {
        *config = &config_;
        return 0;
    }
    void freeConfigDescriptor(libusb_config_descriptor*) override {}
    std::uint8_t getBusNumber(libusb_device*) override { return 1; }
    // One port number, 2, on bus 1, giving the path 1-2:1.0 the tests use.
    int getPortNumbers(libusb_device*, std::uint8_t* ports, int) override {
        ports[0] = 2;
        return 1;
    }
    int open(libusb_device*, libusb_device_handle** handle) override {
        calls.push_back("open");
        *handle = reinterpret_cast<libusb_device_handle*>(this);
        return 0;
    }
    void close(libusb_device_handle*) override { calls.push_back("close"); }
    int kernelDriverActive(libusb_device_handle*, int interfaceNumber) override {
        calls.push_back("kernel_driver_active " + std::to_string(interfaceNumber));
        return driverBound ? 1 : 0;
    }
    int claimInterface(libusb_device_handle*, int interfaceNumber) override {
        calls.push_back("claim " + std::to_string(interfaceNumber));
        return claimResult;
    }
    int releaseInterface(libusb_device_handle*, int interfaceNumber) override {
        calls.push_back("release " + std::to_string(interfaceNumber));
        return 0;
    }
    int setInterfaceAltSetting(libusb_device_handle*, int, int) override {
        calls.push_back("alt_setting");
        return 0;
    }
    int clearHalt(libusb_device_handle*, unsigned char endpoint) override {
        calls.push_back("clear_halt " + std::to_string(endpoint));
        return clearHaltResult;
    }
    int controlTransfer(libusb_device_handle*, std::uint8_t requestType, std::uint8_t request,
                        std::uint16_t, std::uint16_t index, unsigned char* data, std::uint16_t,
                        unsigned int) override {
        // Records type, request and index: 161 is 0xA1, a class request from device to host
        // addressed to the interface, and request 1 is the printer class's GET_PORT_STATUS; the
        // answer is one byte, 0x18.
        calls.push_back("port_status " + std::to_string(requestType) + "," +
                        std::to_string(request) + "," + std::to_string(index));
        data[0] = 0x18;
        return 1;
    }
    int bulkTransfer(libusb_device_handle*, unsigned char endpoint, unsigned char*, int length,
                     int* transferred, unsigned int) override {
        calls.push_back("bulk " + std::to_string(endpoint) + " " + std::to_string(length));
        // A one-shot stall: this write fails with LIBUSB_ERROR_PIPE and nothing transferred, later
        // ones succeed.
        if (stallNextTransfer) {
            stallNextTransfer = false;
            *transferred = 0;
            return LIBUSB_ERROR_PIPE;
        }
        *transferred = length;
        return 0;
    }

    // The calls since the last look.
    std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }

    bool driverBound = false;
    int claimResult = 0;
    int clearHaltResult = 0;
    bool stallNextTransfer = false;
    std::vector<std::string> calls;

private:
    // The device token is config_'s address, which the backend only hands back to these overrides.
    libusb_device* device() { return reinterpret_cast<libusb_device*>(&config_); }

    libusb_endpoint_descriptor endpoints_[2]{};
    libusb_interface_descriptor setting_{};
    libusb_interface interface_{};
    libusb_config_descriptor config_{};
    libusb_device* list_[2]{};
};

const std::string kPrinterPath = "/sys/bus/usb/devices/1-2:1.0";
const std::vector<std::uint8_t> kSmallStream(100, 0x55);

// The claims, releases, closes and refusals the device sees, through the real libusb, are in
// test_usb_emulated.cpp; what stays here is a halt that cannot be cleared, which the emulated
// printer does not play.
TEST(LibusbPrinterBackend, ClearsAStalledEndpointBeforeTheNextTransfer) {
    SimulatedLibusb usb;
    platform::LibusbPrinterBackend backend(usb);
    UsbPrinterAccess access(backend);
    usb.stallNextTransfer = true;
    // The stall leaves the endpoint to be cleared at the next open; this job's calls are
    // discarded.
    EXPECT_EQ(access.sendJob(kPrinterPath, kSmallStream).state, "needs_review");
    usb.takeCalls();

    // The halt cannot be cleared yet: the printer is refused before any byte, and the clearing
    // is tried again at the next open.
    usb.clearHaltResult = LIBUSB_ERROR_NO_DEVICE;
    const SendOutcome refused = access.sendJob(kPrinterPath, kSmallStream);
    EXPECT_EQ(refused.state, "failed_before_send");
    EXPECT_EQ(refused.error, usbFailureText(ENODEV));
    // clear_halt 1 is endpoint 0x01; after it fails, the interface is released and the handle
    // closed, with no status request or write.
    EXPECT_EQ(usb.takeCalls(),
              (std::vector<std::string>{"open", "kernel_driver_active 0", "claim 0", "clear_halt 1",
                                        "release 0", "close"}));

    usb.clearHaltResult = 0;
    EXPECT_EQ(access.sendJob(kPrinterPath, kSmallStream).state, "submitted_to_device");
    // The clearing comes after the claim and before the status request, and this time it succeeds.
    EXPECT_EQ(usb.takeCalls(), (std::vector<std::string>{
                                   "open", "kernel_driver_active 0", "claim 0", "clear_halt 1",
                                   "port_status 161,1,0", "bulk 1 100", "release 0", "close"}));
    // Cleared once: the next job goes straight to its transfer.
    EXPECT_EQ(access.sendJob(kPrinterPath, kSmallStream).state, "submitted_to_device");
    EXPECT_EQ(usb.takeCalls(), (std::vector<std::string>{"open", "kernel_driver_active 0",
                                                         "claim 0", "port_status 161,1,0",
                                                         "bulk 1 100", "release 0", "close"}));
}

} // namespace
} // namespace pellix::printing
