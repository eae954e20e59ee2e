/*
 * Checks that a PDF holds one unrotated, uncropped portrait label and rasterises its page to a
 * label image sized from its media box. renderPdfLabel rejects, in this order: size, encryption or
 * page count, crop, dimensions and rotation, drawing problems, and an unexpected rendered size,
 * each with its own LabelError text. When the engine cannot render the exact dot size,
 * resampleByArea rescales the result with per-axis weights from areaWeights. The overload taking a
 * PngEncoder runs the same checks and then adds the preview.
 */
#include "pellix_print/printing/pdf_label.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pellix::printing {

namespace {

// Some generators store a box as (x2, y2, x1, y1); compare boxes by the area they cover.
PdfBox normalised(PdfBox box) {
    // Example: x = 283.5 with width = -283.5 becomes x = 0 with width = 283.5, which covers the
    // same area.
    if (box.width < 0) {
        box.x += box.width;
        box.width = -box.width;
    }
    if (box.height < 0) {
        box.y += box.height;
        box.height = -box.height;
    }
    return box;
}

bool hasCrop(const PdfBox& media, const PdfBox& crop, double tolerance) {
    // Boxes arrive normalised, so a reversed media box and a forward crop box over the same area
    // count as no crop.
    return std::abs(crop.width - media.width) > tolerance ||
           std::abs(crop.height - media.height) > tolerance ||
           std::abs(crop.x - media.x) > tolerance || std::abs(crop.y - media.y) > tolerance;
}

struct Contribution {
    std::int32_t source;
    double weight;
};

// For each target index, the source indices it covers and their share of it (summing to 1).
std::vector<std::vector<Contribution>> areaWeights(std::int32_t sourceSize,
                                                   std::int32_t targetSize) {
    std::vector<std::vector<Contribution>> weights(static_cast<std::size_t>(targetSize));
    // Each target index spans scale source units. For example, with 3 sources into 2 targets,
    // scale is 1.5: target 0 spans [0, 1.5) and takes source 0 at 1/1.5 ≈ 0.667 and source 1 at
    // 0.5/1.5 ≈ 0.333, while target 1 takes source 1 at 0.333 and source 2 at 0.667.
    const double scale = static_cast<double>(sourceSize) / targetSize;
    for (std::int32_t target = 0; target < targetSize; ++target) {
        const double begin = target * scale;
        const double end = (target + 1) * scale;
        auto& list = weights[static_cast<std::size_t>(target)];
        const auto first = static_cast<std::int32_t>(std::floor(begin));
        const auto last = std::min(sourceSize - 1, static_cast<std::int32_t>(std::ceil(end)) - 1);
        for (std::int32_t source = first; source <= last; ++source) {
            const double covered =
                std::min<double>(end, source + 1) - std::max<double>(begin, source);
            // Skips a source that only touches the span at its edge, which would otherwise add a
            // zero weight.
            if (covered > 0) {
                list.push_back({source, covered / scale});
            }
        }
    }
    return weights;
}

std::uint8_t toByte(double value) {
    // Rounds half away from zero and then clamps, so 127.5 gives 128 and a slight overshoot past
    // 255 stays 255.
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

} // namespace

Bytes resampleByArea(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                     std::int32_t targetWidth, std::int32_t targetHeight) {
    const auto columns = areaWeights(width, targetWidth);
    const auto rows = areaWeights(height, targetHeight);
    // Colours are averaged premultiplied by their alpha, so transparent pixels lend no colour.
    std::vector<double> horizontal(static_cast<std::size_t>(height) * targetWidth * 4);
    // First pass: each source row is resampled to targetWidth, and horizontal keeps, per target
    // pixel, the alpha-weighted sums of blue, green and red plus the weighted alpha, all
    // unrounded.
    for (std::int32_t y = 0; y < height; ++y) {
        const std::uint8_t* sourceRow = pixels.data() + static_cast<std::size_t>(y) * width * 4;
        double* targetRow = horizontal.data() + static_cast<std::size_t>(y) * targetWidth * 4;
        for (std::int32_t x = 0; x < targetWidth; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (const Contribution& c : columns[static_cast<std::size_t>(x)]) {
                const std::uint8_t* p = sourceRow + static_cast<std::size_t>(c.source) * 4;
                const double alphaWeight = c.weight * p[3];
                sum[0] += alphaWeight * p[0];
                sum[1] += alphaWeight * p[1];
                sum[2] += alphaWeight * p[2];
                sum[3] += alphaWeight;
            }
            std::copy(sum, sum + 4, targetRow + static_cast<std::size_t>(x) * 4);
        }
    }
    Bytes result(static_cast<std::size_t>(targetHeight) * targetWidth * 4);
    // Second pass: combines rows of horizontal with the row weights, then divides the colours by
    // the summed alpha. For example, half an opaque red pixel and half a transparent blue one give
    // alpha 127.5, rounded to 128, and pure red.
    for (std::int32_t y = 0; y < targetHeight; ++y) {
        for (std::int32_t x = 0; x < targetWidth; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (const Contribution& c : rows[static_cast<std::size_t>(y)]) {
                const double* p =
                    horizontal.data() + (static_cast<std::size_t>(c.source) * targetWidth + x) * 4;
                for (int channel = 0; channel < 4; ++channel) {
                    sum[channel] += c.weight * p[channel];
                }
            }
            std::uint8_t* out = result.data() + (static_cast<std::size_t>(y) * targetWidth + x) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                out[channel] = sum[3] > 0 ? toByte(sum[channel] / sum[3]) : 0;
            }
            out[3] = toByte(sum[3]);
        }
    }
    return result;
}

LabelImage renderPdfLabel(std::span<const std::uint8_t> pdf, PdfEngine& engine) {
    if (pdf.empty() || pdf.size() > kMaximumDocumentBytes) {
        throw LabelError(text::kEmptyOrTooLarge);
    }
    const std::unique_ptr<PdfDocument> document = engine.open(pdf);
    if (document->isPasswordProtected() || document->pageCount() != 1) {
        throw LabelError(text::kEncryptedOrNotOnePage);
    }
    const PdfPageGeometry geometry = document->firstPageGeometry();
    const PdfBox media = normalised(geometry.mediaBox);
    const PdfBox crop = normalised(geometry.cropBox);
    if (hasCrop(media, crop, engine.cropTolerance())) {
        throw LabelError(text::kCropped);
    }

    LabelImage image;
    image.widthMM = engine.millimetres(media.width);
    image.heightMM = engine.millimetres(media.height);
    // The modulo accepts 0, 360 and -360 but not 90 or 270; both lengths must fall inside their
    // ranges, with the bounds included.
    const bool portraitLabel = geometry.rotationDegrees % 360 == 0 && image.widthMM >= 95.0 &&
                               image.widthMM <= 105.0 && image.heightMM >= 145.0 &&
                               image.heightMM <= 155.0;
    if (!portraitLabel) {
        throw LabelError(text::kNotPortraitLabel);
    }
    image.widthDots = static_cast<std::int32_t>(dotsForMillimetres(image.widthMM));
    image.heightDots = static_cast<std::int32_t>(dotsForMillimetres(image.heightMM));

    RenderedPage rendered = document->renderFirstPage(image.widthDots, image.heightDots);
    if (!rendered.problems.empty()) {
        throw LabelError(text::kDamaged);
    }
    const double width = rendered.width;
    const double height = rendered.height;
    // The rendered proportions may drift by about two dots. For a target of 800 × 1200, a
    // rendering of 802 × 1200 gives |1200·802 − 800·1200| = 2400, which is not above 2·1200, so it
    // passes, while 803 × 1200 fails.
    if (rendered.width < 1 || rendered.height < 1 || rendered.width > 8192 ||
        rendered.height > 8192 ||
        std::abs(image.heightDots * width - image.widthDots * height) >
            2.0 * std::max(image.widthDots, image.heightDots) ||
        rendered.pixels.size() != static_cast<std::size_t>(rendered.width) * rendered.height *
                                      bytesPerDot(rendered.format)) {
        throw LabelError(text::kUnexpectedProportions);
    }
    // An exact size keeps the engine's pixels and their format, grey included; otherwise the page
    // is converted to blue-green-red-alpha pixels before resampling.
    if (rendered.width == image.widthDots && rendered.height == image.heightDots) {
        image.format = rendered.format;
        image.pixels = std::move(rendered.pixels);
    } else {
        LabelImage page;
        page.format = rendered.format;
        page.pixels = std::move(rendered.pixels);
        image.pixels = resampleByArea(bgraPixels(page), rendered.width, rendered.height,
                                      image.widthDots, image.heightDots);
    }
    checkLabelImage(image);
    if (!printsAnyDot(image)) {
        throw LabelError(text::kNothingToPrint);
    }
    return image;
}

LabelImage renderPdfLabel(std::span<const std::uint8_t> pdf, PdfEngine& engine,
                          PngEncoder& pngEncoder) {
    LabelImage image = renderPdfLabel(pdf, engine);
    encodePreview(image, pngEncoder);
    return image;
}

} // namespace pellix::printing
