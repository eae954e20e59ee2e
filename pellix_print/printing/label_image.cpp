#include "pellix_print/printing/label_image.h"

#include <cmath>
#include <istream>
#include <sstream>

namespace pellix::printing {

namespace {

class LabelEngineCategory : public std::error_category {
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
        return "étape inconnue du moteur d’étiquettes.";
    }
};

} // namespace

const std::error_category& labelEngineCategory() {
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

void checkLabelImage(const LabelImage& image) {
    const bool sizeInBounds = std::isfinite(image.widthMM) && std::isfinite(image.heightMM) &&
                              image.widthMM >= 95.0 && image.widthMM <= 105.0 &&
                              image.heightMM >= 145.0 && image.heightMM <= 155.0;
    if (!sizeInBounds || image.widthDots != dotsForMillimetres(image.widthMM) ||
        image.heightDots != dotsForMillimetres(image.heightMM) ||
        image.pixels.size() != static_cast<std::size_t>(image.heightDots) *
                                   static_cast<std::size_t>(image.widthDots) * 4U) {
        throw LabelError(text::kWrongLabelImage);
    }
}

void encodePreview(LabelImage& image, PngEncoder& encoder) {
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    encoder.writePng(image.pixels.data(), image.widthDots, image.heightDots, kDotsPerInch, stream);
    stream.flush();
    image.preview = readAllBytes(stream);
}

Bytes readAllBytes(std::istream& stream) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    if (end < 0) {
        throw PlatformFailure(LabelEngineStep::readStream);
    }
    const auto size = static_cast<std::uint64_t>(end);
    if (size > kMaximumDocumentBytes) {
        throw LabelError(text::kDocumentTooLarge);
    }
    stream.seekg(0, std::ios::beg);
    Bytes bytes(static_cast<std::size_t>(size));
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(stream.gcount()) != size) {
        throw LabelError(text::kDocumentIncomplete);
    }
    return bytes;
}

} // namespace pellix::printing
