// Labels that name a standard PDF font without embedding it print with its metric-compatible face
// on every machine; other fonts that are not embedded are drawn with what the machine finds, and
// said so by pellix-label check.

#include "pellix_print/platform/linux/pdf_standard_fonts.h"
#include "pellix_print/platform/linux/poppler_pdf_engine.h"
#include "tests/pellix_print/printing/images/pdf_fixtures.h"
#include "tests/support/test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

using pellix::platform::PopplerPdfEngine;
using pellix::platform::SubstitutedFont;
using pellix::printing::Bytes;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A label that writes one line in each font, large enough for any difference of face to change
// many dots.
Bytes labelWithFonts(const std::vector<std::string>& fonts) {
    pellix::test::PdfPageSpec page;
    page.content.clear();
    page.resources = "/Font <<";
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        page.resources += " /F" + std::to_string(i) + " " + fonts[i];
        page.content += "BT /F" + std::to_string(i) + " 30 Tf 12 " +
                        std::to_string(390 - 40 * static_cast<int>(i)) +
                        " Td (COLCHESTER CO6 4DU) Tj ET\n";
    }
    page.resources += " >>";
    pellix::test::PdfSpec spec;
    spec.pages = {page};
    return pellix::test::makePdf(spec);
}

std::string simpleFont(const std::string& baseFont) {
    return "<< /Type /Font /Subtype /Type1 /BaseFont /" + baseFont +
           " /Encoding /WinAnsiEncoding >>";
}

TEST(StandardPdfFonts, AreKnownByTheirFourteenNamesOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"Helvetica", "Nimbus Sans"},
        {"Helvetica-BoldOblique", "Nimbus Sans"},
        {"Times-Roman", "Nimbus Roman"},
        {"Times-BoldItalic", "Nimbus Roman"},
        {"Courier-Oblique", "Nimbus Mono PS"},
        {"Symbol", "Standard Symbols PS"},
        {"ZapfDingbats", "D050000L"},
        {"ABCDEF+Helvetica-Bold", "Nimbus Sans"},
        {"Times", ""},
        {"Arial", ""},
        {"Helvetica,Bold", ""},
        {"helvetica", ""},
    };
    for (const auto& [name, face] : cases) {
        EXPECT_EQ(pellix::platform::standardFontFace(name).value_or(""), face) << name;
    }
}

// A PDF of the given objects (numbered from 1: the catalogue, the page tree, then the rest), with
// its cross-reference table.
Bytes pdfOfObjects(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t table = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        const std::string digits = std::to_string(offset);
        out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
    return {out.begin(), out.end()};
}

std::string stream(const std::string& dictionary, const std::string& data) {
    return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

TEST(StandardPdfFonts, OnlyFontsDrawnWithAnotherFaceAreSaidSubstituted) {
    // The page's own fonts, a form (which holds itself) with a font of its own, and a Type 3 font,
    // drawn by the PDF's own procedures, whose resources name another font.
    const std::string type3 =
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 "
        "0] /CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [67 /a] >> "
        "/FirstChar 67 /LastChar 67 /Widths [1000] /Resources << /Font << /G " +
        simpleFont("PellixProcedureFont") + " >> >> >>";
    const std::string pageFonts = "/F0 " + simpleFont("Helvetica") + " /F1 " +
                                  simpleFont("Courier-Bold") + " /F2 " + simpleFont("Arial,Bold") +
                                  " /F3 " + simpleFont("PellixUnknownSans") + " /F4 " + type3;
    const Bytes pdf = pdfOfObjects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Resources << /Font << " + pageFonts +
            " >> /XObject << /X 5 0 R >> >> /Contents 4 0 R >>",
        stream("", "BT /F0 20 Tf 10 300 Td (Helvetica) Tj ET /X Do"),
        stream("/Type /XObject /Subtype /Form /BBox [0 0 288 432] /Resources << /Font << /H 6 0 R "
               ">> /XObject << /Self 5 0 R >> >>",
               "BT /H 20 Tf 10 200 Td (Form) Tj ET"),
        simpleFont("PellixFormFont"),
        stream("", "1000 0 0 0 1000 1000 d1 0 0 1000 1000 re f"),
    });

    PopplerPdfEngine engine;
    const std::vector<SubstitutedFont> fonts = engine.substitutedFonts(pdf);
    std::vector<std::string> names;
    for (const SubstitutedFont& font : fonts) {
        names.push_back(font.name);
        EXPECT_FALSE(font.face.empty()) << font.name;
        EXPECT_FALSE(font.file.empty()) << font.name;
    }
    // Helvetica and Courier-Bold draw with their own metric-compatible faces; Arial is not one of
    // the standard fonts, though poppler draws it with Helvetica's face.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Arial,Bold", "PellixUnknownSans",
                                                       "PellixFormFont", "PellixProcedureFont"));
    for (const SubstitutedFont& font : fonts) {
        if (font.name == "Arial,Bold") {
            EXPECT_EQ(font.face, "Nimbus Sans Bold");
        }
    }
}

TEST(StandardPdfFonts, NoFontsAreSaidSubstitutedInAPdfThatCannotBeOpened) {
    PopplerPdfEngine engine;
    const Bytes notAPdf{'n', 'o', 't'};
    EXPECT_TRUE(engine.substitutedFonts(notAPdf).empty());
}

#ifdef PELLIX_LABEL_TOOL

struct ToolRun {
    int exitCode = -1;
    std::string output;
};

ToolRun runTool(const QStringList& arguments, const std::filesystem::path& fontConfig) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FONTCONFIG_FILE"),
                       QString::fromStdString(fontConfig.string()));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PELLIX_LABEL_TOOL), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), process.readAllStandardOutput().toStdString() +
                                    process.readAllStandardError().toStdString()};
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The same label encoded under two font settings: the declared fonts the tests use, and every
// font of the machine (Type 1 copies of the standard faces among them) with the rules a personal
// fonts.conf may hold: another face for Helvetica, the URW folder rejected, and DejaVu Serif asked
// before anything else.
TEST(StandardPdfFonts, ALabelNamingThemPrintsTheSameDotsUnderOtherFontSettings) {
    pellix::test::TempDir folder;
    const std::filesystem::path declared =
        pellix::test::dataDir().parent_path() / "fonts" / "fonts.conf";
    const std::filesystem::path machine = folder.path() / "machine-fonts.conf";
    writeFile(machine,
              "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
              "<include>" +
                  declared.string() +
                  "</include>\n<dir>/usr/share/fonts</dir>\n<dir>/usr/local/share/fonts</dir>\n"
                  "<alias binding=\"strong\"><family>Helvetica</family><prefer><family>DejaVu "
                  "Sans</family></prefer></alias>\n"
                  "<selectfont><rejectfont><glob>/usr/share/fonts/opentype/urw-base35/*</glob>"
                  "</rejectfont></selectfont>\n"
                  "<match target=\"pattern\"><edit name=\"family\" mode=\"prepend_first\" "
                  "binding=\"strong\"><string>DejaVu Serif</string></edit></match>\n"
                  "</fontconfig>\n");

    const std::filesystem::path standard = folder.path() / "standard.pdf";
    const std::filesystem::path other = folder.path() / "other.pdf";
    const Bytes standardPdf = labelWithFonts({simpleFont("Helvetica"), simpleFont("Helvetica-Bold"),
                                              simpleFont("Times-Roman"), simpleFont("Courier")});
    const Bytes otherPdf = labelWithFonts({simpleFont("PellixUnknownSans")});
    writeFile(standard, std::string(standardPdf.begin(), standardPdf.end()));
    writeFile(other, std::string(otherPdf.begin(), otherPdf.end()));

    auto encode = [&](const std::filesystem::path& pdf, const std::filesystem::path& fonts,
                      const char* name) {
        const std::filesystem::path tspl = folder.path() / name;
        const ToolRun run = runTool({QStringLiteral("encode"), QString::fromStdString(pdf.string()),
                                     QStringLiteral("-o"), QString::fromStdString(tspl.string())},
                                    fonts);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return readFile(tspl);
    };
    auto check = [&](const std::filesystem::path& pdf, const std::filesystem::path& fonts) {
        return runTool({QStringLiteral("check"), QString::fromStdString(pdf.string())}, fonts)
            .output;
    };

    const Bytes declaredDots = encode(standard, declared, "declared.tspl");
    EXPECT_EQ(declaredDots.size(), 124434U);
    EXPECT_EQ(encode(standard, machine, "machine.tspl"), declaredDots);
    EXPECT_THAT(check(standard, declared), Not(HasSubstr("substituted font")));
    EXPECT_THAT(check(standard, machine), Not(HasSubstr("substituted font")));

    // The two settings do draw other fonts differently, and check says with what.
    EXPECT_NE(encode(other, declared, "other-declared.tspl"),
              encode(other, machine, "other-machine.tspl"));
    EXPECT_THAT(check(other, declared),
                HasSubstr("substituted font: PellixUnknownSans, drawn with DejaVu Sans ("));
    EXPECT_THAT(check(other, machine),
                HasSubstr("substituted font: PellixUnknownSans, drawn with DejaVu Serif ("));
}

#endif

} // namespace
