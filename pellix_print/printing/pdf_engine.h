#pragma once

#include "pellix_print/printing/label_image.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pellix::printing {

// A page box in the engine's own unit (PDF points for poppler), as stored: a box written with
// x1 > x2 may come with a negative width.
struct PdfBox {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

struct PdfPageGeometry {
    PdfBox mediaBox;
    PdfBox cropBox;
    int rotationDegrees = 0; // clockwise, as the page's /Rotate asks
};

// Top-down pixels in `format` (see PixelFormat), no padding between rows.
struct RenderedPage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    Bytes pixels;
    PixelFormat format = PixelFormat::bgra;
    // What the engine could not read or draw as written while drawing the page (a damaged stream,
    // stray bytes in its content), in its own words; empty when the page drew cleanly.
    std::vector<std::string> problems;
};

// One opened PDF. Its calls fail with PlatformFailure when the engine itself fails.
class PdfDocument {
public:
    virtual ~PdfDocument() = default;
    // Encrypted in any way, even when it opens without a password.
    virtual bool isPasswordProtected() = 0;
    virtual int pageCount() = 0;
    virtual PdfPageGeometry firstPageGeometry() = 0;
    // Renders the whole of page 0 over opaque white, with its grey levels, at width × height
    // pixels or as close to it as the engine can get. A page drawn only in greys may come in grey
    // format: the same pixels, one byte each.
    virtual RenderedPage renderFirstPage(std::int32_t width, std::int32_t height) = 0;
};

class PdfEngine {
public:
    virtual ~PdfEngine() = default;
    // A length of the page boxes in millimetres: width × 25.4 / 72 for PDF points, computed in that
    // order, so a page written at a bound (411.0236220472441 pt, 145 mm) lands on it.
    virtual double millimetres(double length) const = 0;
    // How far, in the boxes' unit, a crop box may differ from the media box and still count as
    // no crop: 0.1 DIP, that is 0.075 point.
    virtual double cropTolerance() const = 0;
    // Opens a document from a copy of the bytes (the only one it keeps); fails with
    // PlatformFailure when it cannot.
    virtual std::unique_ptr<PdfDocument> open(std::span<const std::uint8_t> bytes) = 0;
};

} // namespace pellix::printing
