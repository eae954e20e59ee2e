/*
 * Builds test labels and checks a decoded TSPL label against them. whiteLabel makes an opaque
 * white BGRA image and setPixel paints single dots into it. differenceFromThreshold walks every
 * dot, comparing the decoded label's isBlack with darkerThanMiddleGrey applied to the image's
 * four-byte pixels. It returns an empty string when every dot matches, so a test compares it with
 * "" and sees the first differing dot when one fails.
 */
#pragma once

#include "pellix_print/printing/label_image.h"
#include "pellix_print/printing/tspl_reader.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace pellix::test {

// With fourBySix false the size fields keep LabelImage's defaults; only the pixel buffer is filled
// from them.
inline printing::LabelImage whiteLabel(bool fourBySix) {
    printing::LabelImage image;
    if (fourBySix) {
        image.widthMM = 101.6;
        image.heightMM = 152.4;
        image.widthDots = 813;
        image.heightDots = 1219;
    }
    // Four bytes per dot, all 255, which is opaque white in BGRA order: an 813 × 1219 label holds
    // 991047 dots, 3964188 bytes.
    image.pixels.assign(static_cast<std::size_t>(image.widthDots) * image.heightDots * 4, 255);
    return image;
}

inline void setPixel(printing::LabelImage& image, int x, int y, std::uint8_t blue,
                     std::uint8_t green, std::uint8_t red, std::uint8_t alpha) {
    // x and y must lie inside the image, because the offset (y × widthDots + x) × 4 is used as is;
    // the bytes go blue, green, red, alpha.
    std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.widthDots + x) * 4;
    p[0] = blue;
    p[1] = green;
    p[2] = red;
    p[3] = alpha;
}

// The printer's black-and-white rule, written from its meaning: the pixel laid over white paper
// (scale 0 to 255 × 255) is darker than the middle grey 128.
inline bool darkerThanMiddleGrey(const std::uint8_t* bgra) {
    // The weights sum to 256, so white stays white: (150 + 77 + 29) × 255 / 256 = 255.
    const int luminance = (150 * bgra[1] + 77 * bgra[2] + 29 * bgra[0]) / 256;
    // Blends over white at a scale of 255 to stay in integers. For example, luminance 100 at alpha
    // 128 gives 12800 + 32385 = 45185, which is above 128 × 255 = 32640, so the dot is not dark.
    const int overWhite = luminance * bgra[3] + 255 * (255 - bgra[3]);
    return overWhite < 128 * 255;
}

// Every dot of the decoded label against the thresholded pixels; the first difference is named.
inline std::string differenceFromThreshold(const printing::LabelImage& image,
                                           const printing::DecodedLabel& label) {
    if (label.widthDots != image.widthDots || label.heightDots != image.heightDots) {
        return "decoded size " + std::to_string(label.widthDots) + " x " +
               std::to_string(label.heightDots);
    }
    // The dots are read four bytes apiece from bgraPixels' result, the layout darkerThanMiddleGrey
    // expects.
    const printing::Bytes pixels = printing::bgraPixels(image);
    for (int y = 0; y < image.heightDots; ++y) {
        for (int x = 0; x < image.widthDots; ++x) {
            const bool expected = darkerThanMiddleGrey(
                pixels.data() + (static_cast<std::size_t>(y) * image.widthDots + x) * 4);
            if (label.isBlack(x, y) != expected) {
                return "dot (" + std::to_string(x) + ", " + std::to_string(y) + ") differs";
            }
        }
    }
    return {};
}

inline printing::Bytes bytesOf(std::string_view text) {
    return printing::Bytes(text.begin(), text.end());
}

} // namespace pellix::test
