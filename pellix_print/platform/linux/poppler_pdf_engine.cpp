#include "pellix_print/platform/linux/poppler_pdf_engine.h"

#include <bit>
#include <cstring>
#include <limits>
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

namespace pellix::platform {

using printing::PlatformFailure;

namespace {

printing::PdfBox toBox(const poppler::rectf& rect) {
    return {rect.x(), rect.y(), rect.width(), rect.height()};
}

int degrees(poppler::page::orientation_enum orientation) {
    switch (orientation) {
    case poppler::page::portrait:
        return 0;
    case poppler::page::landscape:
        return 90;
    case poppler::page::upside_down:
        return 180;
    case poppler::page::seascape:
        return 270;
    }
    return 0;
}

class PopplerPdfDocument : public printing::PdfDocument {
public:
    explicit PopplerPdfDocument(std::unique_ptr<poppler::document> document)
        : document_(std::move(document)) {}

    bool isPasswordProtected() override {
        // A document that needs a user password opens locked, and poppler must not be asked
        // anything else about it.
        return document_->is_locked() || document_->is_encrypted();
    }

    int pageCount() override { return document_->pages(); }

    printing::PdfPageGeometry firstPageGeometry() override {
        const poppler::page& page = firstPage();
        return {toBox(page.page_rect(poppler::media_box)), toBox(page.page_rect(poppler::crop_box)),
                degrees(page.orientation())};
    }

    printing::RenderedPage renderFirstPage(std::int32_t width, std::int32_t height) override {
        const poppler::page& page = firstPage();
        // poppler draws the crop box (the same as the media box here, within 0.075 point). The
        // resolution is chosen per axis so the page spans exactly width × height pixels; poppler
        // sizes its bitmap by rounding up, so the slice keeps the exact size.
        const poppler::rectf crop = page.page_rect(poppler::crop_box);
        const double xResolution = width * 72.0 / std::abs(crop.width());
        const double yResolution = height * 72.0 / std::abs(crop.height());
        poppler::page_renderer renderer;
        renderer.set_paper_color(0xFFFFFFFF);
        renderer.set_image_format(poppler::image::format_argb32);
        renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
        const poppler::image image =
            renderer.render_page(&page, xResolution, yResolution, 0, 0, width, height);
        if (!image.is_valid() || image.format() != poppler::image::format_argb32) {
            throw PlatformFailure(printing::LabelEngineStep::renderPage);
        }

        // poppler's argb32 is 0xAARRGGBB per 32-bit word: blue, green, red, alpha in memory on a
        // little-endian machine, which is what the label wants.
        static_assert(std::endian::native == std::endian::little);
        printing::RenderedPage rendered;
        rendered.width = image.width();
        rendered.height = image.height();
        const auto rowBytes = static_cast<std::size_t>(rendered.width) * 4;
        rendered.pixels.resize(rowBytes * static_cast<std::size_t>(rendered.height));
        for (int y = 0; y < rendered.height; ++y) {
            std::memcpy(rendered.pixels.data() + static_cast<std::size_t>(y) * rowBytes,
                        image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row(),
                        rowBytes);
        }
        return rendered;
    }

private:
    const poppler::page& firstPage() {
        if (!page_) {
            page_.reset(document_->create_page(0));
            if (!page_) {
                throw PlatformFailure(printing::LabelEngineStep::findFirstPage);
            }
        }
        return *page_;
    }

    std::unique_ptr<poppler::document> document_;
    std::unique_ptr<poppler::page> page_;
};

} // namespace

std::unique_ptr<printing::PdfDocument> PopplerPdfEngine::open(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw PlatformFailure(printing::LabelEngineStep::pdfTooLargeForEngine);
    }
    // The document keeps its own copy: poppler reads from it for as long as it lives.
    poppler::byte_array data(bytes.begin(), bytes.end());
    std::unique_ptr<poppler::document> document(poppler::document::load_from_data(&data));
    if (!document) {
        throw PlatformFailure(printing::LabelEngineStep::openPdf);
    }
    return std::make_unique<PopplerPdfDocument>(std::move(document));
}

} // namespace pellix::platform
