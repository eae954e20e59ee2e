/*
 * Runs real carrier label PDFs from the test data through the Poppler PDF engine and the zlib PNG
 * encoder. Accepted labels must render at their expected dot size with opaque pixels and some ink,
 * and must encode to a TSPL stream of the predicted length. That stream must decode back to
 * exactly the thresholded image, and the PNG preview must have the same size. Refused labels must
 * throw LabelError carrying one of the station's two texts.
 */
#include "label_fixtures.h"
#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#include "pellix_print/platform/linux/zlib_png_encoder.h"
#include "pellix_print/printing/pdf_label.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "pellix_print/printing/tspl_reader.h"
#include "tests/support/test_support.h"

#include <QImage>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>

using namespace pellix::printing;

namespace {

// A missing file only records a failure. The stream then yields no bytes, and the later render
// sees an empty PDF.
Bytes readLabel(const std::string& name) {
    const auto path = pellix::test::dataDir() / "labels" / name;
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each call builds its own engine and encoder, so no state carries over from one label to the
// next.
LabelImage render(const std::string& name) {
    pellix::platform::PopplerPdfEngine engine;
    pellix::platform::ZlibPngEncoder png;
    return renderPdfLabel(readLabel(name), engine, png);
}

struct Accepted {
    const char* file;
    int widthDots;
    int heightDots;
};

// Makes gtest show a parameter by its file name instead of dumping the struct's raw bytes.
void PrintTo(const Accepted& label, std::ostream* out) {
    *out << label.file;
}

class RealAcceptedLabel : public ::testing::TestWithParam<Accepted> {};

TEST_P(RealAcceptedLabel, RendersAtItsSizeAndPrintsWhatItShows) {
    const Accepted& expected = GetParam();
    const LabelImage image = render(expected.file);
    EXPECT_EQ(image.widthDots, expected.widthDots);
    EXPECT_EQ(image.heightDots, expected.heightDots);

    // A real label has something on it, and every dot is opaque.
    std::size_t dark = 0;
    const Bytes pixels = bgraPixels(image);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i + 3], 255);
        dark += pellix::test::darkerThanMiddleGrey(pixels.data() + i) ? 1 : 0;
    }
    // pixels.size() / 4 is the number of dots; for 813 × 1219 = 991047 dots, more than 991 must be
    // dark.
    EXPECT_GT(dark, pixels.size() / 4 / 1000) << "at least 0.1% of the label prints black";

    const Bytes stream = encodeTspl(image);
    // 83 header bytes, then whole bytes a row (width rounded up to 8 dots), then 13 trailer bytes.
    // For 832 × 1200 that is 83 + 104 × 1200 + 13 = 124896.
    EXPECT_EQ(stream.size(),
              83 + static_cast<std::size_t>((expected.widthDots + 7) / 8) * expected.heightDots +
                  13);
    const std::vector<DecodedLabel> labels = decodeTspl(stream);
    ASSERT_EQ(labels.size(), 1U);
    EXPECT_EQ(pellix::test::differenceFromThreshold(image, labels[0]), "");

    QImage preview;
    ASSERT_TRUE(
        preview.loadFromData(image.preview.data(), static_cast<int>(image.preview.size()), "PNG"));
    EXPECT_EQ(preview.size(), QSize(expected.widthDots, expected.heightDots));
}

// The name generator uses the parameter index, since file names hold characters that gtest does
// not allow in test names.
INSTANTIATE_TEST_SUITE_P(
    Carriers, RealAcceptedLabel,
    ::testing::Values(Accepted{"accept/veeqo_asendia_test_label.pdf", 832, 1200},
                      Accepted{"accept/smart-dato_labelary_label.pdf", 813, 1219},
                      Accepted{"accept/DanRVP_php-zpl-to-pdf_test.pdf", 813, 1219}),
    [](const auto& label) { return std::to_string(label.index); });

TEST(RealRefusedLabel, IsRefusedWithTheStationsText) {
    // Encrypted, multi-page and landscape PDFs each map to one of these two constants, and
    // error.what() must equal it exactly.
    const std::string pages = text::kEncryptedOrNotOnePage;
    const std::string portrait = text::kNotPortraitLabel;
    const std::pair<const char*, std::string> cases[] = {
        {"refuse/benfaerber_pdf-to-zpl_endicia-shipping-label.pdf", pages},
        {"refuse/benfaerber_pdf-to-zpl_usps-label-landscape.pdf", pages},
        {"refuse/nelson137_incus-shipping-labels_label.pdf", portrait},
        {"refuse/123lens_bol-retailer-api_shipping-label.pdf", portrait},
        {"refuse/Shopify_active_shipping_label1.pdf", portrait},
        {"refuse/GeliverApp_geliver-go_examples-fullflow-label.pdf", portrait},
        {"refuse/GeliverApp_geliver-go_label.pdf", portrait},
        {"refuse/qpdf_qpdf_enc-R3_V2_O_master.pdf", pages},
        {"refuse/qpdf_qpdf_enc-XI-R6_V5_O_master.pdf", pages},
        {"refuse/py-pdf_sample-files_libreoffice-writer-password.pdf", pages},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        try {
            (void)render(file);
            ADD_FAILURE() << "accepted";
        } catch (const LabelError& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

} // namespace
