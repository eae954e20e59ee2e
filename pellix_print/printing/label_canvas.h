#pragma once

#include "pellix_print/printing/label_image.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace pellix::printing {

// A rectangle of dots: columns left to right - 1, rows top to bottom - 1.
struct DotRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// An off-screen 32-bit drawing surface at printer resolution, origin at the top-left corner.
class LabelCanvas {
public:
    virtual ~LabelCanvas() = default;
    virtual void fillWhite() = 0;
    virtual void fillBlack(const DotRect& area) = 0;
    // One line of UTF-8 text in black, without anti-aliasing, in the station's sans-serif face of
    // normal weight with an em height of `characterHeight` dots, its top at `box.top`, starting at
    // `box.left`; whatever falls outside `box` is clipped. "&" shows as itself.
    virtual void drawText(std::string_view text, std::int32_t characterHeight,
                          const DotRect& box) = 0;
    // The surface as top-down blue-green-red-alpha rows without padding.
    virtual Bytes pixels() = 0;
};

class LabelCanvasFactory {
public:
    virtual ~LabelCanvasFactory() = default;
    // A white-or-undefined surface of width × height dots, or nullptr when none can be made.
    virtual std::unique_ptr<LabelCanvas> createCanvas(std::int32_t width, std::int32_t height) = 0;
};

} // namespace pellix::printing
