#pragma once

#include "pellix_print/printing/pdf_engine.h"

#include <string>
#include <vector>

namespace pellix::platform {

// A font of a label that is drawn with another face than its own: neither embedded in the PDF nor
// one of the 14 standard fonts drawn with its metric-compatible face.
struct SubstitutedFont {
    std::string name; // as the PDF names it
    std::string face; // the face poppler draws it with; empty when none was found
    std::string file; // that face's file
};

// The PDF engine of the Linux station: poppler, whose page boxes are in PDF points.
class PopplerPdfEngine : public printing::PdfEngine {
public:
    // Sets up poppler for this process (once). The standard PDF fonts are bound to their
    // metric-compatible faces when a label first needs a font of the machine.
    PopplerPdfEngine();

    double millimetres(double points) const override { return points * 25.4 / 72.0; }
    // 0.1 DIP (1/96 inch) in points.
    double cropTolerance() const override { return 0.075; }
    std::unique_ptr<printing::PdfDocument> open(std::span<const std::uint8_t> bytes) override;

    // The substituted fonts of the first page (its own resources and the forms it draws), each
    // once, as poppler finds them when it draws that page. Nothing for a PDF it cannot open.
    std::vector<SubstitutedFont> substitutedFonts(std::span<const std::uint8_t> bytes);
};

} // namespace pellix::platform
