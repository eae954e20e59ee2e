/*
 * Simulates a USB label printer inside a folder, steered by its control.json, which is read again
 * before every list, open, status request and write. VirtualLabelPrinter lists one device and
 * opens it only when the control allows and it wins an exclusive flock on device.lock. The
 * VirtualConnection it returns owns that lock descriptor until it is destroyed. Accepted bytes are
 * appended to a numbered .tspl job file and fed to a TsplReader, and each decoded label is saved
 * as a PNG. The first TSPL error stops decoding for the rest of that connection and is written to
 * an .error.txt beside the job.
 */
#include "pellix_print/platform/linux/virtual_label_printer.h"

#include "pellix_print/printing/tspl_reader.h"

#include <QImage>
#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace pellix::platform {
namespace {

using printing::PortStatusReply;
using printing::WriteReply;

constexpr const char* kControlFile = "control.json";
constexpr const char* kLockFile = "device.lock";

// Left-pads with zeros up to width, e.g. numbered(7, 4) gives "0007"; a longer number such as
// 12345 is kept whole.
std::string numbered(unsigned number, int width) {
    std::string digits = std::to_string(number);
    if (digits.size() < static_cast<std::size_t>(width)) {
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    }
    return digits;
}

// The next free job number of the folder.
unsigned nextJobNumber(const std::filesystem::path& folder) {
    // Only 13-character names of the form "job-" + four characters + ".tspl" count, so label PNGs
    // and error files are skipped. For example, job-0007.tspl next to job-0003.tspl gives 8. An
    // empty or unreadable folder gives 1.
    unsigned highest = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 13 && name.starts_with("job-") && name.ends_with(".tspl")) {
            try {
                highest = std::max(highest, static_cast<unsigned>(std::stoul(name.substr(4, 4))));
            } catch (const std::exception&) {
                // not one of ours
            }
        }
    }
    return highest + 1;
}

void writeLabelPng(const printing::DecodedLabel& label, const std::filesystem::path& file) {
    // Dots are row-major, widthDots bytes per row, one grey level each. A failed save is only
    // reported, and the job carries on.
    QImage image(label.widthDots, label.heightDots, QImage::Format_Grayscale8);
    for (std::int32_t y = 0; y < label.heightDots; ++y) {
        std::copy_n(label.dots.data() + static_cast<std::size_t>(y) * label.widthDots,
                    label.widthDots, image.scanLine(y));
    }
    if (!image.save(QString::fromStdString(file.string()), "PNG")) {
        std::cerr << "virtual printer: cannot write " << file << '\n';
    }
}

// One job on the virtual printer, from open to close.
class VirtualConnection : public printing::UsbPrinterConnection {
public:
    VirtualConnection(std::filesystem::path folder, int lock)
        : folder_(std::move(folder))
        , lock_(lock) {}
    // The reader is finished only if a job file was opened, i.e. at least one byte was taken. A
    // stream that ends mid-command is then noted beside the job.
    ~VirtualConnection() override {
        if (job_.is_open()) {
            try {
                reader_.finish();
            } catch (const printing::TsplError& error) {
                noteError(error.what());
            }
        }
        ::close(lock_); // lets go of the printer
    }
    VirtualConnection(const VirtualConnection&) = delete;
    VirtualConnection& operator=(const VirtualConnection&) = delete;

    // Checks run in this order: statusError wins over "unsupported", and "none" answers with zero
    // bytes. Only a set status byte is answered as one byte.
    PortStatusReply readPortStatus(std::chrono::milliseconds) override {
        const VirtualPrinterControl control = VirtualPrinterControl::load(folder_);
        if (control.statusError != 0) {
            return {control.statusError, 0, 0};
        }
        if (control.statusUnsupported) {
            return {EOPNOTSUPP, 0, 0};
        }
        if (!control.status.has_value()) {
            return {0, 0, 0};
        }
        return {0, 1, *control.status};
    }

    WriteReply write(std::span<const std::uint8_t> chunk,
                     std::chrono::milliseconds limit) override {
        // writeError is checked before any stall or short-transfer setting.
        const VirtualPrinterControl control = VirtualPrinterControl::load(folder_);
        if (control.writeError != 0) {
            return {control.writeError, 0};
        }
        // Example: with stallAfterBytes 100, received_ 80 and a 50-byte chunk, 20 bytes are taken
        // and ETIMEDOUT is reported after the full limit. Every later write takes 0 bytes and
        // times out again. The max() keeps taken at 0 once received_ has passed the limit.
        if (control.stallAfterBytes.has_value() &&
            received_ + chunk.size() > *control.stallAfterBytes) {
            // The printer takes what it can and then nothing more: the transfer runs out of time.
            const std::size_t taken = static_cast<std::size_t>(
                std::max<std::uint64_t>(*control.stallAfterBytes, received_) - received_);
            take(chunk.first(taken));
            std::this_thread::sleep_for(limit);
            return {ETIMEDOUT, taken};
        }
        // With shortTransferBytes 16, a 50-byte chunk reports success for 16 bytes, and the caller
        // must send the other 34.
        std::size_t taken = chunk.size();
        if (control.shortTransferBytes.has_value()) {
            taken = std::min<std::size_t>(taken, *control.shortTransferBytes);
        }
        take(chunk.first(taken));
        return {0, taken};
    }

private:
    void take(std::span<const std::uint8_t> bytes) {
        // An empty transfer never creates a job file, so a job exists only once data arrives.
        if (bytes.empty()) {
            return;
        }
        if (!job_.is_open()) {
            jobNumber_ = nextJobNumber(folder_);
            // The number is picked when the first bytes arrive, so each connection writes its own
            // job file.
            job_.open(folder_ / ("job-" + numbered(jobNumber_, 4) + ".tspl"), std::ios::binary);
        }
        job_.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // Flushing after every chunk lets another program read the job while it is still being
        // sent.
        job_.flush();
        received_ += bytes.size();
        // A damaged stream is still recorded byte for byte but is no longer decoded.
        if (damaged_) {
            return;
        }
        try {
            reader_.feed(bytes);
            for (const printing::DecodedLabel& label : reader_.takeLabels()) {
                // Labels are numbered from 1 within the job.
                ++labels_;
                writeLabelPng(label, folder_ / ("job-" + numbered(jobNumber_, 4) + "-label-" +
                                                std::to_string(labels_) + ".png"));
            }
        } catch (const printing::TsplError& error) {
            damaged_ = true;
            noteError(error.what());
        }
    }

    // A stream the printer cannot read prints nothing more; the reason goes beside the job.
    void noteError(const std::string& message) {
        std::ofstream(folder_ / ("job-" + numbered(jobNumber_, 4) + ".error.txt"))
            << message << '\n';
    }

    std::filesystem::path folder_;
    int lock_;
    std::ofstream job_;
    unsigned jobNumber_ = 0;
    std::uint64_t received_ = 0;
    printing::TsplReader reader_;
    bool damaged_ = false;
    unsigned labels_ = 0;
};

// A value of the wrong kind, such as "5" or 1.5, silently gives the fallback.
int integerOr(const nlohmann::json& control, const char* key, int fallback) {
    const auto found = control.find(key);
    return found != control.end() && found->is_number_integer() ? found->get<int>() : fallback;
}

// Only non-negative integers count; a negative or non-integer value means no limit.
std::optional<std::uint64_t> countOf(const nlohmann::json& control, const char* key) {
    const auto found = control.find(key);
    if (found != control.end() && found->is_number_unsigned()) {
        return found->get<std::uint64_t>();
    }
    return std::nullopt;
}

} // namespace

VirtualPrinterControl VirtualPrinterControl::load(const std::filesystem::path& folder) {
    VirtualPrinterControl control;
    // A missing file gives the defaults without a message.
    std::ifstream in(folder / kControlFile);
    if (!in) {
        return control;
    }
    try {
        // json.value throws when a key has the wrong type, so one bad entry (e.g. "attached":
        // "yes" or "status": 300) discards the whole file, not just that key.
        const nlohmann::json json = nlohmann::json::parse(in);
        control.attached = json.value("attached", true);
        control.heldOpen = json.value("heldOpen", false);
        control.listError = integerOr(json, "listError", 0);
        control.statusError = integerOr(json, "statusError", 0);
        control.writeError = integerOr(json, "writeError", 0);
        control.stallAfterBytes = countOf(json, "stallAfterBytes");
        control.shortTransferBytes = countOf(json, "shortTransferBytes");
        if (const auto status = json.find("status"); status != json.end()) {
            if (status->is_number_unsigned() && status->get<std::uint64_t>() <= 255) {
                control.status = static_cast<std::uint8_t>(status->get<std::uint64_t>());
            } else if (status->is_string() && status->get<std::string>() == "unsupported") {
                control.status.reset();
                control.statusUnsupported = true;
            } else if (status->is_string() && status->get<std::string>() == "none") {
                control.status.reset();
            } else {
                throw std::invalid_argument("\"status\" is 0-255, \"unsupported\" or \"none\"");
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "virtual printer: " << (folder / kControlFile) << " ignored: " << error.what()
                  << '\n';
        // Every setting falls back to its default at once, including attached = true.
        return VirtualPrinterControl();
    }
    return control;
}

void VirtualPrinterControl::save(const std::filesystem::path& folder) const {
    // ordered_json keeps the keys in the order written below.
    nlohmann::ordered_json json;
    json["attached"] = attached;
    json["listError"] = listError;
    // "unsupported" is written first because load clears the byte whenever it reads that word.
    if (statusUnsupported) {
        json["status"] = "unsupported";
    } else if (status.has_value()) {
        json["status"] = *status;
    } else {
        json["status"] = "none";
    }
    json["statusError"] = statusError;
    json["heldOpen"] = heldOpen;
    if (stallAfterBytes.has_value()) {
        json["stallAfterBytes"] = *stallAfterBytes;
    }
    if (shortTransferBytes.has_value()) {
        json["shortTransferBytes"] = *shortTransferBytes;
    }
    json["writeError"] = writeError;
    std::filesystem::create_directories(folder);
    const std::filesystem::path temporary = folder / "control.json.tmp";
    std::ofstream(temporary) << json.dump(2) << '\n';
    // The rename replaces any previous control file in one step.
    std::filesystem::rename(temporary, folder / kControlFile);
}

VirtualLabelPrinter::VirtualLabelPrinter(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

std::vector<std::string> VirtualLabelPrinter::listPrinterPaths() {
    const VirtualPrinterControl control = VirtualPrinterControl::load(folder_);
    // listError is checked before attached, so the error is raised even while unplugged.
    if (control.listError != 0) {
        throw std::system_error(control.listError, std::generic_category());
    }
    if (!control.attached) {
        return {};
    }
    return {kDevicePath};
}

std::unique_ptr<printing::UsbPrinterConnection> VirtualLabelPrinter::open(const std::string& path,
                                                                          int& error) {
    const VirtualPrinterControl control = VirtualPrinterControl::load(folder_);
    // An unknown path or an unplugged printer is ENODEV. A held printer is EBUSY before the lock
    // file is touched.
    if (path != kDevicePath || !control.attached) {
        error = ENODEV;
        return nullptr;
    }
    if (control.heldOpen) {
        error = EBUSY;
        return nullptr;
    }
    std::error_code folderError;
    // A folder that cannot be made is reported by the lock file's open just below.
    std::filesystem::create_directories(folder_, folderError);
    // O_CLOEXEC keeps child processes from inheriting the descriptor and, with it, the lock.
    const int lock = ::open((folder_ / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        error = errno;
        return nullptr;
    }
    // Exclusive, like the real printer: a second open, from this or another program, is "busy".
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means someone else holds the lock, and it is reported as the real printer
        // would report it.
        error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(lock);
        return nullptr;
    }
    error = 0;
    // The connection now owns the descriptor; closing it in the destructor frees the printer.
    return std::make_unique<VirtualConnection>(folder_, lock);
}

} // namespace pellix::platform
