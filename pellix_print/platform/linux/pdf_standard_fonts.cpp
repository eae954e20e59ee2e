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

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM "
                                      "\"urn:fontconfig:fonts.dtd\">\n<fontconfig>";

// A family no font has and no configuration names: it marks a pattern that asked for a standard
// font, whatever the rules in between make of its families.
std::string marker(std::string_view face) {
    return "pellix standard font " + std::string(face);
}

// Read before the machine's and the user's configuration: a pattern whose first family is a
// standard name is marked with its face. Only the first family counts: the generic names'
// lists name Helvetica too ("sans-serif" would otherwise become Nimbus Sans).
std::string askedRule(std::string_view asked, const StandardName& standard) {
    std::string xml = "<match target=\"pattern\"><test qual=\"first\" name=\"family\" "
                      "ignore-blanks=\"true\"><string>";
    xml += asked;
    xml += "</string></test><edit name=\"family\" mode=\"prepend_first\" binding=\"strong\">"
           "<string>";
    xml += marker(standard.face);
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

std::string askedRules() {
    std::string xml(kXmlHead);
    for (const StandardName& standard : kStandardNames) {
        xml += askedRule(standard.pdfName, standard);
        // "Helvetica-Bold" is also asked as "Helvetica Bold"; blanks are ignored by the test.
        std::string joined(standard.pdfName);
        std::erase(joined, '-');
        if (joined != standard.pdfName) {
            xml += askedRule(joined, standard);
        }
    }
    xml += "</fontconfig>\n";
    return xml;
}

// Read after the machine's and the user's configuration: a marked pattern asks for its face
// before any other family, so no rule in between (a user's preferred face, another clone such as
// TeX Gyre Heros) decides. Each face is installed twice (OpenType and Type 1, drawn by different
// FreeType drivers); only the OpenType files are kept, so the same file draws a label on every
// machine, even where a user's settings reject it.
std::string keptRules() {
    std::string xml(kXmlHead);
    // Debian's folder of them is named too: a file rejected by name is never looked at again.
    xml += "<selectfont><acceptfont><glob>/usr/share/fonts/opentype/urw-base35/*.otf</glob>";
    for (std::string_view face : kFaces) {
        xml += fontPattern(face, "CFF");
    }
    xml += "</acceptfont><rejectfont>";
    for (std::string_view face : kFaces) {
        xml += fontPattern(face, "Type 1");
    }
    xml += "</rejectfont></selectfont>";
    for (std::string_view face : kFaces) {
        xml += "<match target=\"pattern\"><test name=\"family\"><string>";
        xml += marker(face);
        xml += "</string></test><edit name=\"family\" mode=\"prepend_first\" "
               "binding=\"strong\"><string>";
        xml += face;
        xml += "</string></edit></match>";
    }
    xml += "</fontconfig>\n";
    return xml;
}

bool load(FcConfig* config, const std::string& xml) {
    return FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()),
                                          FcTrue) != FcFalse;
}

void installStandardFontConfig() {
    // Our first rules, the usual configuration (FONTCONFIG_FILE, else the system's fonts.conf and
    // what it includes, the user's files among them), then our last rules, built into a
    // configuration of its own that replaces the current one at once: nothing already in use is
    // changed under another thread. Where fontconfig is not in use yet, it is the only one built.
    FcConfig* config = FcConfigCreate();
    if (config == nullptr || !load(config, askedRules()) ||
        !FcConfigParseAndLoad(config, nullptr, FcTrue) || !load(config, keptRules()) ||
        !FcConfigBuildFonts(config) || !FcConfigSetCurrent(config)) {
        std::cerr << "pellix: the faces of the standard PDF fonts could not be set; they are "
                     "drawn with the machine's choice\n";
    }
    if (config != nullptr) {
        // The current configuration holds its own reference.
        FcConfigDestroy(config);
    }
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
