#include "pellix_print/printing/pdf_label.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <sstream>

using namespace pellix::printing;

namespace {

// An engine whose boxes are in millimetres, to put the bounds exactly where the rules put them.
struct FakeDocument : PdfDocument {
    bool encrypted = false;
    int pages = 1;
    PdfPageGeometry geometry;
    std::function<RenderedPage(std::int32_t, std::int32_t)> renderer;
    bool isPasswordProtected() override { return encrypted; }
    int pageCount() override { return pages; }
    PdfPageGeometry firstPageGeometry() override { return geometry; }
    RenderedPage renderFirstPage(std::int32_t width, std::int32_t height) override {
        return renderer(width, height);
    }
};

RenderedPage solid(std::int32_t width, std::int32_t height, std::uint8_t value) {
    return {width, height, Bytes(static_cast<std::size_t>(width) * height * 4, value)};
}

struct FakeEngine : PdfEngine {
    FakeDocument document;
    double millimetres(double length) const override { return length; }
    double cropTolerance() const override { return 0.1; }
    std::unique_ptr<PdfDocument> open(std::span<const std::uint8_t>) override {
        return std::make_unique<FakeDocument>(document);
    }
};

struct RawPng : PngEncoder {
    void writePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, double,
                  std::ostream& out) override {
        out.write(reinterpret_cast<const char*>(pixels),
                  static_cast<std::streamsize>(width) * height * 4);
    }
};

FakeEngine engineFor(double width, double height) {
    FakeEngine engine;
    engine.document.geometry.mediaBox = {0, 0, width, height};
    engine.document.geometry.cropBox = {0, 0, width, height};
    engine.document.renderer = [](std::int32_t w, std::int32_t h) { return solid(w, h, 255); };
    return engine;
}

std::string outcome(FakeEngine& engine) {
    RawPng png;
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
    // Twice the size, in vertical stripes of black and white one pixel wide: each dot averages
    // one of each.
    engine.document.renderer = [](std::int32_t w, std::int32_t h) {
        RenderedPage page = solid(2 * w, 2 * h, 255);
        for (std::size_t i = 0; i < page.pixels.size(); i += 8) {
            page.pixels[i] = page.pixels[i + 1] = page.pixels[i + 2] = 0;
        }
        return page;
    };
    RawPng png;
    const LabelImage image = renderPdfLabel(Bytes{'%'}, engine, png);
    ASSERT_EQ(image.pixels.size(), 800U * 1200U * 4U);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        ASSERT_EQ(image.pixels[i], 128);
        ASSERT_EQ(image.pixels[i + 3], 255);
    }
    EXPECT_EQ(image.preview, image.pixels);
}

TEST(ResampleByArea, WeighsPixelsByCoveredAreaAndAlpha) {
    // 3 -> 2 columns: each target covers one and a half source pixels.
    const Bytes row = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255};
    EXPECT_EQ(resampleByArea(row, 3, 1, 2, 1), (Bytes{85, 85, 85, 255, 85, 85, 85, 255}));
    // A transparent pixel lends no colour, only its lack of opacity.
    const Bytes redAndClear = {0, 0, 255, 255, 0, 0, 0, 0};
    EXPECT_EQ(resampleByArea(redAndClear, 2, 1, 1, 1), (Bytes{0, 0, 255, 128}));
    // Upscaling repeats a pixel.
    const Bytes grey = {10, 20, 30, 255};
    EXPECT_EQ(resampleByArea(grey, 1, 1, 2, 2),
              (Bytes{10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255}));
}

TEST(ReadAllBytes, ReadsTheWholeStreamUpTo20MiB) {
    std::stringstream small("label bytes");
    small.seekg(4);
    const Bytes bytes = readAllBytes(small);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "label bytes");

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
