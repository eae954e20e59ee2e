// Every label the station prepares keeps its exact output: the dots of its TSPL job, the pixels
// its preview decodes to (with their format and resolution) and the pixels it holds. The digests
// were taken from the station's output before its preparation was made cheaper; a change in how a
// label is rendered, previewed or encoded shows here as a different digest.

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

// Hashes with OpenSSL's one-shot EVP_Digest and writes lower-case hex, high nibble first; if
// EVP_Digest fails, length stays 0 and the text is empty.
std::string sha256(const std::uint8_t* data, std::size_t size) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two characters, so the 32 bytes of a SHA-256 digest give 64.
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4U];
        text += kHex[digest[i] & 15U];
    }
    return text;
}

// Digest of a whole byte buffer, used for the TSPL job, the held pixels and the preview rows.
std::string sha256(const Bytes& bytes) {
    return sha256(bytes.data(), bytes.size());
}

// What a viewer gets from the preview: its size, Qt's format for it, its resolution and the
// digest of its rows without padding.
struct DecodedPreview {
    int width = 0;
    int height = 0;
    QImage::Format format = QImage::Format_Invalid;
    // Horizontal resolution only; decode checks that the vertical one equals it.
    int dotsPerMetre = 0;
    std::string digest;
};

// Loads the PNG with Qt and hashes only width * depth / 8 bytes of each scan line, because Qt pads
// scan lines to 4 bytes. For 813 grey dots, that is 813 of 816 bytes.
DecodedPreview decode(const Bytes& png) {
    QImage image;
    // A failed load is recorded, but decoding goes on with a null image: width 0, format Invalid,
    // empty digest input.
    EXPECT_TRUE(image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
    DecodedPreview preview{
        image.width(), image.height(), image.format(), image.dotsPerMeterX(), {}};
    EXPECT_EQ(image.dotsPerMeterX(), image.dotsPerMeterY());
    // For RGB32, with depth 32, a row of 800 dots is 3200 bytes.
    const auto rowBytes = static_cast<std::size_t>(image.width()) * image.depth() / 8;
    Bytes rows;
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        rows.insert(rows.end(), line, line + rowBytes);
    }
    preview.digest = sha256(rows);
    return preview;
}

struct Golden {
    const char*
        source; // a PDF under tests/data/labels, or "calibration 4x6" / "calibration 100x150"
    // Width and height in dots, which the held label and its preview must both have.
    int width;
    int height;
    // The Qt format the preview decodes to.
    QImage::Format previewFormat;
    PixelFormat held; // one byte per dot for labels drawn in grey, four otherwise
    // The tspl, preview and pixels fields hold the hex SHA-256 of the encoded job, of the unpadded
    // preview rows and of the BGRA pixels.
    const char* tspl;
    const char* preview;
    const char* pixels;
};

// gtest finds this by argument lookup to print a parameter, so a failing case shows its source
// instead of raw bytes.
void PrintTo(const Golden& golden, std::ostream* out) {
    *out << golden.source;
}

// A calibration source is drawn, not read: a name ending in 4x6 picks the 4x6 label, and any other
// calibration name picks the other one. Every other source is read as a PDF under the test data
// labels folder and rendered with Poppler, then both kinds get their preview encoded with zlib.
LabelImage prepare(const std::string& source) {
    if (source.starts_with("calibration")) {
        pellix::platform::QtLabelCanvasFactory canvases;
        pellix::platform::ZlibPngEncoder png;
        return drawCalibrationLabel(source.ends_with("4x6"), canvases, png);
    }
    std::ifstream file(pellix::test::dataDir() / "labels" / source, std::ios::binary);
    // A missing file is reported, but rendering still runs on empty bytes, and the size asserts
    // then stop the test.
    EXPECT_TRUE(file) << source;
    const Bytes pdf(std::istreambuf_iterator<char>(file), {});
    pellix::platform::PopplerPdfEngine engine;
    pellix::platform::ZlibPngEncoder png;
    return renderPdfLabel(pdf, engine, png);
}

class PreparedLabel : public ::testing::TestWithParam<Golden> {};

TEST_P(PreparedLabel, KeepsItsDotsPreviewAndPixels) {
    const Golden& golden = GetParam();
    const LabelImage image = prepare(golden.source);
    // ASSERT rather than EXPECT: with the wrong size, the digests below could only differ, so the
    // test stops.
    ASSERT_EQ(image.widthDots, golden.width);
    ASSERT_EQ(image.heightDots, golden.height);
    // The TSPL digest covers the printer job bytes exactly as encodeTspl builds them.
    EXPECT_EQ(sha256(encodeTspl(image)), golden.tspl);
    // The pixel digest is taken from bgraPixels whatever format the image is held in, so it can be
    // compared across both held formats.
    EXPECT_EQ(sha256(bgraPixels(image)), golden.pixels);
    // Grey labels are held at one byte per dot, the others at four.
    EXPECT_EQ(image.format, golden.held);

    // The preview is checked as a viewer decodes it, not by its PNG bytes, so different
    // compression that yields the same pixels still passes.
    const DecodedPreview preview = decode(image.preview);
    EXPECT_EQ(preview.width, golden.width);
    EXPECT_EQ(preview.height, golden.height);
    EXPECT_EQ(preview.format, golden.previewFormat);
    EXPECT_EQ(preview.dotsPerMetre, 8000); // 203.2 dpi
    EXPECT_EQ(preview.digest, golden.preview);
}

// The first two aliases name the preview's Qt formats; kOneByte and kFourBytes name the held pixel
// formats.
constexpr auto kGrey = QImage::Format_Grayscale8;
constexpr auto kColour = QImage::Format_RGB32;
constexpr auto kOneByte = PixelFormat::grey;
constexpr auto kFourBytes = PixelFormat::bgra;

// A grey preview does not always mean one byte held: both calibration labels and the axial shading
// preview in grey, yet are held at four bytes. For every colour entry the preview and pixel
// digests are equal, so the decoded RGB32 rows match the BGRA pixels byte for byte. The three real
// labels are 813 by 1219 or 832 by 1200, while the hand-made colour labels are 800 by 1200.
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
                             "6b75d7db7f76d3aa6f96bb0b6450a6af3228c4c2ed7238bdbe72e4ea38916222",
                             "b04eb22610eda2f315841aaff8bc00f48a36310c287d909cc723bb695e44a4ec",
                             "98eea8d70a27e5a98b72fd823d3807fcdbf44cf07190a63d461ed80efe617ceb"},
                      Golden{"calibration 4x6", 813, 1219, kGrey, kFourBytes,
                             "8c90068726374aa201df43e846c2ed9ca63346ff11ed2883dfcce69b4cb13364",
                             "72ed99a9da8e072fc61f15ed01052294271e627e9171e59017eb9897a633c663",
                             "7ca499a6ca04a228fb9a870dbdc902960f3a45f96b5ee37c550eadc877ceaeda"},
                      Golden{"calibration 100x150", 800, 1200, kGrey, kFourBytes,
                             "7669d86f095b5df5163ed573386c2296239888a1e20481dded2ae35cd4890104",
                             "0d1db313e81d6c34c1b56ead19cd4f1b7bcb56e101273d8d9f55d8e972afabe9",
                             "abe46bddea7edbfabe16ce77b0d3fef8a59a7701449bcd6cee29e4346df48fdf"},
                      Golden{"colour/red_text.pdf", 800, 1200, kColour, kFourBytes,
                             "0e782553a576713a7653b149c7b8b6564bd669f33db750b9fe8a0995cc286d14",
                             "75bbfd717bdf258821a51d8b1ba5add5674848db20ca8998cba86ea3c328f8d1",
                             "75bbfd717bdf258821a51d8b1ba5add5674848db20ca8998cba86ea3c328f8d1"},
                      Golden{"colour/rgb_image.pdf", 800, 1200, kColour, kFourBytes,
                             "0be27b762ae66df532a0feb5ddac909fc5d6aafb328ace8a600784d158844186",
                             "76e6b35336c6f6c44d2141edb45ed1595ad712404cfdf8b2845a78481e83bfbb",
                             "76e6b35336c6f6c44d2141edb45ed1595ad712404cfdf8b2845a78481e83bfbb"},
                      Golden{"colour/rgb_image_soft_mask.pdf", 800, 1200, kColour, kFourBytes,
                             "53250487ff4f91bb09443e5e7bb6c3f3cd0305fd4a46255dab3e33243495ba47",
                             "5d8c2987ecd65c48e78e579eaec4ae82ac4cee1dd74c17eb9c49220f9e82bb4d",
                             "5d8c2987ecd65c48e78e579eaec4ae82ac4cee1dd74c17eb9c49220f9e82bb4d"},
                      Golden{"colour/grey_as_rgb_fill.pdf", 800, 1200, kGrey, kOneByte,
                             "d8617578b7ef92dd26f5c3f6e4bf9360a41a33e91affe05603ad003b053e9f63",
                             "c0cdd2aeff0c0e5c8064f3eed8a5d6b7384a41d7c686a6043f1da8f80fed3d8f",
                             "285a6652134218de0ae44680e0b504f6cd2478ff95b31c8fe64419824a889516"},
                      Golden{"colour/grey_as_cmyk_fill.pdf", 800, 1200, kColour, kFourBytes,
                             "38ea75ffb3ca8ade2768789f7d99b687b9bbfaf29488ce3ab7a4c70065e172d3",
                             "d440a5418e3565f7428874a311c1d7887ce75e5c396aaa479f6112c75ad978ea",
                             "d440a5418e3565f7428874a311c1d7887ce75e5c396aaa479f6112c75ad978ea"},
                      Golden{"colour/grey_axial_shading.pdf", 800, 1200, kGrey, kFourBytes,
                             "90aa90971de03f8972fadd0f76e50d201f556e1ba3092c2397a5775ae6163b44",
                             "9e04efb787650f91d54efb1b853e29a9f08c7758f3c8ecab5cff0c9c38c307d4",
                             "282e85db50d0a30694bf1e73175c43fc65ac9d7e469aa7ed4ac4937cfb8df11b"},
                      Golden{"colour/multiply_blend.pdf", 800, 1200, kColour, kFourBytes,
                             "fa761dad862decc66964a1a14553e8cee5a375a03c59e3643980edc91f635158",
                             "8bb662900117a2db873cce33e92bef64e918c0d59e7201e47ff92aa176e96ce0",
                             "8bb662900117a2db873cce33e92bef64e918c0d59e7201e47ff92aa176e96ce0"},
                      Golden{"colour/grey_entries_of_colour_palette.pdf", 800, 1200, kGrey,
                             kOneByte,
                             "771e27dfca4b1251e9ac4d71cec363286dac6e8eb0f11ddc031b76b5ce7a0f01",
                             "7d2171f0e8fd5e904968db7a6b37e6066658c63ab28452fcb37866e9858030e2",
                             "8abbd4c4e05a9d670eaa64ad55631c8504395058c76007fccf6ca354136431ec"},
                      Golden{"colour/colour_set_never_painted.pdf", 800, 1200, kGrey, kOneByte,
                             "e2444087c20518bd04fde09ccee1171b0de3b7849d80d552bed36826a94473d8",
                             "b7f96975dd4d877ffb2a36d50e4e6e2611ce2ba9fba9eea740dadf4a168673c3",
                             "7881c289141216a8e6187c3dfb7c202999dc51cb93c4006144b7e4e6fb9f59e6"},
                      Golden{"colour/difference_blend.pdf", 800, 1200, kGrey, kOneByte,
                             "b177e80cf85e12712b3b30cec6c91388a48b2c70e53f8d14b20acf32d2f24210",
                             "3e8495d7f6d903659a6257ed388ecafc87390521ce76a9ca8bd416f72580d464",
                             "297081afc5fe874c3a92bc30609f72519e8eefe7f8caf63aa01e1baf71b4fc58"},
                      Golden{"colour/indexed_colour_palette.pdf", 800, 1200, kColour, kFourBytes,
                             "0570871aef453e2b22f3e2ef30440ec0e5e48eddc3125dfe1d372619f6c08d2e",
                             "45794b9bfc3d3339e8a8503831b8abf68cd6d0f6ef9ceebd98ad7c96c582d909",
                             "45794b9bfc3d3339e8a8503831b8abf68cd6d0f6ef9ceebd98ad7c96c582d909"}),
    [](const auto& tested) {
        // gtest names allow only letters, digits and underscores, so every other character becomes
        // '_': calibration 4x6 becomes calibration_4x6. The cast to unsigned char keeps isalnum
        // defined for bytes above 127.
        std::string name;
        for (const char c : std::string(tested.param.source)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

} // namespace
