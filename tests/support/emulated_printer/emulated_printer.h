#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace pellix::emulated {

// What the printer does with a bulk OUT transfer (one chunk of a job).
enum class BulkFault {
    None,
    Stall,        // the endpoint halts: the transfer ends with EPIPE, nothing taken
    Short,        // the transfer completes having taken only `faultBytes`
    Hang,         // takes `faultBytes`, then nothing more: the transfer never completes
    UnplugInside, // takes `faultBytes`, then the printer is pulled out (ESHUTDOWN)
    UnplugBefore, // the printer is pulled out before the transfer starts (ENODEV)
};

// The answer to the printer class's GET_PORT_STATUS.
enum class StatusFault {
    None,
    Stall, // the request is refused with a stall (EPIPE)
    Hang,  // the request is never answered
    Empty, // the request completes with no byte
};

// A transfer as the printer saw it.
struct SeenTransfer {
    bool control = false;
    std::uint8_t endpoint = 0;
    std::size_t length = 0;              // bytes asked for (data stage only for control)
    std::size_t taken = 0;               // bytes the printer took or answered
    bool cancelled = false;              // the host gave up on it
    std::chrono::milliseconds waited{0}; // from submission until completion or cancellation
};

// Faults that hold for every job (from the claim of the interface to its release) until changed,
// counted in the bytes of the job.
struct JobFaults {
    std::optional<std::uint64_t> hangAfterBytes;     // then the transfer never completes
    std::optional<std::uint64_t> shortTransferBytes; // each transfer takes at most this many
    bool stall = false;                              // every transfer stalls the endpoint
};

struct PrinterOptions {
    int bus = 1;
    int port = 1; // the socket on the root hub
    int deviceNumber = 2;
    bool printerClass = true;         // false: the same identifiers without a printer interface
    std::filesystem::path folder;     // where jobs and labels go; empty: nowhere
    std::uint64_t bytesPerSecond = 0; // 0: takes every chunk at once
    // A recording of a printer to play instead of the emulation: its sysfs description
    // (umockdev-record DEVICE) and the log of its URBs (umockdev-record --ioctl). Each request
    // must come as recorded (a control request's setup, an OUT transfer's bytes); it is then
    // answered as recorded, and anything else stalls.
    std::filesystem::path replayDevice;
    std::filesystem::path replayIoctl;
    // Where to write every URB as umockdev-record --ioctl does (its first recording); empty: no.
    std::filesystem::path recordIoctl;
};

// One emulated RealWriter 130B on the bus. Its behaviour may change at any time, also while a job
// runs: every request reads it when it arrives.
class Printer {
public:
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    void setStatus(std::optional<std::uint8_t> status);
    void setStatusFault(StatusFault fault);
    // The fault of the bulk transfer number `chunk` (counted from 0 over the printer's life).
    void setBulkFault(BulkFault fault, std::size_t chunk = 0, std::size_t faultBytes = 0);
    void setJobFaults(JobFaults faults);
    // Another program has claimed the interface: claiming it fails with EBUSY.
    void setClaimedElsewhere(bool claimed);
    // The name of the kernel driver bound to the interface ("usblp"); empty: none.
    void setDriver(std::string driver);

    std::string sysfsName() const;  // "1-3"
    std::string devicePath() const; // the station's identifier of its interface
    std::string deviceNode() const; // "/dev/bus/usb/001/002"
    std::string syspath() const;    // in the testbed
    // Its sysfs description in umockdev's format (what umockdev-record DEVICE writes).
    std::string description() const;
    // Requests that did not come as the recording being played says.
    int replayMismatches() const;
    int port() const { return options_.port; }

    // What the printer received, in order, over every job.
    std::vector<std::uint8_t> received() const;
    std::vector<SeenTransfer> transfers() const;
    int claims() const;
    int releases() const;
    int clearHalts() const;
    // Opens of its device node that are still open.
    int openHandles() const;
    // Waits until every open of its device node is closed (umockdev notices a close shortly
    // after it happens).
    bool waitUntilClosed(std::chrono::milliseconds limit) const;
    // Waits until `count` bulk transfers have been submitted.
    bool waitForBulk(std::size_t count, std::chrono::milliseconds limit) const;
    bool unplugged() const;

private:
    friend class Bus;
    struct State;
    Printer(UMockdevTestbed* testbed, PrinterOptions options);
    void plug();
    void unplug();

    UMockdevTestbed* testbed_;
    PrinterOptions options_;
    std::shared_ptr<State> state_;
    std::string syspath_;
    std::string handlerNode_; // the device node its ioctl handler answers
    std::string name_;        // its sysfs name ("1-3") and device node, as plugged
    std::string node_;
};

// A USB bus under umockdev. The process must run with umockdev's preload library
// (umockdev-wrapper), and libusb must be initialised after the bus exists.
class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    Printer& add(PrinterOptions options);
    // Pulls the printer out (remove uevent, then the device leaves sysfs).
    void unplug(Printer& printer);
    // Plugs it in again (add uevent); a new socket gives it another path.
    void plugAgain(Printer& printer, std::optional<int> port = std::nullopt);

    UMockdevTestbed* testbed() const { return testbed_; }

private:
    UMockdevTestbed* testbed_;
    std::vector<std::unique_ptr<Printer>> printers_;
};

// The printer's descriptors (device, configuration, interface, endpoints) as sysfs gives them.
std::vector<std::uint8_t> descriptors(bool printerClass);

} // namespace pellix::emulated
