#pragma once

#include "pellix_print/printing/label_canvas.h"
#include "pellix_print/printing/label_image.h"

namespace pellix::printing {

// The built-in test label: border, identifying texts, a 20 × 20 mm square and a 50 mm ruler, at
// 4 × 6 in (813 × 1219 dots) or 100 × 150 mm (800 × 1200 dots), with its preview. Fails with
// text::kCalibrationImpossible when no drawing surface can be made.
LabelImage drawCalibrationLabel(bool fourBySix, LabelCanvasFactory& canvases,
                                PngEncoder& pngEncoder);

} // namespace pellix::printing
