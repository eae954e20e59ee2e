#pragma once

#include "pellix/build_config.h"

#include <string>

// The printer channel: its name, methods, argument and result keys, shared by the application
// module (client) and the host program (server).
namespace pellix::protocol::printer {

inline std::string channelName() {
    return std::string(build::kOrganisationId) + ".print/printer";
}

namespace method {
inline constexpr const char* kPrinters = "printers";
inline constexpr const char* kPreparePdf = "preparePDF";
inline constexpr const char* kSelectPdf = "selectPDF";
inline constexpr const char* kCalibration = "calibration";
inline constexpr const char* kPrint = "print";
} // namespace method

namespace key {
// arguments
inline constexpr const char* kBytes = "bytes";
inline constexpr const char* kName = "name";
inline constexpr const char* kPath = "path";
inline constexpr const char* kPaper = "paper";
inline constexpr const char* kPrinterId = "printerID";
inline constexpr const char* kDocumentId = "documentID";
inline constexpr const char* kPaperReady = "paperReady";
// printer map
inline constexpr const char* kId = "id";
inline constexpr const char* kAccessible = "accessible";
inline constexpr const char* kError = "error";
inline constexpr const char* kIssue = "issue";
inline constexpr const char* kStatusNote = "statusNote";
// prepared-document map
inline constexpr const char* kWidthMm = "widthMM";
inline constexpr const char* kHeightMm = "heightMM";
inline constexpr const char* kPreview = "preview";
// print-result map
inline constexpr const char* kState = "state";
inline constexpr const char* kAttemptId = "attemptID";
inline constexpr const char* kByteCount = "bytes";
} // namespace key

namespace paper {
inline constexpr const char* k100x150 = "100x150";
inline constexpr const char* k4x6 = "4x6";
} // namespace paper

namespace state {
inline constexpr const char* kSubmittedToDevice = "submitted_to_device";
inline constexpr const char* kFailedBeforeSend = "failed_before_send";
inline constexpr const char* kNeedsReview = "needs_review";
} // namespace state

inline constexpr const char* kErrorCode = "print_error";

} // namespace pellix::protocol::printer
