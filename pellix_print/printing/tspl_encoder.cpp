#include "pellix_print/printing/tspl_encoder.h"

#include <array>
#include <charconv>
#include <string_view>

namespace pellix::printing {

namespace {

void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Fixed notation with two decimals and "." whatever the process locale says (the Qt application
// sets the user's locale, where printf would write a comma).
void appendMillimetres(Bytes& out, double millimetres) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), millimetres,
                                      std::chars_format::fixed, 2);
    append(out,
           std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
}

void appendInteger(Bytes& out, std::int64_t value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    append(out,
           std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
}

} // namespace

Bytes encodeTspl(const LabelImage& image) {
    checkLabelImage(image);
    const std::size_t width = static_cast<std::size_t>(image.widthDots);
    const std::size_t height = static_cast<std::size_t>(image.heightDots);
    const std::size_t rowBytes = (width + 7) / 8;
    constexpr std::string_view trailer = "\r\nPRINT 1,1\r\n";

    Bytes out;
    out.reserve(128 + rowBytes * height + trailer.size());
    append(out, "SIZE ");
    appendMillimetres(out, image.widthMM);
    append(out, " mm,");
    appendMillimetres(out, image.heightMM);
    append(out, " mm\r\nDIRECTION 0,0\r\nREFERENCE 0,0\r\nCLS\r\nBITMAP 0,0,");
    appendInteger(out, static_cast<std::int64_t>(rowBytes));
    append(out, ",");
    appendInteger(out, image.heightDots);
    append(out, ",0,");

    // All white first (this also sets the padding bits past the last dot of each row), then one
    // pass that clears the bit of every dot that prints black.
    const std::size_t dataStart = out.size();
    out.resize(dataStart + rowBytes * height, 0xFF);
    std::uint8_t* data = out.data() + dataStart;
    const std::uint8_t* pixel = image.pixels.data();
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = data + y * rowBytes;
        for (std::size_t x = 0; x < width; ++x, pixel += 4) {
            const unsigned blue = pixel[0];
            const unsigned green = pixel[1];
            const unsigned red = pixel[2];
            const unsigned alpha = pixel[3];
            const unsigned luminance = (150U * green + 77U * red + 29U * blue) >> 8U;
            // Composed over white paper, darker than the middle grey 128 (scale 0 to 255 × 255).
            if (65025U - (255U - luminance) * alpha < 32640U) {
                row[x >> 3U] = static_cast<std::uint8_t>(row[x >> 3U] & ~(0x80U >> (x & 7U)));
            }
        }
    }
    append(out, trailer);
    return out;
}

} // namespace pellix::printing
