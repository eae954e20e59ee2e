/*
 * Checks the rules inside renderPdfLabel without a real PDF engine: FakeEngine hands out a copy of
 * its FakeDocument, whose boxes are already in millimetres and whose renderer returns whatever
 * pixels a test wants, and RawPng writes pixels unencoded so the preview can be compared byte for
 * byte. Each case sets the engine up, calls renderPdfLabel through outcome and reads the refusal
 * text. Further tests pin printsAnyDot against the fixtures' black-and-white rule and the TSPL
 * round trip, the area resampler's weights, and readAllBytes' size limit and its refusal of a
 * short stream.
 */
#include "label_fixtures.h"
#include "pellix_print/printing/pdf_label.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "pellix_print/printing/tspl_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <vector>

using namespace pellix::printing;

namespace {

// An engine whose boxes are in millimetres, to put the bounds exactly where the rules put them.
struct FakeDocument : PdfDocument {
    bool encrypted = false;
    int pages = 1;
    PdfPageGeometry geometry;
    // Receives the size in dots that renderPdfLabel asks for and may return another size, which is
    // how the proportion and resampling cases are built.
    std::function<RenderedPage(std::int32_t, std::int32_t)> renderer;
    bool isPasswordProtected() override { return encrypted; }
    int pageCount() override { return pages; }
    PdfPageGeometry firstPageGeometry() override { return geometry; }
    RenderedPage renderFirstPage(std::int32_t width, std::int32_t height) override {
        return renderer(width, height);
    }
};

// Opaque dots of one grey level.
RenderedPage solid(std::int32_t width, std::int32_t height, std::uint8_t level) {
    RenderedPage page;
    page.width = width;
    page.height = height;
    // All four bytes take the level first; the loop then sets every fourth byte to 255 so each dot
    // is opaque.
    page.pixels.assign(static_cast<std::size_t>(width) * height * 4, level);
    for (std::size_t i = 3; i < page.pixels.size(); i += 4) {
        page.pixels[i] = 255;
    }
    return page;
}

struct FakeEngine : PdfEngine {
    FakeDocument document;
    // Identity conversion: box numbers are already millimetres, so a case's width and height meet
    // the bounds unchanged.
    double millimetres(double length) const override { return length; }
    // Each crop edge may differ from the media box by 0.1 mm, inclusive, as the last checks of the
    // bounds test show.
    double cropTolerance() const override { return 0.1; }
    std::unique_ptr<PdfDocument> open(std::span<const std::uint8_t>) override {
        // Each open copies the document, so whatever a test set on engine.document before
        // rendering is what the renderer sees.
        return std::make_unique<FakeDocument>(document);
    }
};

struct RawPng : PngEncoder {
    void writePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, double,
                  std::ostream& out) override {
        // Writes raw BGRA bytes, width × height × 4 of them, and ignores the resolution, so a
        // label's preview equals its pixels.
        out.write(reinterpret_cast<const char*>(pixels),
                  static_cast<std::streamsize>(width) * height * 4);
    }
};

// A page of exactly width × height with the crop box equal to the media box and an all-black
// render, so only the property a case changes can cause a refusal.
FakeEngine engineFor(double width, double height) {
    FakeEngine engine;
    engine.document.geometry.mediaBox = {0, 0, width, height};
    engine.document.geometry.cropBox = {0, 0, width, height};
    engine.document.renderer = [](std::int32_t w, std::int32_t h) { return solid(w, h, 0); };
    return engine;
}

std::string outcome(FakeEngine& engine) {
    RawPng png;
    // One byte is enough, as the fake engine ignores the data; a zero-byte PDF would be refused by
    // the size rule before the engine is asked.
    const Bytes pdf{'%'};
    try {
        (void)renderPdfLabel(pdf, engine, png);
        return "";
    } catch (const LabelError& error) {
        return error.what();
    }
}

TEST(PdfLabelRules, TakeTheBoundsAndTheCropToleranceInclusively) {
    const std::string portrait = text::kNotPortraitLabel;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double width, height;
        std::string expected;
    };
    // Bounds of 95 to 105 mm by 145 to 155 mm are inclusive. NaN and infinity are refused as well.
    const Case cases[] = {
        {95.0, 145.0, ""},         {105.0, 155.0, ""},        {94.9999, 150.0, portrait},
        {105.0001, 150, portrait}, {100, 144.9999, portrait}, {100, 155.0001, portrait},
        {nan, 150, portrait},      {100, INFINITY, portrait},
    };
    for (const Case& c : cases) {
        FakeEngine engine = engineFor(c.width, c.height);
        EXPECT_EQ(outcome(engine), c.expected) << c.width << " x " << c.height;
    }
    FakeEngine atTolerance = engineFor(100, 150);
    // Moving the left edge by exactly 0.1 and the right by 0.1 passes; moving the left by 0.1001
    // exceeds the tolerance.
    atTolerance.document.geometry.cropBox = {0.1, 0, 99.9, 150};
    EXPECT_EQ(outcome(atTolerance), "");
    atTolerance.document.geometry.cropBox = {0.1001, 0, 99.9, 150};
    EXPECT_EQ(outcome(atTolerance), text::kCropped);
}

TEST(PdfLabelRules, RefuseARenderOfTheWrongProportions) {
    struct Case {
        std::int32_t width, height;
        bool accepted;
    };
    // 800 x 1200 asked; the tolerance is 2 × 1200 on |1200 W − 800 H|.
    const Case cases[] = {
        {0, 0, false},        {801, 1200, true}, {803, 1200, false}, {800, 1203, true},
        {8192, 12288, false}, {400, 600, true},  {600, 600, false},
    };
    // For example, 801 × 1200 gives |960,000 − 961,200| = 1,200 ≤ 2,400 and is accepted, 803 gives
    // 3,600 and is refused, and 800 × 1203 gives exactly 2,400 and is accepted at the limit. 0 × 0
    // and 8192 × 12288 are refused although their difference is 0.
    for (const Case& c : cases) {
        FakeEngine engine = engineFor(100, 150);
        engine.document.renderer = [&](std::int32_t, std::int32_t) {
            return solid(c.width, c.height, 0);
        };
        EXPECT_EQ(outcome(engine), c.accepted ? "" : text::kUnexpectedProportions)
            << c.width << " x " << c.height;
    }
}

TEST(PdfLabelRules, ResampleByAreaWhereTheEngineMissesTheSize) {
    FakeEngine engine = engineFor(100, 150);
    // Twice the size, in vertical stripes of black and near-white one pixel wide: each dot
    // averages one of each.
    engine.document.renderer = [](std::int32_t w, std::int32_t h) {
        RenderedPage page = solid(2 * w, 2 * h, 254);
        // Steps 8 bytes, blackening every even pixel of each row, so every 2 × 2 block holds two
        // black pixels and two at 254: (0 + 0 + 254 + 254) / 4 = 127.
        for (std::size_t i = 0; i < page.pixels.size(); i += 8) {
            page.pixels[i] = page.pixels[i + 1] = page.pixels[i + 2] = 0;
        }
        return page;
    };
    RawPng png;
    const LabelImage image = renderPdfLabel(Bytes{'%'}, engine, png);
    ASSERT_EQ(image.pixels.size(), 800U * 1200U * 4U);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        ASSERT_EQ(image.pixels[i], 127);
        ASSERT_EQ(image.pixels[i + 3], 255);
    }
    // RawPng copies the final pixels into the preview, so equality shows the preview is written
    // from the resampled image.
    EXPECT_EQ(image.preview, image.pixels);
}

TEST(PdfLabelRules, RefuseAPageTheEngineDrewWithProblemsOrThatPrintsNoDot) {
    struct Case {
        const char* name;
        std::vector<std::string> problems;
        std::array<std::uint8_t, 4> dot; // one dot in blue, green, red, alpha; the rest white
        std::string expected;
    };
    // Thresholds are inclusive on the dark side: grey 127 prints and 128 does not, and black
    // prints from alpha 128 up. An engine problem yields the damaged text even when a black dot is
    // present, and it takes precedence over an empty page.
    const Case cases[] = {
        {"black dot", {}, {0, 0, 0, 255}, ""},
        {"black dot, but the engine met a damaged stream",
         {"Bad FCHECK"},
         {0, 0, 0, 255},
         text::kDamaged},
        {"the engine's problem comes first",
         {"Illegal character"},
         {255, 255, 255, 255},
         text::kDamaged},
        {"white only", {}, {255, 255, 255, 255}, text::kNothingToPrint},
        {"grey 128 prints white", {}, {128, 128, 128, 255}, text::kNothingToPrint},
        {"grey 127 prints black", {}, {127, 127, 127, 255}, ""},
        {"transparent black", {}, {0, 0, 0, 0}, text::kNothingToPrint},
        {"black at alpha 127 prints white", {}, {0, 0, 0, 127}, text::kNothingToPrint},
        {"black at alpha 128 prints black", {}, {0, 0, 0, 128}, ""},
        {"pure blue is dark", {}, {255, 0, 0, 255}, ""},
        {"pure yellow is light", {}, {0, 255, 255, 255}, text::kNothingToPrint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine = engineFor(100, 150);
        engine.document.renderer = [&](std::int32_t w, std::int32_t h) {
            RenderedPage page = solid(w, h, 255);
            // Places the case's dot at (400, 600) in the requested 800 × 1200 render.
            std::copy(c.dot.begin(), c.dot.end(), page.pixels.begin() + 4 * (w * 600 + 400));
            page.problems = c.problems;
            return page;
        };
        EXPECT_EQ(outcome(engine), c.expected);
    }
}

// The check of an empty label and the printer's black-and-white rule agree dot for dot, in both
// ways a label holds its dots: every grey level, and many colours at every opacity.
TEST(PrintsAnyDot, AgreesWithThePrintersBlackAndWhiteRule) {
    LabelImage dot;
    dot.format = PixelFormat::grey;
    // A grey-format label holds one byte per dot; the fixtures' rule is given the same level
    // widened to opaque BGRA.
    for (int level = 0; level < 256; ++level) {
        dot.pixels = {static_cast<std::uint8_t>(level)};
        const std::uint8_t widened[4] = {dot.pixels[0], dot.pixels[0], dot.pixels[0], 255};
        ASSERT_EQ(printsAnyDot(dot), pellix::test::darkerThanMiddleGrey(widened)) << level;
    }
    dot.format = PixelFormat::bgra;
    std::mt19937 random(36);
    std::uniform_int_distribution<int> byte(0, 255);
    // 100,000 random BGRA dots from a fixed seed cover colours at many opacities, and the same
    // ones on every run.
    for (int round = 0; round < 100000; ++round) {
        dot.pixels = {
            static_cast<std::uint8_t>(byte(random)), static_cast<std::uint8_t>(byte(random)),
            static_cast<std::uint8_t>(byte(random)), static_cast<std::uint8_t>(byte(random))};
        ASSERT_EQ(printsAnyDot(dot), pellix::test::darkerThanMiddleGrey(dot.pixels.data()))
            << int(dot.pixels[0]) << " " << int(dot.pixels[1]) << " " << int(dot.pixels[2]) << " "
            << int(dot.pixels[3]);
    }
    // And as the encoder sends it, for a dot on each side of the rule.
    for (const std::array<std::uint8_t, 4> pixel : {std::array<std::uint8_t, 4>{127, 127, 127, 255},
                                                    {128, 128, 128, 255},
                                                    {0, 0, 0, 128},
                                                    {0, 0, 0, 127}}) {
        // The single dot at (400, 600) is encoded to TSPL and decoded back; the decoder must mark
        // it black exactly when printsAnyDot says the label prints.
        LabelImage image = pellix::test::whiteLabel(false);
        pellix::test::setPixel(image, 400, 600, pixel[0], pixel[1], pixel[2], pixel[3]);
        const std::vector<DecodedLabel> decoded = decodeTspl(encodeTspl(image));
        ASSERT_EQ(decoded.size(), 1U);
        EXPECT_EQ(printsAnyDot(image), decoded[0].isBlack(400, 600));
    }
}

TEST(ResampleByArea, WeighsPixelsByCoveredAreaAndAlpha) {
    // 3 -> 2 columns: each target covers one and a half source pixels.
    const Bytes row = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255};
    // Black, white, black into two columns: each target takes one full black pixel and half of the
    // white one, (0 + 127.5) / 1.5 = 85.
    EXPECT_EQ(resampleByArea(row, 3, 1, 2, 1), (Bytes{85, 85, 85, 255, 85, 85, 85, 255}));
    // A transparent pixel lends no colour, only its lack of opacity.
    const Bytes redAndClear = {0, 0, 255, 255, 0, 0, 0, 0};
    // Colour is weighted by alpha, so red stays 255, while alpha averages 255 and 0 to 127.5,
    // stored as 128.
    EXPECT_EQ(resampleByArea(redAndClear, 2, 1, 1, 1), (Bytes{0, 0, 255, 128}));
    // Upscaling repeats a pixel.
    const Bytes grey = {10, 20, 30, 255};
    EXPECT_EQ(resampleByArea(grey, 1, 1, 2, 2),
              (Bytes{10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255}));
}

TEST(ReadAllBytes, ReadsTheWholeStreamUpTo20MiB) {
    std::stringstream small("label bytes");
    // The whole stream is returned from its start even after seeking to position 4.
    small.seekg(4);
    const Bytes bytes = readAllBytes(small);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "label bytes");

    // 20,971,520 bytes is the limit and is read in full; one more byte is refused with the size
    // text.
    std::stringstream atLimit(std::string(20971520, 'x'));
    EXPECT_EQ(readAllBytes(atLimit).size(), 20971520U);
    std::stringstream overLimit(std::string(20971521, 'x'));
    try {
        (void)readAllBytes(overLimit);
        ADD_FAILURE();
    } catch (const LabelError& error) {
        EXPECT_STREQ(error.what(), "Le document dépasse 20 Mo.");
    }
}

// A stream that announces more than it delivers.
class ShortBuffer : public std::stringbuf {
public:
    ShortBuffer() : std::stringbuf("0123456789") {}

protected:
    // A seek to the end reports position 20, and a following tell reports 20 again, while only ten
    // bytes exist; any other seek clears the flag and behaves normally.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override {
        if (direction == std::ios_base::end && offset == 0) {
            atEnd_ = true;
            return pos_type(20);
        }
        if (direction == std::ios_base::cur && offset == 0 && atEnd_) {
            return pos_type(20);
        }
        atEnd_ = false;
        return std::stringbuf::seekoff(offset, direction, mode);
    }

private:
    bool atEnd_ = false;
};

TEST(ReadAllBytes, RefusesAStreamShorterThanAnnounced) {
    // A reader that sizes the stream by seeking to its end is told 20 bytes but finds ten, and it
    // must refuse the document as incomplete.
    ShortBuffer buffer;
    std::istream stream(&buffer);
    try {
        (void)readAllBytes(stream);
        ADD_FAILURE();
    } catch (const LabelError& error) {
        EXPECT_STREQ(error.what(), "Document incomplet.");
    }
}

} // namespace
