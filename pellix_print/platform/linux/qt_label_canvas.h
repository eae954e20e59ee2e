#pragma once

#include "pellix_print/printing/label_canvas.h"

namespace pellix::platform {

// Drawing surfaces for the calibration label: QPainter on a QImage, no anti-aliasing, DejaVu
// Sans for the texts. Fonts need the Qt GUI application to exist (any thread may draw).
class QtLabelCanvasFactory : public printing::LabelCanvasFactory {
public:
    std::unique_ptr<printing::LabelCanvas> createCanvas(std::int32_t width,
                                                        std::int32_t height) override;
};

} // namespace pellix::platform
