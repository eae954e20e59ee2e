/*
 * Tests the TSPL encoder and the TsplReader against each other. The encoder writes an 83-byte text
 * header (SIZE, DIRECTION, REFERENCE, CLS, BITMAP), then one bit a dot, most significant bit first
 * with 0 for black, rows padded to whole bytes, then a 13-byte PRINT trailer. The encoder tests
 * check that layout byte by byte, the luminance and alpha threshold, and the refusal of images
 * that are not labels. Round trips then decode what was encoded and compare it with the
 * thresholded pixels. The reader tests cover input fed in pieces, several labels with counts and
 * offsets, malformed commands, cost limits, staying stopped after an error, and randomly damaged
 * input.
 */
#include "label_fixtures.h"
#include "pellix_print/printing/tspl_encoder.h"
#include "pellix_print/printing/tspl_reader.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace pellix::printing;
using namespace std::string_literals;
using pellix::test::bytesOf;
using pellix::test::setPixel;
using pellix::test::whiteLabel;

namespace {

// Bytes from from up to from + count, read as text; the caller must keep that range inside bytes.
std::string textOf(const Bytes& bytes, std::size_t from, std::size_t count) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

struct FormatCase {
    bool fourBySix;
    std::string header;
    std::size_t rowBytes;
    std::size_t rows;
    std::size_t total;
};

// 100 × 150 mm is 800 × 1200 dots at 100 bytes a row: 83 + 120000 + 13 = 120096. 4 × 6 in is 813 ×
// 1219 dots at 102 bytes: 83 + 124338 + 13 = 124434.
TEST(TsplEncoder, WritesHeaderWhiteBitmapAndTrailerForBothFormats) {
    const FormatCase cases[] = {
        {false,
         "SIZE 100.00 mm,150.00 mm\r\nDIRECTION 0,0\r\nREFERENCE 0,0\r\nCLS\r\nBITMAP "
         "0,0,100,1200,0,",
         100, 1200, 120096},
        {true,
         "SIZE 101.60 mm,152.40 mm\r\nDIRECTION 0,0\r\nREFERENCE 0,0\r\nCLS\r\nBITMAP "
         "0,0,102,1219,0,",
         102, 1219, 124434},
    };
    for (const FormatCase& format : cases) {
        SCOPED_TRACE(format.header);
        const Bytes stream = encodeTspl(whiteLabel(format.fourBySix));
        ASSERT_EQ(stream.size(), format.total);
        // Both headers must be exactly 83 bytes, the offset every later test uses to find the
        // bitmap.
        ASSERT_EQ(format.header.size(), 83U);
        EXPECT_EQ(textOf(stream, 0, 83), format.header);
        const std::size_t data = format.rowBytes * format.rows;
        EXPECT_TRUE(std::all_of(stream.begin() + 83, stream.begin() + 83 + static_cast<long>(data),
                                [](std::uint8_t byte) { return byte == 0xFF; }));
        EXPECT_EQ(textOf(stream, 83 + data, 13), "\r\nPRINT 1,1\r\n");
    }
}

// 813 dots fill 101 whole bytes plus 5 bits of byte 101, so each all-black row must end in 0x07.
TEST(TsplEncoder, KeepsPaddingBitsWhiteOnAllBlack813DotRows) {
    LabelImage image = whiteLabel(true);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = 0;
    }
    const Bytes stream = encodeTspl(image);
    for (std::size_t row = 0; row < 1219; ++row) {
        const std::uint8_t* bytes = stream.data() + 83 + row * 102;
        ASSERT_TRUE(std::all_of(bytes, bytes + 101, [](std::uint8_t b) { return b == 0; })) << row;
        // Dots 813 to 815 do not exist: the three low-order bits stay 1.
        ASSERT_EQ(bytes[101], 0x07) << row;
    }
}

// Only the first dot changes, so only the most significant bit of byte 83 can move. 0x7F means
// black and 0xFF means white. A dot is black when its luminance is 127 or less and its alpha is
// 128 or more; any other byte differing from 0xFF fails the all_of check.
TEST(TsplEncoder, DecidesEachDotFromLuminanceAndAlpha) {
    struct Case {
        const char* name;
        std::uint8_t blue, green, red, alpha;
        std::uint8_t firstByte;
    };
    const Case cases[] = {
        {"opaque grey 127 is black", 127, 127, 127, 255, 0x7F},
        {"opaque grey 128 is white", 128, 128, 128, 255, 0xFF},
        {"black at alpha 127 is white", 0, 0, 0, 127, 0xFF},
        {"black at alpha 128 is black", 0, 0, 0, 128, 0x7F},
        {"transparent black is white", 0, 0, 0, 0, 0xFF},
        {"pure red is dark (L 76)", 0, 0, 255, 255, 0x7F},
        {"pure green is light (L 149)", 0, 255, 0, 255, 0xFF},
        {"pure blue is dark (L 28)", 255, 0, 0, 255, 0x7F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabelImage image = whiteLabel(false);
        setPixel(image, 0, 0, c.blue, c.green, c.red, c.alpha);
        const Bytes stream = encodeTspl(image);
        EXPECT_EQ(stream[83], c.firstByte);
        EXPECT_TRUE(std::all_of(stream.begin() + 84, stream.end() - 13,
                                [](std::uint8_t byte) { return byte == 0xFF; }));
    }
}

// x 9 is bit 1 of byte 1 (0xBF); x 799 is bit 7 of byte 99 of row 1, at 100 + 99 (0xFE); row 1199
// starts at 1199 × 100 (0x7F). No other byte of the 120000 may change.
TEST(TsplEncoder, SetsTheBitOfEachDotInReadingOrder) {
    LabelImage image = whiteLabel(false);
    setPixel(image, 9, 0, 0, 0, 0, 255);    // byte 1, second bit
    setPixel(image, 799, 1, 0, 0, 0, 255);  // last byte of row 1, lowest bit
    setPixel(image, 0, 1199, 0, 0, 0, 255); // first byte of the last row
    const Bytes stream = encodeTspl(image);
    EXPECT_EQ(stream[83 + 1], 0xBF);
    EXPECT_EQ(stream[83 + 100 + 99], 0xFE);
    EXPECT_EQ(stream[83 + 1199 * 100], 0x7F);
    EXPECT_EQ(std::count(stream.begin() + 83, stream.end() - 13, std::uint8_t{0xFF}), 120000 - 3);
}

// Three ways to fail: a width that is neither label size (90 mm, 720 dots), a pixel buffer one
// byte short, and 812 dots where 4 × 6 needs 813. All three give the same portrait-size message.
TEST(TsplEncoder, RefusesImagesThatAreNotLabels) {
    LabelImage narrow = whiteLabel(false);
    narrow.widthMM = 90.0;
    narrow.widthDots = 720;
    narrow.pixels.resize(720U * 1200U * 4U);
    LabelImage shortBuffer = whiteLabel(false);
    shortBuffer.pixels.pop_back();
    LabelImage wrongDots = whiteLabel(true);
    wrongDots.widthDots = 812;
    wrongDots.pixels.resize(812U * 1219U * 4U);
    for (const LabelImage* image : {&narrow, &shortBuffer, &wrongDots}) {
        try {
            (void)encodeTspl(*image);
            ADD_FAILURE() << "a stream was produced";
        } catch (const LabelError& error) {
            EXPECT_STREQ(error.what(),
                         "Le PDF doit être une étiquette portrait 100 × 150 mm ou 4 × 6 pouces.");
        }
    }
}

// Random BGRA bytes, alpha included, reach both sides of every threshold. Fixed seeds keep each
// run the same.
TEST(TsplRoundTrip, DecodedLabelEqualsThresholdedPixels) {
    for (const bool fourBySix : {false, true}) {
        LabelImage image = whiteLabel(fourBySix);
        std::mt19937 random(fourBySix ? 7 : 11);
        std::uniform_int_distribution<int> byte(0, 255);
        for (std::uint8_t& value : image.pixels) {
            value = static_cast<std::uint8_t>(byte(random));
        }
        const std::vector<DecodedLabel> labels = decodeTspl(encodeTspl(image));
        ASSERT_EQ(labels.size(), 1U);
        EXPECT_EQ(labels[0].widthMM, image.widthMM);
        EXPECT_EQ(labels[0].heightMM, image.heightMM);
        EXPECT_EQ((std::pair{labels[0].sets, labels[0].copies}), (std::pair{1, 1}));
        EXPECT_EQ(pellix::test::differenceFromThreshold(image, labels[0]), "");
    }
}

// Labels are mostly white with scattered dark dots; a grey label (one byte per dot) prints exactly
// as the same label widened to four bytes per dot, whatever its width's remainder in bytes.
TEST(TsplRoundTrip, GreyAndFourByteLabelsOfMostlyWhiteDotsPrintTheThresholdedDots) {
    // The widths leave remainders of 0, 5 and 3 dots in the last byte (800, 813, 835), which
    // covers a full byte and two partial ones.
    struct Case {
        double widthMM, heightMM;
        int widthDots, heightDots;
    };
    for (const Case& c : {Case{100.0, 150.0, 800, 1200}, Case{101.6, 152.4, 813, 1219},
                          Case{104.42, 147.8125, 835, 1183}}) {
        SCOPED_TRACE(c.widthDots);
        LabelImage grey;
        grey.widthMM = c.widthMM;
        grey.heightMM = c.heightMM;
        grey.widthDots = c.widthDots;
        grey.heightDots = c.heightDots;
        grey.format = PixelFormat::grey;
        grey.pixels.assign(static_cast<std::size_t>(c.widthDots) * c.heightDots, 255);
        // Every level appears, in runs of white of every length, up to the last dot of a row.
        std::mt19937 random(5);
        // Steps of 1 to 24 dots leave white runs of 0 to 23 dots between random levels, and the
        // same seed gives the same scatter for each width.
        for (std::size_t i = 0; i < grey.pixels.size(); i += 1 + random() % 24) {
            grey.pixels[i] = static_cast<std::uint8_t>(random());
        }
        // Every seventh row's last dot gets the row number cast to a byte (wrapping past 255), so
        // the partial last byte sees many levels.
        for (int y = 0; y < c.heightDots; y += 7) {
            grey.pixels[static_cast<std::size_t>(y + 1) * c.widthDots - 1] =
                static_cast<std::uint8_t>(y);
        }
        LabelImage widened = grey;
        widened.format = PixelFormat::bgra;
        // bgraPixels widens the grey buffer to four bytes a dot, and both forms must give
        // identical streams.
        widened.pixels = bgraPixels(grey);

        const Bytes stream = encodeTspl(grey);
        EXPECT_EQ(stream, encodeTspl(widened));
        const std::vector<DecodedLabel> labels = decodeTspl(stream);
        ASSERT_EQ(labels.size(), 1U);
        EXPECT_EQ(pellix::test::differenceFromThreshold(widened, labels[0]), "");
    }
}

// A label whose sides round one way in dots and the other way once written with two decimals:
// 147.8125 mm is 1183 rows, its SIZE line says 147.81 mm (1182.48 dots). Every row is printed.
TEST(TsplRoundTrip, KeepsEveryRowWhenSizeRoundsToOneDotLess) {
    LabelImage image;
    image.widthMM = 104.42;
    image.heightMM = 147.8125;
    image.widthDots = 835;
    image.heightDots = 1183;
    image.pixels.assign(std::size_t{835} * 1183 * 4, 255);
    for (int x = 0; x < image.widthDots; ++x) {
        setPixel(image, x, image.heightDots - 1, 0, 0, 0, 255); // the last row all black
    }
    const Bytes stream = encodeTspl(image);
    // The first 28 bytes show the SIZE line rounded to two decimals, while the bitmap still
    // carries 1183 rows.
    EXPECT_EQ(textOf(stream, 0, 28), "SIZE 104.42 mm,147.81 mm\r\nDI");
    const std::vector<DecodedLabel> labels = decodeTspl(stream);
    ASSERT_EQ(labels.size(), 1U);
    EXPECT_EQ(pellix::test::differenceFromThreshold(image, labels[0]), "");
}

// --- reader ---------------------------------------------------------------------------------

std::string smallJob(std::string_view bitmap, std::string_view afterBitmap = "\r\nPRINT 1,1\r\n") {
    // 1.00 × 0.50 mm is the 8 × 4 dot label of the reader tests, and its BITMAP is 1 byte wide and
    // 4 rows high, so bitmap must be exactly 4 bytes.
    return std::string("SIZE 1.00 mm,0.50 mm\r\nDIRECTION 0,0\r\nREFERENCE 0,0\r\nCLS\r\n"
                       "BITMAP 0,0,1,4,0,") +
           std::string(bitmap) + std::string(afterBitmap);
}

TEST(TsplReader, DecodesAJobFedInPiecesOfAnySize) {
    LabelImage image = whiteLabel(true);
    // One black dot every third column, each on a different row (x % 1219), spreads dots over the
    // whole page.
    for (int x = 0; x < 813; x += 3) {
        setPixel(image, x, x % 1219, 0, 0, 0, 255);
    }
    const Bytes stream = encodeTspl(image);
    const DecodedLabel whole = decodeTspl(stream).at(0);
    // Pieces of 1 byte, 7 bytes and 4096 bytes split commands and bitmap rows at many places. Each
    // must give the same dots as decoding the stream whole and consume every byte.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        TsplReader reader;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
        }
        reader.finish();
        const std::vector<DecodedLabel> labels = reader.takeLabels();
        ASSERT_EQ(labels.size(), 1U);
        EXPECT_EQ(labels[0].dots, whole.dots);
        EXPECT_EQ(reader.consumedBytes(), stream.size());
    }
    EXPECT_EQ(pellix::test::differenceFromThreshold(image, whole), "");
}

// The first label places its bitmap at REFERENCE 2,1, so its one row lands on y 1. Its second byte
// 0x7F adds a ninth black dot, which the 8-dot width clips. The second label clears, skips an
// empty line, and draws one black dot at (0,3); PRINT with one number leaves copies at 1.
TEST(TsplReader, PrintsEachLabelWithItsCountsReferenceAndClipping) {
    // 8 × 4 dots; an LF-only stream, a shifted origin, a bitmap wider than the label.
    const std::string stream =
        "SIZE 1.00 mm,0.50 mm\nCLS\nREFERENCE 2,1\nBITMAP 0,0,2,1,0,\x00\x7F\nPRINT 2,3\n"
        "CLS\nREFERENCE 0,0\n\nBITMAP 0,3,1,1,0,\x7F\r\nPRINT 1\r\n"s;
    const std::vector<DecodedLabel> labels = decodeTspl(bytesOf(stream));
    ASSERT_EQ(labels.size(), 2U);
    EXPECT_EQ(
        (std::vector{labels[0].widthDots, labels[0].heightDots, labels[0].sets, labels[0].copies}),
        (std::vector{8, 4, 2, 3}));
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(labels[0].isBlack(x, 1), x >= 2) << x; // 8 black dots from x 2, clipped at 8
        EXPECT_FALSE(labels[0].isBlack(x, 0));
    }
    EXPECT_EQ(std::count(labels[1].dots.begin(), labels[1].dots.end(), 0), 1);
    EXPECT_TRUE(labels[1].isBlack(0, 3));
    EXPECT_EQ(labels[1].copies, 1);
}

TEST(TsplReader, RefusesMalformedStreamsWithAClearError) {
    struct Case {
        std::string stream;
        std::string error;
    };
    const std::string fourRows("\xFF\xFF\xFF\xFF", 4);
    // "SIZE 100 mm,150 mm\r\n" is 20 bytes, so FEED starts at byte 20. The mode case turns the
    // ",0," just before the first bitmap byte into ",1,". The two ends-inside cases stop in the
    // bitmap data (3 of 4 bytes) and in a command with no line end.
    const Case cases[] = {
        {"SIZE 100 mm,150 mm\r\nFEED 10\r\n", "byte 20: unsupported command \"FEED 10\""},
        {"SIZE 4,6\r\n", "SIZE must be"},
        {"SIZE 1.00 mm,0.50 mm\r\nBITMAP 0,0,1,4,0," + fourRows + "\r\nPRINT 1\r\n",
         "BITMAP before SIZE and CLS"},
        {"SIZE 1.00 mm,0.50 mm\r\nPRINT 1\r\n", "PRINT before SIZE and CLS"},
        {"CLS\r\n", "CLS before SIZE"},
        {smallJob(fourRows).replace(smallJob(fourRows).find(",0,\xFF"), 3, ",1,"),
         "BITMAP mode 1 is not supported"},
        {smallJob(fourRows, "\r\nPRINT 0,1\r\n"), "PRINT must be"},
        {"DIRECTION 1,0\r\n", "only DIRECTION 0,0"},
        {"SIZE 1.00 mm,0.50 mm\r\nCLS\r\nBITMAP 0,0,1\r\n,4,0,", "ends before its fifth comma"},
        {"SIZE 1.00 mm,0.50 mm\r\nCLS\r\nBITMAP 0,0,2000,9000,0,", "BITMAP size"},
        {"SIZE 2000.00 mm,10.00 mm\r\n", "dots a side"},
        {"CLS" + std::string(2000, ' '), "command line longer than 1024 bytes"},
        {smallJob(fourRows.substr(0, 3), ""), "the stream ends inside a command"},
        {"SIZE 1.00 mm,0.50 mm\r\nCLS", "the stream ends inside a command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream.substr(0, 60));
        try {
            (void)decodeTspl(bytesOf(c.stream));
            ADD_FAILURE() << "accepted";
        } catch (const TsplError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.error));
        }
    }
}

TEST(TsplReader, BoundsWhatOneStreamMayCost) {
    struct Case {
        const char* name;
        std::string stream;
        std::string error; // empty: decoded
    };
    // 128 × 256 mm is 1024 × 2048 = 2097152 dots, the page-size limit quoted in the first case.
    const std::string largest = "SIZE 128.00 mm,256.00 mm\r\n"; // 1024 × 2048 dots
    std::string prints;
    for (int i = 0; i < 256; ++i) {
        prints += "PRINT 1\r\n";
    }
    std::string clears;
    for (int i = 0; i < 1000; ++i) {
        clears += "CLS\r\n";
    }
    // A 1024 mm square is 8192 × 8192 dots, refused at SIZE. The header line is 26 bytes, so the
    // third CLS starts at byte 36, and CLS, PRINT, PRINT reaches the third PRINT at byte 40. At
    // either point three page fills (3 × 2097152 = 6291456 dots) exceed what the bytes received
    // allow. The 67108864-dot limit on waiting labels is 32 such pages.
    const Case cases[] = {
        // 2 KB that asked for 256 pages of 64 MiB each.
        {"a page larger than any label", "SIZE 1024 mm,1024 mm\r\nCLS\r\n" + prints,
         "byte 0: SIZE of 8192 x 8192 dots is larger than any label stock (2097152 dots)"},
        {"the largest page, printed once", largest + "CLS\r\nPRINT 1\r\n", ""},
        // 4 KB that refilled a whole page a thousand times.
        {"clearing over and over", largest + clears,
         "byte 36: CLS and PRINT would fill 6291456 dots, more than the 36 bytes received allow"},
        {"printing over and over", largest + "CLS\r\n" + prints,
         "byte 40: CLS and PRINT would fill 6291456 dots, more than the 40 bytes received allow"},
        // Sent bytes pay for more work, but the printed labels still wait within a bound.
        {"many large labels waiting", largest + "CLS\r\n" + std::string(1 << 21, '\n') + prints,
         "printed labels waiting to be taken would hold more than 67108864 dots"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const std::vector<DecodedLabel> labels = decodeTspl(bytesOf(c.stream));
            EXPECT_EQ(c.error, "") << "decoded";
            ASSERT_EQ(labels.size(), 1U);
            EXPECT_EQ((std::pair{labels[0].widthDots, labels[0].heightDots}),
                      (std::pair{1024, 2048}));
        } catch (const TsplError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.error));
            EXPECT_NE(c.error, "");
        }
    }

    // Labels taken as they are printed no longer count: a printer prints for as long as it is fed.
    TsplReader reader;
    const Bytes page = bytesOf(largest + "CLS\r\n" + std::string(1 << 20, '\n'));
    reader.feed(page);
    for (int i = 0; i < 40; ++i) { // 80 Mi dots in all
        reader.feed(bytesOf(std::string(1 << 17, '\n') + "PRINT 1\r\n"));
        EXPECT_EQ(reader.takeLabels().size(), 1U);
    }
}

// After the first error even a well-formed job is refused, and nothing decoded earlier is
// returned.
TEST(TsplReader, StaysStoppedAfterAnError) {
    TsplReader reader;
    EXPECT_THROW(reader.feed(bytesOf("HELLO\r\n")), TsplError);
    EXPECT_THROW(reader.feed(bytesOf(smallJob(std::string(4, '\xFF')))), TsplError);
    EXPECT_TRUE(reader.takeLabels().empty());
}

// Each of 3000 rounds makes one to three random edits: overwrite a byte, delete a byte, or insert
// one of 14 characters (digits, comma, CR, LF, space). Edits drawn from these characters keep many
// damaged streams close to valid commands.
TEST(TsplReader, AnswersDamagedStreamsWithLabelsOrTsplErrorsOnly) {
    // Random damage to a small job, fed whole and in pieces: the reader either decodes or says
    // what is wrong; it never reads outside the stream (run under the sanitizers to see that).
    const Bytes job = bytesOf(smallJob(std::string(4, '\x0F')) + "PRINT 2\r\n");
    std::mt19937 random(2024);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = job;
        const int changes = 1 + round % 3;
        for (int change = 0; change < changes; ++change) {
            const std::size_t at = random() % damaged.size();
            switch (random() % 3) {
            case 0:
                damaged[at] = static_cast<std::uint8_t>(random());
                break;
            case 1:
                damaged.erase(damaged.begin() + static_cast<long>(at));
                break;
            default:
                damaged.insert(damaged.begin() + static_cast<long>(at),
                               static_cast<std::uint8_t>("0123456789,\r\n "[random() % 14]));
            }
        }
        TsplReader reader;
        try {
            // Feeding 5 bytes at a time puts the damage at different points within a piece.
            for (std::size_t at = 0; at < damaged.size(); at += 5) {
                reader.feed(
                    std::span(damaged).subspan(at, std::min<std::size_t>(5, damaged.size() - at)));
            }
            reader.finish();
            for (const DecodedLabel& label : reader.takeLabels()) {
                // Any label that does decode must still hold exactly widthDots × heightDots dots.
                ASSERT_EQ(label.dots.size(),
                          static_cast<std::size_t>(label.widthDots) * label.heightDots);
            }
        } catch (const TsplError&) {
        }
    }
}

} // namespace
