/*
 * Draws the built-in test label on a canvas from the factory, makes every dot opaque and attaches
 * its PNG preview. The helpers turn borders, rules and text lines into `fillBlack` rectangles and
 * `drawText` boxes. The canvas lives only inside the inner block: its pixels are copied out before
 * it is destroyed, and the size check and alpha pass work on that copy. The image keeps the
 * default bgra format, four bytes per dot.
 */
#include "pellix_print/printing/calibration_label.h"

#include <memory>

namespace pellix::printing {

namespace {

// Outlines and lines are drawn with a 1-dot pen and, as on the Windows station, cover
// [left, right) × [top, bottom): the square from (48, 320) to (208, 480) is 160 dots wide, and a
// line does not include its end point.
void outline(LabelCanvas& canvas, std::int32_t left, std::int32_t top, std::int32_t right,
             std::int32_t bottom) {
    // Each edge is a 1-dot strip inside the rectangle, so the left and right strips end at `right`
    // and `bottom` without going past them.
    canvas.fillBlack({left, top, right, top + 1});
    canvas.fillBlack({left, bottom - 1, right, bottom});
    canvas.fillBlack({left, top, left + 1, bottom});
    canvas.fillBlack({right - 1, top, right, bottom});
}

void horizontalLine(LabelCanvas& canvas, std::int32_t x1, std::int32_t x2, std::int32_t y) {
    canvas.fillBlack({x1, y, x2, y + 1});
}

void verticalLine(LabelCanvas& canvas, std::int32_t x, std::int32_t y1, std::int32_t y2) {
    canvas.fillBlack({x, y1, x + 1, y2});
}

void writeLine(LabelCanvas& canvas, std::int32_t width, std::string_view line, std::int32_t top,
               std::int32_t characterHeight) {
    // The text box runs from x = 48 to 32 dots short of the right edge and is two character
    // heights tall, so longer lines are clipped.
    canvas.drawText(line, characterHeight, {48, top, width - 32, top + 2 * characterHeight});
}

} // namespace

LabelImage drawCalibrationLabel(bool fourBySix, LabelCanvasFactory& canvases,
                                PngEncoder& pngEncoder) {
    LabelImage image;
    image.widthMM = fourBySix ? 101.6 : 100.0;
    image.heightMM = fourBySix ? 152.4 : 150.0;
    // 101.6 × 8 = 812.8 rounds to 813 and 152.4 × 8 = 1219.2 to 1219; 100 × 150 mm gives exactly
    // 800 × 1200.
    image.widthDots = static_cast<std::int32_t>(dotsForMillimetres(image.widthMM));
    image.heightDots = static_cast<std::int32_t>(dotsForMillimetres(image.heightMM));
    const std::int32_t w = image.widthDots;
    const std::int32_t h = image.heightDots;
    {
        const std::unique_ptr<LabelCanvas> canvas = canvases.createCanvas(w, h);
        if (!canvas) {
            throw LabelError(text::kCalibrationImpossible);
        }
        canvas->fillWhite();
        outline(*canvas, 16, 16, w - 16, h - 16);
        writeLine(*canvas, w, "Pellix Print", 70, 56);
        writeLine(*canvas, w, "Test USB direct · Haut de l’étiquette", 160, 26);
        writeLine(*canvas, w, "Fond blanc attendu · 1 exemplaire", 215, 28);
        // 160 dots at 8 dots/mm make the 20 mm square.
        outline(*canvas, 48, 320, 208, 480);
        writeLine(*canvas, w, "Carré 20 × 20 mm", 505, 26);
        horizontalLine(*canvas, 48, 448, 780);
        // Eleven ticks, from x = 48 to x = 448, one every 40 dots (5 mm), mark the 400-dot (50 mm)
        // rule.
        for (std::int32_t x = 48; x <= 448; x += 40) {
            verticalLine(*canvas, x, 770, 790);
        }
        writeLine(*canvas, w, "Règle : 50 mm", 805, 26);
        writeLine(*canvas, w, "Bas de l’étiquette", h - 110, 28);
        image.pixels = canvas->pixels();
    }
    // The canvas must return w × h BGRA dots, for example 800 × 1200 × 4 = 3 840 000 bytes;
    // anything else is treated as a failed drawing.
    if (image.pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
        throw LabelError(text::kCalibrationImpossible);
    }
    // The surface may leave alpha at 0 where it drew; the label is opaque everywhere.
    for (std::size_t index = 3; index < image.pixels.size(); index += 4) {
        // Index 3 and every fourth byte after it is a dot's alpha.
        image.pixels[index] = 255;
    }
    encodePreview(image, pngEncoder);
    return image;
}

} // namespace pellix::printing
