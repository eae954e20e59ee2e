#include "pellix_print/platform/linux/poppler_pdf_engine.h"

#include "pellix_print/platform/linux/pdf_standard_fonts.h"

#include <Error.h>
#include <GfxFont.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <splash/SplashBitmap.h>
#include <string>
#include <vector>

namespace pellix::platform {

using printing::PlatformFailure;

namespace {

printing::PdfBox toBox(const PDFRectangle* box) {
    return {box->x1, box->y1, box->x2 - box->x1, box->y2 - box->y1};
}

// What poppler reports while it reads and draws a document, on the thread that asked: poppler's
// error callback is one for the whole process, so each thread collects its own.
thread_local std::vector<std::string>* tProblems = nullptr;

void collectProblem(ErrorCategory category, Goffset, const char* message) {
    // A syntax error is one poppler could only work around with a probably wrong result (a
    // damaged stream, stray bytes in the content); an I/O error is data it could not read. Both
    // mean the label is not drawn as its author made it. Warnings are worked around correctly.
    if (tProblems != nullptr && (category == errSyntaxError || category == errIO)) {
        tProblems->emplace_back(message != nullptr ? message : "");
    }
}

// Collects poppler's problems on this thread for its lifetime.
class ProblemCapture {
public:
    explicit ProblemCapture(std::vector<std::string>& problems) : previous_(tProblems) {
        tProblems = &problems;
    }
    ~ProblemCapture() { tProblems = previous_; }
    ProblemCapture(const ProblemCapture&) = delete;
    ProblemCapture& operator=(const ProblemCapture&) = delete;

private:
    std::vector<std::string>* previous_;
};

// poppler's core keeps its settings in one global object for the process. It is made once and
// kept to the end (a poppler-cpp document elsewhere in the process then shares it rather than
// replacing it), and its error callback is ours.
// The pointer keeps it reachable, so leak checkers see it held rather than lost.
GlobalParamsIniter* popplerSettings = nullptr;

void initialisePoppler() {
    static std::once_flag once;
    std::call_once(once, [] {
        popplerSettings = new GlobalParamsIniter(collectProblem);
        setErrorCallback(collectProblem);
    });
}

// A font poppler must find among the machine's: not embedded, not drawn by the PDF's own glyph
// procedures.
bool needsSystemFont(const GfxFont* font) {
    Ref embedded{};
    return font != nullptr && font->getType() != fontType3 && !font->getEmbeddedFontID(&embedded);
}

// Draws with poppler's Splash renderer. The first font that must come from the machine binds the
// standard PDF fonts to their faces first (see pdf_standard_fonts.h); a label whose fonts are all
// embedded never pays for setting up the machine's fonts.
class LabelOutput : public SplashOutputDev {
public:
    LabelOutput(SplashColorMode mode) : SplashOutputDev(mode, 4, false, white(), true) {
        setFontAntialias(true);
        setVectorAntialias(true);
        setFreeTypeHinting(false, false);
    }

    void updateFont(GfxState* state) override {
        if (needsSystemFont(state->getFont().get())) {
            useMetricCompatibleStandardFonts();
        }
        SplashOutputDev::updateFont(state);
    }

private:
    static SplashColorPtr white() {
        static SplashColor paper = {0xFF, 0xFF, 0xFF, 0xFF};
        return paper;
    }
};

// A colour that draws the same in 8-bit grey as in colour: its red, green and blue bytes are equal
// and equal to its grey byte, each computed as poppler computes it for that kind of bitmap.
bool drawsAsGrey(GfxColorSpace* space, const GfxColor* colour) {
    if (space == nullptr || space->getMode() == csPattern) {
        return false;
    }
    GfxRGB rgb{};
    GfxGray grey = 0;
    space->getRGB(colour, &rgb);
    space->getGray(colour, &grey);
    const unsigned char g = colToByte(grey);
    return colToByte(rgb.r) == g && colToByte(rgb.g) == g && colToByte(rgb.b) == g;
}

// Whether each sample value of a one-component image of at most 8 bits draws as grey, through the
// image's own colour map (decode array and palette included), as poppler builds its lookup tables;
// nothing for other images. Only DeviceGray and palettes over DeviceGray or DeviceRGB qualify.
std::optional<std::array<bool, 256>> greySamples(GfxImageColorMap* map) {
    if (map == nullptr || map->getNumPixelComps() != 1 || map->getBits() > 8 ||
        map->getMatteColor() != nullptr) {
        return std::nullopt;
    }
    GfxColorSpace* space = map->getColorSpace();
    if (space->getMode() == csIndexed) {
        const GfxColorSpaceMode base =
            static_cast<GfxIndexedColorSpace*>(space)->getBase()->getMode();
        if (base != csDeviceGray && base != csDeviceRGB) {
            return std::nullopt;
        }
    } else if (space->getMode() != csDeviceGray) {
        return std::nullopt;
    }
    std::array<bool, 256> grey{};
    const int values = 1 << map->getBits();
    for (int value = 0; value < values; ++value) {
        const auto sample = static_cast<unsigned char>(value);
        GfxRGB rgb{};
        GfxGray level = 0;
        map->getRGB(&sample, &rgb);
        map->getGray(&sample, &level);
        const unsigned char g = colToByte(level);
        grey[static_cast<std::size_t>(value)] =
            colToByte(rgb.r) == g && colToByte(rgb.g) == g && colToByte(rgb.b) == g;
    }
    return grey;
}

// An image that draws as grey: every sample value does, or (an image with a colour palette of
// which it uses only grey entries, common with 16-colour palettes) every sample it holds does. The
// samples are read ahead from the image's own stream, which poppler then reads again from the
// start; an inline image cannot be read twice and an image cut short counts as colour.
bool imageDrawsAsGrey(GfxImageColorMap* map, Stream* stream, int width, int height,
                      bool inlineImage) {
    const std::optional<std::array<bool, 256>> grey = greySamples(map);
    if (!grey) {
        return false;
    }
    const int values = 1 << map->getBits();
    if (std::all_of(grey->begin(), grey->begin() + values, [](bool g) { return g; })) {
        return true;
    }
    if (inlineImage || width < 1 || height < 1) {
        return false;
    }
    ImageStream samples(stream, width, 1, map->getBits());
    samples.reset();
    bool allGrey = true;
    for (int y = 0; y < height && allGrey; ++y) {
        const unsigned char* line = samples.getLine();
        allGrey = line != nullptr &&
                  std::all_of(line, line + width, [&](unsigned char v) { return (*grey)[v]; });
    }
    samples.close();
    return allGrey;
}

// Draws a page into 8-bit grey while watching everything it paints. Whatever is not provably
// grey counts as colour: a fill, stroke or glyph in a colour whose channels differ, a colour
// image, a soft-masked image, a shading, a pattern, a soft mask, a transparency group, a blend
// mode that mixes channels (hue, saturation, colour, luminosity), a transfer function. Drawing
// stops at the first of them and the page must be drawn in colour instead. A page that finishes
// without colour has, in its grey bitmap, exactly the blue = green = red bytes of its colour
// rendering: poppler composes grey and colour bitmaps channel by channel with the same arithmetic.
// Colours are judged when something is painted with them, not when they are set: some generators
// set a colour they never paint with.
class GreyPageOutput : public LabelOutput {
public:
    GreyPageOutput() : LabelOutput(splashModeMono8) {}

    bool sawColour() const { return sawColour_; }
    static bool stopOnColour(void* output) {
        return static_cast<GreyPageOutput*>(output)->sawColour_;
    }

    void fill(GfxState* state) override {
        if (paints(state, true, false)) {
            SplashOutputDev::fill(state);
        }
    }
    void eoFill(GfxState* state) override {
        if (paints(state, true, false)) {
            SplashOutputDev::eoFill(state);
        }
    }
    void stroke(GfxState* state) override {
        if (paints(state, false, true)) {
            SplashOutputDev::stroke(state);
        }
    }
    void drawChar(GfxState* state, double x, double y, double dx, double dy, double originX,
                  double originY, CharCode code, int nBytes, const Unicode* u, int uLen) override {
        // Render modes 0-7: fill, stroke, fill and stroke, invisible, then the same adding to
        // the clip.
        const int mode = state->getRender() & 3;
        if (paints(state, mode == 0 || mode == 2, mode == 1 || mode == 2)) {
            SplashOutputDev::drawChar(state, x, y, dx, dy, originX, originY, code, nBytes, u, uLen);
        }
    }
    bool beginType3Char(GfxState* state, double x, double y, double dx, double dy, CharCode code,
                        const Unicode* u, int uLen) override {
        // A cached glyph is painted with the fill colour; an uncached one runs its own drawing.
        if (!paints(state, true, false)) {
            return true;
        }
        return SplashOutputDev::beginType3Char(state, x, y, dx, dy, code, u, uLen);
    }
    void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height,
                       bool invert, bool interpolate, bool inlineImg) override {
        if (paints(state, true, false)) {
            SplashOutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate,
                                           inlineImg);
        }
    }
    void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                   GfxImageColorMap* colorMap, bool interpolate, const int* maskColors,
                   bool inlineImg) override {
        if (paints(state, false, false) && image(colorMap, str, width, height, inlineImg)) {
            SplashOutputDev::drawImage(state, ref, str, width, height, colorMap, interpolate,
                                       maskColors, inlineImg);
        }
    }
    void drawMaskedImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                         GfxImageColorMap* colorMap, bool interpolate, Stream* maskStr,
                         int maskWidth, int maskHeight, bool maskInvert,
                         bool maskInterpolate) override {
        if (paints(state, false, false) && image(colorMap, str, width, height, false)) {
            SplashOutputDev::drawMaskedImage(state, ref, str, width, height, colorMap, interpolate,
                                             maskStr, maskWidth, maskHeight, maskInvert,
                                             maskInterpolate);
        }
    }
    void drawSoftMaskedImage(GfxState*, Object*, Stream*, int, int, GfxImageColorMap*, bool,
                             Stream*, int, int, GfxImageColorMap*, bool) override {
        sawColour_ = true;
    }
    void setSoftMaskFromImageMask(GfxState*, Object*, Stream*, int, int, bool, bool,
                                  double*) override {
        sawColour_ = true;
    }
    bool tilingPatternFill(GfxState*, Gfx*, Catalog*, GfxTilingPattern*, const double*, int, int,
                           int, int, double, double) override {
        sawColour_ = true;
        return true;
    }
    bool functionShadedFill(GfxState*, GfxFunctionShading*) override {
        sawColour_ = true;
        return true;
    }
    bool axialShadedFill(GfxState*, GfxAxialShading*, double, double) override {
        sawColour_ = true;
        return true;
    }
    bool radialShadedFill(GfxState*, GfxRadialShading*, double, double) override {
        sawColour_ = true;
        return true;
    }
    bool gouraudTriangleShadedFill(GfxState*, GfxGouraudTriangleShading*) override {
        sawColour_ = true;
        return true;
    }
    bool checkTransparencyGroup(GfxState* state, bool knockout) override {
        sawColour_ = true;
        return SplashOutputDev::checkTransparencyGroup(state, knockout);
    }
    void beginTransparencyGroup(GfxState* state, const double* bbox,
                                GfxColorSpace* blendingColorSpace, bool isolated, bool knockout,
                                bool forSoftMask) override {
        sawColour_ = true;
        SplashOutputDev::beginTransparencyGroup(state, bbox, blendingColorSpace, isolated, knockout,
                                                forSoftMask);
    }
    void setSoftMask(GfxState* state, const double* bbox, bool alpha, Function* transferFunc,
                     GfxColor* backdropColor) override {
        sawColour_ = true;
        SplashOutputDev::setSoftMask(state, bbox, alpha, transferFunc, backdropColor);
    }

private:
    // Whether painting now, with the fill and/or stroke colour, stays grey; remembers colour.
    bool paints(GfxState* state, bool withFill, bool withStroke) {
        Function** transfer = state->getTransfer();
        // The blend modes before Hue work on each channel alone.
        if ((withFill && !drawsAsGrey(state->getFillColorSpace(), state->getFillColor())) ||
            (withStroke && !drawsAsGrey(state->getStrokeColorSpace(), state->getStrokeColor())) ||
            state->getBlendMode() >= gfxBlendHue || transfer[0] != nullptr ||
            transfer[1] != nullptr || transfer[2] != nullptr || transfer[3] != nullptr) {
            sawColour_ = true;
        }
        return !sawColour_;
    }

    bool image(GfxImageColorMap* colorMap, Stream* stream, int width, int height,
               bool inlineImage) {
        if (!imageDrawsAsGrey(colorMap, stream, width, height, inlineImage)) {
            sawColour_ = true;
        }
        return !sawColour_;
    }

    bool sawColour_ = false;
};

// Copies a Splash bitmap's rows without their padding, each page of the buffer touched once.
printing::Bytes rowsOf(SplashBitmap* bitmap, std::size_t bytesPerPixel) {
    const auto rowBytes = static_cast<std::size_t>(bitmap->getWidth()) * bytesPerPixel;
    printing::Bytes pixels;
    pixels.reserve(rowBytes * static_cast<std::size_t>(bitmap->getHeight()));
    for (int y = 0; y < bitmap->getHeight(); ++y) {
        const unsigned char* row =
            bitmap->getDataPtr() + static_cast<std::ptrdiff_t>(y) * bitmap->getRowSize();
        pixels.insert(pixels.end(), row, row + rowBytes);
    }
    return pixels;
}

// One document read by poppler's core from the one copy of its bytes it keeps.
class PopplerPdfDocument : public printing::PdfDocument {
public:
    explicit PopplerPdfDocument(std::vector<char> bytes) : bytes_(std::move(bytes)) {
        // What poppler says while opening is not the page's drawing: a damaged cross-reference
        // table that it rebuilds, for one, draws correctly.
        std::vector<std::string> ignored;
        const ProblemCapture capture(ignored);
        pdf_ = std::make_unique<PDFDoc>(
            new MemStream(bytes_.data(), 0, static_cast<Goffset>(bytes_.size()), Object(objNull)));
        if (!pdf_->isOk()) {
            // A document that needs a user password cannot be read further; it is refused as
            // password-protected.
            if (pdf_->getErrorCode() != errEncrypted) {
                throw PlatformFailure(printing::LabelEngineStep::openPdf);
            }
            locked_ = true;
        }
    }

    bool isPasswordProtected() override { return locked_ || pdf_->isEncrypted(); }

    int pageCount() override { return locked_ ? 0 : pdf_->getNumPages(); }

    printing::PdfPageGeometry firstPageGeometry() override {
        Page& page = firstPage();
        return {toBox(page.getMediaBox()), toBox(page.getCropBox()), page.getRotate()};
    }

    printing::RenderedPage renderFirstPage(std::int32_t width, std::int32_t height) override {
        Page& page = firstPage();
        // poppler draws the crop box (the same as the media box here, within 0.075 point). The
        // resolution is chosen per axis so the page spans exactly width × height pixels; poppler
        // sizes its bitmap by rounding up, so the slice keeps the exact size.
        const double xResolution = width * 72.0 / std::abs(page.getCropWidth());
        const double yResolution = height * 72.0 / std::abs(page.getCropHeight());
        printing::RenderedPage rendered;
        {
            const ProblemCapture capture(rendered.problems);
            GreyPageOutput grey;
            if (draw(grey, xResolution, yResolution, width, height,
                     &GreyPageOutput::stopOnColour) &&
                !grey.sawColour() && grey.getBitmap()->getMode() == splashModeMono8) {
                rendered.width = grey.getBitmap()->getWidth();
                rendered.height = grey.getBitmap()->getHeight();
                rendered.format = printing::PixelFormat::grey;
                rendered.pixels = rowsOf(grey.getBitmap(), 1);
                return rendered;
            }
        }
        // The page has colour: drawn again from the start, and only this drawing's problems
        // count.
        rendered.problems.clear();
        const ProblemCapture capture(rendered.problems);
        LabelOutput colour(splashModeXBGR8);
        if (!draw(colour, xResolution, yResolution, width, height, nullptr)) {
            throw PlatformFailure(printing::LabelEngineStep::renderPage);
        }
        // Splash's XBGR8 holds blue, green, red and a fourth byte per dot, in that order in
        // memory on a little-endian machine: the label's blue-green-red-alpha.
        static_assert(std::endian::native == std::endian::little);
        rendered.width = colour.getBitmap()->getWidth();
        rendered.height = colour.getBitmap()->getHeight();
        rendered.format = printing::PixelFormat::bgra;
        rendered.pixels = rowsOf(colour.getBitmap(), 4);
        return rendered;
    }

    PDFDoc& pdf() { return *pdf_; }

private:
    // Draws page 1 into `output`; false when no bitmap came out.
    bool draw(LabelOutput& output, double xResolution, double yResolution, int width, int height,
              bool (*abort)(void*)) {
        output.startDoc(pdf_.get());
        pdf_->displayPageSlice(&output, 1, xResolution, yResolution, 0, false, true, false, 0, 0,
                               width, height, abort, &output, nullptr, nullptr, true);
        const SplashBitmap* bitmap = output.getBitmap();
        return bitmap != nullptr && bitmap->getWidth() >= 1 && bitmap->getHeight() >= 1;
    }

    Page& firstPage() {
        Page* page = locked_ || pdf_->getNumPages() < 1 ? nullptr : pdf_->getPage(1);
        if (page == nullptr) {
            throw PlatformFailure(printing::LabelEngineStep::findFirstPage);
        }
        return *page;
    }

    std::vector<char> bytes_; // read by poppler for as long as the document lives
    std::unique_ptr<PDFDoc> pdf_;
    bool locked_ = false;
};

// The fonts a page's resources can draw with: their own, those of the forms they hold and those
// of Type 3 glyphs, each font and each form once (a form may hold itself).
class FontWalk {
public:
    explicit FontWalk(XRef* xref) : xref_(xref) {}

    void visit(Dict* resources, int depth = 0) {
        if (resources == nullptr || depth > kMaximumDepth) {
            return;
        }
        const Object fonts = resources->lookup("Font");
        if (fonts.isDict()) {
            for (int i = 0; i < fonts.dictGetLength(); ++i) {
                const Object& fontRef = fonts.dictGetValNF(i);
                Object dictionary = fonts.dictGetVal(i);
                if (!dictionary.isDict()) {
                    continue;
                }
                // A font written in place has no object number; it is given one of its own, out
                // of the range of real ones, as poppler's own font dictionaries do.
                const Ref id = fontRef.isRef() ? fontRef.getRef() : Ref{++unnumbered_, 100000};
                if (!fontIds_.insert(id).second) {
                    continue;
                }
                std::shared_ptr<GfxFont> font =
                    GfxFont::makeFont(xref_, fonts.dictGetKey(i), id, dictionary.getDict());
                if (font && font->isOk()) {
                    add(std::move(font), depth);
                }
            }
        }
        const Object forms = resources->lookup("XObject");
        if (!forms.isDict()) {
            return;
        }
        for (int i = 0; i < forms.dictGetLength(); ++i) {
            const Object& formRef = forms.dictGetValNF(i);
            if (formRef.isRef() && !forms_.insert(formRef.getRef()).second) {
                continue;
            }
            const Object form = forms.dictGetVal(i);
            if (form.isStream() && form.streamGetDict()->lookup("Subtype").isName("Form")) {
                Object formResources = form.streamGetDict()->lookup("Resources");
                if (formResources.isDict()) {
                    visit(formResources.getDict(), depth + 1);
                }
            }
        }
    }

    const std::vector<std::shared_ptr<GfxFont>>& fonts() const { return fonts_; }

private:
    static constexpr int kMaximumDepth = 32;

    void add(std::shared_ptr<GfxFont> font, int depth) {
        if (font->getType() == fontType3) {
            // Drawn by the PDF's own glyph procedures, which may use fonts of their own.
            visit(static_cast<Gfx8BitFont*>(font.get())->getResources(), depth + 1);
            return;
        }
        fonts_.push_back(std::move(font));
    }

    XRef* xref_;
    std::set<Ref> forms_;
    std::set<Ref> fontIds_;
    int unnumbered_ = 0;
    std::vector<std::shared_ptr<GfxFont>> fonts_;
};

} // namespace

namespace {

std::unique_ptr<PopplerPdfDocument> openDocument(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw PlatformFailure(printing::LabelEngineStep::pdfTooLargeForEngine);
    }
    // The document keeps the one copy of the bytes poppler reads for as long as it lives.
    return std::make_unique<PopplerPdfDocument>(std::vector<char>(bytes.begin(), bytes.end()));
}

} // namespace

PopplerPdfEngine::PopplerPdfEngine() {
    initialisePoppler();
}

std::vector<SubstitutedFont>
PopplerPdfEngine::substitutedFonts(std::span<const std::uint8_t> bytes) {
    std::vector<SubstitutedFont> substituted;
    std::unique_ptr<PopplerPdfDocument> document;
    try {
        document = openDocument(bytes);
    } catch (const PlatformFailure&) {
        return substituted;
    }
    if (document->pageCount() < 1) {
        return substituted;
    }
    PDFDoc& pdf = document->pdf();
    FontWalk walk(pdf.getXRef());
    walk.visit(pdf.getPage(1)->getResourceDict());
    for (const std::shared_ptr<GfxFont>& font : walk.fonts()) {
        if (!needsSystemFont(font.get())) {
            continue;
        }
        // Found the way the page's drawing finds it, so the answer is the face that draws it.
        useMetricCompatibleStandardFonts();
        const std::optional<GfxFontLoc> location = font->locateFont(pdf.getXRef(), nullptr);
        if (location && location->locType == gfxFontLocEmbedded) {
            continue;
        }
        SubstitutedFont entry;
        entry.name = font->getName().value_or("");
        if (location && location->locType == gfxFontLocExternal) {
            const FontFace face = fontFaceOfFile(location->path, location->fontNum);
            const std::optional<std::string_view> standard = standardFontFace(entry.name);
            if (standard && face.family == *standard) {
                continue;
            }
            entry.face = face.name.empty() ? location->path : face.name;
            entry.file = location->path;
        }
        substituted.push_back(std::move(entry));
    }
    return substituted;
}

std::unique_ptr<printing::PdfDocument> PopplerPdfEngine::open(std::span<const std::uint8_t> bytes) {
    return openDocument(bytes);
}

} // namespace pellix::platform
