// Every label the station prepares keeps its exact output: the dots of its TSPL job, the pixels
// its preview decodes to (with their format and resolution) and the pixels it holds. The digests
// were taken from the station's output before its preparation was made cheaper; a change in how a
// label is rendered, previewed or encoded shows here as a different digest. The DanRVP label and
// the colour labels name Helvetica without embedding it: their digests hold its URW face (Nimbus
// Sans), and the calibration label's hold DejaVu Sans drawn with Debian's default settings, as
// under tests/fonts/fonts.conf, which tools/test.sh sets.

#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#include "pellix_print/platform/linux/qt_label_canvas.h"
#include "pellix_print/platform/linux/zlib_png_encoder.h"
#include "pellix_print/printing/calibration_label.h"
#include "pellix_print/printing/pdf_label.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "tests/support/test_support.h"

#include <QImage>
#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/evp.h>
#include <ostream>
#include <string>

using namespace pellix::printing;

namespace {

// Hashes with OpenSSL's one-shot EVP_Digest and writes lowercase hex, two digits per byte. SHA-256
// gives 32 bytes, so the result has 64 characters, the form of the golden strings.
std::string sha256(const std::uint8_t* data, std::size_t size) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4U];
        text += kHex[digest[i] & 15U];
    }
    return text;
}

// An overload for whole byte vectors, used on TSPL jobs, BGRA pixels and preview rows.
std::string sha256(const Bytes& bytes) {
    return sha256(bytes.data(), bytes.size());
}

// What a viewer gets from the preview: its size, Qt's format for it, its resolution and the
// digest of its rows without padding.
struct DecodedPreview {
    int width = 0;
    int height = 0;
    QImage::Format format = QImage::Format_Invalid;
    // The horizontal resolution; decode checks that the vertical one equals it.
    int dotsPerMetre = 0;
    // The digest of the rows without padding, compared with Golden::preview.
    std::string digest;
};

// Decodes the PNG with Qt and hashes its rows without scanline padding. Failures are recorded with
// EXPECT, so the test goes on. A PNG that does not load leaves a null image of width 0 and height
// 0, whose digest is that of no bytes.
DecodedPreview decode(const Bytes& png) {
    QImage image;
    EXPECT_TRUE(image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
    DecodedPreview preview{
        image.width(), image.height(), image.format(), image.dotsPerMeterX(), {}};
    EXPECT_EQ(image.dotsPerMeterX(), image.dotsPerMeterY());
    // Qt aligns each scanline to 4 bytes, so only width × depth / 8 bytes are kept. A Grayscale8
    // row of 813 dots is 813 bytes of an 816-byte stride, while an RGB32 row has no padding.
    const auto rowBytes = static_cast<std::size_t>(image.width()) * image.depth() / 8;
    Bytes rows;
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        rows.insert(rows.end(), line, line + rowBytes);
    }
    preview.digest = sha256(rows);
    return preview;
}

// One expected result: the source to prepare, the size in dots, the QImage format its preview must
// decode to, and the pixel format it is held in. It also carries the three SHA-256 digests in
// lowercase hex.
struct Golden {
    const char*
        source; // a PDF under tests/data/labels, or "calibration 4x6" / "calibration 100x150"
    int width;
    int height;
    QImage::Format previewFormat;
    PixelFormat held; // one byte per dot for labels drawn in grey, four otherwise
    const char* tspl;
    const char* preview;
    const char* pixels;
};

// gtest calls this to print a parameter in failure messages, so only the source is shown instead
// of a dump of the struct's bytes.
void PrintTo(const Golden& golden, std::ostream* out) {
    *out << golden.source;
}

// Draws a calibration label when the source starts with "calibration", at 4 × 6 when it ends with
// "4x6". Otherwise it reads the PDF under the labels data directory and renders it through
// Poppler. Both paths use the zlib PNG encoder for the preview.
LabelImage prepare(const std::string& source) {
    if (source.starts_with("calibration")) {
        pellix::platform::QtLabelCanvasFactory canvases;
        pellix::platform::ZlibPngEncoder png;
        return drawCalibrationLabel(source.ends_with("4x6"), canvases, png);
    }
    std::ifstream file(pellix::test::dataDir() / "labels" / source, std::ios::binary);
    // A missing file is recorded as a failure, but the test goes on with an empty byte vector.
    EXPECT_TRUE(file) << source;
    // Reads the whole file; the braces give the default end-of-stream iterator.
    const Bytes pdf(std::istreambuf_iterator<char>(file), {});
    pellix::platform::PopplerPdfEngine engine;
    pellix::platform::ZlibPngEncoder png;
    return renderPdfLabel(pdf, engine, png);
}

class PreparedLabel : public ::testing::TestWithParam<Golden> {};

// Prepares the label once, then checks its size, its TSPL digest, and its held pixel digest and
// format. It then checks the decoded preview's size, format, resolution and row digest.
TEST_P(PreparedLabel, KeepsItsDotsPreviewAndPixels) {
    const Golden& golden = GetParam();
    const LabelImage image = prepare(golden.source);
    // Sizes are asserted first: with other dimensions every digest below would differ anyway, and
    // the size message says more.
    ASSERT_EQ(image.widthDots, golden.width);
    ASSERT_EQ(image.heightDots, golden.height);
    // The digest of the encoded job covers every dot sent to the printer.
    EXPECT_EQ(sha256(encodeTspl(image)), golden.tspl);
    // The held pixels are hashed in bgraPixels' form, so this digest is checked apart from
    // image.format just below.
    EXPECT_EQ(sha256(bgraPixels(image)), golden.pixels);
    // Grey labels are held at one byte per dot, the others at four.
    EXPECT_EQ(image.format, golden.held);

    const DecodedPreview preview = decode(image.preview);
    EXPECT_EQ(preview.width, golden.width);
    EXPECT_EQ(preview.height, golden.height);
    EXPECT_EQ(preview.format, golden.previewFormat);
    // 8000 per metre is 8 dots per millimetre, as in 800 dots over 100 mm.
    EXPECT_EQ(preview.dotsPerMetre, 8000); // 203.2 dpi
    EXPECT_EQ(preview.digest, golden.preview);
}

// Short names for the table: the first two are preview formats and the last two are held pixel
// formats.
constexpr auto kGrey = QImage::Format_Grayscale8;
constexpr auto kColour = QImage::Format_RGB32;
constexpr auto kOneByte = PixelFormat::grey;
constexpr auto kFourBytes = PixelFormat::bgra;

// In the rows with kColour previews, the preview and pixel digests are the same string, so their
// decoded RGB32 rows equal the held BGRA bytes. In the calibration rows and grey_axial_shading,
// the preview is grey while the pixels are held at four bytes, so the two formats are checked
// separately.
INSTANTIATE_TEST_SUITE_P(
    RealHandMadeAndCalibrationLabels, PreparedLabel,
    ::testing::Values(Golden{"accept/veeqo_asendia_test_label.pdf", 832, 1200, kGrey, kOneByte,
                             "445307bea8dc12482574cf31be2642b78a5bd002584fa0620accc523b737b00d",
                             "ed282c38680006df5b2994009ecb029bfd67823ae723bcdc46c6b7670f245511",
                             "7a69f04e8a51298434cb2d1e529c8e3e8b04bddbb86c92be8d188c28b961f07a"},
                      Golden{"accept/smart-dato_labelary_label.pdf", 813, 1219, kGrey, kOneByte,
                             "459c2cf04ab73c03d7b79f35c19ecb9033fa9ec610f9c2c54a9e51e81e5fcadd",
                             "edf5cd4a20da590e191196f2f4b268fa1f62578aece1cd35c02e9c09b3a9de8a",
                             "532b32c305b3b114f8272c3615255bcd6328cc1c8b39a2436c215dbaa76654fd"},
                      Golden{"accept/DanRVP_php-zpl-to-pdf_test.pdf", 813, 1219, kGrey, kOneByte,
                             "db0dc0ef71c0548e575c468159ea04802a9fca171647ca907bc31a6f7e7b003d",
                             "8f18faaaec475e8d848b1ea14b355abb99356078d1fee5965e73c2138c1a38f0",
                             "f353ebee7eff775351bb8ba43bbe7e08bffbcadc6230d8a50719d9e77daa9a98"},
                      Golden{"calibration 4x6", 813, 1219, kGrey, kFourBytes,
                             "8c90068726374aa201df43e846c2ed9ca63346ff11ed2883dfcce69b4cb13364",
                             "72ed99a9da8e072fc61f15ed01052294271e627e9171e59017eb9897a633c663",
                             "7ca499a6ca04a228fb9a870dbdc902960f3a45f96b5ee37c550eadc877ceaeda"},
                      Golden{"calibration 100x150", 800, 1200, kGrey, kFourBytes,
                             "7669d86f095b5df5163ed573386c2296239888a1e20481dded2ae35cd4890104",
                             "0d1db313e81d6c34c1b56ead19cd4f1b7bcb56e101273d8d9f55d8e972afabe9",
                             "abe46bddea7edbfabe16ce77b0d3fef8a59a7701449bcd6cee29e4346df48fdf"},
                      Golden{"colour/red_text.pdf", 800, 1200, kColour, kFourBytes,
                             "be343b22de6a907c3f1e077c29eff761c69dd46e28b28f85e8a399327f022051",
                             "5ee511e22a6abb22fcf7f4ca54bb18a66f271a514f01de1b72fa4e53802fba12",
                             "5ee511e22a6abb22fcf7f4ca54bb18a66f271a514f01de1b72fa4e53802fba12"},
                      Golden{"colour/rgb_image.pdf", 800, 1200, kColour, kFourBytes,
                             "203280b4cc48edf561857020ea898c7fecf1d2cddd350784d143efc0faf51433",
                             "795bad7fe9286a4079675dc0623bbe9db424733a487d3d80a199a7c0f84ad579",
                             "795bad7fe9286a4079675dc0623bbe9db424733a487d3d80a199a7c0f84ad579"},
                      Golden{"colour/rgb_image_soft_mask.pdf", 800, 1200, kColour, kFourBytes,
                             "5cf522a5e6f654b5eca7c6a3310e226eb895c43a2b6478cd64fcf14d712000e3",
                             "38444dd503d4d66ab43c907c5bb123cea8786af48ff538bf88480720c6647983",
                             "38444dd503d4d66ab43c907c5bb123cea8786af48ff538bf88480720c6647983"},
                      Golden{"colour/grey_as_rgb_fill.pdf", 800, 1200, kGrey, kOneByte,
                             "3c35c4af0e447be65fe26a6bfac59a0f7f5fa779bb82a647cccbf35fc23e11e3",
                             "d07f0853f960df03258c39c95f52ea59ac32c47386bf132f3ea531b926378f30",
                             "a8e046f811f19c30e9205da591214e16ee2d04d0d7e2ea41694fc67a81e23309"},
                      Golden{"colour/grey_as_cmyk_fill.pdf", 800, 1200, kColour, kFourBytes,
                             "5acabc71e17cb2fa9075efac0f2f86a30b74d025c47a7b67f5f1e4a7daeb7c49",
                             "1b87e84fb970c9d3d74655fce4fcab040ce1c7d9fea4b5c0233d056fae72d2b5",
                             "1b87e84fb970c9d3d74655fce4fcab040ce1c7d9fea4b5c0233d056fae72d2b5"},
                      Golden{"colour/grey_axial_shading.pdf", 800, 1200, kGrey, kFourBytes,
                             "1c20bff31a5f39fd5f4133daf761fa2fb5a1bbf3e4b96af7f030c19c390accdb",
                             "b4686ed80593ae1516f559e6afdb671b1470ec48db64a63b63bc710323046a51",
                             "0976a1ca2b96f13d3dd7e63db8332e4af6f121977457d4539059ca486a9afa4a"},
                      Golden{"colour/multiply_blend.pdf", 800, 1200, kColour, kFourBytes,
                             "b907fde70921beaca517af1b687c742b199966bf301c25cf20eed40d048ae66b",
                             "7aa27c61a150846d63834c2f2021933bd59e38c118f0f4ddf75a75f99d058e43",
                             "7aa27c61a150846d63834c2f2021933bd59e38c118f0f4ddf75a75f99d058e43"},
                      Golden{"colour/grey_entries_of_colour_palette.pdf", 800, 1200, kGrey,
                             kOneByte,
                             "cca3e1794b5b758bcb4ab76b3460a067463c69ac6577abc236f494590c663c8f",
                             "0f5ebe288df0f4088406d463d3b8304ad37e7856756d2d540fba784f68341f21",
                             "b8703144897c8c66f4bc6255d8b4df03ec176bd3b149f80c9700146c06e5485e"},
                      Golden{"colour/colour_set_never_painted.pdf", 800, 1200, kGrey, kOneByte,
                             "da41e5d43bdd51feaa41302c740ff0687555250a7132833118e52bf0a3790fbf",
                             "94a7e193849d54f4b2811a54047980e2a67fbb5898bbb6eb65d15c458401fa8a",
                             "5c10cf73590e9b75cfe09135abd00b97222aa9d52630a1bfc76c0423bae85802"},
                      Golden{"colour/difference_blend.pdf", 800, 1200, kGrey, kOneByte,
                             "801a1dc29a1491ba1a6912ff70642dc69c6c47dd174d2d07033c9ec5f68cb737",
                             "8b86d048c4de49f20264920c228422b5442ff57750284663bf3537a9b975580d",
                             "77172c1a74b69416750790903d40a7cfcf95e29bab9e2a8c79f95a088b362dd4"},
                      Golden{"colour/indexed_colour_palette.pdf", 800, 1200, kColour, kFourBytes,
                             "c3cf411b0289b9f30607c6c28a1190ceb66987db5dd291f82102788bc7f8e007",
                             "2d4f1ba32ae61eeaaa02ada0f7b873fd8fc6c9afba70f13476cd17f1a573d215",
                             "2d4f1ba32ae61eeaaa02ada0f7b873fd8fc6c9afba70f13476cd17f1a573d215"}),
    [](const auto& tested) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character becomes '_': "calibration 4x6" gives calibration_4x6 and colour/red_text.pdf
        // gives colour_red_text_pdf.
        std::string name;
        for (const char c : std::string(tested.param.source)) {
            // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

} // namespace
