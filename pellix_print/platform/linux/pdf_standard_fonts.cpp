#include "pellix_print/platform/linux/pdf_standard_fonts.h"

#include <array>
#include <fontconfig/fontconfig.h>
#include <iostream>
#include <mutex>

namespace pellix::platform {

namespace {

struct StandardName {
    std::string_view pdfName;
    std::string_view face;
    std::string_view weight; // fontconfig's constant, or empty: keep the asked weight
    std::string_view slant;
};

// The standard names as PDF files write them; poppler asks fontconfig for the family part
// ("Helvetica" with a bold weight for Helvetica-Bold), other programs may ask for the whole name.
constexpr std::array<StandardName, 15> kStandardNames{{
    {"Helvetica", "Nimbus Sans", "", ""},
    {"Helvetica-Bold", "Nimbus Sans", "bold", "roman"},
    {"Helvetica-Oblique", "Nimbus Sans", "regular", "oblique"},
    {"Helvetica-BoldOblique", "Nimbus Sans", "bold", "oblique"},
    {"Times", "Nimbus Roman", "", ""},
    {"Times-Roman", "Nimbus Roman", "regular", "roman"},
    {"Times-Bold", "Nimbus Roman", "bold", "roman"},
    {"Times-Italic", "Nimbus Roman", "regular", "italic"},
    {"Times-BoldItalic", "Nimbus Roman", "bold", "italic"},
    {"Courier", "Nimbus Mono PS", "", ""},
    {"Courier-Bold", "Nimbus Mono PS", "bold", "roman"},
    {"Courier-Oblique", "Nimbus Mono PS", "regular", "oblique"},
    {"Courier-BoldOblique", "Nimbus Mono PS", "bold", "oblique"},
    {"Symbol", "Standard Symbols PS", "", ""},
    {"ZapfDingbats", "D050000L", "", ""},
}};

constexpr std::array<std::string_view, 5> kFaces{"Nimbus Sans", "Nimbus Roman", "Nimbus Mono PS",
                                                 "Standard Symbols PS", "D050000L"};

std::string fontPattern(std::string_view family, std::string_view format) {
    std::string xml = "<pattern><patelt name=\"family\"><string>";
    xml += family;
    xml += "</string></patelt><patelt name=\"fontformat\"><string>";
    xml += format;
    xml += "</string></patelt></pattern>";
    return xml;
}

std::string familyRule(std::string_view asked, const StandardName& standard) {
    std::string xml = "<match target=\"pattern\"><test name=\"family\" ignore-blanks=\"true\">"
                      "<string>";
    xml += asked;
    xml += "</string></test><edit name=\"family\" mode=\"prepend_first\" binding=\"strong\">"
           "<string>";
    xml += standard.face;
    xml += "</string></edit>";
    if (!standard.weight.empty()) {
        xml += "<edit name=\"weight\" mode=\"assign\" binding=\"strong\"><const>";
        xml += standard.weight;
        xml += "</const></edit><edit name=\"slant\" mode=\"assign\" binding=\"strong\"><const>";
        xml += standard.slant;
        xml += "</const></edit>";
    }
    xml += "</match>";
    return xml;
}

// The rules added after the machine's and the user's configuration. Each face is installed
// twice (OpenType and Type 1, whose outlines are rasterised by different FreeType drivers);
// only the OpenType files are kept, so the same file draws a label on every machine, even where
// the user's settings reject them.
std::string standardFontRules() {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM "
                      "\"urn:fontconfig:fonts.dtd\">\n<fontconfig><selectfont><acceptfont>";
    for (std::string_view face : kFaces) {
        xml += fontPattern(face, "CFF");
    }
    xml += "</acceptfont><rejectfont>";
    for (std::string_view face : kFaces) {
        xml += fontPattern(face, "Type 1");
    }
    xml += "</rejectfont></selectfont>";
    for (const StandardName& standard : kStandardNames) {
        xml += familyRule(standard.pdfName, standard);
        // "Helvetica-Bold" is also asked as "Helvetica Bold"; blanks are ignored by the test.
        std::string joined(standard.pdfName);
        std::erase(joined, '-');
        if (joined != standard.pdfName) {
            xml += familyRule(joined, standard);
        }
    }
    xml += "</fontconfig>\n";
    return xml;
}

void installStandardFontConfig() {
    // The usual configuration (FONTCONFIG_FILE, else the system's fonts.conf and what it includes,
    // the user's files among them), then ours, built into a configuration of its own that
    // replaces the current one at once: nothing already in use is changed under another thread.
    FcConfig* config = FcInitLoadConfig();
    if (config == nullptr) {
        std::cerr << "pellix: fontconfig could not load its configuration; standard PDF fonts "
                     "are drawn with the machine's choice\n";
        return;
    }
    const std::string rules = standardFontRules();
    if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules.c_str()),
                                        FcTrue) ||
        !FcConfigBuildFonts(config) || !FcConfigSetCurrent(config)) {
        std::cerr << "pellix: the standard PDF font faces could not be set; they are drawn with "
                     "the machine's choice\n";
    }
    // The current configuration holds its own reference.
    FcConfigDestroy(config);
}

std::string firstString(FcPattern* pattern, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, 0, &value) == FcResultMatch && value != nullptr) {
        return reinterpret_cast<const char*>(value);
    }
    return {};
}

} // namespace

void useMetricCompatibleStandardFonts() {
    static std::once_flag once;
    std::call_once(once, installStandardFontConfig);
}

std::optional<std::string_view> standardFontFace(std::string_view pdfFontName) {
    // A subset tag is six upper-case letters and "+".
    if (pdfFontName.size() > 7 && pdfFontName[6] == '+') {
        pdfFontName.remove_prefix(7);
    }
    for (const StandardName& standard : kStandardNames) {
        // "Times" is a family for fontconfig, not one of the 14 names.
        if (standard.pdfName == pdfFontName && pdfFontName != "Times") {
            return standard.face;
        }
    }
    return std::nullopt;
}

FontFace fontFaceOfFile(const std::string& path, int index) {
    FontFace face;
    FcPattern* pattern = FcPatternBuild(nullptr, FC_FILE, FcTypeString,
                                        reinterpret_cast<const FcChar8*>(path.c_str()), FC_INDEX,
                                        FcTypeInteger, index, nullptr);
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_STYLE, nullptr);
    if (pattern != nullptr && objects != nullptr) {
        if (FcFontSet* fonts = FcFontList(nullptr, pattern, objects)) {
            if (fonts->nfont > 0) {
                // The family and the style, as a person picks a face; full names are often
                // PostScript names ("NimbusSans-Bold").
                face.family = firstString(fonts->fonts[0], FC_FAMILY);
                const std::string style = firstString(fonts->fonts[0], FC_STYLE);
                face.name = face.family;
                if (!style.empty() && style != "Regular" && style != "Book" && style != "Roman") {
                    face.name += " " + style;
                }
            }
            FcFontSetDestroy(fonts);
        }
    }
    if (objects != nullptr) {
        FcObjectSetDestroy(objects);
    }
    if (pattern != nullptr) {
        FcPatternDestroy(pattern);
    }
    return face;
}

} // namespace pellix::platform
