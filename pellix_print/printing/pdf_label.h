#pragma once

#include "pellix_print/printing/label_image.h"
#include "pellix_print/printing/pdf_engine.h"

#include <span>

namespace pellix::printing {

// Checks that the PDF is exactly one portrait label of 95-105 × 145-155 mm (one page, not
// encrypted, no crop, no rotation), whose page draws cleanly and prints at least one black dot,
// and rasterises it at 8 dots per mm with its PNG preview. Fails with LabelError carrying the
// operator's text, or PlatformFailure when the engine fails.
LabelImage renderPdfLabel(std::span<const std::uint8_t> pdf, PdfEngine& engine,
                          PngEncoder& pngEncoder);

// The same without the preview, for a caller that shows none.
LabelImage renderPdfLabel(std::span<const std::uint8_t> pdf, PdfEngine& engine);

// Area-averaging resampling (every source pixel weighs by the area it covers in the target) of
// top-down blue-green-red-alpha pixels with straight alpha.
Bytes resampleByArea(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                     std::int32_t targetWidth, std::int32_t targetHeight);

} // namespace pellix::printing
