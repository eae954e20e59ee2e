/*
 * Runs the printer channel's operations around one prepared-label slot that they share.
 * preparePdf, selectPdf and calibration each empty the slot first and build a label. storePrepared
 * then fills the slot with that label and a fresh identifier, answered with the label's name, size
 * and preview. print accepts only the identifier last stored, consumes the slot, encodes the label
 * as TSPL, journals the attempt before and after the USB send, and answers a receipt. Arguments
 * arrive as engine Values and are read leniently through argumentMap and textArgument.
 */
#include "pellix_print/printing/printer_operations.h"

#include "pellix_print/printing/calibration_label.h"
#include "pellix_print/printing/pdf_label.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "protocol/printer_channel.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace pellix::printing {
namespace {

namespace key = protocol::printer::key;
namespace method = protocol::printer::method;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;

// Arguments are read leniently: anything but a map reads as an empty map, and a text key
// holding anything but a text reads as empty.
const ValueMap& argumentMap(const Value& arguments) {
    // A function-local static lives for the whole program, so the reference returned for a non-map
    // argument stays valid.
    static const ValueMap empty;
    const ValueMap* map = arguments.ifMap();
    return map != nullptr ? *map : empty;
}

std::string textArgument(const Value& arguments, std::string_view name) {
    const std::string* value = argumentMap(arguments).get(name).ifString();
    return value != nullptr ? *value : std::string();
}

// The file name of a path: the text after its last "\" or "/".
std::string lastComponent(const std::string& path) {
    // For example, "C:\labels\box.pdf" gives "box.pdf", and a path ending in a separator gives an
    // empty name.
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

Bytes readPdfFile(const std::string& path) {
    const std::filesystem::path file(path);
    std::error_code error;
    // The error_code form does not throw, so a missing file or an empty path arrives here as an
    // error, answered with the system's description.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        throw OperationError("Taille du fichier illisible : " +
                             systemErrorDescription(error, "size of " + path));
    }
    // The size is checked before allocating, so the buffer below never exceeds
    // kMaximumDocumentBytes.
    if (size > kMaximumDocumentBytes) {
        throw OperationError(text::kPdfTooLarge);
    }
    std::ifstream in(file, std::ios::binary);
    Bytes bytes(static_cast<std::size_t>(size));
    // Also fails when the stream could not open, or when the file is now shorter than the size
    // read above.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        throw OperationError(text::kPdfUnreadable);
    }
    return bytes;
}

} // namespace

std::string encoderSuffix() {
    return std::string(" · ") + kEncoderTag;
}

std::string newIdentifier(Crypto& crypto) {
    std::array<std::uint8_t, 16> bytes{};
    crypto.randomBytes(bytes);
    // A random GUID, as the system makes them: version 4, RFC 4122 variant.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0FU) | 0x40U);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3FU) | 0x80U);
    constexpr const char* digits = "0123456789ABCDEF";
    std::string identifier;
    identifier.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes, that is
        // 8-4-4-4-12 hexadecimal digits.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            identifier += '-';
        }
        identifier += digits[bytes[index] >> 4U];
        identifier += digits[bytes[index] & 0x0FU];
    }
    return identifier;
}

void PrinterOperations::addTo(OperationTable& table) {
    // Each lambda captures this, so the table's entries are usable only while this group lives.
    table.operations[method::kPrinters] = [this](const Value&) { return printers(); };
    table.operations[method::kPreparePdf] = [this](const Value& arguments) {
        return preparePdf(arguments);
    };
    table.operations[method::kSelectPdf] = [this](const Value& arguments) {
        return selectPdf(arguments);
    };
    table.operations[method::kCalibration] = [this](const Value& arguments) {
        return calibration(arguments);
    };
    table.operations[method::kPrint] = [this](const Value& arguments) { return print(arguments); };
}

Value PrinterOperations::printers() {
    ValueList list;
    for (const UsbPrinterEntry& entry : usb_.listLabelPrinters()) {
        list.emplace_back(ValueMap{
            {key::kId, Value(entry.devicePath)},
            {key::kName, Value(kLabelPrinterName)},
            {key::kAccessible, Value(entry.accessible)},
            {key::kError, Value(entry.error)},
            {key::kIssue, Value(entry.issue)},
            {key::kStatusNote, Value(entry.statusNote)},
        });
    }
    return Value(std::move(list));
}

Value PrinterOperations::preparePdf(const Value& arguments) {
    // A preparation that starts leaves nothing printable until it succeeds.
    preparedId_.clear();
    preparedLabel_ = LabelImage();
    // Missing bytes and a value of another type both give kPdfMissing.
    const Bytes* pdf = argumentMap(arguments).get(key::kBytes).ifBytes();
    if (pdf == nullptr) {
        throw OperationError(text::kPdfMissing);
    }
    LabelImage label = renderPdfLabel(*pdf, services_.pdfEngine, services_.pngEncoder);
    // A missing name reads as empty, in which case the answered name is only the encoder suffix.
    return storePrepared(std::move(label), textArgument(arguments, key::kName));
}

Value PrinterOperations::selectPdf(const Value& arguments) {
    preparedId_.clear();
    preparedLabel_ = LabelImage();
    const std::string path = textArgument(arguments, key::kPath);
    const Bytes pdf = readPdfFile(path);
    LabelImage label = renderPdfLabel(pdf, services_.pdfEngine, services_.pngEncoder);
    return storePrepared(std::move(label), lastComponent(path));
}

Value PrinterOperations::calibration(const Value& arguments) {
    preparedId_.clear();
    preparedLabel_ = LabelImage();
    // Any paper value other than k4x6, including none at all, passes false.
    const bool fourBySix = textArgument(arguments, key::kPaper) == protocol::printer::paper::k4x6;
    LabelImage label = drawCalibrationLabel(fourBySix, services_.canvases, services_.pngEncoder);
    return storePrepared(std::move(label), text::kCalibrationName);
}

Value PrinterOperations::storePrepared(LabelImage label, const std::string& name) {
    preparedLabel_ = std::move(label);
    // The label is stored before the identifier is made; if newIdentifier raises, the slot keeps a
    // label with an empty identifier, which print refuses.
    preparedId_ = newIdentifier(services_.crypto);
    return Value(ValueMap{
        {key::kId, Value(preparedId_)},
        {key::kName, Value(name + encoderSuffix())},
        {key::kWidthMm, Value(preparedLabel_.widthMM)},
        {key::kHeightMm, Value(preparedLabel_.heightMM)},
        {key::kPreview, Value(preparedLabel_.preview)},
    });
}

Value PrinterOperations::print(const Value& arguments) {
    // 1. A failed check changes nothing.
    const bool* paperReady = argumentMap(arguments).get(key::kPaperReady).ifBool();
    const std::string printerId = textArgument(arguments, key::kPrinterId);
    // paperReady must be present, a boolean and true. The document identifier must equal the
    // stored one, so a stale identifier from an earlier preparation is refused.
    if (paperReady == nullptr || !*paperReady || preparedId_.empty() ||
        textArgument(arguments, key::kDocumentId) != preparedId_ || printerId.empty()) {
        throw OperationError(text::kPrintNotReady);
    }
    // 2. From here the prepared label is consumed, whatever happens.
    const LabelImage label = std::move(preparedLabel_);
    // A moved-from LabelImage is left valid but unspecified, so it is reset to a known empty
    // label.
    preparedLabel_ = LabelImage();
    preparedId_.clear();

    // 3. A new attempt identifier, the TSPL stream and its digest.
    const std::string attemptId = newIdentifier(services_.crypto);
    // If encoding or hashing raises here, the slot is already empty and the label must be prepared
    // again.
    const Bytes stream = encodeTspl(label);
    const std::string digest = services_.crypto.sha256Hex(stream);

    // 4. Nothing reaches the printer unless the attempt is on the disk first.
    services_.journal.writeAttemptRecord(attemptId, protocol::printer::state::kNeedsReview, 0,
                                         digest);
    // 5. Send, then record the outcome. A failure to record the outcome leaves the first record
    // ("needs_review") in place.
    const SendOutcome outcome = usb_.sendJob(printerId, stream);
    // Both records share attemptId and digest; this second one carries the outcome's state and
    // byte count.
    services_.journal.writeAttemptRecord(attemptId, outcome.state, outcome.bytes, digest);

    // 6. The receipt.
    return Value(ValueMap{
        {key::kState, Value(outcome.state)},
        {key::kAttemptId, Value(attemptId)},
        {key::kError, Value(outcome.error)},
        {key::kByteCount, Value(static_cast<std::int64_t>(outcome.bytes))},
    });
}

} // namespace pellix::printing
