/*
 * Runs the pellix-label program (its path comes from PELLIX_LABEL_TOOL, and the file compiles to
 * nothing without it) as a child process and checks its exit code and printed text. runTool starts
 * the process, waits for it and returns the exit code with all its output, and label turns a
 * fixture name into a path under the test data folder. One table-driven test pins the exit codes:
 * 0 for accepted or help, 1 for a refused or damaged label, 2 for a usage error, 3 for an
 * unreadable file. The other test encodes the calibration label, decodes it back to a PNG and
 * checks the dots.
 */
#include "pellix_print/printing/tspl_reader.h"
#include "tests/support/test_support.h"

#include <QImage>
#include <QProcess>
#include <QStringList>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>

#ifdef PELLIX_LABEL_TOOL

namespace {

struct ToolRun {
    int exitCode;
    std::string output;
};

// Waits up to 60 seconds. A timeout is only an EXPECT, so the run still returns whatever exit code
// and output there are. Standard output and standard error are joined, so a case can match text
// from either stream.
ToolRun runTool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(PELLIX_LABEL_TOOL), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), process.readAllStandardOutput().toStdString() +
                                    process.readAllStandardError().toStdString()};
}

QString label(const char* name) {
    return QString::fromStdString((pellix::test::dataDir() / "labels" / name).string());
}

TEST(PellixLabelTool, TellsAcceptRefuseAndUsageErrorsApartByExitCode) {
    struct Case {
        QStringList arguments;
        int exitCode;
        std::string output;
    };
    // Exit code 1 is expected for the damaged PDF given to encode even though its -o path cannot
    // be written, so the test expects the PDF to be refused before any output is written. An empty
    // argument list is a usage error (2), while --help exits 0.
    const Case cases[] = {
        {{QStringLiteral("check"), label("accept/smart-dato_labelary_label.pdf")},
         0,
         "accepted: 101.6 x 152.4 mm, 813 x 1219 dots"},
        {{QStringLiteral("check"), label("refuse/nelson137_incus-shipping-labels_label.pdf")},
         1,
         "Le PDF doit être en portrait, au format 100 × 150 mm ou 4 × 6 pouces, sans rotation.\n"},
        {{QStringLiteral("check"), label("refuse/qpdf_qpdf_enc-R3_V2_O_master.pdf")},
         1,
         "Un PDF non chiffré d’une seule page est requis.\n"},
        {{QStringLiteral("check"), label("damaged/damaged_flate_content.pdf")},
         1,
         "Le PDF est endommagé : son contenu ne peut pas être lu en entier.\n"},
        {{QStringLiteral("encode"), label("damaged/damaged_content_tail.pdf"), QStringLiteral("-o"),
          QStringLiteral("/nonexistent/label.tspl")},
         1,
         "Le PDF est endommagé : son contenu ne peut pas être lu en entier.\n"},
        {{QStringLiteral("check"), label("damaged/blank_page.pdf")},
         1,
         "L’étiquette ne contient rien à imprimer.\n"},
        {{QStringLiteral("--help")}, 0, "Exit codes:"},
        {{}, 2, "no command given"},
        {{QStringLiteral("print"), QStringLiteral("x.pdf")}, 2, "unknown command"},
        {{QStringLiteral("render"), label("accept/smart-dato_labelary_label.pdf")}, 2, "needs -o"},
        {{QStringLiteral("calibration"), QStringLiteral("--paper"), QStringLiteral("A4"),
          QStringLiteral("-o"), QStringLiteral("x.png")},
         2,
         "--paper is 4x6 or 100x150"},
        {{QStringLiteral("check"), QStringLiteral("/nonexistent/label.pdf")}, 3, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const ToolRun result = runTool(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Only a substring must match, so one case can check a whole French message line and
        // another just a key phrase.
        EXPECT_THAT(result.output, ::testing::HasSubstr(c.output));
    }
}

TEST(PellixLabelTool, EncodesAndDecodesTheCalibrationLabel) {
    pellix::test::TempDir folder;
    const QString tspl = QString::fromStdString((folder.path() / "calibration.tspl").string());
    const QString png = QString::fromStdString((folder.path() / "printed.png").string());
    ASSERT_EQ(runTool({QStringLiteral("calibration"), QStringLiteral("--paper"),
                       QStringLiteral("4x6"), QStringLiteral("-o"), tspl})
                  .exitCode,
              0);
    std::ifstream file((folder.path() / "calibration.tspl").string(), std::ios::binary);
    const pellix::printing::Bytes stream((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    // 83 header bytes + 102 bytes a row × 1219 rows + 13 trailer bytes = 124434, the 4 × 6 in
    // stream.
    EXPECT_EQ(stream.size(), 124434U);

    const ToolRun decoded = runTool({QStringLiteral("decode"), tspl, QStringLiteral("-o"), png});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_THAT(decoded.output, ::testing::HasSubstr("813 x 1219 dots, PRINT 1,1"));
    const QImage printed(png);
    ASSERT_EQ(printed.size(), QSize(813, 1219));
    // On row 600, dot 16 must be black and its neighbour at 17 white, so the decoded picture is
    // checked dot by dot and not only by size.
    EXPECT_EQ(qGray(printed.pixel(16, 600)), 0);
    EXPECT_EQ(qGray(printed.pixel(17, 600)), 255);

    // Feeding the PNG back in as if it were TSPL must be refused with exit 1, and the error is
    // reported at byte 0, the very first byte.
    const ToolRun refused = runTool({QStringLiteral("decode"), png, QStringLiteral("-o"), png});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.output, ::testing::HasSubstr("TSPL error at byte 0"));
}

} // namespace

#endif
