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
    const printing::BgraContent content = printing::inspectBgra(pixels, count);
    // Labels are nearly always opaque and grey: their PNG then needs one channel instead of four,
    // which makes the preview smaller and several times quicker to compress. The decoded preview
    // has the same pixels either way.
    QImage image;
    if (content.opaque && content.grey) {
        image = QImage(width, height, QImage::Format_Grayscale8);
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* source = pixels + static_cast<std::size_t>(y) * width * 4;
            uchar* target = image.scanLine(y);
            for (int x = 0; x < width; ++x) {
                target[x] = source[static_cast<std::size_t>(x) * 4];
            }
        }
    } else {
        // Wraps the caller's pixels without a copy.
        image = QImage(pixels, width, height, static_cast<qsizetype>(width) * 4,
                       content.opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    }
    const int dotsPerMetre = static_cast<int>(std::lround(dotsPerInch / 0.0254));
    image.setDotsPerMeterX(dotsPerMetre);
    image.setDotsPerMeterY(dotsPerMetre);

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) {
        throw printing::PlatformFailure(printing::LabelEngineStep::encodePng);
    }
    out.write(png.constData(), png.size());
    if (!out) {
        throw printing::PlatformFailure(printing::LabelEngineStep::encodePng);
    }
}

} // namespace pellix::platform
