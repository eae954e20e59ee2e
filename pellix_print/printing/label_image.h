#pragma once

#include "pellix_print/printing/operation.h"

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace pellix::printing {

using Bytes = std::vector<std::uint8_t>;

// Goes with our rasterisation and TSPL encoding in every prepared document name and attempt record.
inline constexpr const char* kEncoderTag = "130B-white1-win-v1";

// The printer's resolution: 8 dots per millimetre (203.2 dpi).
inline constexpr int kDotsPerMillimetre = 8;
inline constexpr double kDotsPerInch = 203.2;

// Input PDFs and PNG previews are each limited to 20 MiB.
inline constexpr std::uint64_t kMaximumDocumentBytes = 20971520;

namespace text {
inline constexpr const char* kWrongLabelImage =
    "Le PDF doit être une étiquette portrait 100 × 150 mm ou 4 × 6 pouces.";
inline constexpr const char* kEmptyOrTooLarge =
    "Un PDF d’une seule page est requis (20 Mo maximum).";
inline constexpr const char* kEncryptedOrNotOnePage =
    "Un PDF non chiffré d’une seule page est requis.";
inline constexpr const char* kCropped =
    "Le PDF possède un recadrage : utiliser l’étiquette originale sans recadrage.";
inline constexpr const char* kNotPortraitLabel =
    "Le PDF doit être en portrait, au format 100 × 150 mm ou 4 × 6 pouces, sans rotation.";
inline constexpr const char* kUnexpectedProportions = "Proportions du rendu PDF inattendues.";
inline constexpr const char* kDocumentTooLarge = "Le document dépasse 20 Mo.";
inline constexpr const char* kDocumentIncomplete = "Document incomplet.";
inline constexpr const char* kCalibrationImpossible = "Création de la mire impossible.";
// A PDF whose page the engine could not read or draw as written: printing it would put a label
// with parts missing, or a blank one, on a parcel.
inline constexpr const char* kDamaged =
    "Le PDF est endommagé : son contenu ne peut pas être lu en entier.";
// A page that would print no black dot: a blank label would be reported as printed.
inline constexpr const char* kNothingToPrint = "L’étiquette ne contient rien à imprimer.";
} // namespace text

// A failure whose message is the French text shown to the operator, unchanged.
class LabelError : public OperationError {
public:
    using OperationError::OperationError;
};

// Steps of the PDF and imaging engines that can fail without a text of ours.
enum class LabelEngineStep {
    openPdf = 1,
    findFirstPage,
    renderPage,
    pdfTooLargeForEngine,
    encodePng,
    readStream,
};

const std::error_category& labelEngineCategory();
std::error_code make_error_code(LabelEngineStep step);

// An engine (PDF, imaging) failed: a platform failure, answered as kPlatformFailurePrefix
// followed by the step's description.
class PlatformFailure : public std::system_error {
public:
    explicit PlatformFailure(LabelEngineStep step) : std::system_error(make_error_code(step)) {}
};

// How a label's pixels are stored, each row without padding:
// - bgra: four bytes per dot, blue, green, red, alpha (straight alpha);
// - grey: one byte per dot, the level of an opaque grey dot: the dot blue = green = red = level,
//   alpha 255. Most labels are grey; they take a quarter of the memory this way.
enum class PixelFormat { bgra, grey };

std::size_t bytesPerDot(PixelFormat format);

// One label at printer resolution. `pixels` holds `heightDots` rows from top to bottom, each
// `widthDots` dots in `format`; `preview` is the PNG of the same pixels. The image owns both
// buffers; moving it moves them.
struct LabelImage {
    double widthMM = 100.0;
    double heightMM = 150.0;
    std::int32_t widthDots = 800;
    std::int32_t heightDots = 1200;
    PixelFormat format = PixelFormat::bgra;
    Bytes pixels;
    Bytes preview;
};

// The label's pixels as blue, green, red, alpha, whatever their format (a grey label is widened).
Bytes bgraPixels(const LabelImage& image);

// Whether the label prints at least one black dot: a dot that, composed over white paper, is
// darker than the middle grey, as the TSPL encoding decides it.
bool printsAnyDot(const LabelImage& image);

// Dots for a length in millimetres: 8 per mm, halves rounded away from zero.
std::int64_t dotsForMillimetres(double millimetres);

// Fails with text::kWrongLabelImage unless the image is a portrait label of 95-105 × 145-155 mm
// whose dot sizes and pixel buffer match its size in millimetres.
void checkLabelImage(const LabelImage& image);

// Writes a PNG of the given top-down blue-green-red-alpha pixels (straight alpha) to `out`, with
// its resolution set to `dotsPerInch`.
class PngEncoder {
public:
    virtual ~PngEncoder() = default;
    virtual void writePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                          double dotsPerInch, std::ostream& out) = 0;
    // The same for opaque grey levels, one byte per pixel; the PNG decodes to the same pixels as
    // writePng's of the widened picture. By default, widens them and calls writePng.
    virtual void writeGreyPng(const std::uint8_t* levels, std::int32_t width, std::int32_t height,
                              double dotsPerInch, std::ostream& out);
};

// What a preview of blue-green-red-alpha pixels needs to hold: whether every pixel is opaque and,
// if so, whether every one is grey (blue = green = red).
struct BgraContent {
    bool opaque = true;
    bool grey = true;
};
BgraContent inspectBgra(const std::uint8_t* pixels, std::size_t count);

// Fills `image.preview` with the PNG of its pixels at printer resolution.
void encodePreview(LabelImage& image, PngEncoder& encoder);

// The whole content of an in-memory stream, read from position 0: fails with
// text::kDocumentTooLarge beyond 20 MiB and text::kDocumentIncomplete when fewer bytes arrive
// than the stream announced.
Bytes readAllBytes(std::istream& stream);

} // namespace pellix::printing

template <> struct std::is_error_code_enum<pellix::printing::LabelEngineStep> : std::true_type {};
