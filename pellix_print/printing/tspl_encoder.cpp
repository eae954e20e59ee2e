#include "pellix_print/printing/tspl_encoder.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace pellix::printing {

namespace {

// Fixed notation with two decimals and "." whatever the process locale says (the Qt application
// sets the user's locale, where printf would write a comma).
void appendMillimetres(std::string& out, double millimetres) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), millimetres,
                                      std::chars_format::fixed, 2);
    out.append(buffer.data(), result.ptr);
}

void appendInteger(std::string& out, std::int64_t value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

// Composed over white paper, darker than the middle grey 128 (scale 0 to 255 × 255).
inline bool isBlack(const std::uint8_t* pixel) {
    const unsigned blue = pixel[0];
    const unsigned green = pixel[1];
    const unsigned red = pixel[2];
    const unsigned alpha = pixel[3];
    const unsigned luminance = (150U * green + 77U * red + 29U * blue) >> 8U;
    return 65025U - (255U - luminance) * alpha < 32640U;
}

// The white bits of eight dots (first dot in the high bit), given their 32 bytes also as four
// words. Opaque grey dots, as black-and-white drawings and grey pages held in colour are made of,
// have luminance equal to their level, so their bit is the level's top bit; other dots are
// composed one by one.
inline std::uint8_t whiteBitsOfEight(const std::uint64_t (&words)[4], const std::uint8_t* pixel) {
    static_assert(std::endian::native == std::endian::little); // blue, green, red, alpha
    constexpr std::uint64_t kAlpha = 0xFF000000FF000000U;
    constexpr std::uint64_t kBlue = 0x000000FF000000FFU;
    constexpr std::uint64_t kColour = 0x00FFFFFF00FFFFFFU;
    std::uint64_t mismatch = 0;
    for (const std::uint64_t word : words) {
        // Two dots per word; blue times 0x010101 repeats it into green and red within each dot.
        mismatch |= (word & kAlpha) ^ kAlpha;
        mismatch |= (word & kColour) ^ ((word & kBlue) * 0x010101U);
    }
    const bool opaqueGrey = mismatch == 0;
    unsigned byte = 0;
    if (opaqueGrey) {
        for (const std::uint64_t word : words) {
            byte = (byte << 2U) | static_cast<unsigned>((word >> 6U) & 2U) |
                   static_cast<unsigned>((word >> 39U) & 1U);
        }
        return static_cast<std::uint8_t>(byte);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        byte = (byte << 1U) | (isBlack(pixel + i * 4) ? 0U : 1U);
    }
    return static_cast<std::uint8_t>(byte);
}

} // namespace

Bytes encodeTspl(const LabelImage& image) {
    checkLabelImage(image);
    const std::size_t width = static_cast<std::size_t>(image.widthDots);
    const std::size_t height = static_cast<std::size_t>(image.heightDots);
    const std::size_t rowBytes = (width + 7) / 8;
    constexpr std::string_view trailer = "\r\nPRINT 1,1\r\n";

    std::string header = "SIZE ";
    appendMillimetres(header, image.widthMM);
    header += " mm,";
    appendMillimetres(header, image.heightMM);
    header += " mm\r\nDIRECTION 0,0\r\nREFERENCE 0,0\r\nCLS\r\nBITMAP 0,0,";
    appendInteger(header, static_cast<std::int64_t>(rowBytes));
    header += ",";
    appendInteger(header, image.heightDots);
    header += ",0,";

    // One buffer: the header, the bitmap all white (which also sets the padding bits past the
    // last dot of each row), the trailer; then one pass writes the bits of every byte holding a
    // black dot.
    const std::size_t dataBytes = rowBytes * height;
    Bytes out(header.size() + dataBytes + trailer.size(), 0xFF);
    std::memcpy(out.data(), header.data(), header.size());
    std::memcpy(out.data() + header.size() + dataBytes, trailer.data(), trailer.size());
    std::uint8_t* data = out.data() + header.size();
    if (image.format == PixelFormat::grey) {
        // An opaque grey dot of level g has luminance g: it is black below 128.
        const std::uint8_t* level = image.pixels.data();
        for (std::size_t y = 0; y < height; ++y) {
            std::uint8_t* row = data + y * rowBytes;
            std::size_t x = 0;
            for (; x + 8 <= width; x += 8, level += 8) {
                // The top bit of each of eight levels (set from 128: white), gathered by one
                // multiplication so the first dot lands in the byte's high bit.
                static_assert(std::endian::native == std::endian::little); // dot i in byte i
                std::uint64_t levels = 0;
                std::memcpy(&levels, level, sizeof levels);
                const std::uint64_t whiteBits = (levels & 0x8080808080808080U) >> 7U;
                row[x >> 3U] = static_cast<std::uint8_t>((whiteBits * 0x8040201008040201U) >> 56U);
            }
            for (; x < width; ++x, ++level) {
                if (*level < 128) {
                    row[x >> 3U] = static_cast<std::uint8_t>(row[x >> 3U] & ~(0x80U >> (x & 7U)));
                }
            }
        }
        return out;
    }
    const std::uint8_t* pixel = image.pixels.data();
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = data + y * rowBytes;
        std::size_t x = 0;
        // Eight dots at a time: most of a label is opaque white, which leaves the byte white.
        for (; x + 8 <= width; x += 8, pixel += 32) {
            std::uint64_t words[4];
            std::memcpy(words, pixel, sizeof words);
            if ((words[0] & words[1] & words[2] & words[3]) == ~std::uint64_t{0}) {
                continue;
            }
            row[x >> 3U] = whiteBitsOfEight(words, pixel);
        }
        for (; x < width; ++x, pixel += 4) {
            if (isBlack(pixel)) {
                row[x >> 3U] = static_cast<std::uint8_t>(row[x >> 3U] & ~(0x80U >> (x & 7U)));
            }
        }
    }
    return out;
}

} // namespace pellix::printing
