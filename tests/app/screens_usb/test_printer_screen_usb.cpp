// The printer screen with no virtual printer: the station's own libusb backend finds the
// emulated RealWriter 130B on the bus, prints on it, and follows it being pulled out and plugged
// into another socket without a restart.
#include "app/providers/print_state.h"
#include "tests/app/screens/screen_fixture.h"
#include "tests/support/emulated_printer/emulated_printer.h"

#include <QImage>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

class PrinterScreenUsbTest : public ::testing::Test {
protected:
    void open() {
        StationOptions options;
        options.noPrinter = true; // the station's own USB backend, on libusb
        screens = std::make_unique<StationScreens>(options);
        QQuickItem* navigator = screens->waitFor(QStringLiteral("navigator"));
        ASSERT_NE(navigator, nullptr);
        test::run(state().refresh());
        QQmlExpression push(qmlContext(navigator), navigator,
                            QStringLiteral("push(\"qrc:/qt/qml/Pellix/App/screens/"
                                           "PrinterScreen.qml\")"));
        push.evaluate();
        ASSERT_FALSE(push.hasError()) << push.error().toString().toStdString();
        ASSERT_NE(screens->waitFor(QStringLiteral("printerScreen")), nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return !navigator->property("busy").toBool(); }));
        test::settle();
    }

    app::PrintState& state() { return screens->application().scope().read<app::PrintState>(); }

    // The printer lines after a click on the refresh button.
    std::vector<QQuickItem*> refreshed() {
        screens->click(QStringLiteral("refreshPrinters"));
        test::waitUntil([&] { return !state().busy(); });
        test::settle();
        return screens->findAll(QStringLiteral("printerLine"));
    }

    QString subtitle() {
        QQuickItem* found = screens->waitFor(QStringLiteral("printerSubtitle"));
        return found != nullptr ? textOf(found) : QString();
    }

    emulated::Bus bus;
    std::unique_ptr<StationScreens> screens;
};

TEST_F(PrinterScreenUsbTest, PrintsThroughLibusbAndFollowsThePrinterBeingMoved) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    const test::TempDir output;
    emulated::PrinterOptions options;
    options.port = 3;
    options.folder = output.path();
    emulated::Printer& printer = bus.add(options);
    open();

    // The refresh before the page chose the one printer on the bus.
    ASSERT_EQ(screens->findAll(QStringLiteral("printerLine")).size(), 1U);
    EXPECT_EQ(subtitle(), QStringLiteral("Connexion USB disponible"));
    EXPECT_EQ(state().printerId().value_or(QString()).toStdString(), printer.devicePath());

    // A calibration label, printed through libusb and read back from what the printer received.
    screens->click(QStringLiteral("prepareTest"));
    ASSERT_NE(screens->waitFor(QStringLiteral("labelPreview")), nullptr)
        << state().errorText().toStdString();
    screens->click(QStringLiteral("paperConfirmed"));
    screens->click(QStringLiteral("printOne"));
    QQuickItem* outcome = screens->waitFor(QStringLiteral("printOutcome"));
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(textOf(outcome),
              QStringLiteral("Transmis à l’imprimante. Vérifier la sortie de l’étiquette.\n"));
    ASSERT_TRUE(printer.waitUntilClosed(5s));
    const QImage printed(QString::fromStdString((output.path() / "job-0001-label-1.png").string()));
    EXPECT_FALSE(printed.isNull());
    EXPECT_FALSE(std::filesystem::exists(output.path() / "job-0002.tspl"));

    // Out of paper, said by the printer's port status.
    printer.setStatus(0x38);
    ASSERT_EQ(refreshed().size(), 1U);
    EXPECT_EQ(subtitle(), QStringLiteral("Papier épuisé signalé par l’imprimante. Recharger puis "
                                         "confirmer le papier."));
    printer.setStatus(0x18);

    // Pulled out: no printer any more.
    bus.unplug(printer);
    EXPECT_TRUE(refreshed().empty());
    EXPECT_NE(screens->waitFor(QStringLiteral("noPrinterHint")), nullptr);

    // Plugged into another socket: offered again under its new path.
    bus.plugAgain(printer, 5);
    ASSERT_TRUE(test::waitUntil([&] { return refreshed().size() == 1U; }));
    EXPECT_EQ(subtitle(), QStringLiteral("Connexion USB disponible"));
    EXPECT_EQ(printer.devicePath(), "/sys/bus/usb/devices/1-5:1.0");
    screens->click(QStringLiteral("printerLine"));
    EXPECT_TRUE(test::waitUntil([&] {
        return state().printerId().value_or(QString()).toStdString() == printer.devicePath();
    }));
    screens->screenshot("printer-screen-usb");
}

} // namespace
} // namespace pellix::screens::testing
