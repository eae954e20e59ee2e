/*
 * Drives renderPdfLabel end to end through the Poppler engine and the zlib PNG encoder, on PDFs
 * built by the makePdf fixtures or read from damaged samples on disk. Each table test reduces a
 * PDF to an empty string when accepted or to the LabelError text it raised, so the size, page
 * count, crop, orientation, damage and blank-page rules share one form of check. Accepted labels
 * are then checked for their size in dots, their BGRA pixels and a PNG preview decoded back
 * through Qt. The PngPreview tests run both encoders on synthetic labels and inflate the zlib
 * encoder's IDAT data directly, and the last test maps raised failures to operator text.
 */
#include "label_fixtures.h"
#include "pdf_fixtures.h"
#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#include "pellix_print/platform/linux/qt_png_encoder.h"
#include "pellix_print/platform/linux/zlib_png_encoder.h"
#include "pellix_print/printing/pdf_label.h"
#include "tests/support/test_support.h"

#include <QImage>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <zlib.h>

using namespace pellix::printing;
using pellix::platform::PopplerPdfEngine;
using pellix::platform::QtPngEncoder;
using pellix::platform::ZlibPngEncoder;
using pellix::test::makePdf;
using pellix::test::makePdfOfMillimetres;
using pellix::test::PdfPageSpec;
using pellix::test::PdfSpec;
using pellix::test::pointsForMillimetres;

namespace {

// Every test that goes through a PDF uses this same pair of real engine and zlib encoder, so
// changing it here moves all their expectations at once.
LabelImage render(const Bytes& pdf) {
    PopplerPdfEngine engine;
    ZlibPngEncoder png;
    return renderPdfLabel(pdf, engine, png);
}

// The refusal text, or "" when the PDF is accepted.
std::string outcome(const Bytes& pdf) {
    // Only LabelError is caught. A PlatformFailure or any other exception leaves outcome and fails
    // the calling test unless that test expects the throw, which is how PDFs the engine cannot
    // open are told apart from refused ones.
    try {
        (void)render(pdf);
        return "";
    } catch (const LabelError& error) {
        return error.what();
    }
}

// Replaces whatever page list PdfSpec starts with by this single page.
PdfSpec onePage(PdfPageSpec page) {
    PdfSpec spec;
    spec.pages = {std::move(page)};
    return spec;
}

// The default page spec, which these tests treat as 4 × 6 in: 288 × 432 pt, rendered as 813 × 1219
// dots.
PdfPageSpec fourBySixPage() {
    return PdfPageSpec{};
}

// Copies of the operator texts, so table rows can compare them with what LabelError::what returns.
const std::string kSize = text::kEmptyOrTooLarge;
const std::string kPages = text::kEncryptedOrNotOnePage;
const std::string kCrop = text::kCropped;
const std::string kPortrait = text::kNotPortraitLabel;

TEST(PdfLabel, AcceptsOrRefusesEachEdgeCaseWithItsText) {
    // Adding 1e-6 pt lifts the converted size to or just above 95 and 145 mm, so a rounding step
    // under the lower bound cannot turn these accepted edge cases into refusals.
    const double mm95 = pointsForMillimetres(95.0) + 1e-6;
    const double mm145 = pointsForMillimetres(145.0) + 1e-6;
    auto page = [](double x1, double y1, double x2, double y2) {
        PdfPageSpec spec;
        spec.mediaBox = {x1, y1, x2, y2};
        return spec;
    };
    auto withCrop = [](std::array<double, 4> crop) {
        PdfPageSpec spec;
        spec.cropBox = crop;
        return spec;
    };
    auto rotated = [](int degrees) {
        PdfPageSpec spec;
        spec.rotate = degrees;
        return spec;
    };
    PdfSpec twoPages;
    twoPages.pages = {PdfPageSpec{}, PdfPageSpec{}};
    PdfSpec encrypted;
    encrypted.encrypted = true;
    encrypted.pages[0].content.clear();
    PdfSpec atLimit;
    // 20,971,520 bytes is 20 × 1024 × 1024, the largest PDF accepted; the next spec adds one byte
    // and must be refused with the size text.
    atLimit.totalBytes = 20971520;
    PdfSpec overLimit;
    overLimit.totalBytes = 20971521;

    struct Case {
        const char* name;
        Bytes pdf;
        std::string expected;
    };
    // Size bounds run 95 to 105 mm wide and 145 to 155 mm high, inclusive: 94.9 mm and 155.1 mm
    // fail, 104.9999 × 154.9999 passes. Crop rows shave the right or top edge or shift the left
    // one: 0.0375 pt passes and 0.15 pt is refused, so the engine's crop tolerance lies between
    // the two. Corners stored in reverse order pass, so corner order does not matter. /Rotate 0 is
    // accepted, 90 and 180 are refused as not portrait.
    const Case cases[] = {
        {"0 bytes", Bytes{}, kSize},
        {"20,971,520 bytes", makePdf(atLimit), ""},
        {"20,971,521 bytes", makePdf(overLimit), kSize},
        {"two pages", makePdf(twoPages), kPages},
        {"encrypted, opens without a password", makePdf(encrypted), kPages},
        {"4 x 6 in", makePdf(onePage(fourBySixPage())), ""},
        {"100 x 150 mm", makePdfOfMillimetres(100, 150), ""},
        {"95 x 145 mm", makePdf(onePage(page(0, 0, mm95, mm145))), ""},
        {"105 x 155 mm, just inside", makePdfOfMillimetres(104.9999, 154.9999), ""},
        {"94.9 mm wide", makePdfOfMillimetres(94.9, 150), kPortrait},
        // Read as 411.02362204724409 pt: 145.0 mm when converted as width × 25.4 / 72, one step
        // below it when multiplied by a rounded 25.4 / 72.
        {"145 mm high at a generator's full precision", makePdf(onePage([] {
             // Set as text, so the PDF carries exactly these digits rather than the fixture's own
             // printing of a double.
             PdfPageSpec spec;
             spec.mediaBoxText = "[0 0 288 411.02362204724413]";
             return spec;
         }())),
         ""},
        {"155.1 mm high", makePdfOfMillimetres(100, 155.1), kPortrait},
        {"A6 at 297.64 pt, 105.0008 mm", makePdf(onePage(page(0, 0, 297.64, 425.2))), kPortrait},
        {"A6 at 297.6 pt, 104.987 mm", makePdf(onePage(page(0, 0, 297.6, 425.2))), ""},
        {"landscape 150 x 100 mm", makePdfOfMillimetres(150, 100), kPortrait},
        {"A4", makePdf(onePage(page(0, 0, 595.276, 841.89))), kPortrait},
        {"media box away from the origin", makePdf(onePage([&] {
             // A 288 × 432 pt media box shifted to (100, 50), with a black square drawn inside it
             // at (110, 60); only the box's size, not its position, counts toward the bounds.
             PdfPageSpec spec = page(100, 50, 388, 482);
             spec.content = "0 g 110 60 20 20 re f";
             return spec;
         }())),
         ""},
        {"crop box equal to the media box", makePdf(onePage(withCrop({0, 0, 288, 432}))), ""},
        {"crop box 0.05 DIP narrower", makePdf(onePage(withCrop({0, 0, 287.9625, 432}))), ""},
        {"crop box 0.2 DIP narrower", makePdf(onePage(withCrop({0, 0, 287.85, 432}))), kCrop},
        {"crop box 0.2 DIP shorter", makePdf(onePage(withCrop({0, 0, 288, 431.85}))), kCrop},
        {"crop box moved by 0.2 DIP", makePdf(onePage(withCrop({0.15, 0, 288, 432}))), kCrop},
        {"crop box stored x2 y2 x1 y1", makePdf(onePage(withCrop({288, 432, 0, 0}))), ""},
        {"one label of four shown through the crop box", makePdf(onePage([] {
             // An 8 × 12 in media box whose crop box shows only its top-left 4 × 6 in quarter: the
             // visible area alone would fit the bounds, yet a crop that differs from the media box
             // is refused.
             PdfPageSpec spec;
             spec.mediaBox = {0, 0, 576, 864};
             spec.cropBox = {{0, 432, 288, 864}};
             return spec;
         }())),
         kCrop},
        {"explicit /Rotate 0", makePdf(onePage(rotated(0))), ""},
        {"rotated by 90", makePdf(onePage(rotated(90))), kPortrait},
        {"rotated by 180", makePdf(onePage(rotated(180))), kPortrait},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE names the failing row, since the same EXPECT_EQ runs for every row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.pdf), c.expected);
    }
}

// Compared with EXPECT_EQ, not a tolerance: 411.0236220472441 pt must give exactly 145.0 mm, which
// holds when the engine multiplies by 25.4 and then divides by 72, so an inclusive 145 mm bound is
// not lost in the last bit.
TEST(PopplerPdfEngine, ConvertsPointsAsWidthTimes25Point4Over72) {
    const struct {
        double points;
        double millimetres;
    } cases[] = {
        {288.0, 101.6},
        {283.46456692913387, 100.0},
        {411.0236220472441, 145.0}, // a rounded 25.4 / 72 gives 144.99999999999997
        {439.3700787401575, 155.0},
    };
    const PopplerPdfEngine engine;
    for (const auto& c : cases) {
        EXPECT_EQ(engine.millimetres(c.points), c.millimetres) << c.points;
    }
}

TEST(PdfLabel, RefusesWhatThePdfEngineCannotOpenAsAPlatformFailure) {
    // A plain string and a bare header both fail to open, and the failure must surface as
    // PlatformFailure rather than as a LabelError refusal.
    for (const std::string& bytes : {std::string("not a PDF at all"), std::string("%PDF-1.7\n")}) {
        EXPECT_THROW((void)render(pellix::test::bytesOf(bytes)), PlatformFailure) << bytes;
    }
}

Bytes damagedLabel(const char* name) {
    // If the sample cannot be opened the iterators meet at once and the result is empty, which the
    // size rule would then refuse.
    std::ifstream file(pellix::test::dataDir() / "labels" / "damaged" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A label that would come out blank or with parts missing is refused, not printed and reported as
// printed; what poppler mends while opening a file does not count against it.
TEST(PdfLabel, RefusesADamagedPageAndAPageWithNothingToPrint) {
    const std::string damaged = text::kDamaged;
    const std::string nothing = text::kNothingToPrint;
    // Declares Helvetica as /F1 in the page resources so text operators in the content have a font
    // to name.
    auto drawing = [](std::string content) {
        PdfPageSpec page;
        page.resources = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
        page.content = std::move(content);
        return makePdf(onePage(page));
    };
    // The first digit after startxref is overwritten with 9, so the cross-reference offset points
    // to the wrong place. Poppler rebuilds the table while opening, and the last row expects that
    // repair not to be reported as damage.
    Bytes wrongXrefOffset = makePdf(onePage(PdfPageSpec{}));
    {
        const std::string marker = "startxref\n";
        auto at = std::search(wrongXrefOffset.begin(), wrongXrefOffset.end(), marker.begin(),
                              marker.end());
        // Stops the test if the fixture lacks the marker, since writing after the end iterator
        // would be undefined.
        ASSERT_NE(at, wrongXrefOffset.end());
        *(at + static_cast<std::ptrdiff_t>(marker.size())) = '9';
    }
    struct Case {
        const char* name;
        Bytes pdf;
        std::string expected;
    };
    // Greys are PDF gray levels: 0.6 g is 153 of 255, above the middle and printed white, while
    // 0.4 g is 102 and printed black. The 0.2 × 0.2 pt square is about 0.56 dot wide at 8 dots per
    // mm, yet still counts. Text render mode 3 draws nothing, so that page is empty.
    const Case cases[] = {
        {"content behind a damaged zlib header", damagedLabel("damaged_flate_content.pdf"),
         damaged},
        {"stray bytes after drawn content", damagedLabel("damaged_content_tail.pdf"), damaged},
        {"stray bytes in the fixture's content", drawing("0 g 10 10 20 20 re f ) )"), damaged},
        {"no content at all", damagedLabel("blank_page.pdf"), nothing},
        {"an empty content stream", drawing(""), nothing},
        {"white filled over the page", drawing("1 g 0 0 288 432 re f"), nothing},
        {"light grey only, printed white", drawing("0.6 g 0 0 288 432 re f"), nothing},
        {"invisible text", drawing("BT /F1 40 Tf 3 Tr 20 200 Td (Invisible) Tj ET"), nothing},
        {"dark grey", drawing("0.4 g 10 10 20 20 re f"), ""},
        {"one black dot's worth", drawing("0 g 100 100 0.2 0.2 re f"), ""},
        {"cross-reference table rebuilt while opening", wrongXrefOffset, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.pdf), c.expected);
    }
}

// Dots are millimetres × 8, rounded half away from zero: 101.6 mm is 812.8, so 813; 152.4 mm is
// 1219.2, so 1219; 104.0 mm gives 832.
TEST(PdfLabel, SizesTheLabelFromTheMediaBoxWithDotsRoundedHalfAwayFromZero) {
    struct Case {
        Bytes pdf;
        double widthMM, heightMM;
        int widthDots, heightDots;
    };
    const Case cases[] = {
        {makePdf(onePage(fourBySixPage())), 101.6, 152.4, 813, 1219},
        {makePdfOfMillimetres(100, 150), 100.0, 150.0, 800, 1200},
        // 294.803 x 425.197 pt: a real Colissimo label, 104.0 x 150.0 mm.
        {makePdf(onePage([] {
             PdfPageSpec spec;
             spec.mediaBox = {0, 0, 294.803, 425.197};
             return spec;
         }())),
         294.803 * 25.4 / 72, 425.197 * 25.4 / 72, 832, 1200},
        // 100.0625 mm is 800.5 dots: the half goes up.
        {makePdfOfMillimetres(100.0625, 150), 100.0625, 150.0, 801, 1200},
    };
    for (const Case& c : cases) {
        const LabelImage image = render(c.pdf);
        EXPECT_NEAR(image.widthMM, c.widthMM, 1e-9);
        EXPECT_NEAR(image.heightMM, c.heightMM, 1e-9);
        EXPECT_EQ(image.widthDots, c.widthDots);
        EXPECT_EQ(image.heightDots, c.heightDots);
        // The BGRA buffer holds 4 bytes per dot, row after row.
        EXPECT_EQ(bgraPixels(image).size(),
                  static_cast<std::size_t>(c.widthDots) * c.heightDots * 4);
    }
}

// Returns one dot as blue, green, red, alpha from the row-major BGRA buffer, whose rows are
// widthDots dots apart; bgraPixels is fetched again on every call.
std::array<int, 4> pixelAt(const LabelImage& image, int x, int y) {
    const Bytes pixels = bgraPixels(image);
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * image.widthDots + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(PdfLabel, RendersThePageTopDownOverOpaqueWhiteWithItsColoursAndGreys) {
    // 4 x 6 in: a red square of 1 in at the top-left corner (PDF y grows upwards), a black square
    // at half opacity at the bottom-right corner, a thin diagonal line that leaves grey edges.
    PdfPageSpec page;
    page.resources = "/ExtGState << /Half << /ca 0.5 >> >>";
    // The red square spans y 360 to 432 in PDF space, the top inch of a 432 pt page, so it must
    // appear in the image's first 203 rows once the page is drawn top down.
    page.content = "1 0 0 rg 0 360 72 72 re f "
                   "q /Half gs 0 0 0 rg 216 0 72 72 re f Q "
                   "0 0 0 RG 0.7 w 100 100 m 180 300 l S";
    const LabelImage image = render(makePdf(onePage(page)));
    ASSERT_EQ(image.widthDots, 813);
    EXPECT_EQ(pixelAt(image, 5, 5), (std::array{0, 0, 255, 255}));     // red, top-left
    EXPECT_EQ(pixelAt(image, 195, 195), (std::array{0, 0, 255, 255})); // 1 in is 203.2 dots
    EXPECT_EQ(pixelAt(image, 210, 210), (std::array{255, 255, 255, 255}));
    // (800, 1210) lies inside the bottom-right inch. Half-opaque black over white gives about 128
    // in each channel, and alpha stays 255 because the page is composed over opaque white.
    const auto half = pixelAt(image, 800, 1210);
    EXPECT_NEAR(half[0], 128, 2);
    EXPECT_EQ(half[3], 255);
    bool greyFound = false;
    const Bytes pixels = bgraPixels(image);
    // Every dot must be opaque, and at least one must be a mid grey with equal blue and red, which
    // the pure red square cannot supply.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i + 3], 255);
        const std::uint8_t value = pixels[i];
        greyFound = greyFound || (value > 20 && value < 235 && pixels[i + 2] == value);
    }
    EXPECT_TRUE(greyFound) << "anti-aliased edges keep their grey levels";
}

TEST(PdfLabel, PreviewIsAPngOfThePixelsAtPrinterResolution) {
    PdfPageSpec page;
    page.content = "0 0 0 rg 20 20 100 300 re f 0.5 g 150 150 100 100 re f";
    const LabelImage image = render(makePdf(onePage(page)));
    QImage preview;
    ASSERT_TRUE(
        preview.loadFromData(image.preview.data(), static_cast<int>(image.preview.size()), "PNG"));
    ASSERT_EQ(preview.width(), image.widthDots);
    ASSERT_EQ(preview.height(), image.heightDots);
    // 8000 dots per metre is 8 per mm, the same resolution the sizes in dots are computed at.
    EXPECT_EQ(preview.dotsPerMeterX(), 8000);
    EXPECT_EQ(preview.dotsPerMeterY(), 8000);
    // ARGB32 lies in memory as blue, green, red, alpha on a little-endian host, the same order as
    // bgraPixels, so each row can be compared with memcmp.
    const QImage argb = preview.convertToFormat(QImage::Format_ARGB32);
    const Bytes pixels = bgraPixels(image);
    for (int y = 0; y < argb.height(); ++y) {
        ASSERT_EQ(std::memcmp(argb.constScanLine(y),
                              pixels.data() + static_cast<std::size_t>(y) * image.widthDots * 4,
                              static_cast<std::size_t>(image.widthDots) * 4),
                  0)
            << "row " << y;
    }
}

} // namespace

namespace {

// Each case puts its own dot on half the points of a sparse pattern and random opaque greys
// elsewhere; both encoders' previews must then decode to the label's exact BGRA pixels at 8000
// dots per metre.
TEST(PngPreview, DecodesToTheSamePixelsForGreyColourAndTranslucentLabels) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> odd;
        QImage::Format decoded; // one channel only for opaque grey, alpha only when translucent
    };
    const Case cases[] = {
        {"grey and opaque", {90, 90, 90, 255}, QImage::Format_Grayscale8},
        {"coloured and opaque", {0, 200, 255, 255}, QImage::Format_RGB32},
        {"translucent", {0, 0, 0, 100}, QImage::Format_ARGB32},
        {"translucent grey", {255, 255, 255, 0}, QImage::Format_ARGB32},
    };
    QtPngEncoder qt;
    ZlibPngEncoder zlib;
    const std::pair<const char*, PngEncoder*> encoders[] = {{"Qt", &qt}, {"zlib", &zlib}};
    for (const auto& [encoderName, encoder] : encoders) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(encoderName) + ", " + c.name);
            // The label must be BGRA and 813 dots wide, the width hard-coded in the row comparison
            // below.
            LabelImage image = pellix::test::whiteLabel(true);
            // Rows differ from the rows above them in varied ways, and some repeat.
            std::mt19937 random(7);
            // Only every third row is drawn on; the two white rows after each drawn row are equal
            // to each other.
            for (int y = 0; y < image.heightDots; y += 3) {
                for (int x = static_cast<int>(random() % 40); x < image.widthDots;
                     x += 1 + static_cast<int>(random() % 60)) {
                    const std::uint8_t shade = static_cast<std::uint8_t>(random());
                    // Dots where x + y is even take the case's colour; the others take a random
                    // opaque grey.
                    const bool odd = (x + y) % 2 == 0;
                    pellix::test::setPixel(image, x, y, odd ? c.odd[0] : shade,
                                           odd ? c.odd[1] : shade, odd ? c.odd[2] : shade,
                                           odd ? c.odd[3] : 255);
                }
            }
            encodePreview(image, *encoder);
            QImage preview;
            ASSERT_TRUE(preview.loadFromData(image.preview.data(),
                                             static_cast<int>(image.preview.size()), "PNG"));
            EXPECT_EQ(preview.format(), c.decoded);
            EXPECT_EQ(preview.dotsPerMeterX(), 8000);
            EXPECT_EQ(preview.dotsPerMeterY(), 8000);
            const QImage argb = preview.convertToFormat(QImage::Format_ARGB32);
            for (int y = 0; y < argb.height(); ++y) {
                ASSERT_EQ(std::memcmp(argb.constScanLine(y),
                                      image.pixels.data() + static_cast<std::size_t>(y) * 813 * 4,
                                      813 * 4),
                          0)
                    << "row " << y;
            }
            // Only the opaque grey case can be held at one byte per dot. The copy keeps the blue
            // byte of each dot and must encode to an identical grey preview.
            if (c.decoded == QImage::Format_Grayscale8) {
                // The same label held at one byte per dot has the same preview pixels.
                LabelImage grey = image;
                grey.format = PixelFormat::grey;
                grey.pixels.clear();
                for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
                    grey.pixels.push_back(image.pixels[i]);
                }
                encodePreview(grey, *encoder);
                QImage greyPreview;
                ASSERT_TRUE(greyPreview.loadFromData(grey.preview.data(),
                                                     static_cast<int>(grey.preview.size()), "PNG"));
                EXPECT_EQ(greyPreview, preview);
                EXPECT_EQ(greyPreview.format(), QImage::Format_Grayscale8);
                EXPECT_EQ(greyPreview.dotsPerMeterX(), 8000);
            }
        }
    }
}

// The zlib stream of a PNG, from its IDAT chunks, each chunk's CRC checked.
std::vector<std::uint8_t> idatOf(const std::string& png) {
    std::vector<std::uint8_t> stream;
    // Chunks start after the 8-byte PNG signature. Each is a 4-byte big-endian length, a 4-byte
    // type, the data and a CRC over type and data, so one chunk takes length + 12 bytes.
    std::size_t at = 8;
    const auto word = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(png.at(i))) << 24U |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(png.at(i + 1))) << 16U |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(png.at(i + 2))) << 8U |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(png.at(i + 3)));
    };
    // Stops once fewer than 12 bytes remain, the size of an empty chunk.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = word(at);
        const std::string type = png.substr(at + 4, 4);
        const auto* body = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        EXPECT_EQ(crc32(0, body, length + 4), word(at + 8 + length)) << type;
        // IDAT data is joined in order, since one zlib stream may be split over several chunks.
        if (type == "IDAT") {
            stream.insert(stream.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        }
        at += 12 + length;
    }
    return stream;
}

// The preview's own deflate coding: runs of every length around the limits of a copy (3 and 258
// bytes), rows equal to the row above, narrow and wide rows, and a tall picture whose checksum
// wraps, each inflated by zlib (which checks the checksum) to exactly the rows filtered "up".
TEST(PngPreview, CodesEveryRunLengthAndRepeatedRowSoZlibInflatesItExactly) {
    // Lengths sit on each side of deflate's copy limits: 3 is the shortest match and 258 the
    // longest, so 259 to 262 and 516 to 520 force a run to be split over more than one copy.
    const int runs[] = {1,   2,   3,   4,   5,   10,  11,  18,  19,  130, 131, 257,
                        258, 259, 260, 261, 262, 516, 517, 518, 519, 520, 774, 1000};
    const struct {
        int width;
        int height;
    } sizes[] = {{1, 3}, {2, 4}, {3, 5}, {4, 6}, {259, 9}, {261, 9}, {1100, 40}, {832, 3000}};
    std::mt19937 random(11);
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        std::vector<std::uint8_t> levels;
        for (int y = 0; y < size.height; ++y) {
            std::vector<std::uint8_t> row(static_cast<std::size_t>(size.width));
            switch (y % 5) {
            case 0: { // runs of every listed length, of varied bytes
                std::size_t x = 0;
                // Starting at run index y makes each such row begin with a different length. About
                // one run in four is zero.
                for (int r = y; x < row.size(); ++r) {
                    const auto length = static_cast<std::size_t>(runs[r % std::size(runs)]);
                    const auto value = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
                    for (std::size_t i = 0; i < length && x < row.size(); ++i) {
                        row[x++] = value;
                    }
                }
                break;
            }
            case 1: // the row above again
                // y % 5 == 1 never falls on row 0, so a previous row always exists.
                row.assign(levels.end() - size.width, levels.end());
                break;
            case 2: // noise
                for (auto& value : row) {
                    value = static_cast<std::uint8_t>(random());
                }
                break;
            default: // white, then a grey that repeats (rows equal to the row above)
                std::fill(row.begin(), row.end(), y % 5 == 3 ? 255 : 0xA7);
                break;
            }
            levels.insert(levels.end(), row.begin(), row.end());
        }
        std::ostringstream out;
        ZlibPngEncoder().writeGreyPng(levels.data(), size.width, size.height, 203, out);
        const std::string png = out.str();

        // The inflated data must be PNG filter type 2, "up": a 2 before each row, then each byte
        // minus the byte above modulo 256, with row 0 taking 0 as the byte above. For example, a
        // row of 0xA7 under a row of 255 is stored as 0xA8.
        std::vector<std::uint8_t> expected;
        for (int y = 0; y < size.height; ++y) {
            expected.push_back(2);
            for (int x = 0; x < size.width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * size.width + x;
                expected.push_back(static_cast<std::uint8_t>(
                    levels[i] - (y > 0 ? levels[i - static_cast<std::size_t>(size.width)] : 0)));
            }
        }
        const std::vector<std::uint8_t> stream = idatOf(png);
        // One spare byte lets output one byte too long still inflate, so it fails the comparison
        // rather than the uncompress call.
        std::vector<std::uint8_t> inflated(expected.size() + 1);
        uLongf inflatedSize = inflated.size();
        ASSERT_EQ(uncompress(inflated.data(), &inflatedSize, stream.data(), stream.size()), Z_OK);
        inflated.resize(inflatedSize);
        EXPECT_EQ(inflated, expected);

        // Qt must also decode the file as 8-bit grey with the original levels in every row.
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                         static_cast<int>(png.size()), "PNG"));
        ASSERT_EQ(decoded.format(), QImage::Format_Grayscale8);
        for (int y = 0; y < size.height; ++y) {
            ASSERT_EQ(std::memcmp(decoded.constScanLine(y),
                                  levels.data() + static_cast<std::size_t>(y) * size.width,
                                  static_cast<std::size_t>(size.width)),
                      0)
                << "row " << y;
        }
    }
}

} // namespace

namespace {

TEST(PdfLabelFailures, ReachTheChannelAsTheOperatorTextOrAPlatformFailure) {
    // operationFailureText turns whatever was thrown into the text the operator sees: a LabelError
    // gives its refusal text, and a document the engine cannot open gives the system-failure text.
    auto answered = [](const Bytes& pdf) {
        try {
            (void)render(pdf);
            return std::string();
        } catch (...) {
            return pellix::printing::operationFailureText(std::current_exception());
        }
    };
    EXPECT_EQ(answered(Bytes{}), "Un PDF d’une seule page est requis (20 Mo maximum).");
    EXPECT_EQ(answered(pellix::test::bytesOf("not a PDF")),
              "Opération système impossible : le moteur PDF ne peut pas ouvrir ce document.");
}

} // namespace
