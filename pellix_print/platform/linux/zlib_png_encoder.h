#pragma once

#include "pellix_print/printing/label_image.h"

namespace pellix::platform {

// PNG coding tuned for labels: one channel when every pixel is opaque grey, three when opaque, four
// otherwise (8 bits each), rows filtered "up" and deflated as runs (a row equal to the row above
// costs a few symbols), zlib's checksums, and the resolution in a pHYs chunk. Decodes to the
// pixels it was given.
class ZlibPngEncoder : public printing::PngEncoder {
public:
    void writePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                  double dotsPerInch, std::ostream& out) override;
    void writeGreyPng(const std::uint8_t* levels, std::int32_t width, std::int32_t height,
                      double dotsPerInch, std::ostream& out) override;
};

} // namespace pellix::platform
