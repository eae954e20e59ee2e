// The PDF label check and rendering, with poppler, on any bytes up to the 20 MiB limit: a PDF is
// either a label of the right size with its preview, or refused with one of the operator's texts
// or an engine failure.

#include "fuzz/fuzz_support.h"
#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#include "pellix_print/platform/linux/qt_png_encoder.h"
#include "pellix_print/printing/pdf_label.h"

#include <QCoreApplication>

using namespace pellix;
using pellix::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::PopplerPdfEngine engine;
    platform::QtPngEncoder png;
    try {
        const printing::LabelImage label =
            printing::renderPdfLabel(std::span(data, size), engine, png);
        printing::checkLabelImage(label);
        require(!label.preview.empty(), "an accepted label has its preview");
    } catch (const printing::LabelError&) {
    } catch (const printing::PlatformFailure&) {
    }
    return 0;
}
