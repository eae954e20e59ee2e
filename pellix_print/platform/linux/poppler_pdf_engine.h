#pragma once

#include "pellix_print/printing/pdf_engine.h"

namespace pellix::platform {

// The PDF engine of the Linux station: poppler, whose page boxes are in PDF points.
class PopplerPdfEngine : public printing::PdfEngine {
public:
    double millimetres(double points) const override { return points * 25.4 / 72.0; }
    // 0.1 DIP (1/96 inch) in points.
    double cropTolerance() const override { return 0.075; }
    std::unique_ptr<printing::PdfDocument> open(std::span<const std::uint8_t> bytes) override;
};

} // namespace pellix::platform
