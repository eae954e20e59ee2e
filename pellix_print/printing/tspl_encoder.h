#pragma once

#include "pellix_print/printing/label_image.h"

namespace pellix::printing {

// The whole TSPL job for one label: SIZE, DIRECTION, REFERENCE, CLS, one full-page 1-bit BITMAP
// (bit 0 = black dot) and PRINT 1,1. Fails with text::kWrongLabelImage when the image is not a
// label (checkLabelImage); otherwise cannot fail.
Bytes encodeTspl(const LabelImage& image);

} // namespace pellix::printing
