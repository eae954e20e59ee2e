/*
 * Tests the printer page's logic without QML. The static helpers turn a printer, a size or a
 * receipt into the page's text. PrinterScreenLogic is then bound to a PrintState whose
 * NativePrinterService talks over an engine Messenger to PrinterSide, which answers the printer
 * channel's calls. PrinterSide can hold a call until release(), so a test can look at the controls
 * while a print is in flight. The last test decodes the prepared label's preview through
 * LabelPreviewProvider.
 */
#include "app/providers/label_preview_provider.h"
#include "app/providers/print_state.h"
#include "app/screens/printer_screen.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "protocol/printer_channel.h"
#include "tests/support/test_support.h"

#include <QBuffer>
#include <QImage>
#include <QLocale>
#include <gtest/gtest.h>
#include <optional>

namespace pellix::app {
namespace {

using namespace Qt::StringLiterals;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;

// The subtitle picks the first that applies: the error when the printer cannot be opened, then the
// paper issue, then the status note, and otherwise the ready text. An error wins even when an old
// issue is still set.
TEST(PrinterScreenLogicTest, APrinterLineTellsWhatStandsInTheWay) {
    struct Case {
        const char* what;
        LocalPrinter printer;
        QString subtitle;
    };
    const QString issue = QStringLiteral("Papier épuisé signalé par l’imprimante.");
    const QString note = QStringLiteral("État papier/capot indisponible.");
    const QString error = QStringLiteral("Connexion USB indisponible (erreur système 16).");
    const std::vector<Case> cases = {
        {"ready",
         {u"a"_s, u"130B"_s, true, {}, {}, {}},
         QStringLiteral("Connexion USB disponible")},
        {"issue before note", {u"a"_s, u"130B"_s, true, {}, issue, note}, issue},
        {"status unknown", {u"a"_s, u"130B"_s, true, {}, {}, note}, note},
        {"cannot be opened", {u"a"_s, u"130B"_s, false, error, {}, {}}, error},
        {"cannot be opened, stale issue", {u"a"_s, u"130B"_s, false, error, issue, note}, error},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrinterScreenLogic::subtitle(c.printer), c.subtitle) << c.what;
    }
}

// Saves the default locale, switches to French and restores it at the end. EXPECT failures do not
// abort, so the restore always runs. Values are rounded to one decimal with a point: 100.04 gives
// 100.0, 1499.96 gives 1500.0 and 2.25 gives 2.3.
TEST(PrinterScreenLogicTest, SizesHaveOneDecimalAndAPointInAnyLocale) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    EXPECT_EQ(PrinterScreenLogic::sizeText(100, 150), QStringLiteral("100.0 × 150.0 mm"));
    EXPECT_EQ(PrinterScreenLogic::sizeText(101.6, 152.4), QStringLiteral("101.6 × 152.4 mm"));
    EXPECT_EQ(PrinterScreenLogic::sizeText(100.04, 1499.96), QStringLiteral("100.0 × 1500.0 mm"));
    EXPECT_EQ(PrinterScreenLogic::sizeText(2.25, 0), QStringLiteral("2.3 × 0.0 mm"));
    QLocale::setDefault(before);
}

// The first line is chosen by the receipt's state. submitted_to_device and failed_before_send have
// their own lines, and any other state, including an unknown one and the placeholder, gets the
// review line. A newline and the receipt's error text follow. The placeholder's error is empty, so
// its text ends with the newline.
TEST(PrinterScreenLogicTest, TheOutcomeNamesWhatToDoThenTheReceiptsText) {
    struct Case {
        PrintReceipt receipt;
        QString text;
    };
    const std::vector<Case> cases = {
        {{u"submitted_to_device"_s, u"A"_s, u""_s},
         QStringLiteral("Transmis à l’imprimante. Vérifier la sortie de l’étiquette.\n")},
        {{u"failed_before_send"_s, u"A"_s, u"Imprimante MUNBYN déconnectée."_s},
         QStringLiteral("Aucune donnée transmise. Vérifier la connexion USB.\nImprimante MUNBYN "
                        "déconnectée.")},
        {{u"needs_review"_s, u"A"_s, u"Connexion USB indisponible (erreur système 5)."_s},
         QStringLiteral("Résultat à vérifier. Ne pas relancer sans vérifier la sortie papier.\n"
                        "Connexion USB indisponible (erreur système 5).")},
        {PrintState::placeholderReceipt(),
         QStringLiteral("Résultat à vérifier. Ne pas relancer sans vérifier la sortie papier.\n")},
        {{u"something_new"_s, u"A"_s, u"?"_s},
         QStringLiteral("Résultat à vérifier. Ne pas relancer sans vérifier la sortie papier.\n?")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrinterScreenLogic::outcomeText(c.receipt), c.text)
            << c.receipt.state.toStdString();
    }
}

// Encodes a white greyscale image of the given size as PNG in memory, to serve as the channel's
// preview bytes.
QByteArray pngOf(QSize size) {
    QImage image(size, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The native side of the printer channel, answered by the test; a held call is answered when
// the test says so.
class PrinterSide {
public:
    // "printers" answers with the printers list and "calibration" with a fixed 100 × 150 mm label
    // and the preview bytes. Any other method gets a submitted_to_device receipt. With hold set,
    // the result is kept with its answer instead of being sent.
    explicit PrinterSide(engine::Messenger& messenger)
        : channel_(messenger, protocol::printer::channelName()) {
        channel_.setMethodCallHandler([this](const engine::MethodCall& call,
                                             engine::MethodResult result) {
            Value answer;
            if (call.method == "printers") {
                answer = Value(printers);
            } else if (call.method == "calibration") {
                answer = Value(
                    ValueMap{{"id", Value("L1")},
                             {"name", Value("Étiquette de calibration")},
                             {"widthMM", Value(100.0)},
                             {"heightMM", Value(150.0)},
                             {"preview", Value(engine::Bytes(preview.begin(), preview.end()))}});
            } else {
                answer = Value(ValueMap{{"state", Value("submitted_to_device")},
                                        {"attemptID", Value("A1")},
                                        {"error", Value("")}});
            }
            if (hold) {
                held.emplace(std::move(result));
                heldAnswer = answer;
            } else {
                result.success(answer);
            }
        });
    }

    // Answers the held call with the answer computed when it arrived, then empties the slot for
    // the next hold.
    void release() {
        held->success(heldAnswer);
        held.reset();
    }

    ValueList printers;
    // The 800 × 1200 preview gives the 1.5 ratio that previewRatio is checked against.
    QByteArray preview = pngOf({800, 1200});
    bool hold = false;
    std::optional<engine::MethodResult> held;
    Value heldAnswer;

private:
    engine::MethodChannel channel_;
};

// An inaccessible printer carries "Accès refusé." as its error, which becomes its subtitle.
Value printerMap(const char* id, bool accessible, const char* issue = "") {
    return Value(ValueMap{{"id", Value(id)},
                          {"name", Value("MUNBYN RealWriter 130B")},
                          {"accessible", Value(accessible)},
                          {"error", Value(accessible ? "" : "Accès refusé.")},
                          {"issue", Value(issue)}});
}

class PrinterScreenStateTest : public ::testing::Test {
protected:
    // Binding the logic to the state makes the state's changes reach the controls. `changes`
    // counts controlsChanged emissions.
    PrinterScreenStateTest() {
        logic.setStateObject(&state);
        QObject::connect(&logic, &PrinterScreenLogic::controlsChanged, [this] { ++changes; });
    }

    // Declared first, so the side's channel handler and the state's service are both built on this
    // one messenger.
    engine::Messenger messenger;
    PrinterSide side{messenger};
    PrintState state{std::make_unique<NativePrinterService>(messenger)};
    PrinterScreenLogic logic;
    int changes = 0;
};

// A logic with no state bound has every control off and reports no printer.
TEST_F(PrinterScreenStateTest, ControlsFollowTheStepsOfAManualPrint) {
    // Without a state everything is off.
    PrinterScreenLogic alone;
    EXPECT_FALSE(alone.controlsEnabled());
    EXPECT_FALSE(alone.confirmEnabled());
    EXPECT_FALSE(alone.printEnabled());
    EXPECT_TRUE(alone.noPrinter());

    // No printer, no label: the hint, and only the preparation is offered.
    EXPECT_TRUE(logic.noPrinter());
    EXPECT_TRUE(logic.controlsEnabled());
    EXPECT_FALSE(logic.confirmEnabled());
    EXPECT_FALSE(logic.printEnabled());
    EXPECT_FALSE(logic.hasLabel());
    EXPECT_FALSE(logic.hasOutcome());

    side.printers = {printerMap("a", true), printerMap("b", false)};
    logic.refresh();
    ASSERT_TRUE(test::waitUntil([&] { return !state.busy() && !state.printers().empty(); }));
    EXPECT_GT(changes, 0);
    const QVariantList lines = logic.printers()->rows();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1].toMap()[QStringLiteral("subtitle")].toString(),
              QStringLiteral("Accès refusé."));
    EXPECT_FALSE(lines[0].toMap()[QStringLiteral("chosen")].toBool());

    // The inaccessible printer can be chosen, and carries the mark, but cannot print.
    logic.selectPrinter(QStringLiteral("b"));
    EXPECT_TRUE(logic.printers()->row(1)[QStringLiteral("chosen")].toBool());
    logic.prepareTest();
    ASSERT_TRUE(test::waitUntil([&] { return logic.hasLabel() && !logic.busy(); }));
    EXPECT_EQ(logic.labelSize(), QStringLiteral("100.0 × 150.0 mm"));
    EXPECT_DOUBLE_EQ(logic.previewRatio(), 1.5);
    EXPECT_TRUE(logic.confirmEnabled());
    logic.confirmPaper(Qt::Checked);
    EXPECT_TRUE(logic.confirmChecked());
    EXPECT_FALSE(logic.printEnabled());

    // The ready one: a new confirmation, then it prints.
    logic.selectPrinter(QStringLiteral("a"));
    EXPECT_FALSE(logic.confirmChecked());
    logic.confirmPaper(Qt::PartiallyChecked);
    EXPECT_FALSE(logic.confirmChecked());
    logic.confirmPaper(Qt::Checked);
    EXPECT_TRUE(logic.printEnabled());

    // While the print runs, every control is off.
    side.hold = true;
    logic.print();
    ASSERT_TRUE(test::waitUntil([&] { return side.held.has_value(); }));
    EXPECT_TRUE(logic.busy());
    EXPECT_FALSE(logic.controlsEnabled());
    EXPECT_FALSE(logic.confirmEnabled());
    EXPECT_FALSE(logic.printEnabled());
    side.release();
    ASSERT_TRUE(test::waitUntil([&] { return !logic.busy(); }));

    // After it: the outcome, the box unticked and off, the label gone.
    EXPECT_EQ(logic.outcome(),
              QStringLiteral("Transmis à l’imprimante. Vérifier la sortie de l’étiquette.\n"));
    EXPECT_FALSE(logic.confirmChecked());
    EXPECT_FALSE(logic.confirmEnabled());
    EXPECT_FALSE(logic.printEnabled());
    EXPECT_FALSE(logic.hasLabel());
    EXPECT_TRUE(logic.controlsEnabled());

    // Under the update's lock nothing is offered.
    state.setUpdateLocked(true);
    // The lock takes effect on the logic only after the state notifies its change.
    state.notify();
    EXPECT_FALSE(logic.controlsEnabled());
    EXPECT_FALSE(logic.confirmEnabled());
}

TEST_F(PrinterScreenStateTest, PaperEntriesAndThePreviewOfThePreparedLabel) {
    EXPECT_EQ(logic.paperTexts(), (QStringList{QStringLiteral("100 × 150 mm"),
                                               QStringLiteral("4 × 6 pouces (101,6 × 152,4 mm)")}));
    EXPECT_EQ(logic.paperIndex(), 0);

    logic.prepareTest();
    ASSERT_TRUE(test::waitUntil([&] { return logic.hasLabel(); }));
    const QUrl source = logic.previewSource();
    EXPECT_EQ(source.toString(),
              QStringLiteral("image://labelpreview/") + state.currentLabel()->id);
    EXPECT_EQ(logic.previewSource(), source);

    // The provider decodes the channel's PNG for that address only.
    LabelPreviewProvider provider([this] { return &state; });
    const QString id = source.path().mid(1);
    QSize size;
    const QImage image = provider.requestImage(id, &size, QSize());
    EXPECT_EQ(image, QImage::fromData(side.preview, "PNG"));
    EXPECT_FALSE(image.isNull());
    EXPECT_EQ(size, image.size());
    EXPECT_TRUE(provider.requestImage(QStringLiteral("another label"), &size, QSize()).isNull());
    EXPECT_EQ(provider.requestImage(id, &size, QSize(40, 60)).size(),
              image.size().scaled(40, 60, Qt::KeepAspectRatio));

    // Choosing the 4 × 6 paper drops the label.
    logic.choosePaper(1);
    EXPECT_EQ(state.paper(), QStringLiteral("4x6"));
    EXPECT_EQ(logic.paperIndex(), 1);
    EXPECT_FALSE(logic.hasLabel());
    EXPECT_TRUE(logic.previewSource().isEmpty());
    // An entry that does not exist changes nothing.
    logic.choosePaper(2);
    EXPECT_EQ(state.paper(), QStringLiteral("4x6"));
}

} // namespace
} // namespace pellix::app
