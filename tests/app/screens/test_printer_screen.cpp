/*
 * Drives the printer page as a person would, in a real QML view built by StationScreens. open()
 * recreates the screens, refreshes the print state's printer list, pushes PrinterScreen.qml
 * through the navigator and waits for the slide-in to stop. The helpers find items by object name
 * or by button text, and scroll with timed wheel events until an item is inside the window. The
 * tests check enabled states, focus order and accessible names, and compare the virtual printer's
 * output files with a freshly drawn label. Each test skips with the reason
 * StationScreens::unavailable() gives.
 */
#include "app/providers/print_state.h"
#include "pellix_print/platform/linux/qt_label_canvas.h"
#include "pellix_print/platform/linux/qt_png_encoder.h"
#include "pellix_print/platform/linux/virtual_label_printer.h"
#include "pellix_print/printing/calibration_label.h"
#include "tests/app/screens/screen_fixture.h"
#include "tests/app/services/relay_api/qt_printers.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QImage>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QWheelEvent>
#include <cerrno>
#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

// The outcome text for a submitted_to_device receipt. The page shows it followed by a newline,
// because that receipt's error text is empty.
const QString kSubmittedOutcome =
    QStringLiteral("Transmis à l’imprimante. Vérifier la sortie de l’étiquette.");

// The printer screen pushed over the relay screen, as the "Imprimante" tab opens it: the print
// state's printer list is refreshed first.
class PrinterScreenTest : public ::testing::Test {
protected:
    // Resetting first destroys any previous screens before new ones are built, so two never exist
    // at once. Screenshots calls open() twice. The refresh is awaited before the push, so the page
    // opens on a filled printer list.
    void open(StationOptions options = {}) {
        screens.reset();
        screens = std::make_unique<StationScreens>(options);
        QQuickItem* navigator = screens->waitFor(QStringLiteral("navigator"));
        ASSERT_NE(navigator, nullptr);
        test::run(state().refresh());
        // Calls the navigator's own QML push() in its context, the same way the tab would open the
        // page.
        QQmlExpression push(qmlContext(navigator), navigator,
                            QStringLiteral("push(\"qrc:/qt/qml/Pellix/App/screens/"
                                           "PrinterScreen.qml\")"));
        push.evaluate();
        ASSERT_FALSE(push.hasError()) << push.error().toString().toStdString();
        ASSERT_NE(screens->waitFor(QStringLiteral("printerScreen")), nullptr);
        // The page slides in; it takes clicks once it stands still.
        ASSERT_TRUE(test::waitUntil([&] { return !navigator->property("busy").toBool(); }));
        test::settle();
    }

    app::PrintState& state() { return screens->application().scope().read<app::PrintState>(); }

    // waitFor gives null when no visible item with that name appears. The check is non-fatal, so
    // callers get the null and can test it themselves.
    QQuickItem* item(const char* name) {
        QQuickItem* found = screens->waitFor(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no visible item " << name;
        return found;
    }

    // The visible item showing exactly this text (a drop-down entry, for instance).
    QQuickItem* withText(const QString& text) {
        QQuickItem* found = nullptr;
        test::waitUntil([&] {
            std::vector<QQuickItem*> stack{screens->view().contentItem()};
            while (!stack.empty() && !found) {
                QQuickItem* candidate = stack.back();
                stack.pop_back();
                if (!candidate->isVisible()) {
                    continue;
                }
                if (candidate->property("text").toString() == text &&
                    candidate->inherits("QQuickAbstractButton")) {
                    found = candidate;
                }
                for (QQuickItem* child : candidate->childItems()) {
                    stack.push_back(child);
                }
            }
            return found != nullptr;
        });
        EXPECT_NE(found, nullptr) << text.toStdString();
        return found;
    }

    // Turns the mouse wheel over the page until the item is inside the window, below the bar
    // (near the top of the page's area when asked).
    void reveal(QQuickItem* target, bool nearTop = false) {
        ASSERT_NE(target, nullptr);
        QQuickItem* scroll = item("printerScreenScroll");
        QQuickView& view = screens->view();
        for (int turn = 0; turn < 60; ++turn) {
            const QRectF visible = scroll->mapRectToScene(scroll->boundingRect());
            const QRectF rect = target->mapRectToScene(target->boundingRect());
            // Its top, and its bottom too when it fits.
            const bool fits = rect.height() <= visible.height();
            int direction = 0;
            if (rect.top() < visible.top()) {
                direction = 1;
            } else if (rect.top() > (nearTop ? visible.top() + 120 : visible.bottom() - 40) ||
                       (fits && rect.bottom() > visible.bottom())) {
                direction = -1;
            } else {
                return;
            }
            const QPointF at = visible.center();
            QWheelEvent wheel(at, view.mapToGlobal(at.toPoint()), QPoint(),
                              QPoint(0, 120 * direction), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            // Events of one instant would count as one turn.
            wheelTime += 200;
            wheel.setTimestamp(wheelTime);
            const double before = rect.top();
            QGuiApplication::sendEvent(&view, &wheel);
            // A turn may set the page moving: it is read once it stands still.
            test::waitUntil([&] { return !scroll->property("moving").toBool(); });
            test::settle();
            // With nearTop, a turn that did not move the target means the page is at its end. The
            // target can rise no higher, so this counts as success. Without nearTop the loop keeps
            // trying until it fails.
            if (nearTop && target->mapRectToScene(target->boundingRect()).top() == before) {
                return; // the end of the page
            }
        }
        ADD_FAILURE() << "could not scroll to " << target->objectName().toStdString();
    }

    // Reveals the target first, so the click lands inside the window rather than off-screen.
    void clickVisible(const char* name) {
        QQuickItem* target = item(name);
        reveal(target);
        screens->click(target);
    }

    bool enabled(const char* name) {
        QQuickItem* found = item(name);
        return found != nullptr && found->isEnabled();
    }

    // The check box ticked, as a person would: the page shows the state's value.
    bool ticked() {
        QQuickItem* box = item("paperConfirmed");
        return box != nullptr && box->property("checked").toBool();
    }

    std::unique_ptr<StationScreens> screens;
    quint64 wheelTime = 0;
};

// Follows one manual print from start to finish: choose the printer, choose the paper, prepare,
// tick, print. It then checks the state the page leaves behind and compares the printed file pixel
// by pixel.
TEST_F(PrinterScreenTest, ACalibrationLabelIsPreparedCheckedAndPrintedOnceByHand) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    open();
    // Nothing is prepared: only the preparation is offered.
    EXPECT_FALSE(enabled("paperConfirmed"));
    EXPECT_FALSE(enabled("printOne"));
    EXPECT_NE(item("previewPlaceholder"), nullptr);

    // The virtual printer, chosen by a click on its line (the refresh chose it already: the
    // choice is moved away first).
    state().selectPrinter(QStringLiteral("/virtual/usb/elsewhere"));
    EXPECT_TRUE(
        test::waitUntil([&] { return !screens->find(QStringLiteral("chosenPrinterMark")); }));
    const std::vector<QQuickItem*> lines = screens->findAll(QStringLiteral("printerLine"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(textOf(item("printerSubtitle")), QStringLiteral("Connexion USB disponible"));
    screens->click(lines.front());
    EXPECT_EQ(state().printerId(), QString::fromLatin1(platform::VirtualLabelPrinter::kDevicePath));
    EXPECT_NE(item("chosenPrinterMark"), nullptr);

    // The 4 × 6 paper, from the drop-down.
    clickVisible("paperField");
    screens->click(withText(QStringLiteral("4 × 6 pouces (101,6 × 152,4 mm)")));
    // The list closes before the page takes clicks again.
    QObject* list = item("paperField")->property("popup").value<QObject*>();
    ASSERT_TRUE(test::waitUntil([&] { return !list->property("visible").toBool(); }));
    EXPECT_EQ(state().paper(), QStringLiteral("4x6"));
    EXPECT_EQ(item("paperField")->property("displayText").toString(),
              QStringLiteral("4 × 6 pouces (101,6 × 152,4 mm)"));

    clickVisible("prepareTest");
    QQuickItem* preview = item("labelPreview");
    ASSERT_NE(preview, nullptr) << state().errorText().toStdString();
    EXPECT_EQ(textOf(item("labelName")),
              QStringLiteral("Étiquette de calibration · 130B-white1-win-v1"));
    EXPECT_EQ(textOf(item("labelSize")), QStringLiteral("101.6 × 152.4 mm"));
    // Across the card's width, with the label's proportions.
    EXPECT_TRUE(test::waitUntil([&] { return preview->property("status").toInt() == 1; }));
    EXPECT_NEAR(preview->height() / preview->width(), 152.4 / 101.6, 0.01);
    EXPECT_GT(preview->width(), 300);

    EXPECT_FALSE(enabled("printOne"));
    clickVisible("paperConfirmed");
    EXPECT_TRUE(ticked());
    ASSERT_TRUE(enabled("printOne"));
    clickVisible("printOne");
    QQuickItem* outcome = item("printOutcome");
    ASSERT_NE(outcome, nullptr);
    // The receipt's error text is empty, so the outcome is the fixed line followed by an empty
    // second line.
    EXPECT_EQ(textOf(outcome), kSubmittedOutcome + QLatin1Char('\n'));
    EXPECT_EQ(screens->find(QStringLiteral("printError")), nullptr);

    // The label is consumed: the box is unticked and off, printing is off, the preview is gone.
    EXPECT_FALSE(ticked());
    EXPECT_FALSE(enabled("paperConfirmed"));
    EXPECT_FALSE(enabled("printOne"));
    EXPECT_NE(item("previewPlaceholder"), nullptr);

    // The printer printed the calibration label, dot for dot.
    platform::QtLabelCanvasFactory canvases;
    platform::QtPngEncoder png;
    // Draws the calibration label again with the same canvas and PNG encoder.
    const printing::LabelImage label = printing::drawCalibrationLabel(true, canvases, png);
    const QImage printed(
        QString::fromStdString((screens->printerFolder() / "job-0001-label-1.png").string()));
    ASSERT_EQ(printed.size(), QSize(813, 1219));
    int differences = 0;
    for (int y = 0; y < printed.height(); ++y) {
        for (int x = 0; x < printed.width(); ++x) {
            // The pixel buffer has four bytes per pixel and 813 pixels per row. The first byte of
            // each pixel is compared with the printed pixel's grey level.
            const std::uint8_t drawn =
                label.pixels[(static_cast<std::size_t>(y) * 813 + static_cast<std::size_t>(x)) * 4];
            differences += qGray(printed.pixel(x, y)) != drawn ? 1 : 0;
        }
    }
    EXPECT_EQ(differences, 0);
    // No second job file exists, so the single click printed exactly once.
    EXPECT_FALSE(std::filesystem::exists(screens->printerFolder() / "job-0002.tspl"));

    // The back arrow closes the page; what it showed stays in the state.
    screens->click(item("printerScreenBack"));
    EXPECT_TRUE(
        test::waitUntil([&] { return screens->find(QStringLiteral("printerScreen")) == nullptr; }));
    ASSERT_TRUE(state().receipt());
    EXPECT_EQ(state().receipt()->state, QStringLiteral("submitted_to_device"));
}

// Prepares a label and confirms the paper first, so every control, including the print button, is
// enabled and takes focus. Each Tab must land on the next listed object, with the given accessible
// name and role.
TEST_F(PrinterScreenTest, ControlsAreReachedInReadingOrderAndNamedByTheirText) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    open();
    test::run(state().prepareTest());
    state().confirmPaper(true);
    test::settle();

    struct Expected {
        const char* objectName;
        QString name;
        QAccessible::Role role;
    };
    const std::vector<Expected> order = {
        {"printerScreenBack", QStringLiteral("Retour"), QAccessible::Button},
        {"refreshPrinters", QStringLiteral("Actualiser"), QAccessible::Button},
        {"printerLine", QStringLiteral("MUNBYN RealWriter 130B"), QAccessible::RadioButton},
        {"paperField", QStringLiteral("Papier de calibration"), QAccessible::ComboBox},
        {"prepareTest", QStringLiteral("Préparer une étiquette de test"), QAccessible::Button},
        {"choosePdf", QStringLiteral("Choisir un PDF"), QAccessible::Button},
        {"paperConfirmed", QStringLiteral("Papier chargé au format du PDF et capot fermé"),
         QAccessible::CheckBox},
        {"printOne", QStringLiteral("Imprimer un exemplaire"), QAccessible::Button},
    };
    item("printerScreenBack")->forceActiveFocus(Qt::TabFocusReason);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Expected& expected = order[i];
        QQuickItem* focused = screens->view().activeFocusItem();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName().toStdString(), expected.objectName) << "Tab " << i;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(focused);
        ASSERT_NE(accessible, nullptr) << expected.objectName;
        EXPECT_EQ(accessible->text(QAccessible::Name), expected.name) << expected.objectName;
        EXPECT_EQ(accessible->role(), expected.role) << expected.objectName;
        screens->pressKey(Qt::Key_Tab);
    }
    // Shift+Tab goes back to the print button, and Space prints.
    screens->pressKey(Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_EQ(screens->view().activeFocusItem()->objectName(), QStringLiteral("printOne"));
    screens->pressKey(Qt::Key_Space);
    EXPECT_TRUE(test::waitUntil([&] { return state().receipt().has_value() && !state().busy(); }));
    EXPECT_EQ(state().receipt()->state, QStringLiteral("submitted_to_device"));
}

// With the printer stalled, the print stays busy long enough to check that every control is off
// while the back arrow still closes the page. The print later ends by itself as needs_review.
TEST_F(PrinterScreenTest, WhileAPrintRunsOnlyTheBackArrowWorks) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    open();
    test::run(state().prepareTest());
    state().confirmPaper(true);
    // The printer stops taking data: the print waits for its transfer time limit.
    platform::VirtualPrinterControl stalled;
    // Written to the printer folder, so the virtual printer accepts no bytes of the job.
    stalled.stallAfterBytes = 0;
    stalled.save(screens->printerFolder());
    clickVisible("printOne");
    ASSERT_TRUE(state().busy());

    EXPECT_NE(item("printerProgress"), nullptr);
    for (const char* name : {"refreshPrinters", "printerLine", "paperField", "prepareTest",
                             "choosePdf", "paperConfirmed", "printOne"}) {
        EXPECT_FALSE(enabled(name)) << name;
    }
    screens->click(item("printerScreenBack"));
    EXPECT_TRUE(
        test::waitUntil([&] { return screens->find(QStringLiteral("printerScreen")) == nullptr; }));
    // The print ends by itself, with an outcome to check.
    ASSERT_TRUE(test::waitUntil([&] { return !state().busy(); }, 30s));
    ASSERT_TRUE(state().receipt());
    EXPECT_EQ(state().receipt()->state, QStringLiteral("needs_review"));
}

// Pictures of the page for a person to look at (PELLIX_SCREENSHOT_DIR), wide and narrow.
TEST_F(PrinterScreenTest, Screenshots) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    const std::vector<QSize> sizes = {{1280, 720}, {800, 720}};
    auto shoot = [&](const std::string& name, const char* revealed = nullptr,
                     bool nearTop = false) {
        for (const QSize size : sizes) {
            screens->resize(size);
            if (revealed != nullptr) {
                reveal(item(revealed), nearTop);
            }
            screens->screenshot("printer-" + name + "-" + std::to_string(size.width()));
        }
    };

    StationOptions noPrinter;
    noPrinter.noPrinter = true;
    // With noPrinter, the page shows the hint and no printer lines, and printing stays off.
    open(noPrinter);
    EXPECT_NE(item("noPrinterHint"), nullptr);
    EXPECT_TRUE(screens->findAll(QStringLiteral("printerLine")).empty());
    EXPECT_FALSE(enabled("printOne"));
    shoot("no-printer");

    open();
    test::run(state().prepareTest());
    shoot("prepared", "previewCard", true);

    state().confirmPaper(true);
    test::run(state().print());
    shoot("printed", "printOutcome");

    test::run(state().prepareTest());
    state().confirmPaper(true);
    platform::VirtualPrinterControl broken;
    // Makes the virtual printer report EIO, so this print fails. The page shows the review outcome
    // and the state's error text in the error colour.
    broken.listError = EIO;
    broken.save(screens->printerFolder());
    test::run(state().print());
    ASSERT_TRUE(state().error());
    EXPECT_EQ(textOf(item("printOutcome")),
              QStringLiteral("Résultat à vérifier. Ne pas relancer sans vérifier la sortie "
                             "papier.\n"));
    EXPECT_EQ(textOf(item("printError")), *state().error());
    EXPECT_EQ(item("printError")->property("color").value<QColor>(), QColor(0xDC, 0x26, 0x26));
    shoot("failed", "printError");
}

} // namespace
} // namespace pellix::screens::testing
