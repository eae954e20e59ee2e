// USB access through the real libusb, against the emulated RealWriter 130B at the kernel's USB
// interface (umockdev): the requests, chunks, time limits, claims and closes are those the device
// sees.
#include "pellix_print/platform/linux/libusb_printer.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "pellix_print/printing/usb_printer.h"
#include "tests/pellix_print/printing/device/device_fixture.h"
#include "tests/support/emulated_printer/emulated_printer.h"
#include "tests/support/test_support.h"

#include <QImage>
#include <QString>
#include <QTimer>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <numeric>
#include <optional>

namespace pellix::printing {
namespace {

using emulated::BulkFault;
using emulated::StatusFault;
using namespace std::chrono_literals;

// Status and chunk time limits far under the 1.5 s and 10 s the access uses when given none
// (checked in the fake-bus tests), so the hang cases end quickly; the time checks below read them
// back as kLimits.status and kLimits.chunk.
constexpr UsbTimeLimits kLimits{300ms, 500ms};
constexpr std::size_t kStreamBytes = 120096; // 7 chunks of 16,384 and one of 5,408
// The same split spelled out: 7 × 16,384 = 114,688, plus 5,408 makes kStreamBytes, so a whole job
// is eight bulk writes.
const std::vector<std::size_t> kChunks = {16384, 16384, 16384, 16384, 16384, 16384, 16384, 5408};

// Byte i holds i modulo 256, since std::iota on uint8_t wraps from 255 back to 0, so a chunk
// received out of order or shifted fails a byte-for-byte comparison.
std::vector<std::uint8_t> streamOf(std::size_t size) {
    std::vector<std::uint8_t> stream(size);
    std::iota(stream.begin(), stream.end(), std::uint8_t{0});
    return stream;
}

// Keeps only the bulk writes, in the order the device saw them, dropping the status control
// requests; tests count chunks by its size.
std::vector<std::size_t> bulkLengths(const emulated::Printer& printer) {
    std::vector<std::size_t> lengths;
    for (const emulated::SeenTransfer& seen : printer.transfers()) {
        if (!seen.control) {
            lengths.push_back(seen.length);
        }
    }
    return lengths;
}

// The listing's path is built from bus and port (bus 1, port 4 gives 1-4:1.0); printerClass false
// leaves out the printer interface, so the device keeps the printer's identifiers but is not
// listed.
emulated::PrinterOptions socket(int bus, int port, int deviceNumber, bool printerClass = true) {
    emulated::PrinterOptions options;
    options.bus = bus;
    options.port = port;
    options.deviceNumber = deviceNumber;
    options.printerClass = printerClass;
    return options;
}

// usbFailureText takes the error number unsigned, so errno constants are cast before the expected
// text is built.
std::string failure(int code) {
    return usbFailureText(static_cast<std::uint32_t>(code));
}

class UsbEmulated : public ::testing::Test {
protected:
    // libusb starts once the printers are on the bus, as in a station started with them plugged.
    UsbPrinterAccess& access() {
        // access_ is constructed on *backend_, so backend_ must exist first; members are destroyed
        // in reverse order, so access_ goes before backend_, and bus_, declared first, outlives
        // libusb.
        if (!backend_) {
            backend_ = std::make_unique<platform::LibusbPrinterBackend>();
            access_ = std::make_unique<UsbPrinterAccess>(*backend_, kLimits);
        }
        return *access_;
    }

    // The device saw the interface released (when it was still there) and every handle closed.
    static void expectLetGo(const emulated::Printer& printer) {
        // An unplugged device sees no release, so claims and releases are compared only while it
        // is on the bus; its handles must close either way.
        if (!printer.unplugged()) {
            EXPECT_EQ(printer.releases(), printer.claims());
        }
        EXPECT_TRUE(printer.waitUntilClosed(5s)) << printer.openHandles() << " still open";
    }

    emulated::Bus bus_;
    std::unique_ptr<platform::LibusbPrinterBackend> backend_;
    std::unique_ptr<UsbPrinterAccess> access_;
};

TEST_F(UsbEmulated, SendsAJobInChunksAndLetsThePrinterGo) {
    emulated::Printer& printer = bus_.add({});
    const std::vector<std::uint8_t> stream = streamOf(kStreamBytes);

    const SendOutcome outcome = access().sendJob(printer.devicePath(), stream);

    EXPECT_EQ(outcome.state, "submitted_to_device");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.bytes, kStreamBytes);
    // All eight bulk writes at their expected sizes, and below, the received bytes match the
    // stream in order.
    EXPECT_EQ(bulkLengths(printer), kChunks);
    EXPECT_EQ(printer.received(), stream);
    // One status request before the first byte: the printer class's GET_PORT_STATUS, one byte.
    const std::vector<emulated::SeenTransfer> seen = printer.transfers();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front().control);
    EXPECT_EQ(seen.front().length, 1U);
    // One claim for the whole job: the status request and the eight writes share a single open.
    EXPECT_EQ(printer.claims(), 1);
    expectLetGo(printer);
}

TEST_F(UsbEmulated, ListsPrintersInBusOrderWithTheirPaths) {
    // Plugged in out of order; a device with the printer's identifiers but no printer interface
    // is not a printer.
    emulated::Printer& second = bus_.add(socket(2, 1, 2));
    emulated::Printer& first = bus_.add(socket(1, 4, 3));
    emulated::Printer& other = bus_.add(socket(1, 2, 4, false));

    // The listing opens and claims each printer to read its status, which is why both printers
    // show one claim below while the device without a printer interface sees nothing.
    const std::vector<UsbPrinterEntry> entries = access().listLabelPrinters();

    ASSERT_EQ(entries.size(), 2U);
    // Sorted by bus, then port, not by plug order: 1-4 comes before 2-1 though it was added
    // second.
    EXPECT_EQ(entries[0].devicePath, "/sys/bus/usb/devices/1-4:1.0");
    EXPECT_EQ(entries[1].devicePath, "/sys/bus/usb/devices/2-1:1.0");
    for (const UsbPrinterEntry& entry : entries) {
        EXPECT_TRUE(entry.accessible) << entry.devicePath;
        EXPECT_EQ(entry.error, "");
        EXPECT_EQ(entry.issue, "");
        EXPECT_EQ(entry.statusNote, "");
    }
    for (const emulated::Printer* printer : {&first, &second}) {
        EXPECT_EQ(printer->claims(), 1) << printer->devicePath();
        expectLetGo(*printer);
    }
    EXPECT_EQ(other.claims(), 0);
    EXPECT_TRUE(other.transfers().empty());

    // Each job goes to the printer of its path only.
    const std::vector<std::uint8_t> stream = streamOf(100);
    // The listing closed its handles, so this job opens the second printer again by its path.
    EXPECT_EQ(access().sendJob(second.devicePath(), stream).state, "submitted_to_device");
    EXPECT_EQ(second.received(), stream);
    EXPECT_TRUE(first.received().empty());
}

TEST_F(UsbEmulated, NoPrinterOnTheBus) {
    EXPECT_TRUE(access().listLabelPrinters().empty());
    // With nothing listed, the path matches no device and the job fails before any open.
    const SendOutcome outcome =
        access().sendJob("/sys/bus/usb/devices/1-1:1.0", streamOf(kStreamBytes));
    EXPECT_EQ(outcome.state, "failed_before_send");
    EXPECT_EQ(outcome.error, "Imprimante MUNBYN déconnectée.");
    EXPECT_EQ(outcome.bytes, 0U);
}

TEST_F(UsbEmulated, TheStatusDecidesWhetherAJobStarts) {
    emulated::Printer& printer = bus_.add({});
    // The statusNote expected when the status is unknown and the job still goes ahead.
    const std::string note = text::kStatusUnavailable;
    struct Case {
        const char* name;
        std::optional<std::uint8_t> status;
        StatusFault fault;
        std::string issue; // of the listing, and the job's error when it does not start
        std::string statusNote;
        bool sent;
    };
    // 0x38 is the ready byte 0x18 plus one bit and is reported as paper empty, although it also
    // holds 0x08 and 0x10, the offline and cover-open bytes; a zero byte, no byte or a stalled
    // request leaves the status unknown and the job is sent, and only an unanswered request
    // refuses it, with the ETIMEDOUT text.
    const Case cases[] = {
        {"ready", 0x18, StatusFault::None, "", "", true},
        {"paper out wins", 0x38, StatusFault::None, text::kPaperEmpty, "", false},
        {"offline", 0x08, StatusFault::None, text::kPrinterOffline, "", false},
        {"cover open", 0x10, StatusFault::None, text::kPrinterError, "", false},
        {"zero byte", 0x00, StatusFault::None, "", note, true},
        {"no byte", std::nullopt, StatusFault::None, "", note, true},
        {"request stalled", 0x18, StatusFault::Stall, "", note, true},
        {"request timed out", 0x18, StatusFault::Hang, failure(ETIMEDOUT), "", false},
    };
    // One printer serves every case, so status and fault are set again each time and no case
    // inherits the previous one's answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        printer.setStatus(c.status);
        printer.setStatusFault(c.fault);

        const std::vector<UsbPrinterEntry> entries = access().listLabelPrinters();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_TRUE(entries[0].accessible);
        EXPECT_EQ(entries[0].issue, c.issue);
        EXPECT_EQ(entries[0].statusNote, c.statusNote);

        const std::size_t before = bulkLengths(printer).size();
        // 20,000 bytes is one chunk of 16,384 and one of 3,616, hence two more bulk writes when
        // the job starts.
        const SendOutcome outcome = access().sendJob(printer.devicePath(), streamOf(20000));
        if (c.sent) {
            EXPECT_EQ(outcome.state, "submitted_to_device");
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(outcome.bytes, 20000U);
            EXPECT_EQ(bulkLengths(printer).size(), before + 2);
        } else {
            EXPECT_EQ(outcome.state, "failed_before_send");
            EXPECT_EQ(outcome.error, c.issue);
            EXPECT_EQ(outcome.bytes, 0U);
            EXPECT_EQ(bulkLengths(printer).size(), before); // not a byte written
        }
        // Checked after each case, so a refused job must release and close like a sent one.
        expectLetGo(printer);
    }
    // The unanswered status requests were given up after the status time limit.
    int cancelled = 0;
    // Only the hang case leaves a control request unanswered, once for its listing and once for
    // its job, hence two; a stalled request is answered at once and not cancelled. Each wait must
    // reach the limit less 20 ms of slack and stay under ten times the limit.
    for (const emulated::SeenTransfer& seen : printer.transfers()) {
        if (seen.control && seen.cancelled) {
            ++cancelled;
            EXPECT_GE(seen.waited, kLimits.status - 20ms);
            EXPECT_LT(seen.waited, kLimits.status * 10);
        }
    }
    EXPECT_EQ(cancelled, 2);
}

TEST_F(UsbEmulated, APrinterHeldElsewhereIsNeitherTakenNorWritten) {
    emulated::Printer& printer = bus_.add({});
    // Both ways of being held elsewhere give the EBUSY text.
    const std::string busy = failure(EBUSY);
    struct Case {
        const char* name;
        bool claimedElsewhere;
        const char* driver;
    };
    const Case cases[] = {{"claimed by another program", true, ""},
                          {"usblp bound", false, "usblp"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets both flags, so the usblp case runs with the other program's claim
        // dropped.
        printer.setClaimedElsewhere(c.claimedElsewhere);
        printer.setDriver(c.driver);

        const std::vector<UsbPrinterEntry> entries = access().listLabelPrinters();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_FALSE(entries[0].accessible);
        EXPECT_EQ(entries[0].error, busy);
        EXPECT_EQ(entries[0].issue, "");
        EXPECT_EQ(entries[0].statusNote, "");

        const SendOutcome outcome = access().sendJob(printer.devicePath(), streamOf(100));
        EXPECT_EQ(outcome.state, "failed_before_send");
        EXPECT_EQ(outcome.error, busy);
        EXPECT_EQ(outcome.bytes, 0U);
        // Refused at the claim: not even the status request reaches the device, and no claim is
        // counted.
        EXPECT_TRUE(printer.transfers().empty());
        EXPECT_EQ(printer.claims(), 0);
        expectLetGo(printer);
    }
}

TEST_F(UsbEmulated, APrinterPulledOutBeforeTheJobIsDisconnected) {
    emulated::Printer& printer = bus_.add({});
    // Listed first, so libusb has seen the device before it goes.
    ASSERT_EQ(access().listLabelPrinters().size(), 1U);
    bus_.unplug(printer);

    const SendOutcome outcome = access().sendJob(printer.devicePath(), streamOf(100));
    EXPECT_EQ(outcome.state, "failed_before_send");
    EXPECT_EQ(outcome.error, "Imprimante MUNBYN déconnectée.");
    // The unplugged printer is dropped from the listing as well.
    EXPECT_TRUE(access().listLabelPrinters().empty());
}

TEST_F(UsbEmulated, AStalledEndpointIsClearedBeforeTheNextJob) {
    emulated::Printer& printer = bus_.add({});
    // Index 0: the first bulk write stalls.
    printer.setBulkFault(BulkFault::Stall, 0);
    const std::vector<std::uint8_t> stream = streamOf(20000);

    const SendOutcome stalled = access().sendJob(printer.devicePath(), stream);
    EXPECT_EQ(stalled.state, "needs_review");
    EXPECT_EQ(stalled.error, failure(EPIPE));
    EXPECT_EQ(stalled.bytes, 0U);
    // The stalled job does not clear the halt; the clearing comes with the next open, seen below
    // as exactly one.
    EXPECT_EQ(printer.clearHalts(), 0);

    const SendOutcome next = access().sendJob(printer.devicePath(), stream);
    EXPECT_EQ(next.state, "submitted_to_device");
    EXPECT_EQ(printer.clearHalts(), 1);
    EXPECT_EQ(printer.received(), stream);
    expectLetGo(printer);
}

// A job that starts and does not end: what the device took of the failed chunk is not counted.
struct JobFault {
    const char* name;
    BulkFault fault;
    std::size_t faultBytes; // what the device takes of the third chunk
    int error;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const JobFault& fault, std::ostream* out) {
    *out << fault.name;
}

class UsbEmulatedJobFault : public UsbEmulated, public ::testing::WithParamInterface<JobFault> {};

TEST_P(UsbEmulatedJobFault, EndsInReviewWithTheWholeChunksAccepted) {
    const JobFault& c = GetParam();
    emulated::Printer& printer = bus_.add({});
    // Index 2 is the third chunk; faultBytes is how much of it the device keeps before the fault.
    printer.setBulkFault(c.fault, 2, c.faultBytes);
    const std::vector<std::uint8_t> stream = streamOf(kStreamBytes);

    const SendOutcome outcome = access().sendJob(printer.devicePath(), stream);

    EXPECT_EQ(outcome.state, "needs_review");
    EXPECT_EQ(outcome.error, failure(c.error));
    // Two whole chunks, 2 × 16,384; whatever the device took of the third is not counted, yet
    // received holds 32,768 + faultBytes bytes.
    EXPECT_EQ(outcome.bytes, 32768U);
    EXPECT_EQ(bulkLengths(printer), (std::vector<std::size_t>{16384, 16384, 16384}));
    const std::vector<std::uint8_t> received = printer.received();
    EXPECT_EQ(received.size(), 32768U + c.faultBytes);
    // What got through is a prefix of the stream, compared over the received range only.
    EXPECT_TRUE(std::equal(received.begin(), received.end(), stream.begin()));
    if (c.fault == BulkFault::Hang) {
        // The hung third write is the last transfer, cancelled after the chunk limit.
        const emulated::SeenTransfer third = printer.transfers().back();
        EXPECT_TRUE(third.cancelled);
        EXPECT_GE(third.waited, kLimits.chunk - 20ms);
        EXPECT_LT(third.waited, kLimits.chunk * 10);
    }
    expectLetGo(printer);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsbEmulatedJobFault,
    ::testing::Values(JobFault{"stall", BulkFault::Stall, 0, EPIPE},
                      JobFault{"short", BulkFault::Short, 100, EIO},
                      JobFault{"timeout", BulkFault::Hang, 1000, ETIMEDOUT},
                      JobFault{"unplugBetweenChunks", BulkFault::UnplugBefore, 0, ENODEV},
                      JobFault{"unplugInsideChunk", BulkFault::UnplugInside, 10, ENODEV}),
    [](const ::testing::TestParamInfo<JobFault>& fault) { return std::string(fault.param.name); });

TEST_F(UsbEmulated, WhatThePrinterReceivedIsReadBackAsLabels) {
    const test::TempDir temp;
    const std::filesystem::path folder = temp.path();
    emulated::PrinterOptions options;
    options.folder = folder;
    emulated::Printer& printer = bus_.add(options);
    // 800 × 1200 grey values, 255 being white; the first 800 × 600 values, the upper 600 rows, are
    // set to 0.
    LabelImage label; // 100 × 150 mm, 800 × 1200 dots
    label.format = PixelFormat::grey;
    label.pixels.assign(800U * 1200U, 255);
    std::fill_n(label.pixels.begin(), 800U * 600U, 0); // the top half black
    const Bytes stream = encodeTspl(label);

    ASSERT_EQ(access().sendJob(printer.devicePath(), stream).state, "submitted_to_device");
    // The files are read only once the device saw every handle closed, when the job has been taken
    // whole.
    ASSERT_TRUE(printer.waitUntilClosed(5s));

    // The emulated printer keeps the raw stream and each decoded label in the folder, numbered
    // from job 0001 and label 1; no error file means it decoded the stream.
    std::ifstream written(folder / "job-0001.tspl", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(written), {}), stream);
    const QImage printed(QString::fromStdString((folder / "job-0001-label-1.png").string()));
    ASSERT_EQ(printed.size(), QSize(800, 1200));
    // (10, 10) lies in the black top half, (790, 1190) in the white bottom half.
    EXPECT_EQ(qGray(printed.pixel(10, 10)), 0);
    EXPECT_EQ(qGray(printed.pixel(790, 1190)), 255);
    EXPECT_FALSE(std::filesystem::exists(folder / "job-0001.error.txt"));
}

// A printer recorded as umockdev-record writes it (its sysfs description, and the URBs of one
// label), played back to the station's USB access: a shop's recording becomes a test this way.
// The recording in tests/data/usb is the emulated printer's own, and stays so (the first test).
const std::string kRecordedLabel =
    "SIZE 100.00 mm,150.00 mm\r\nDIRECTION 0,0\r\nREFERENCE 0,0\r\nCLS\r\nPRINT 1,1\r\n";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST_F(UsbEmulated, TheEmulatedPrinterRecordsOneLabelAsUmockdevRecordDoes) {
    const test::TempDir temp;
    emulated::PrinterOptions options;
    // The emulated printer writes its own request log of the job here, to be compared with the
    // stored one.
    options.recordIoctl = temp.path() / "realwriter-130b.ioctl";
    emulated::Printer& printer = bus_.add(options);
    ASSERT_EQ(access().sendJob(printer.devicePath(), bytesOf(kRecordedLabel)).state,
              "submitted_to_device");
    ASSERT_TRUE(printer.waitUntilClosed(5s));

    const std::filesystem::path data = test::dataDir() / "usb";
    // Both the device description and the request log must equal the stored recording byte for
    // byte.
    EXPECT_EQ(printer.description(), fileText(data / "realwriter-130b.umockdev"));
    EXPECT_EQ(fileText(options.recordIoctl), fileText(data / "realwriter-130b.ioctl"));
}

TEST_F(UsbEmulated, ARecordedPrinterIsListedAsItWas) {
    const std::filesystem::path data = test::dataDir() / "usb";
    emulated::PrinterOptions options;
    options.replayDevice = data / "realwriter-130b.umockdev";
    options.replayIoctl = data / "realwriter-130b.ioctl";
    emulated::Printer& printer = bus_.add(options);

    const std::vector<UsbPrinterEntry> entries = access().listLabelPrinters();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].devicePath, "/sys/bus/usb/devices/1-1:1.0");
    EXPECT_EQ(entries[0].issue, ""); // the recorded status byte: ready
    EXPECT_EQ(entries[0].statusNote, "");
    // No request of the listing strayed from the recording.
    EXPECT_EQ(printer.replayMismatches(), 0);
    EXPECT_TRUE(printer.waitUntilClosed(5s));
}

TEST_F(UsbEmulated, ARecordedLabelIsSentAsRecorded) {
    const std::filesystem::path data = test::dataDir() / "usb";
    emulated::PrinterOptions options;
    options.replayDevice = data / "realwriter-130b.umockdev";
    options.replayIoctl = data / "realwriter-130b.ioctl";
    emulated::Printer& printer = bus_.add(options);

    const SendOutcome outcome = access().sendJob(printer.devicePath(), bytesOf(kRecordedLabel));
    EXPECT_EQ(outcome.state, "submitted_to_device") << outcome.error;
    EXPECT_EQ(printer.replayMismatches(), 0);
    EXPECT_EQ(printer.received(), bytesOf(kRecordedLabel));

    // Past the recording, the printer stalls every request: its status is unknown, and the
    // stream it did not take in the recording is refused.
    const SendOutcome other = access().sendJob(printer.devicePath(), bytesOf("CLS\r\n"));
    // The status request and the bulk write each miss the recording, the two mismatches: the
    // stalled status request leaves the status unknown so the job goes on, then the stalled write
    // ends it for review with nothing counted.
    EXPECT_EQ(other.state, "needs_review");
    EXPECT_EQ(other.error, failure(EPIPE));
    EXPECT_EQ(other.bytes, 0U);
    EXPECT_EQ(printer.replayMismatches(), 2);
}

// The printer channel's operations on the station's own USB backend (no virtual printer), as the
// station runs them, with the printer pulled out and plugged in again.
class ChannelOnUsb : public ::testing::Test {
protected:
    // channel_ is built on messenger_, declared before it so it exists first.
    ChannelOnUsb() : channel_(messenger_, protocol::printer::channelName()) {}

    // Called after the test plugs its printers, so libusb starts with them on the bus; each
    // attempt's JSON record is read back from the journal folder.
    void startHost() {
        platform::PrinterSetup setup; // no virtual printer: libusb
        setup.journalFolder = temp_.path() / "attempts";
        setup.usbLimits = {300ms, 3s};
        std::vector<std::unique_ptr<OperationGroup>> groups;
        groups.push_back(platform::makePrinterOperations(setup));
        host_ = std::make_unique<ChannelHost>(messenger_, window_, std::move(groups));
    }

    test_device::Answer call(const std::string& method, engine::Value arguments = {}) {
        return test_device::invokeAndWait(channel_, method, std::move(arguments));
    }

    // Prepares a 100 × 150 label and returns its document id, or an empty string when preparation
    // fails.
    std::string calibrate() {
        const test_device::Answer prepared =
            call("calibration", engine::Value(engine::ValueMap{{"paper", "100x150"}}));
        EXPECT_FALSE(prepared.failed) << prepared.message;
        return prepared.failed ? std::string() : prepared.text("id");
    }

    test_device::Answer print(const std::string& printer, const std::string& documentId) {
        return call("print",
                    engine::Value(engine::ValueMap{
                        {"printerID", printer}, {"documentID", documentId}, {"paperReady", true}}));
    }

    // The ids the printers method answers, which are the device paths.
    std::vector<std::string> printerIds() {
        std::vector<std::string> ids;
        const test_device::Answer printers = call("printers");
        EXPECT_FALSE(printers.failed) << printers.message;
        for (const engine::Value& entry : printers.value.asList()) {
            ids.push_back(entry.asMap().get("id").asString());
        }
        return ids;
    }

    emulated::Bus bus_;
    test::TempDir temp_;
    engine::Messenger messenger_;
    test_device::PickerWindow window_;
    engine::MethodChannel channel_;
    std::unique_ptr<ChannelHost> host_;
};

TEST_F(ChannelOnUsb, ALabelInFlightAtTheUnplugIsForReviewAndThePrinterIsOfferedAgainElsewhere) {
    emulated::PrinterOptions options;
    // 16,384 bytes at 200,000 per second take about 82 ms, long enough for the timer to pull the
    // printer inside the third chunk.
    options.bytesPerSecond = 200000; // a 16 KiB chunk takes about 80 ms
    emulated::Printer& printer = bus_.add(options);
    startHost();
    const std::string firstPath = printer.devicePath();
    ASSERT_EQ(printerIds(), std::vector<std::string>{firstPath});

    // Pulled out while the third chunk travels.
    QTimer watch;
    watch.setInterval(5);
    // Every 5 ms: once the device has seen a third bulk write, stop and unplug, so two chunks are
    // whole and the third is cut.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (bulkLengths(printer).size() >= 3) {
            watch.stop();
            bus_.unplug(printer);
        }
    });
    watch.start();
    const std::string documentId = calibrate();
    const test_device::Answer printed = print(firstPath, documentId);
    ASSERT_FALSE(printed.failed) << printed.message;
    EXPECT_EQ(printed.text("state"), "needs_review");
    EXPECT_EQ(printed.text("error"), failure(ENODEV));
    // 32,768 is the two whole chunks.
    EXPECT_EQ(printed["bytes"], engine::Value(std::int64_t{32768}));
    const std::string record =
        test_device::readFile(temp_.path() / "attempts" / (printed.text("attemptID") + ".json"));
    // The journal keeps the same state and byte count.
    EXPECT_NE(record.find("\"state\":\"needs_review\",\"bytes\":32768,"), std::string::npos)
        << record;
    EXPECT_TRUE(printer.waitUntilClosed(5s));
    EXPECT_TRUE(printerIds().empty());

    // The label is not sent again: its document is spent.
    const test_device::Answer again = print(firstPath, documentId);
    // A spent document is refused, and the device got no more bytes.
    EXPECT_TRUE(again.failed);
    EXPECT_EQ(printer.received().size(), 32768U);

    // Plugged into another socket: listed under its new path, the old one is gone.
    bus_.plugAgain(printer, 5);
    const std::string secondPath = printer.devicePath();
    EXPECT_EQ(secondPath, "/sys/bus/usb/devices/1-5:1.0");
    // Polled, as the listing learns of the plug only after some delay.
    EXPECT_TRUE(test::waitUntil([&] { return printerIds() == std::vector{secondPath}; }));
    // The old path matches no device any more.
    EXPECT_EQ(print(firstPath, calibrate()).text("error"), "Imprimante MUNBYN déconnectée.");
    const test_device::Answer next = print(secondPath, calibrate());
    EXPECT_EQ(next.text("state"), "submitted_to_device") << next.text("error");
    EXPECT_TRUE(printer.waitUntilClosed(5s));
}

} // namespace
} // namespace pellix::printing
