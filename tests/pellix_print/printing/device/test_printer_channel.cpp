/*
 * Exercises the printer channel from end to end against a virtual label printer. Each test issues
 * named calls (calibration, preparePDF, selectPDF, printers, print) through the DeviceTest
 * fixture, then checks the answer map, the job files the virtual printer writes and the JSON
 * attempt records in the journal folder. VirtualPrinterControl knobs, applied through control,
 * make the device report status bytes, stalls, short transfers, I/O errors, a held lock or
 * detachment. Together the tests pin down the print path: one prepared document at a time,
 * consumed once an attempt gets past argument checks even if it then fails, and a state of
 * submitted_to_device, failed_before_send or needs_review.
 */
#include "device_fixture.h"
#include "pellix_print/platform/linux/qt_label_canvas.h"
#include "pellix_print/platform/linux/qt_png_encoder.h"
#include "pellix_print/printing/attempt_journal.h"
#include "pellix_print/printing/calibration_label.h"
#include "pellix_print/printing/usb_printer.h"

#include <QCryptographicHash>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <sys/file.h>
#include <unistd.h>

namespace pellix::printing::test_device {
namespace {

// The single message for every refused print call: wrong, missing or mistyped arguments, or a
// document that is no longer the prepared one.
constexpr const char* kNotReady =
    "Préparer le PDF, sélectionner l’imprimante et confirmer le papier.";
// Appended to every prepared document's name; the same text without the separator is what the
// journal records as the encoder.
constexpr const char* kSuffix = " · 130B-white1-win-v1";
// Identifiers are uppercase hexadecimal in groups of 8-4-4-4-12; regex_match requires the whole
// text to match.
const std::regex kIdentifier("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// Hex SHA-256 of a file's bytes, compared with the streamSHA256 field of a journal record.
std::string sha256OfFile(const std::filesystem::path& file) {
    const std::string content = readFile(file);
    return QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// A file whose size can be queried but whose content cannot be read in full: one without read
// permission, or, for the superuser whom permissions do not bind, a kernel attribute file that
// announces more bytes than it holds.
std::optional<std::filesystem::path> unreadableFile(const std::filesystem::path& folder) {
    // For a non-root user, a file with every permission bit removed still has a size, but opening
    // it for reading fails.
    if (::geteuid() != 0) {
        const std::filesystem::path locked = folder / "locked.pdf";
        std::ofstream(locked) << "%PDF-1.4\n";
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        return locked;
    }
    const std::filesystem::path attribute = "/sys/devices/system/cpu/online";
    std::error_code error;
    const std::uintmax_t announced = std::filesystem::file_size(attribute, error);
    // The attribute is used only if its stated size is larger than what a read returns; otherwise
    // the caller skips the test.
    if (error || announced <= readFile(attribute).size()) {
        return std::nullopt;
    }
    return attribute;
}

// Walks the whole happy path: prepare, list, print, then compare the bytes written, the single
// journal record and the printed image.
TEST_F(DeviceTest, CalibrationPrintedOnTheVirtualPrinterIsSubmittedAndJournalled) {
    const Answer prepared = call("calibration", Value(ValueMap{{key::kPaper, "100x150"}}));
    ASSERT_FALSE(prepared.failed) << prepared.message;
    EXPECT_EQ(prepared.text(key::kName), std::string("Étiquette de calibration") + kSuffix);
    EXPECT_EQ(prepared[key::kWidthMm], Value(100.0));
    EXPECT_EQ(prepared[key::kHeightMm], Value(150.0));
    EXPECT_TRUE(std::regex_match(prepared.text(key::kId), kIdentifier));

    const Answer printers = call("printers");
    ASSERT_FALSE(printers.failed) << printers.message;
    ASSERT_EQ(printers.value.asList().size(), 1U);
    EXPECT_EQ(printers.value.asList()[0],
              Value(ValueMap{{key::kId, platform::VirtualLabelPrinter::kDevicePath},
                             {key::kName, "MUNBYN RealWriter 130B"},
                             {key::kAccessible, true},
                             {key::kError, ""},
                             {key::kIssue, ""},
                             {key::kStatusNote, ""}}));

    // Print must be given the identifier that the calibration answer returned.
    const Answer printed = call("print", printArguments(prepared.text(key::kId)));
    ASSERT_FALSE(printed.failed) << printed.message;
    EXPECT_EQ(printed.text(key::kState), "submitted_to_device");
    EXPECT_EQ(printed.text(key::kError), "");
    EXPECT_EQ(printed[key::kByteCount], Value(std::int64_t{120096}));
    const std::string attemptId = printed.text(key::kAttemptId);
    EXPECT_TRUE(std::regex_match(attemptId, kIdentifier));
    // Each attempt gets its own identifier, distinct from the document's.
    EXPECT_NE(attemptId, prepared.text(key::kId));

    // The printer took the whole stream and printed one label.
    EXPECT_EQ(jobFiles(),
              (std::vector<std::filesystem::path>{"job-0001-label-1.png", "job-0001.tspl"}));
    // The size on disk equals byteCount in the answer, so the count covers the whole stream.
    EXPECT_EQ(std::filesystem::file_size(printerFolder / "job-0001.tspl"), 120096U);

    // Exactly one record, final, with the digest of the bytes the printer received.
    EXPECT_EQ(filesIn(journalFolder), std::vector<std::filesystem::path>{attemptId + ".json"});
    // The record is compared as exact text, so field order and the absence of whitespace are part
    // of what is checked.
    EXPECT_EQ(readFile(journalFolder / (attemptId + ".json")),
              "{\"id\":\"" + attemptId +
                  "\",\"state\":\"submitted_to_device\",\"bytes\":120096,\"encoder\":\"130B-"
                  "white1-win-v1\",\"streamSHA256\":\"" +
                  sha256OfFile(printerFolder / "job-0001.tspl") + "\"}");

    // The printed label is the calibration label, dot for dot (it is drawn in pure black and
    // white, so every pixel is one dot).
    platform::QtLabelCanvasFactory canvases;
    platform::QtPngEncoder png;
    // label.pixels is laid out row by row, 800 pixels wide and 4 bytes per pixel; only the first
    // byte of each pixel is compared.
    const LabelImage label = drawCalibrationLabel(false, canvases, png);
    const QImage printedLabel(
        QString::fromStdString((printerFolder / "job-0001-label-1.png").string()));
    ASSERT_EQ(printedLabel.width(), 800);
    ASSERT_EQ(printedLabel.height(), 1200);
    int differences = 0;
    int blackDots = 0;
    for (int y = 0; y < 1200; ++y) {
        for (int x = 0; x < 800; ++x) {
            const std::uint8_t* pixel =
                label.pixels.data() + (static_cast<std::size_t>(y) * 800 + x) * 4;
            // Each source pixel must be pure black or white, otherwise an exact match with the
            // printed dot would mean nothing.
            ASSERT_TRUE(pixel[0] == 0 || pixel[0] == 255);
            // For example, a source byte 0 against a printed gray 0 matches and counts as a black
            // dot, while 255 against 0 counts as one difference.
            const int dot = qGray(printedLabel.pixel(x, y));
            differences += dot != pixel[0] ? 1 : 0;
            blackDots += dot == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(differences, 0);
    EXPECT_GT(blackDots, 1000); // border, square, ruler and texts
}

// Each case sets what the virtual printer answers to a status request, then checks both the
// listing and whether a print starts.
TEST_F(DeviceTest, StatusBytesDecideWhetherAJobStarts) {
    struct Case {
        const char* what;
        std::optional<std::uint8_t> status;
        bool unsupported;
        int statusError;
        std::string issue;
        std::string note;
    };
    const std::string unavailable =
        "État papier/capot indisponible. Vérifier le papier et fermer le capot avant d’imprimer.";
    // A status the printer reports as a problem yields an issue and blocks printing, with 0x38
    // checking that paper empty wins. A status of 0, an unsupported request, no answer or a stall
    // yields only a note, and printing goes ahead. An I/O error while asking yields the USB
    // failure text as the issue.
    const std::vector<Case> cases = {
        {"0x38 paper empty wins", 0x38, false, 0,
         "Papier épuisé signalé par l’imprimante. Recharger puis confirmer le papier.", ""},
        {"0x08 not selected", 0x08, false, 0,
         "Imprimante hors ligne. Vérifier son alimentation et son état.", ""},
        {"0x10 error bit clear", 0x10, false, 0,
         "Erreur signalée par l’imprimante. Vérifier le papier et le capot.", ""},
        {"0x18 ready", 0x18, false, 0, "", ""},
        {"status byte 0", 0x00, false, 0, "", unavailable},
        {"request not supported", std::nullopt, true, 0, "", unavailable},
        {"no byte answered", std::nullopt, false, 0, "", unavailable},
        {"stalled request", std::nullopt, false, EPIPE, "", unavailable},
        {"I/O failure", std::nullopt, false, EIO, usbFailureText(EIO), ""},
    };
    for (const Case& status : cases) {
        SCOPED_TRACE(status.what);
        // Built fresh for each case, so only this case's fields are set.
        platform::VirtualPrinterControl knobs;
        knobs.status = status.status;
        knobs.statusUnsupported = status.unsupported;
        knobs.statusError = status.statusError;
        control(knobs);

        const Answer printers = call("printers");
        ASSERT_FALSE(printers.failed) << printers.message;
        const Value& entry = printers.value.asList().at(0);
        // The printer stays accessible in every case; status problems are reported in issue, never
        // in error.
        EXPECT_EQ(entry.asMap().get(key::kAccessible), Value(true));
        EXPECT_EQ(entry.asMap().get(key::kIssue), Value(status.issue));
        EXPECT_EQ(entry.asMap().get(key::kStatusNote), Value(status.note));

        // A reported problem stops the job before any byte; an unknown status does not.
        const std::size_t jobsBefore = jobFiles().size();
        const Answer printed = call("print", printArguments(calibrate()));
        ASSERT_FALSE(printed.failed) << printed.message;
        if (status.issue.empty()) {
            EXPECT_EQ(printed.text(key::kState), "submitted_to_device");
            EXPECT_EQ(printed[key::kByteCount], Value(std::int64_t{120096}));
            EXPECT_GT(jobFiles().size(), jobsBefore);
        } else {
            EXPECT_EQ(printed.text(key::kState), "failed_before_send");
            EXPECT_EQ(printed.text(key::kError), status.issue);
            EXPECT_EQ(printed[key::kByteCount], Value(std::int64_t{0}));
            EXPECT_EQ(jobFiles().size(), jobsBefore);
        }
    }
}

// An outside process holds the lock file that the virtual printer uses for exclusive access;
// listing and printing must both report the device as busy.
TEST_F(DeviceTest, APrinterHeldByAnotherProgramCannotBeOpened) {
    if (QStandardPaths::findExecutable(QStringLiteral("flock")).isEmpty()) {
        GTEST_SKIP() << "flock (util-linux) is not installed";
    }
    // Another program holds the printer until its input ends.
    QProcess holder;
    // flock takes the lock, then runs cat, which keeps the lock held until its standard input is
    // closed.
    holder.start(
        QStringLiteral("flock"),
        {QString::fromStdString((printerFolder / "device.lock").string()), QStringLiteral("cat")});
    ASSERT_TRUE(holder.waitForStarted());
    // Polls until a non-blocking exclusive flock on the same file fails, which proves the other
    // process holds it before any call is made.
    ASSERT_TRUE(test::waitUntil([&] {
        const int probe = ::open((printerFolder / "device.lock").c_str(), O_RDWR | O_CLOEXEC);
        const bool held = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (probe >= 0) {
            ::close(probe);
        }
        return held;
    }));

    const std::string busy = usbFailureText(EBUSY);
    const Answer printers = call("printers");
    ASSERT_FALSE(printers.failed) << printers.message;
    // A held device shows as inaccessible with the EBUSY text in error, unlike status problems,
    // which leave it accessible.
    EXPECT_EQ(printers.value.asList().at(0),
              Value(ValueMap{{key::kId, platform::VirtualLabelPrinter::kDevicePath},
                             {key::kName, "MUNBYN RealWriter 130B"},
                             {key::kAccessible, false},
                             {key::kError, busy},
                             {key::kIssue, ""},
                             {key::kStatusNote, ""}}));
    const Answer printed = call("print", printArguments(calibrate()));
    EXPECT_EQ(printed.text(key::kState), "failed_before_send");
    EXPECT_EQ(printed.text(key::kError), busy);
    EXPECT_EQ(printed[key::kByteCount], Value(std::int64_t{0}));
    EXPECT_TRUE(jobFiles().empty());

    // Closing the input ends cat, so flock exits and releases the lock.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished());

    // The same, told through the control file.
    platform::VirtualPrinterControl held;
    held.heldOpen = true;
    control(held);
    EXPECT_EQ(call("printers").value.asList().at(0).asMap().get(key::kError), Value(busy));
    // A default control clears heldOpen before the last print.
    control({});
    // Once the other program has let go, the printer prints again.
    EXPECT_EQ(call("print", printArguments(calibrate())).text(key::kState), "submitted_to_device");
}

// Once a transfer has begun, a failure becomes needs_review rather than failed_before_send, and
// byteCount reports only bytes counted as sent.
TEST_F(DeviceTest, TransferFailuresAfterTheFirstByteNeedReview) {
    struct Case {
        const char* what;
        platform::VirtualPrinterControl knobs;
        std::int64_t bytes;
        std::string error;
    };
    platform::VirtualPrinterControl stallInThirdChunk;
    stallInThirdChunk.stallAfterBytes = 40000; // part of the third chunk arrives, uncounted
    platform::VirtualPrinterControl stallAtOnce;
    stallAtOnce.stallAfterBytes = 0;
    platform::VirtualPrinterControl shortTransfers;
    shortTransfers.shortTransferBytes = 1000;
    platform::VirtualPrinterControl writeError;
    writeError.writeError = EIO;
    // With stallAfterBytes at 40000, the two chunks before the stalling one are counted, 32768
    // bytes, while the part of the third that arrived is not. A stall at 0, a short transfer or a
    // write error all count 0 bytes but are still needs_review.
    const std::vector<Case> cases = {
        {"stall in the third chunk", stallInThirdChunk, 32768, usbFailureText(ETIMEDOUT)},
        {"stall before the first byte", stallAtOnce, 0, usbFailureText(ETIMEDOUT)},
        {"short transfer", shortTransfers, 0, usbFailureText(EIO)},
        {"transfer error", writeError, 0, usbFailureText(EIO)},
    };
    for (const Case& failure : cases) {
        SCOPED_TRACE(failure.what);
        control(failure.knobs);
        const Answer printed = call("print", printArguments(calibrate()));
        ASSERT_FALSE(printed.failed) << printed.message;
        EXPECT_EQ(printed.text(key::kState), "needs_review");
        EXPECT_EQ(printed.text(key::kError), failure.error);
        EXPECT_EQ(printed[key::kByteCount], Value(failure.bytes));
        const std::string record =
            readFile(journalFolder / (printed.text(key::kAttemptId) + ".json"));
        // The journal record agrees with the answer on state and byte count.
        EXPECT_NE(record.find("\"state\":\"needs_review\",\"bytes\":" +
                              std::to_string(failure.bytes) + ","),
                  std::string::npos)
            << record;
    }
}

// Listing succeeded, then the device detaches: print checks again that the printer is present and
// fails before sending.
TEST_F(DeviceTest, APrinterUnpluggedAfterListingFailsBeforeSending) {
    const std::string documentId = calibrate();
    ASSERT_EQ(call("printers").value.asList().size(), 1U);
    platform::VirtualPrinterControl unplugged;
    unplugged.attached = false;
    control(unplugged);

    const Answer printed = call("print", printArguments(documentId));
    ASSERT_FALSE(printed.failed) << printed.message;
    EXPECT_EQ(printed.text(key::kState), "failed_before_send");
    EXPECT_EQ(printed.text(key::kError), "Imprimante MUNBYN déconnectée.");
    EXPECT_EQ(printed[key::kByteCount], Value(std::int64_t{0}));
    // The final state replaced the first record.
    const std::string attemptId = printed.text(key::kAttemptId);
    // One file only: the final state overwrote the attempt's first record instead of adding a
    // second file.
    EXPECT_EQ(filesIn(journalFolder), std::vector<std::filesystem::path>{attemptId + ".json"});
    EXPECT_NE(readFile(journalFolder / (attemptId + ".json"))
                  .find("\"state\":\"failed_before_send\",\"bytes\":0,"),
              std::string::npos);
    // The detached printer no longer appears in the list.
    EXPECT_TRUE(call("printers").value.asList().empty());
}

// A failing device list makes both calls fail outright with print_error, yet the print attempt's
// record remains, at needs_review with 0 bytes.
TEST_F(DeviceTest, AnUnreadableDeviceListFailsThePrintAndTheAttemptStaysForReview) {
    const std::string documentId = calibrate();
    platform::VirtualPrinterControl unreadable;
    unreadable.listError = EIO;
    control(unreadable);

    const Answer printers = call("printers");
    EXPECT_EQ(printers.code, "print_error");
    EXPECT_EQ(printers.message, usbFailureText(EIO));

    const Answer printed = call("print", printArguments(documentId));
    EXPECT_EQ(printed.code, "print_error");
    EXPECT_EQ(printed.message, usbFailureText(EIO));
    const std::vector<std::filesystem::path> records = filesIn(journalFolder);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_NE(readFile(journalFolder / records[0]).find("\"state\":\"needs_review\",\"bytes\":0,"),
              std::string::npos);
    EXPECT_TRUE(jobFiles().empty());
}

TEST_F(DeviceTest, AnUnwritableJournalSendsNothing) {
    // The journal's folder cannot exist: a file stands where one of its parents should be.
    std::ofstream(temp.path() / "data") << "not a folder";
    const std::string documentId = calibrate();

    const Answer printed = call("print", printArguments(documentId));
    EXPECT_TRUE(printed.failed);
    EXPECT_EQ(printed.code, "print_error");
    EXPECT_TRUE(printed.message.starts_with("Création du dossier « ")) << printed.message;
    EXPECT_TRUE(jobFiles().empty());
    // The document was consumed by the attempt all the same.
    EXPECT_EQ(call("print", printArguments(documentId)).message, kNotReady);
}

TEST_F(DeviceTest, AReadOnlyJournalFolderSendsNothing) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    // Read and execute without write: the folder exists, but no record can be created in it.
    std::filesystem::create_directories(journalFolder);
    std::filesystem::permissions(journalFolder, std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_exec);
    const Answer printed = call("print", printArguments(calibrate()));
    // Permissions are restored right after the call, before any check, so the temporary folder can
    // still be removed.
    std::filesystem::permissions(journalFolder, std::filesystem::perms::owner_all);
    EXPECT_EQ(printed.message, "Impossible d’enregistrer la tentative avant impression.");
    EXPECT_TRUE(jobFiles().empty());
}

TEST_F(DeviceTest, PrintChecksLeaveThePreparedDocumentUntilOnePasses) {
    const std::string documentId = calibrate();
    // Each refused set must leave the document prepared: paperReady must be the boolean true, the
    // document id must match exactly including case, printerId must be a text, and the arguments
    // must be a map.
    const std::vector<std::pair<const char*, Value>> refused = {
        {"paperReady missing",
         Value(ValueMap{{key::kPrinterId, platform::VirtualLabelPrinter::kDevicePath},
                        {key::kDocumentId, documentId}})},
        {"paperReady false",
         Value(ValueMap{{key::kPrinterId, platform::VirtualLabelPrinter::kDevicePath},
                        {key::kDocumentId, documentId},
                        {key::kPaperReady, false}})},
        {"paperReady as a text",
         Value(ValueMap{{key::kPrinterId, platform::VirtualLabelPrinter::kDevicePath},
                        {key::kDocumentId, documentId},
                        {key::kPaperReady, "true"}})},
        {"paperReady as a number",
         Value(ValueMap{{key::kPrinterId, platform::VirtualLabelPrinter::kDevicePath},
                        {key::kDocumentId, documentId},
                        {key::kPaperReady, 1}})},
        {"another document",
         Value(ValueMap{{key::kPrinterId, platform::VirtualLabelPrinter::kDevicePath},
                        {key::kDocumentId, "00000000-0000-4000-8000-000000000000"},
                        {key::kPaperReady, true}})},
        {"document id in lower case",
         Value(ValueMap{
             {key::kPrinterId, platform::VirtualLabelPrinter::kDevicePath},
             {key::kDocumentId, QString::fromStdString(documentId).toLower().toStdString()},
             {key::kPaperReady, true}})},
        {"no printer", Value(ValueMap{{key::kDocumentId, documentId}, {key::kPaperReady, true}})},
        {"printer id not a text",
         Value(ValueMap{
             {key::kPrinterId, 7}, {key::kDocumentId, documentId}, {key::kPaperReady, true}})},
        {"arguments not a map", Value("print")},
    };
    for (const auto& [what, arguments] : refused) {
        SCOPED_TRACE(what);
        const Answer answer = call("print", arguments);
        EXPECT_TRUE(answer.failed);
        EXPECT_EQ(answer.code, "print_error");
        EXPECT_EQ(answer.message, kNotReady);
    }
    // Refusals happen before the journal is touched, so its folder is never created.
    EXPECT_FALSE(std::filesystem::exists(journalFolder)); // no attempt was made

    // The corrected call prints; the same document cannot print twice.
    EXPECT_EQ(call("print", printArguments(documentId)).text(key::kState), "submitted_to_device");
    const Answer again = call("print", printArguments(documentId));
    EXPECT_TRUE(again.failed);
    EXPECT_EQ(again.message, kNotReady);
    // The refused second call left no record.
    EXPECT_EQ(filesIn(journalFolder).size(), 1U);
}

TEST_F(DeviceTest, AFailedPreparationLeavesNothingToPrint) {
    const std::string documentId = calibrate();
    // A failed preparation empties the slot, so the calibration prepared just before it can no
    // longer print.
    const Answer failed = call("preparePDF", Value(ValueMap{{key::kName, "colis.pdf"}}));
    EXPECT_EQ(failed.message, "PDF absent.");
    EXPECT_EQ(call("print", printArguments(documentId)).message, kNotReady);

    // Bytes that are no PDF fail too, and also empty the slot.
    const std::string second = calibrate();
    // A single byte 'x' is not a PDF.
    const Answer notPdf = call("preparePDF", Value(ValueMap{{key::kBytes, engine::Bytes{'x'}}}));
    EXPECT_TRUE(notPdf.failed);
    EXPECT_EQ(call("print", printArguments(second)).message, kNotReady);
    EXPECT_TRUE(jobFiles().empty());
}

// A label that would print blank or half drawn is refused from the relay's bytes and from a
// chosen file alike, and leaves nothing to print; the calibration label still prints.
TEST_F(DeviceTest, DamagedAndEmptyLabelsAreRefusedAndLeaveNothingToPrint) {
    const std::filesystem::path damaged = test::dataDir() / "labels" / "damaged";
    const struct {
        const char* file;
        std::string text;
    } cases[] = {
        {"damaged_flate_content.pdf", text::kDamaged},
        {"damaged_content_tail.pdf", text::kDamaged},
        {"blank_page.pdf", text::kNothingToPrint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string before = calibrate();
        const std::string pdf = readFile(damaged / c.file);
        ASSERT_FALSE(pdf.empty());
        // The same file is refused with the same message whether it is sent as bytes or chosen as
        // a file.
        const Answer fromBytes = call(
            "preparePDF", Value(ValueMap{{key::kBytes, engine::Bytes(pdf.begin(), pdf.end())}}));
        EXPECT_TRUE(fromBytes.failed);
        EXPECT_EQ(fromBytes.message, c.text);
        EXPECT_EQ(call("print", printArguments(before)).message, kNotReady);

        // selectPDF takes this path as the picked file; an empty path stands for a cancelled
        // picker.
        window.pickedPath = (damaged / c.file).string();
        const Answer fromFile = call("selectPDF");
        EXPECT_TRUE(fromFile.failed);
        EXPECT_EQ(fromFile.message, c.text);
    }
    EXPECT_TRUE(jobFiles().empty());
    // After all the refusals, a fresh calibration still prints.
    EXPECT_EQ(call("print", printArguments(calibrate())).text(key::kState), "submitted_to_device");
}

// Preparing a second document replaces the first: only the newer identifier is accepted, and the
// printed image has the 4x6 calibration size, 813 by 1219, not 800 by 1200.
TEST_F(DeviceTest, OnlyTheLatestPreparedDocumentPrints) {
    const std::string first = calibrate();
    const std::string second = calibrate("4x6");
    EXPECT_NE(first, second);
    EXPECT_EQ(call("print", printArguments(first)).message, kNotReady);
    const Answer printed = call("print", printArguments(second));
    EXPECT_EQ(printed.text(key::kState), "submitted_to_device");
    const QImage label(QString::fromStdString((printerFolder / "job-0001-label-1.png").string()));
    EXPECT_EQ(label.size(), QSize(813, 1219));
}

TEST_F(DeviceTest, PreparesDocumentsFromBytesFilesAndThePattern) {
    const std::filesystem::path accepted =
        test::dataDir() / "labels" / "accept" / "smart-dato_labelary_label.pdf";
    const std::string pdf = readFile(accepted);
    ASSERT_FALSE(pdf.empty());

    const Answer fromBytes =
        call("preparePDF", Value(ValueMap{{key::kBytes, engine::Bytes(pdf.begin(), pdf.end())}}));
    ASSERT_FALSE(fromBytes.failed) << fromBytes.message;
    // With no name given, the name is the suffix alone.
    EXPECT_EQ(fromBytes.text(key::kName), kSuffix); // no name given
    EXPECT_FALSE(fromBytes[key::kPreview].asBytes().empty());

    // A chosen file keeps its name, accents included.
    const std::filesystem::path chosen = temp.path() / "étiquette colis 12.pdf";
    std::filesystem::copy_file(accepted, chosen);
    window.pickedPath = chosen.string();
    const Answer fromFile = call("selectPDF");
    ASSERT_FALSE(fromFile.failed) << fromFile.message;
    EXPECT_EQ(fromFile.text(key::kName), std::string("étiquette colis 12.pdf") + kSuffix);
    EXPECT_EQ(call("print", printArguments(fromFile.text(key::kId))).text(key::kState),
              "submitted_to_device");

    const Answer fourBySix = call("calibration", Value(ValueMap{{key::kPaper, "4x6"}}));
    EXPECT_EQ(fourBySix[key::kWidthMm], Value(101.6));
    EXPECT_EQ(fourBySix[key::kHeightMm], Value(152.4));
    // Anything but the exact text "4x6" falls back to 100x150: an empty text, a number, or "4X6"
    // in upper case.
    for (const Value& paper : {Value(""), Value("100x150"), Value(4), Value("4X6")}) {
        EXPECT_EQ(call("calibration", Value(ValueMap{{key::kPaper, paper}}))[key::kWidthMm],
                  Value(100.0));
    }
    // A call with no arguments also gives the default paper.
    EXPECT_EQ(call("calibration")[key::kHeightMm], Value(150.0));
}

TEST_F(DeviceTest, ChosenFilesThatCannotBeUsedAreRefused) {
    const std::filesystem::path large = temp.path() / "large.pdf";
    std::ofstream(large).close();
    // 20971520 is 20 × 1024 × 1024. The file one byte larger is refused by size alone, while the
    // file at the limit is read and then fails as a PDF.
    std::filesystem::resize_file(large, 20971521);
    const std::filesystem::path limit = temp.path() / "limit.pdf";
    std::ofstream(limit).close();
    std::filesystem::resize_file(limit, 20971520);

    window.pickedPath = large.string();
    EXPECT_EQ(call("selectPDF").message, "Le PDF dépasse 20 Mo.");
    // At the limit the file is read and judged as a PDF.
    window.pickedPath = limit.string();
    const Answer atLimit = call("selectPDF");
    EXPECT_TRUE(atLimit.failed);
    EXPECT_NE(atLimit.message, "Le PDF dépasse 20 Mo.");

    window.pickedPath = (temp.path() / "gone.pdf").string();
    const Answer gone = call("selectPDF");
    EXPECT_TRUE(gone.failed);
    EXPECT_EQ(gone.code, "print_error");
    // A missing file fails when its size is queried, before any read.
    EXPECT_TRUE(gone.message.starts_with("Taille du fichier illisible : ")) << gone.message;

    // A cancelled picker answers null and leaves the prepared document alone.
    const std::string documentId = calibrate();
    window.pickedPath.clear();
    const Answer cancelled = call("selectPDF");
    EXPECT_FALSE(cancelled.failed);
    EXPECT_TRUE(cancelled.value.isNull());
    EXPECT_EQ(call("print", printArguments(documentId)).text(key::kState), "submitted_to_device");
}

TEST_F(DeviceTest, AChosenFileThatCannotBeReadIsRefusedAndLeavesNothingToPrint) {
    const std::optional<std::filesystem::path> unreadable = unreadableFile(temp.path());
    // Skips when neither kind of unreadable file can be made in this environment.
    if (!unreadable) {
        GTEST_SKIP() << "no file here can be sized but not read";
    }
    const std::string documentId = calibrate();
    window.pickedPath = unreadable->string();
    const Answer refused = call("selectPDF");
    EXPECT_EQ(refused.code, "print_error");
    EXPECT_EQ(refused.message, "Lecture du PDF impossible.");
    // The failed read also emptied the slot.
    EXPECT_EQ(call("print", printArguments(documentId)).message, kNotReady);
}

TEST_F(DeviceTest, TheVirtualPrinterIsUsedOnlyWhenAskedFor) {
    // Without a virtual printer in the setup, the operations use the USB bus, which here lists
    // nothing.
    platform::PrinterSetup setup; // no virtual printer: the USB bus, which has no printer here
    setup.journalFolder = journalFolder;
    std::vector<std::unique_ptr<OperationGroup>> groups;
    groups.push_back(platform::makePrinterOperations(setup));
    // Destroying the fixture's host before creating the new one leaves a single host on the
    // messenger.
    host.reset(); // one host serves the channel at a time
    host = std::make_unique<ChannelHost>(messenger, window, std::move(groups));
    const Answer printers = call("printers");
    ASSERT_FALSE(printers.failed) << printers.message;
    EXPECT_TRUE(printers.value.asList().empty());
    const Answer printed = call("print", printArguments(calibrate()));
    EXPECT_EQ(printed.text(key::kState), "failed_before_send");
    // With nothing on the bus, the print is reported as the printer being disconnected, before any
    // byte is sent.
    EXPECT_EQ(printed.text(key::kError), "Imprimante MUNBYN déconnectée.");
}

} // namespace
} // namespace pellix::printing::test_device
