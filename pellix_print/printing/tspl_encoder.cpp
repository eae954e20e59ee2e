#include "pellix_print/printing/tspl_encoder.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <emmintrin.h>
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

// The white bits of eight dots (first dot in the high bit), given their 32 bytes also as two
// vectors of four dots (SSE2, which every x86-64 processor has). Opaque grey dots, as
// black-and-white drawings and grey pages held in colour are made of, have luminance equal to their
// level, so their bit is the level's top bit; other dots are composed one by one.
inline std::uint8_t whiteBitsOfEight(__m128i first, __m128i second, const std::uint8_t* pixel) {
    static_assert(std::endian::native == std::endian::little); // blue, green, red, alpha
    const __m128i blueMask = _mm_set1_epi32(0xFF);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000U));
    // Each dot as it would be if opaque and grey: its blue repeated into green and red.
    const auto asGrey = [&](__m128i dots) {
        const __m128i blue = _mm_and_si128(dots, blueMask);
        return _mm_or_si128(_mm_or_si128(blue, _mm_slli_epi32(blue, 8)),
                            _mm_or_si128(_mm_slli_epi32(blue, 16), opaque));
    };
    const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(first, asGrey(first)),
                                       _mm_cmpeq_epi32(second, asGrey(second)));
    if (_mm_movemask_epi8(same) == 0xFFFF) {
        // The top bit of each level, moved to the top of its dot, the four dots in reverse order
        // so the first lands in the highest of the four bits gathered.
        const auto topBits = [](__m128i dots) {
            const __m128i reversed =
                _mm_shuffle_epi32(_mm_slli_epi32(dots, 24), _MM_SHUFFLE(0, 1, 2, 3));
            return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(reversed)));
        };
        return static_cast<std::uint8_t>((topBits(first) << 4U) | topBits(second));
    }
    unsigned byte = 0;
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
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
            const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 16));
            const __m128i both = _mm_and_si128(first, second);
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(both, _mm_set1_epi8(-1))) == 0xFFFF) {
                continue;
            }
            row[x >> 3U] = whiteBitsOfEight(first, second, pixel);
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
