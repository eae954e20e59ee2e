/*
 * Gives the calibration label a Qt drawing surface. The factory makes an ARGB32 QImage of the
 * requested size and wraps it in a canvas that fills areas, draws text and hands back its pixels.
 * Each drawing call opens its own QPainter and ends it before returning, so pixels() sees finished
 * drawing.
 */
#include "pellix_print/platform/linux/qt_label_canvas.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>
#include <bit>
#include <cstring>

namespace pellix::platform {

namespace {

// The right and bottom edges of a DotRect are exclusive here: left 10, right 30 gives a QRect 20
// dots wide that covers columns 10 to 29.
QRect toRect(const printing::DotRect& area) {
    return {area.left, area.top, area.right - area.left, area.bottom - area.top};
}

class QtLabelCanvas : public printing::LabelCanvas {
public:
    explicit QtLabelCanvas(QImage image) : image_(std::move(image)) {}

    void fillWhite() override { image_.fill(QColor(255, 255, 255, 255)); }

    void fillBlack(const printing::DotRect& area) override {
        QPainter painter(&image_);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.fillRect(toRect(area), QColor(0, 0, 0, 255));
    }

    void drawText(std::string_view text, std::int32_t characterHeight,
                  const printing::DotRect& box) override {
        QPainter painter(&image_);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setRenderHint(QPainter::TextAntialiasing, false);
        // The Windows station uses "Segoe UI"; DejaVu Sans is the comparable face here.
        QFont font(QStringLiteral("DejaVu Sans"));
        // The font is sized in image dots, not points, so the height of the text does not depend
        // on any screen resolution.
        font.setPixelSize(characterHeight);
        font.setWeight(QFont::Normal);
        font.setStyleStrategy(QFont::NoAntialias);
        painter.setFont(font);
        painter.setPen(QColor(0, 0, 0, 255));
        const QRect rect = toRect(box);
        // Clipping keeps a text longer than its box from spilling onto the rest of the label.
        painter.setClipRect(rect);
        // No Qt::TextShowMnemonic: "&" is drawn as itself.
        painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }

    printing::Bytes pixels() override {
        // ARGB32 words are blue, green, red, alpha bytes on a little-endian machine.
        static_assert(std::endian::native == std::endian::little);
        // Rows are copied one by one into a packed buffer of width*4 bytes each, so a 200 by 100
        // canvas gives 80000 bytes.
        const auto rowBytes = static_cast<std::size_t>(image_.width()) * 4;
        printing::Bytes bytes(rowBytes * static_cast<std::size_t>(image_.height()));
        for (int y = 0; y < image_.height(); ++y) {
            std::memcpy(bytes.data() + static_cast<std::size_t>(y) * rowBytes,
                        image_.constScanLine(y), rowBytes);
        }
        return bytes;
    }

private:
    QImage image_;
};

} // namespace

std::unique_ptr<printing::LabelCanvas> QtLabelCanvasFactory::createCanvas(std::int32_t width,
                                                                          std::int32_t height) {
    QImage image(width, height, QImage::Format_ARGB32);
    // A QImage is null when its size cannot be allocated or held; the caller then gets nullptr.
    if (image.isNull()) {
        return nullptr;
    }
    return std::make_unique<QtLabelCanvas>(std::move(image));
}

} // namespace pellix::platform
