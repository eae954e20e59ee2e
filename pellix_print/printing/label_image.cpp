/*
 * Builds label images for printing and previews. Engine failures map to French texts through a
 * shared error category. Lengths convert from millimetres to dots, and one-byte grey images widen
 * to BGRA on demand. A black-dot test and a size check validate labels. Previews go through a
 * PngEncoder into an in-memory stream, which readAllBytes then copies out whole, within the 20 MiB
 * limit.
 */
#include "pellix_print/printing/label_image.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <sstream>

namespace pellix::printing {

namespace {

class LabelEngineCategory : public FrenchErrorCategory {
public:
    const char* name() const noexcept override { return "label engine"; }
    std::string message(int step) const override {
        switch (static_cast<LabelEngineStep>(step)) {
        case LabelEngineStep::openPdf:
            return "le moteur PDF ne peut pas ouvrir ce document.";
        case LabelEngineStep::findFirstPage:
            return "le moteur PDF ne trouve pas la première page.";
        case LabelEngineStep::renderPage:
            return "le moteur PDF n’a pas pu dessiner la page.";
        case LabelEngineStep::pdfTooLargeForEngine:
            return "le moteur PDF ne peut pas lire un document de cette taille.";
        case LabelEngineStep::encodePng:
            return "l’encodage PNG de l’aperçu a échoué.";
        case LabelEngineStep::readStream:
            return "la taille du flux en mémoire est illisible.";
        }
        // Any value outside the enum falls through to this generic text.
        return "étape inconnue du moteur d’étiquettes.";
    }
};

} // namespace

const std::error_category& labelEngineCategory() {
    // A single function-local instance, so every error_code made here shares one category address
    // and compares equal.
    static const LabelEngineCategory category;
    return category;
}

std::error_code make_error_code(LabelEngineStep step) {
    return {static_cast<int>(step), labelEngineCategory()};
}

std::int64_t dotsForMillimetres(double millimetres) {
    // std::llround rounds halves away from zero, as the printer's dot counts do.
    return std::llround(millimetres * kDotsPerMillimetre);
}

std::size_t bytesPerDot(PixelFormat format) {
    return format == PixelFormat::grey ? 1 : 4;
}

namespace {

// `count` levels are read; each gives B = G = R = level and alpha 255.
Bytes widened(const std::uint8_t* levels, std::size_t count) {
    Bytes pixels(count * 4);
    std::uint8_t* out = pixels.data();
    for (std::size_t index = 0; index < count; ++index, out += 4) {
        out[0] = out[1] = out[2] = levels[index];
        out[3] = 255;
    }
    return pixels;
}

} // namespace

Bytes bgraPixels(const LabelImage& image) {
    // A bgra image is returned as a copy of its buffer.
    return image.format == PixelFormat::grey ? widened(image.pixels.data(), image.pixels.size())
                                             : image.pixels;
}

bool printsAnyDot(const LabelImage& image) {
    if (image.format == PixelFormat::grey) {
        // An opaque grey dot of level g has luminance g.
        return std::any_of(image.pixels.begin(), image.pixels.end(),
                           [](std::uint8_t level) { return level < 128; });
    }
    // Trailing bytes that do not form a whole dot are ignored.
    for (std::size_t index = 0; index + 4 <= image.pixels.size(); index += 4) {
        const std::uint8_t* pixel = image.pixels.data() + index;
        // The weights 29 + 150 + 77 sum to 256, so the shift keeps luminance in 0 to 255; opaque
        // white gives 255.
        const unsigned luminance = (150U * pixel[1] + 77U * pixel[2] + 29U * pixel[0]) >> 8U;
        // Composed over white (scale 0 to 255 × 255), darker than 128.
        if (65025U - (255U - luminance) * pixel[3] < 32640U) {
            return true;
        }
    }
    return false;
}

void PngEncoder::writeGreyPng(const std::uint8_t* levels, std::int32_t width, std::int32_t height,
                              double dotsPerInch, std::ostream& out) {
    const Bytes pixels =
        widened(levels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    writePng(pixels.data(), width, height, dotsPerInch, out);
}

void checkLabelImage(const LabelImage& image) {
    const bool sizeInBounds = std::isfinite(image.widthMM) && std::isfinite(image.heightMM) &&
                              image.widthMM >= 95.0 && image.widthMM <= 105.0 &&
                              image.heightMM >= 145.0 && image.heightMM <= 155.0;
    // Both 100 × 150 mm and 101.6 × 152.4 mm pass. The dot sizes must equal the rounded
    // conversions, and the buffer must be rows × columns × bytes per dot, e.g. 960 000 for a grey
    // 800 × 1200 label.
    if (!sizeInBounds || image.widthDots != dotsForMillimetres(image.widthMM) ||
        image.heightDots != dotsForMillimetres(image.heightMM) ||
        image.pixels.size() != static_cast<std::size_t>(image.heightDots) *
                                   static_cast<std::size_t>(image.widthDots) *
                                   bytesPerDot(image.format)) {
        throw LabelError(text::kWrongLabelImage);
    }
}

BgraContent inspectBgra(const std::uint8_t* pixels, std::size_t count) {
    BgraContent content;
    // The scan stops at the first dot that is not opaque; `grey` then covers only the dots read so
    // far. A count of zero leaves both true.
    for (std::size_t index = 0; index < count && content.opaque; ++index) {
        const std::uint8_t* pixel = pixels + index * 4;
        content.opaque = pixel[3] == 255;
        content.grey = content.grey && pixel[0] == pixel[1] && pixel[1] == pixel[2];
    }
    return content;
}

void encodePreview(LabelImage& image, PngEncoder& encoder) {
    // An input-output binary stream lets readAllBytes seek back over what the encoder wrote.
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    if (image.format == PixelFormat::grey) {
        encoder.writeGreyPng(image.pixels.data(), image.widthDots, image.heightDots, kDotsPerInch,
                             stream);
    } else {
        encoder.writePng(image.pixels.data(), image.widthDots, image.heightDots, kDotsPerInch,
                         stream);
    }
    stream.flush();
    image.preview = readAllBytes(stream);
}

Bytes readAllBytes(std::istream& stream) {
    // Clears any failure or end-of-file flag left by earlier use, since seekg does nothing on a
    // failed stream.
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    if (end < 0) {
        throw PlatformFailure(LabelEngineStep::readStream);
    }
    const auto size = static_cast<std::uint64_t>(end);
    // The size is checked before the buffer is allocated.
    if (size > kMaximumDocumentBytes) {
        throw LabelError(text::kDocumentTooLarge);
    }
    stream.seekg(0, std::ios::beg);
    Bytes bytes(static_cast<std::size_t>(size));
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // A short read means the stream held fewer bytes than its end position announced.
    if (static_cast<std::uint64_t>(stream.gcount()) != size) {
        throw LabelError(text::kDocumentIncomplete);
    }
    return bytes;
}

} // namespace pellix::printing
