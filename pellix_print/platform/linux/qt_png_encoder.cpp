#include "pellix_print/platform/linux/qt_png_encoder.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <bit>
#include <cmath>
#include <ostream>

namespace pellix::platform {

void QtPngEncoder::writePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                            double dotsPerInch, std::ostream& out) {
    // Blue, green, red, alpha bytes are Qt's ARGB32 words on a little-endian machine.
    static_assert(std::endian::native == std::endian::little);
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    bool opaque = true;
    for (std::size_t index = 0; index < count && opaque; ++index) {
        opaque = pixels[index * 4 + 3] == 255;
    }
    // An opaque label (every rendered or drawn one) needs no alpha channel in its PNG, which
    // makes the preview smaller and quicker to write.
    const QImage image(pixels, width, height, static_cast<qsizetype>(width) * 4,
                       opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    QImage withResolution = image;
    const int dotsPerMetre = static_cast<int>(std::lround(dotsPerInch / 0.0254));
    withResolution.setDotsPerMeterX(dotsPerMetre);
    withResolution.setDotsPerMeterY(dotsPerMetre);

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(withResolution)) {
        throw printing::PlatformFailure("L’encodage PNG a échoué : " +
                                        writer.errorString().toStdString());
    }
    out.write(png.constData(), png.size());
    if (!out) {
        throw printing::PlatformFailure("L’aperçu PNG n’a pas pu être écrit.");
    }
}

} // namespace pellix::platform
