#pragma once

#include "pellix_print/printing/label_image.h"

namespace pellix::platform {

// PNG coding with Qt's image writer.
class QtPngEncoder : public printing::PngEncoder {
public:
    void writePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                  double dotsPerInch, std::ostream& out) override;
};

} // namespace pellix::platform
