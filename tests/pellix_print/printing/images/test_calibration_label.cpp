/*
 * Tests the calibration label drawn through the Qt canvas and PNG encoder for both paper sizes.
 * The tests check its dimensions and its pure, opaque black or white pixels, and the exact dots of
 * its border, square and ruler. They also check where its text lines sit, and that a TSPL
 * encode-decode round trip keeps every dot and the 20 mm and 50 mm lengths. Finally they check
 * that drawing on another thread gives the same output, and the error raised when no canvas can be
 * made. The helpers read only the first byte of each pixel, which the first test shows to equal
 * the other two colour bytes.
 */
#include "label_fixtures.h"
#include "pellix_print/platform/linux/qt_label_canvas.h"
#include "pellix_print/platform/linux/qt_png_encoder.h"
#include "pellix_print/printing/calibration_label.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "pellix_print/printing/tspl_reader.h"

#include <QImage>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace pellix::printing;
using pellix::platform::QtLabelCanvasFactory;
using pellix::platform::QtPngEncoder;

namespace {

// Builds a new canvas factory and encoder on each call, so the worker thread in the threading test
// uses its own.
LabelImage calibration(bool fourBySix) {
    QtLabelCanvasFactory canvases;
    QtPngEncoder png;
    return drawCalibrationLabel(fourBySix, canvases, png);
}

// Reads only the blue byte at (y × widthDots + x) × 4 and takes 0 as black; this holds because
// every pixel is shown to be 0 or 255 in all three colour bytes.
bool black(const LabelImage& image, int x, int y) {
    return image.pixels[(static_cast<std::size_t>(y) * image.widthDots + x) * 4] == 0;
}

// The black columns of one row between two columns (end excluded).
std::vector<int> blackColumns(const LabelImage& image, int y, int from, int to) {
    std::vector<int> columns;
    for (int x = from; x < to; ++x) {
        if (black(image, x, y)) {
            columns.push_back(x);
        }
    }
    return columns;
}

// The same as blackColumns, down one column x, from row from up to but not including row to.
std::vector<int> blackRows(const LabelImage& image, int x, int from, int to) {
    std::vector<int> rows;
    for (int y = from; y < to; ++y) {
        if (black(image, x, y)) {
            rows.push_back(y);
        }
    }
    return rows;
}

// True at the first black dot in the half-open rectangle [left, right) × [top, bottom).
bool anyBlack(const LabelImage& image, int left, int top, int right, int bottom) {
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            if (black(image, x, y)) {
                return true;
            }
        }
    }
    return false;
}

class CalibrationLabel : public ::testing::TestWithParam<bool> {};

TEST_P(CalibrationLabel, HasItsSizeAndOnlyOpaqueBlackAndWhitePixels) {
    const LabelImage image = calibration(GetParam());
    EXPECT_EQ(image.widthMM, GetParam() ? 101.6 : 100.0);
    EXPECT_EQ(image.heightMM, GetParam() ? 152.4 : 150.0);
    EXPECT_EQ(image.widthDots, GetParam() ? 813 : 800);
    EXPECT_EQ(image.heightDots, GetParam() ? 1219 : 1200);
    ASSERT_NO_THROW(checkLabelImage(image));
    // Steps over BGRA quadruples; each one must be all 0 or all 255 in colour, with alpha 255.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const std::uint8_t value = image.pixels[i];
        ASSERT_TRUE((value == 0 || value == 255) && image.pixels[i + 1] == value &&
                    image.pixels[i + 2] == value && image.pixels[i + 3] == 255)
            << "pixel " << i / 4;
    }
}

TEST_P(CalibrationLabel, DrawsBorderSquareAndRulerAtTheirDots) {
    const LabelImage image = calibration(GetParam());
    const int w = image.widthDots;
    const int h = image.heightDots;
    // Border from (16, 16) to (W - 16, H - 16), the last row and column excluded.
    EXPECT_EQ(blackColumns(image, 600, 0, w), (std::vector{16, w - 17}));
    // Row 600 and column 20 meet only the border; on the 800-dot label its columns are 16 and 783.
    EXPECT_EQ(blackRows(image, 20, 0, h), (std::vector{16, h - 17}));
    // The top edge spans columns 16 to w − 17, which is w − 32 dots: 768 on the metric label and
    // 781 on 4 × 6.
    EXPECT_EQ(blackColumns(image, 16, 0, w).size(), static_cast<std::size_t>(w - 32));
    EXPECT_EQ(blackColumns(image, h - 17, 0, w).size(), static_cast<std::size_t>(w - 32));
    // Square from (48, 320) to (208, 480): 160 × 160 dots.
    EXPECT_EQ(blackColumns(image, 400, 0, w), (std::vector{16, 48, 207, w - 17}));
    EXPECT_EQ(blackRows(image, 100, 300, 500), (std::vector{320, 479}));
    EXPECT_EQ(blackColumns(image, 320, 30, 300).size(), 160U);
    // Ruler from (48, 780) to (448, 780) and ticks every 40 dots from y 770 to 790.
    const std::vector<int> ruler = blackColumns(image, 780, 30, w - 30);
    ASSERT_FALSE(ruler.empty());
    EXPECT_EQ((std::pair{ruler.front(), ruler.back()}), (std::pair{48, 448}));
    EXPECT_EQ(ruler.size(), 401U) << "400 dots of line and the last tick at 448";
    // Row 775 lies above the line, so only the ticks show: 11 of them, 40 dots apart, from 48 to
    // 448.
    EXPECT_EQ(blackColumns(image, 775, 30, w - 30),
              (std::vector{48, 88, 128, 168, 208, 248, 288, 328, 368, 408, 448}));
    std::vector<int> tick(20);
    std::iota(tick.begin(), tick.end(), 770);
    // Column 88 is the second tick; its black rows are 770 to 789, 20 rows.
    EXPECT_EQ(blackRows(image, 88, 700, 800), tick);
}

TEST_P(CalibrationLabel, WritesEachTextInsideItsBand) {
    const LabelImage image = calibration(GetParam());
    const int w = image.widthDots;
    const int h = image.heightDots;
    struct Band {
        int top, height;
    };
    // The top and height in dots of each text line; the last one follows the paper height.
    const Band bands[] = {{70, 56}, {160, 26}, {215, 28}, {505, 26}, {805, 26}, {h - 110, 28}};
    for (const Band& band : bands) {
        SCOPED_TRACE(band.top);
        EXPECT_TRUE(anyBlack(image, 48, band.top, w - 32, band.top + band.height));
        // Nothing left of x 48, and nothing right of the box but the border.
        EXPECT_FALSE(anyBlack(image, 17, band.top, 48, band.top + 2 * band.height));
        EXPECT_FALSE(anyBlack(image, w - 32, band.top, w - 17, band.top + 2 * band.height));
    }
    // The bottom text starts at H - 110 (1090 or 1109): nothing above it down from the ruler's
    // caption, and the border below it untouched.
    EXPECT_FALSE(anyBlack(image, 17, 805 + 52, w - 17, h - 110));
    EXPECT_TRUE(anyBlack(image, 48, h - 110, w - 32, h - 110 + 28));
}

TEST_P(CalibrationLabel, EncodesToASquareOf20MmAndARulerOf50Mm) {
    const LabelImage image = calibration(GetParam());
    // One encoded job must decode to exactly one label whose dots match darkerThanMiddleGrey on
    // every pixel.
    const std::vector<DecodedLabel> labels = decodeTspl(encodeTspl(image));
    ASSERT_EQ(labels.size(), 1U);
    const DecodedLabel& label = labels[0];
    EXPECT_EQ(pellix::test::differenceFromThreshold(image, label), "");
    int square = 0;
    for (int x = 30; x < 300; ++x) {
        square += label.isBlack(x, 320) ? 1 : 0;
    }
    EXPECT_EQ(square, 160) << "20 mm at 8 dots per mm";
    int ruler = 0;
    for (int x = 48; x < 448; ++x) {
        ruler += label.isBlack(x, 780) ? 1 : 0;
    }
    EXPECT_EQ(ruler, 400) << "50 mm at 8 dots per mm";
    // The dots just outside the counted span stay white, so the 400 counted dots are not part of a
    // longer line.
    EXPECT_FALSE(label.isBlack(47, 780));
    EXPECT_FALSE(label.isBlack(449, 780));
}

TEST_P(CalibrationLabel, IsDrawnTheSameOnAWorkerThreadWithItsPreview) {
    const LabelImage here = calibration(GetParam());
    LabelImage there;
    // there is written only by the worker and read only after join, which orders the two accesses.
    std::thread worker([&] { there = calibration(GetParam()); });
    worker.join();
    EXPECT_EQ(there.pixels, here.pixels);
    QImage preview;
    ASSERT_TRUE(
        preview.loadFromData(there.preview.data(), static_cast<int>(there.preview.size()), "PNG"));
    EXPECT_EQ(preview.size(), QSize(there.widthDots, there.heightDots));
    // Column 16 is the left edge of the border and column 17 is the white inside it.
    EXPECT_EQ(preview.pixel(16, 600), qRgb(0, 0, 0));
    EXPECT_EQ(preview.pixel(17, 600), qRgb(255, 255, 255));
}

// Names the instances Metric and FourBySix from the parameter.
INSTANTIATE_TEST_SUITE_P(Papers, CalibrationLabel, ::testing::Values(false, true),
                         [](const auto& paper) { return paper.param ? "FourBySix" : "Metric"; });

// A factory whose createCanvas always returns null, to reach the failure path.
struct NoCanvas : LabelCanvasFactory {
    std::unique_ptr<LabelCanvas> createCanvas(std::int32_t, std::int32_t) override {
        return nullptr;
    }
};

TEST(CalibrationLabelFailure, SaysSoWhenNoSurfaceCanBeMade) {
    NoCanvas canvases;
    QtPngEncoder png;
    // If nothing is thrown the test fails; an exception of another type leaves the block and gtest
    // reports it.
    try {
        (void)drawCalibrationLabel(true, canvases, png);
        ADD_FAILURE();
    } catch (const LabelError& error) {
        EXPECT_STREQ(error.what(), "Création de la mire impossible.");
    }
}

} // namespace
