/*
 * Emulates a USB label printer under umockdev. Printer hands the testbed a device description,
 * either built from its own descriptors or read from a recorded file, and attaches an ioctl
 * handler to the device's usbfs node. The handler's State answers each ioctl on umockdev's thread.
 * Submitted URBs queue in State with a due time, and each reap hands back the first due one, or
 * else a cancelled one, filling in status and length. Bulk OUT bytes go to `received` and to a
 * JobWriter that saves each claim-to-release job's stream and decoded labels as files. Setters
 * inject status, bulk and per-job faults, or a recording replaces the built-in answers; setters
 * and getters lock the same mutex as the ioctl thread.
 */
#include "tests/support/emulated_printer/emulated_printer.h"

#include "pellix_print/printing/tspl_reader.h"

#include <QImage>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <linux/usbdevice_fs.h>
#include <list>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <thread>
#include <umockdev.h>

namespace pellix::emulated {
namespace {

using Clock = std::chrono::steady_clock;

// Bulk OUT endpoint 1 carries the job. The IN endpoint appears in the descriptors and in replay,
// but the built-in answers reject any transfer on it.
constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr std::uint8_t kInEndpoint = 0x82;
// Answered to GET_DEVICE_ID behind a two-byte length prefix.
constexpr const char* kDeviceId = "MFG:MUNBYN;MDL:RealWriter 130B;CMD:TSPL;CLS:PRINTER;";
// String descriptors 1 to 3, matching the string indexes in the device descriptor; they also fill
// the sysfs manufacturer, product and serial attributes.
const char* const kStrings[] = {"MUNBYN", "RealWriter 130B", "RW130B-0001"};

// Example: 7 gives "0007", the four digits that nextNumber reads back from job-0007.tspl.
std::string numbered(unsigned number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", number);
    return digits;
}

// What one job (claim to release) brought: the stream and the labels it prints, in the same
// files as the virtual printer's.
class JobWriter {
public:
    explicit JobWriter(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // Destruction finishes an open job, so the reader's end checks still run.
    ~JobWriter() { finish(); }
    JobWriter(const JobWriter&) = delete;
    JobWriter& operator=(const JobWriter&) = delete;

    // An empty folder turns the writer off, and empty spans are ignored.
    void take(std::span<const std::uint8_t> bytes) {
        if (folder_.empty() || bytes.empty()) {
            return;
        }
        // The first bytes of a job open a new numbered stream and reset the label count, reader
        // and damage flag; a claim that sends no bulk data leaves no files.
        if (!stream_.is_open()) {
            std::filesystem::create_directories(folder_);
            number_ = nextNumber();
            labels_ = 0;
            reader_ = printing::TsplReader();
            damaged_ = false;
            stream_.open(folder_ / ("job-" + numbered(number_) + ".tspl"), std::ios::binary);
        }
        // The raw stream is written and flushed before decoding, so it stays complete even when
        // the bytes fail to parse.
        stream_.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        stream_.flush();
        // After a parse error, the rest of the job is only stored raw: no more labels or error
        // files come from it.
        if (damaged_) {
            return;
        }
        try {
            reader_.feed(bytes);
            // Labels completed by these bytes are saved at once, so a test can see them before the
            // job is released.
            writeLabels();
        } catch (const printing::TsplError& error) {
            damaged_ = true;
            noteError(error.what());
        }
    }

    void finish() {
        if (!stream_.is_open()) {
            return;
        }
        // Closing the stream makes the next take start a new job number. A reader error at the end
        // is written only if no parse error was already noted.
        stream_.close();
        if (!damaged_) {
            try {
                reader_.finish();
            } catch (const printing::TsplError& error) {
                noteError(error.what());
            }
        }
    }

private:
    // Numbers continue after the highest job-NNNN.tspl already in the folder, so earlier jobs in
    // it are not overwritten. Example: job-0003.tspl and job-0007.tspl give 8. Label and error
    // files are longer than 13 characters, so they never match.
    unsigned nextNumber() const {
        unsigned highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name.size() == 13 && name.starts_with("job-") && name.ends_with(".tspl")) {
                highest = std::max(highest, static_cast<unsigned>(std::stoul(name.substr(4, 4))));
            }
        }
        return highest + 1;
    }

    void writeLabels() {
        for (const printing::DecodedLabel& label : reader_.takeLabels()) {
            // Each dot becomes one gray byte. Rows are copied one by one because a QImage scan
            // line may be padded beyond widthDots.
            QImage image(label.widthDots, label.heightDots, QImage::Format_Grayscale8);
            for (std::int32_t y = 0; y < label.heightDots; ++y) {
                std::copy_n(label.dots.data() + static_cast<std::size_t>(y) * label.widthDots,
                            label.widthDots, image.scanLine(y));
            }
            // Labels are numbered from 1 within each job: job-0002-label-1.png,
            // job-0002-label-2.png, and so on.
            const auto file = folder_ / ("job-" + numbered(number_) + "-label-" +
                                         std::to_string(++labels_) + ".png");
            // A failed save is only reported on stderr; the job goes on.
            if (!image.save(QString::fromStdString(file.string()), "PNG")) {
                std::cerr << "emulated printer: cannot write " << file << '\n';
            }
        }
    }

    void noteError(const std::string& message) {
        // One error file per job number, next to its stream.
        std::ofstream(folder_ / ("job-" + numbered(number_) + ".error.txt")) << message << '\n';
    }

    std::filesystem::path folder_;
    std::ofstream stream_;
    unsigned number_ = 0;
    unsigned labels_ = 0;
    printing::TsplReader reader_;
    bool damaged_ = false;
};

// One URB of a recording in umockdev's ioctl format.
struct RecordedUrb {
    // type and endpoint as usbdevfs_urb holds them; status as the kernel reported it, negative for
    // an error.
    unsigned type = 0;
    unsigned endpoint = 0;
    int status = 0;
    std::size_t bufferLength = 0;
    std::size_t actualLength = 0;
    std::vector<std::uint8_t> bytes; // the whole buffer, or what an IN transfer answered
};

// Only reaped URBs are kept. Each such line gives result, type, endpoint, status, flags, buffer
// length, actual length, an error count and a hex string, in that order; result, flags and the
// error count are read and dropped.
std::vector<RecordedUrb> readRecording(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read the recording " + file.string());
    }
    std::vector<RecordedUrb> urbs;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        int result = 0;
        unsigned flags = 0;
        int errors = 0;
        RecordedUrb urb;
        std::string hex;
        fields >> name;
        if (name != "USBDEVFS_REAPURB" && name != "USBDEVFS_REAPURBNDELAY") {
            continue; // metadata, comments and the ioctls that need no recording
        }
        fields >> result >> urb.type >> urb.endpoint >> urb.status >> flags >> urb.bufferLength >>
            urb.actualLength >> errors >> hex;
        // Each pair of hex digits becomes one byte, and an odd trailing digit is dropped. Example:
        // "0a1b" gives the bytes 0x0a and 0x1b.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            urb.bytes.push_back(
                static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        urbs.push_back(std::move(urb));
    }
    return urbs;
}

// Little-endian, as USB descriptors store multi-byte fields: 0x0200 becomes 00 02.
void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(value >> 8U));
}

} // namespace

// Builds the device descriptor followed by one configuration that holds one interface with two
// bulk endpoints. With printerClass false, the interface is vendor-specific (class 0xFF, subclass
// and protocol 0), so a host that looks for the printer class does not find it.
std::vector<std::uint8_t> descriptors(bool printerClass) {
    std::vector<std::uint8_t> out = {18, 1};
    put16(out, 0x0200);                   // USB 2.0
    out.insert(out.end(), {0, 0, 0, 64}); // class per interface, 64-byte control endpoint
    put16(out, 0x5958);
    put16(out, 0x0130);
    put16(out, 0x0100);
    out.insert(out.end(), {1, 2, 3, 1}); // strings, one configuration
    out.insert(out.end(), {9, 2});
    // wTotalLength covers the configuration (9), the interface (9) and two endpoints (7 each): 32
    // bytes.
    put16(out, 9 + 9 + 7 + 7);
    out.insert(out.end(), {1, 1, 0, 0x80, 50}); // one interface, configuration 1, bus powered
    // Interface 0: printer class (7), printer subclass (1), bidirectional (2).
    out.insert(out.end(), {9, 4, 0, 0, 2, static_cast<std::uint8_t>(printerClass ? 7 : 0xFF),
                           static_cast<std::uint8_t>(printerClass ? 1 : 0),
                           static_cast<std::uint8_t>(printerClass ? 2 : 0), 0});
    // Endpoint descriptors: bulk attribute 2, 512-byte packets, interval 0.
    out.insert(out.end(), {7, 5, kOutEndpoint, 2});
    put16(out, 512);
    out.push_back(0);
    out.insert(out.end(), {7, 5, kInEndpoint, 2});
    put16(out, 512);
    out.push_back(0);
    return out;
}

// The printer's state, shared with umockdev's ioctl thread.
struct Printer::State {
    // One submitted URB waiting to be reaped. It holds references to the host's usbdevfs_urb and
    // its buffer until release.
    struct Urb {
        UMockdevIoctlData* data = nullptr; // the host's struct usbdevfs_urb (a reference)
        UMockdevIoctlData* buffer = nullptr;
        std::size_t seen = 0;                 // index into transfers
        std::optional<Clock::time_point> due; // nullopt: never completes by itself
        int status = 0;
        std::size_t taken = 0;    // bytes taken or answered when it completes
        std::size_t onCancel = 0; // bytes taken when the host cancels it
        bool bulk = false;
    };

    // job takes the folder from the options; an empty folder writes nothing.
    explicit State(const PrinterOptions& printerOptions)
        : options(printerOptions)
        , job(printerOptions.folder) {}
    // Drops the references still held for URBs in urbs, for every client seen, and for the
    // handler.
    ~State() {
        for (Urb& urb : urbs) {
            release(urb);
        }
        for (UMockdevIoctlClient* client : clients) {
            g_object_unref(client);
        }
        if (handler != nullptr) {
            g_object_unref(handler);
        }
    }

    // buffer is null for zero-length URBs, while data is set for every queued URB.
    static void release(Urb& urb) {
        if (urb.buffer != nullptr) {
            g_object_unref(urb.buffer);
        }
        g_object_unref(urb.data);
    }

    // GLib signal trampoline. TRUE tells umockdev the ioctl was handled, and ioctl returns true on
    // every path, completing the client itself.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<State*>(self)->ioctl(client) ? TRUE : FALSE;
    }

    // Runs on umockdev's ioctl thread with the mutex held for the whole request, so each ioctl is
    // one step as seen from the test thread.
    bool ioctl(UMockdevIoctlClient* client) {
        std::unique_lock lock(mutex);
        noteClient(client);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // After an unplug, reap and discard still work, so the host can collect the transfers that
        // ended with ESHUTDOWN; every other request fails with ENODEV.
        if (gone && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
            request != USBDEVFS_DISCARDURB) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return true;
        }
        switch (request) {
        // Reported so the host may submit bulk transfers of any size and may reap after a
        // disconnect.
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(data->data) =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            g_object_unref(data);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_GETDRIVER: {
            // An empty driver stands for an interface with no driver bound, answered with ENODATA.
            if (driver.empty()) {
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return true;
            }
            UMockdevIoctlData* data =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            auto* answer = reinterpret_cast<usbdevfs_getdriver*>(data->data);
            // snprintf cuts a long name to the field's size and always terminates it.
            std::snprintf(answer->driver, sizeof answer->driver, "%s", driver.c_str());
            g_object_unref(data);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
            // A claim fails with EBUSY when the test says another holder has the interface or a
            // driver other than usbfs is bound.
            if (claimedElsewhere || (!driver.empty() && driver != "usbfs")) {
                umockdev_ioctl_client_complete(client, -1, EBUSY);
                return true;
            }
            // Each claim restarts the per-job byte count that jobFaults measure against.
            ++claims;
            jobBytes = 0;
            job.finish(); // a program that died mid-job never released it
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_RELEASEINTERFACE:
            ++releases;
            job.finish();
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_CLEAR_HALT:
            ++clearHalts;
            // Clearing the halt lets the next bulk URB through; URBs already queued keep the
            // -EPIPE they were given.
            halted = false;
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_SETINTERFACE:
        // Accepted without any effect.
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_SUBMITURB:
            submit(client, arg);
            return true;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(client, arg);
            return true;
        case USBDEVFS_DISCARDURB:
            discard(client, arg);
            return true;
        // Unknown requests fail with ENOTTY, the usual errno for an unsupported ioctl.
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
        }
    }

    // Each distinct client is kept with a reference, so openHandles can still ask whether it is
    // connected after it closes.
    void noteClient(UMockdevIoctlClient* client) {
        if (std::ranges::find(clients, client) == clients.end()) {
            clients.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
        }
    }

    // Resolves the host's usbdevfs_urb and buffer into this process, picks status, length and due
    // time, logs a SeenTransfer and queues the URB. The ioctl succeeds except under UnplugBefore;
    // the outcome is only handed back by a later reap.
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        Urb urb;
        urb.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* request = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
        // A negative buffer_length counts as zero and leaves buffer null.
        const auto length = static_cast<std::size_t>(std::max(request->buffer_length, 0));
        if (length > 0) {
            urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer),
                                                     length, nullptr);
        }
        const auto now = Clock::now();
        SeenTransfer seen;
        seen.endpoint = request->endpoint;
        if (replaying) {
            seen.control = request->type == USBDEVFS_URB_TYPE_CONTROL;
            // The 8-byte setup packet of a control transfer is not counted: a 26-byte control URB
            // is seen as 18 bytes.
            seen.length = seen.control && length >= 8 ? length - 8 : length;
            urb.bulk = request->type == USBDEVFS_URB_TYPE_BULK && (request->endpoint & 0x80U) == 0;
            answerFromRecording(urb, *request, length);
        } else if (request->type == USBDEVFS_URB_TYPE_CONTROL && length >= 8) {
            seen.control = true;
            seen.length = length - 8;
            answerControl(urb, length);
        } else if (request->type == USBDEVFS_URB_TYPE_BULK && request->endpoint == kOutEndpoint) {
            seen.length = length;
            // Chunks are numbered from 0 in submission order over the printer's whole life, across
            // jobs and replugs; waitForBulk waits on this count.
            const std::size_t chunk = bulkCount++;
            urb.bulk = true;
            // The fault fires only on chunk faultChunk. partial caps faultBytes at the chunk's
            // length: faultBytes 100 on a 64-byte chunk gives 64.
            const bool faulty = bulkFault != BulkFault::None && chunk == faultChunk;
            const std::size_t partial = std::min(faultBytes, length);
            // UnplugBefore: the device vanishes before it accepts the chunk, so the submit itself
            // fails with ENODEV and nothing is queued. The transfer is still listed, with nothing
            // taken.
            if (faulty && bulkFault == BulkFault::UnplugBefore) {
                gone = true;
                g_object_unref(urb.data);
                if (urb.buffer != nullptr) {
                    g_object_unref(urb.buffer);
                }
                transfers.push_back(seen);
                changed.notify_all();
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return;
            }
            // Without a fault the chunk is taken whole once the rate delay has passed: at 1000
            // bytes per second, a 512-byte chunk is due 512 ms after submission.
            urb.due = now + rateDelay(length);
            urb.taken = length;
            // Job faults apply only to chunks the bulk fault does not pick.
            if (!faulty) {
                applyJobFaults(urb, length);
            }
            // A halted endpoint rejects every chunk with -EPIPE, after the same delay, until
            // CLEAR_HALT.
            if (halted) {
                urb.status = -EPIPE;
                urb.taken = 0;
            } else if (faulty) {
                switch (bulkFault) {
                // Stall halts the endpoint for this chunk and every later one.
                case BulkFault::Stall:
                    halted = true;
                    urb.status = -EPIPE;
                    urb.taken = 0;
                    break;
                case BulkFault::Short:
                    urb.taken = partial;
                    break;
                // Hang: the URB never becomes due; only a discard ends it, reporting partial bytes
                // as taken.
                case BulkFault::Hang:
                    urb.due.reset();
                    urb.onCancel = partial;
                    break;
                // UnplugInside: the chunk ends at once with -ESHUTDOWN and partial bytes, and
                // reaping it marks the device gone.
                case BulkFault::UnplugInside:
                    urb.status = -ESHUTDOWN;
                    urb.taken = partial;
                    urb.due = now;
                    break;
                default:
                    break;
                }
            }
        } else {
            // Any other transfer, such as bulk on the IN endpoint, fails with -EPIPE at the next
            // reap.
            seen.length = length;
            urb.status = -EPIPE; // nothing else is spoken here
            urb.due = now;
        }
        // transfers and submitted share one index, kept in the URB so that completion can update
        // its own entry after later ones were added.
        urb.seen = transfers.size();
        transfers.push_back(seen);
        submitted.push_back(now);
        urbs.push_back(urb);
        changed.notify_all();
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Faults that hold for a whole job, counted from the last claim. Example with hangAfterBytes
    // 1000 and 512-byte chunks: the first chunk is due with 512 taken. The second hangs, gives up
    // 488 bytes if cancelled, and brings jobBytes to 1000. A third finds the limit reached and
    // hangs giving up 0.
    void applyJobFaults(Urb& urb, std::size_t length) {
        if (jobFaults.stall) {
            halted = true;
        }
        if (jobFaults.shortTransferBytes) {
            urb.taken = std::min<std::size_t>(length, *jobFaults.shortTransferBytes);
        }
        if (jobFaults.hangAfterBytes && jobBytes + urb.taken > *jobFaults.hangAfterBytes) {
            urb.due.reset();
            urb.onCancel = static_cast<std::size_t>(
                std::max<std::uint64_t>(*jobFaults.hangAfterBytes, jobBytes) - jobBytes);
        }
        jobBytes += urb.due ? urb.taken : urb.onCancel;
    }

    // The next recorded URB answers this one when it is the same request.
    void answerFromRecording(Urb& urb, const usbdevfs_urb& request, std::size_t length) {
        urb.due = Clock::now();
        // Replay is strictly in order. A request that differs from the next recorded URB fails
        // with -EPIPE and counts as a mismatch without advancing, so the request after it is
        // compared with the same record.
        const RecordedUrb* next = replayed < replay.size() ? &replay[replayed] : nullptr;
        const std::uint8_t* buffer = urb.buffer != nullptr ? urb.buffer->data : nullptr;
        const bool in = (request.endpoint & 0x80U) != 0;
        const bool control = request.type == USBDEVFS_URB_TYPE_CONTROL;
        // What the host sends: a control request's setup, an OUT transfer's bytes.
        const std::size_t compared = control ? std::min<std::size_t>(8, length) : in ? 0 : length;
        const bool same =
            next != nullptr && next->type == request.type && next->endpoint == request.endpoint &&
            next->bufferLength == length && next->bytes.size() >= compared &&
            (compared == 0 ||
             std::equal(next->bytes.begin(),
                        next->bytes.begin() + static_cast<std::ptrdiff_t>(compared), buffer));
        if (!same) {
            ++mismatches;
            urb.status = -EPIPE;
            urb.taken = 0;
            return;
        }
        ++replayed;
        urb.status = next->status;
        // Capped to the room the host gave: a recorded 40-byte answer to a 26-byte control URB (18
        // after the setup) yields 18.
        urb.taken = std::min(next->actualLength, control ? length - 8 : length);
        // What the device answered: after the setup of a control request, or an IN transfer.
        const std::size_t from = control ? 8 : 0;
        if ((control || in) && buffer != nullptr && next->bytes.size() > from) {
            const std::size_t count = std::min(next->bytes.size() - from, length - from);
            std::copy_n(next->bytes.begin() + static_cast<std::ptrdiff_t>(from), count,
                        urb.buffer->data + from);
        }
    }

    // The URB as umockdev-record --ioctl writes it.
    void noteRecord(const usbdevfs_urb& request, const std::uint8_t* buffer, std::size_t length) {
        if (!record.is_open()) {
            return;
        }
        const bool in = (request.endpoint & 0x80U) != 0;
        // IN transfers write only the bytes answered, while OUT and control transfers write the
        // whole buffer, which is the form readRecording reads back.
        const std::size_t shown =
            in ? static_cast<std::size_t>(std::max(request.actual_length, 0)) : length;
        // Every URB is written as REAPURBNDELAY with result 0 and zero errors, whichever reap the
        // host used.
        record << "USBDEVFS_REAPURBNDELAY 0 " << static_cast<unsigned>(request.type) << ' '
               << static_cast<unsigned>(request.endpoint) << ' ' << request.status << ' '
               << request.flags << ' ' << request.buffer_length << ' ' << request.actual_length
               << " 0 ";
        for (std::size_t i = 0; i < shown && buffer != nullptr; ++i) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", buffer[i]);
            record << digits;
        }
        record << '\n';
        record.flush();
    }

    // Integer milliseconds: 100 bytes at 1000 bytes per second give 100 ms, and bytesPerSecond 0
    // means no delay.
    std::chrono::milliseconds rateDelay(std::size_t length) const {
        if (options.bytesPerSecond == 0) {
            return {};
        }
        return std::chrono::milliseconds(length * 1000 / options.bytesPerSecond);
    }

    // Only called with length of at least 8, so the setup packet is present and buffer is set.
    // Each answer is cut to the room after the setup.
    void answerControl(Urb& urb, std::size_t length) {
        std::uint8_t* buffer = urb.buffer->data;
        const std::uint8_t requestType = buffer[0];
        const std::uint8_t request = buffer[1];
        // wValue is little-endian in setup bytes 2 and 3; for GET_DESCRIPTOR its high byte is the
        // descriptor type and its low byte the index.
        const unsigned value = buffer[2] | (buffer[3] << 8U);
        const std::size_t room = length - 8;
        urb.due = Clock::now();
        const auto answer = [&](const std::vector<std::uint8_t>& bytes) {
            urb.taken = std::min(room, bytes.size());
            std::copy_n(bytes.begin(), urb.taken, buffer + 8);
        };
        // The status byte comes from setStatus; with none set, the data stage is empty, as with
        // StatusFault::Empty.
        if (requestType == 0xA1 && request == 1) { // GET_PORT_STATUS
            switch (statusFault) {
            case StatusFault::Stall:
                urb.status = -EPIPE;
                break;
            case StatusFault::Hang:
                // Hang: never due, so only a discard ends this control transfer.
                urb.due.reset();
                break;
            case StatusFault::Empty:
                break;
            case StatusFault::None:
                if (status) {
                    answer({*status});
                }
                break;
            }
        } else if (requestType == 0xA1 && request == 0) { // GET_DEVICE_ID
            // The length prefix counts its own two bytes and is big-endian, unlike USB
            // descriptors.
            const std::size_t size = std::strlen(kDeviceId) + 2;
            std::vector<std::uint8_t> id = {static_cast<std::uint8_t>(size >> 8U),
                                            static_cast<std::uint8_t>(size & 0xFFU)};
            id.insert(id.end(), kDeviceId, kDeviceId + size - 2);
            answer(id);
        } else if (requestType == 0x80 && request == 6 && (value >> 8U) == 3) { // strings
            const unsigned index = value & 0xFFU;
            std::vector<std::uint8_t> text;
            // Index 0 answers the language list. Indexes 1 to 3 become UTF-16LE copies of
            // kStrings, each ASCII character followed by a zero byte, with bLength 2 + 2 per
            // character: a 6-character string gives 14. Higher indexes stall with nothing taken.
            if (index == 0) {
                text = {4, 3, 0x09, 0x04};
            } else if (index <= 3) {
                const std::string name = kStrings[index - 1];
                text = {static_cast<std::uint8_t>(2 + 2 * name.size()), 3};
                for (char c : name) {
                    text.insert(text.end(), {static_cast<std::uint8_t>(c), 0});
                }
            } else {
                urb.status = -EPIPE;
            }
            answer(text);
        } else if (requestType == 0x21 && request == 2) { // SOFT_RESET
        } else {
            // Every other control request stalls, while SOFT_RESET above succeeds with no data.
            urb.status = -EPIPE;
        }
    }

    // Writes the result into the host's usbdevfs_urb, feeds bulk OUT bytes to received and the
    // job, and fills in the SeenTransfer. It then hands the URB's address back through the reap
    // argument, as a reap returns it. A cancelled URB reports -ENOENT with its onCancel bytes and
    // is not written to the recording.
    void complete(Urb& urb, UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool cancelled) {
        auto* request = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
        std::size_t taken = cancelled ? urb.onCancel : urb.taken;
        request->status = cancelled ? -ENOENT : urb.status;
        request->actual_length = static_cast<int>(taken);
        // Only bulk OUT URBs reach the job, and only the bytes taken: a 100-byte Short fault on a
        // 512-byte chunk passes the first 100.
        if (urb.bulk && taken > 0) {
            const std::span<const std::uint8_t> bytes(urb.buffer->data, taken);
            received.insert(received.end(), bytes.begin(), bytes.end());
            job.take(bytes);
        }
        SeenTransfer& seen = transfers[urb.seen];
        seen.taken = taken;
        seen.cancelled = cancelled;
        seen.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                            submitted[urb.seen]);
        // An UnplugInside chunk marks the printer gone here, when it is reaped, not when it was
        // submitted.
        if (urb.status == -ESHUTDOWN) {
            gone = true;
        }
        if (!cancelled) {
            noteRecord(*request, urb.buffer != nullptr ? urb.buffer->data : nullptr,
                       static_cast<std::size_t>(std::max(request->buffer_length, 0)));
        }
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
        g_object_unref(pointer);
        umockdev_ioctl_client_complete(client, 0, 0);
        // The references are dropped only after the pointer is handed back; this copy is the last
        // holder, since the URB was erased from its list.
        release(urb);
        changed.notify_all();
    }

    // Due URBs come first, in submission order, then cancelled ones. With neither, the reap fails
    // with EAGAIN, or with ENODEV once the device is gone and nothing is pending. REAPURB is
    // answered like REAPURBNDELAY and never blocks.
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        const auto now = Clock::now();
        for (auto it = urbs.begin(); it != urbs.end(); ++it) {
            if (it->due && *it->due <= now) {
                Urb urb = *it;
                urbs.erase(it);
                complete(urb, client, arg, false);
                return;
            }
        }
        for (auto it = cancelledUrbs.begin(); it != cancelledUrbs.end(); ++it) {
            Urb urb = *it;
            cancelledUrbs.erase(it);
            complete(urb, client, arg, true);
            return;
        }
        umockdev_ioctl_client_complete(client, -1, gone && urbs.empty() ? ENODEV : EAGAIN);
    }

    // Finds the queued URB by the address the host submitted it from and moves it to
    // cancelledUrbs, to be reaped with -ENOENT. An address that is already completed or unknown
    // gives EINVAL.
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        const auto found = std::ranges::find_if(
            urbs, [&](const Urb& urb) { return urb.data->client_addr == address; });
        if (found == urbs.end()) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        cancelledUrbs.push_back(*found);
        urbs.erase(found);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    PrinterOptions options;
    UMockdevIoctlBase* handler = nullptr;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Answered to GET_PORT_STATUS until setStatus changes it.
    std::optional<std::uint8_t> status = std::uint8_t{0x18};
    StatusFault statusFault = StatusFault::None;
    BulkFault bulkFault = BulkFault::None;
    std::size_t faultChunk = 0;
    std::size_t faultBytes = 0;
    std::vector<RecordedUrb> replay;
    bool replaying = false;
    // Index of the next recorded URB to match.
    std::size_t replayed = 0;
    int mismatches = 0;
    std::ofstream record;
    JobFaults jobFaults;
    // Bytes of the current job as hangAfterBytes counts them; reset by each claim.
    std::uint64_t jobBytes = 0;
    bool claimedElsewhere = false;
    std::string driver;
    bool halted = false;
    bool gone = false;
    std::size_t bulkCount = 0;
    // Pending URBs in submission order, including hanging ones that have no due time.
    std::list<Urb> urbs;
    std::list<Urb> cancelledUrbs;
    std::vector<SeenTransfer> transfers;
    std::vector<Clock::time_point> submitted;
    std::vector<std::uint8_t> received;
    std::vector<UMockdevIoctlClient*> clients;
    int claims = 0;
    int releases = 0;
    int clearHalts = 0;
    JobWriter job;
};

// The recording is loaded before plug, so replay covers the host's first requests. The record file
// opens after plug because its header names node_, which plug sets.
Printer::Printer(UMockdevTestbed* testbed, PrinterOptions options)
    : testbed_(testbed)
    , options_(std::move(options))
    , state_(std::make_shared<State>(options_)) {
    if (!options_.replayIoctl.empty()) {
        state_->replay = readRecording(options_.replayIoctl);
        state_->replaying = true;
    }
    plug();
    if (!options_.recordIoctl.empty()) {
        state_->record.open(options_.recordIoctl);
        state_->record << "@DEV " << node_ << " (usbdevfs)\n";
    }
}

// Detaches the handler from the node it was last attached to.
Printer::~Printer() {
    if (!handlerNode_.empty()) {
        umockdev_testbed_detach_ioctl(testbed_, handlerNode_.c_str(), nullptr);
    }
}

std::string Printer::sysfsName() const {
    return name_;
}

std::string Printer::devicePath() const {
    // Example: sysfs name 1-3 gives /sys/bus/usb/devices/1-3:1.0, interface 0 of configuration 1.
    return "/sys/bus/usb/devices/" + sysfsName() + ":1.0";
}

std::string Printer::deviceNode() const {
    return node_;
}

std::string Printer::syspath() const {
    return syspath_;
}

// Each plug creates a new handler on the current node but keeps State, so counters, transfers,
// received bytes and replay position carry over across replugs.
void Printer::plug() {
    {
        std::lock_guard lock(state_->mutex);
        state_->gone = false;
        state_->halted = false;
    }
    const std::string text = description();
    const auto line = [&](const char* prefix) {
        const std::size_t at = text.find(prefix);
        if (at == std::string::npos) {
            throw std::runtime_error(std::string("no ") + prefix +
                                     "line in the printer's description");
        }
        // Three characters skip the prefix, and the value runs to the end of that line. Example: a
        // P: line ending in usb1/1-3 gives a syspath under /sys and the name 1-3.
        return text.substr(at + 3, text.find('\n', at) - at - 3);
    };
    syspath_ = "/sys" + line("P: ");
    name_ = syspath_.substr(syspath_.rfind('/') + 1);
    node_ = "/dev/" + line("N: ");
    if (state_->handler != nullptr) {
        umockdev_testbed_detach_ioctl(testbed_, handlerNode_.c_str(), nullptr);
        g_object_unref(state_->handler);
    }
    handlerNode_ = node_;
    state_->handler = umockdev_ioctl_base_new();
    // The signal carries the raw State pointer; state_ keeps that State alive as long as this
    // Printer.
    g_signal_connect_data(state_->handler, "handle-ioctl",
                          reinterpret_cast<GCallback>(&State::onIoctl), state_.get(), nullptr,
                          GConnectFlags{});
    GError* error = nullptr;
    // Before the device appears, so that an open on its add event is answered.
    if (!umockdev_testbed_attach_ioctl(testbed_, node_.c_str(), state_->handler, &error)) {
        const std::string message = error != nullptr ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach the printer's ioctl handler: " + message);
    }
    if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
        const std::string message = error != nullptr ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("cannot add the printer: " + message);
    }
}

// A replayDevice file is used as it stands. Otherwise a description in umockdev's text format is
// built from the options, with bus and device numbers zero-padded to three digits in the node,
// BUSNUM and DEVNUM, and unpadded in busnum, devnum and the sysfs path. Example: bus 1, port 3,
// device 5 gives /dev/bus/usb/001/005 and sysfs name 1-3.
std::string Printer::description() const {
    if (!options_.replayDevice.empty()) {
        std::ifstream in(options_.replayDevice);
        if (!in) {
            throw std::runtime_error("cannot read " + options_.replayDevice.string());
        }
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string hex;
    for (std::uint8_t byte : descriptors(options_.printerClass)) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    char bus[8];
    char device[8];
    std::snprintf(bus, sizeof bus, "%03d", options_.bus);
    std::snprintf(device, sizeof device, "%03d", options_.deviceNumber);
    const std::string number = std::to_string(options_.bus);
    return "P: /devices/pci0000:00/0000:00:14.0/usb" + number + "/" + number + "-" +
           std::to_string(options_.port) + "\n" + "N: bus/usb/" + bus + "/" + device + "\n" +
           "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n" + "E: BUSNUM=" + bus +
           "\nE: DEVNUM=" + device + "\n" + "E: DEVNAME=/dev/bus/usb/" + bus + "/" + device + "\n" +
           "E: PRODUCT=5958/130/100\n" + "A: idVendor=5958\\n\n" + "A: idProduct=0130\\n\n" +
           "A: manufacturer=" + kStrings[0] + "\\n\n" + "A: product=" + kStrings[1] + "\\n\n" +
           "A: serial=" + kStrings[2] + "\\n\n" + "A: busnum=" + number + "\\n\n" +
           "A: devnum=" + std::to_string(options_.deviceNumber) + "\\n\n" +
           "A: bConfigurationValue=1\\n\n" + "A: speed=480\\n\n" + "H: descriptors=" + hex + "\n";
}

int Printer::replayMismatches() const {
    std::lock_guard lock(state_->mutex);
    return state_->mismatches;
}

void Printer::unplug() {
    {
        // As the kernel does on a disconnect: the transfers in flight end with ESHUTDOWN, and
        // every later request on the open handles fails with ENODEV. The handles stay answered
        // until they are closed.
        std::lock_guard lock(state_->mutex);
        state_->gone = true;
        const auto now = Clock::now();
        for (State::Urb& urb : state_->urbs) {
            urb.status = -ESHUTDOWN;
            urb.taken = 0;
            urb.due = now;
        }
        state_->changed.notify_all();
    }
    umockdev_testbed_uevent(testbed_, syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath_.c_str());
    // syspath stays empty until the next plug.
    syspath_.clear();
}

// nullopt makes GET_PORT_STATUS answer no bytes.
void Printer::setStatus(std::optional<std::uint8_t> status) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
}

void Printer::setStatusFault(StatusFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->statusFault = fault;
}

// chunk counts bulk OUT chunks from the printer's first, across jobs and replugs, so a fault meant
// for a later job must allow for earlier chunks.
void Printer::setBulkFault(BulkFault fault, std::size_t chunk, std::size_t faultBytes) {
    std::lock_guard lock(state_->mutex);
    state_->bulkFault = fault;
    state_->faultChunk = chunk;
    state_->faultBytes = faultBytes;
}

// Takes effect from the next chunk; bytes already counted in the current job still count toward
// hangAfterBytes.
void Printer::setJobFaults(JobFaults faults) {
    std::lock_guard lock(state_->mutex);
    state_->jobFaults = faults;
}

void Printer::setClaimedElsewhere(bool claimed) {
    std::lock_guard lock(state_->mutex);
    state_->claimedElsewhere = claimed;
}

void Printer::setDriver(std::string driver) {
    std::lock_guard lock(state_->mutex);
    state_->driver = std::move(driver);
}

std::vector<std::uint8_t> Printer::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<SeenTransfer> Printer::transfers() const {
    std::lock_guard lock(state_->mutex);
    return state_->transfers;
}

int Printer::claims() const {
    std::lock_guard lock(state_->mutex);
    return state_->claims;
}

int Printer::releases() const {
    std::lock_guard lock(state_->mutex);
    return state_->releases;
}

int Printer::clearHalts() const {
    std::lock_guard lock(state_->mutex);
    return state_->clearHalts;
}

// Counts the clients still connected among every client that ever sent an ioctl.
int Printer::openHandles() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::ranges::count_if(state_->clients, [](UMockdevIoctlClient* c) {
        return umockdev_ioctl_client_get_connected(c) != FALSE;
    }));
}

// Polls every 10 ms rather than waiting on `changed`, which no disconnect notifies.
bool Printer::waitUntilClosed(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (openHandles() > 0) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Woken by submits and completions. The count includes a chunk whose submit failed under
// UnplugBefore.
bool Printer::waitForBulk(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->bulkCount >= count; });
}

bool Printer::unplugged() const {
    std::lock_guard lock(state_->mutex);
    return state_->gone;
}

// The process must run under umockdev's preload wrapper; otherwise the constructor throws.
Bus::Bus() : testbed_(umockdev_testbed_new()) {
    if (!umockdev_in_mock_environment()) {
        throw std::runtime_error("not running under umockdev-wrapper");
    }
}

// Printers go first, detaching their handlers while the testbed still exists.
Bus::~Bus() {
    printers_.clear();
    g_object_unref(testbed_);
}

Printer& Bus::add(PrinterOptions options) {
    // References returned here stay valid as more printers are added, because each Printer lives
    // on the heap.
    printers_.push_back(std::unique_ptr<Printer>(new Printer(testbed_, std::move(options))));
    return *printers_.back();
}

void Bus::unplug(Printer& printer) {
    printer.unplug();
}

// A replug on the same port still gets a new device number and so a new node, while its State and
// all its counters stay.
void Bus::plugAgain(Printer& printer, std::optional<int> port) {
    if (port) {
        printer.options_.port = *port;
    }
    ++printer.options_.deviceNumber; // the bus numbers each arrival anew
    printer.plug();
}

} // namespace pellix::emulated
