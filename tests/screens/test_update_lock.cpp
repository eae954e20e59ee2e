// While an update installs, nothing below the banner takes a click; when the installation cannot
// start, the screens take input again as they were.

#include "app/providers/update_state.h"
#include "tests/screens/screen_fixture.h"
#include "tests/update_client/update_fixtures.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

using app::testing::UpdateHostStub;

class UpdateLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = StationScreens::unavailable()) {
            GTEST_SKIP() << *reason;
        }
        StationOptions options;
        // The host's update channel is the test's: it says "windows"/"x64", so the simulated
        // update server is asked and offers its release.
        options.beforeApplication = [this](engine::Engine& engine) {
            host = std::make_unique<UpdateHostStub>(engine.messenger(),
                                                    engine.applicationMessenger(), updates.path());
        };
        screens = std::make_unique<StationScreens>(options);
    }

    QObject* updateState() {
        return screens->application().scope().exists<app::UpdateState>()
                   ? &screens->application().scope().read<app::UpdateState>()
                   : nullptr;
    }
    bool installing() { return updateState() && updateState()->property("installing").toBool(); }

    int navigatorDepth() {
        return screens->find(QStringLiteral("navigator"))->property("depth").toInt();
    }

    // Pushes the printer screen, as the relay screen's printer button does.
    void openPrinterScreen() {
        QQuickItem* navigator = screens->find(QStringLiteral("navigator"));
        QQmlExpression push(
            qmlContext(navigator), navigator,
            QStringLiteral("push(\"qrc:/qt/qml/Pellix/App/screens/PrinterScreen.qml\")"));
        push.evaluate();
        ASSERT_FALSE(push.hasError()) << push.error().toString().toStdString();
        ASSERT_NE(screens->waitFor(QStringLiteral("printerScreenBack")), nullptr);
        test::processEvents(400ms); // the push transition
    }

    test::TempDir updates;
    std::unique_ptr<UpdateHostStub> host;
    std::unique_ptr<StationScreens> screens;
};

TEST_F(UpdateLockTest, WhileInstallingClicksBelowTheBannerDoNothingUntilTheStartFails) {
    // The first frame created the workflow, whose check found the simulated release.
    QQuickItem* action = screens->waitFor(QStringLiteral("updateBannerAction"));
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return textOf(action) == QStringLiteral("Mettre à jour"); }));
    openPrinterScreen();
    ASSERT_EQ(navigatorDepth(), 2);

    // The host holds its verification: the installation has started and stays so.
    host->holdMethods = {"verify"};
    screens->click(action);
    ASSERT_TRUE(test::waitUntil([&] { return host->heldCount() == 1; }));
    ASSERT_TRUE(installing());
    QQuickItem* blocker = screens->find(QStringLiteral("pointerBlocker"));
    ASSERT_NE(blocker, nullptr);
    screens->screenshot("update-installing-blocked");

    // A real click on the screen's back button is swallowed.
    screens->click(QStringLiteral("printerScreenBack"));
    test::processEvents(400ms);
    EXPECT_EQ(navigatorDepth(), 2);
    // The blocker covers everything below the banner and nothing of it.
    QQuickItem* banner = screens->find(QStringLiteral("updateBanner"));
    const QRectF bannerRect = banner->mapRectToScene(banner->boundingRect());
    const QRectF blocked = blocker->mapRectToScene(blocker->boundingRect());
    EXPECT_EQ(blocked.top(), bannerRect.bottom());
    EXPECT_EQ(blocked.bottom(), screens->view().height());

    // The verification fails: input reaches the screens again, on the same screen.
    host->failures["verify"] = "Signature Pellix SAS invalide ou non verifiable.";
    host->answerHeld();
    ASSERT_TRUE(test::waitUntil([&] { return !installing(); }));
    EXPECT_FALSE(blocker->isVisible());
    EXPECT_EQ(navigatorDepth(), 2);
    EXPECT_EQ(textOf(screens->find(QStringLiteral("updateBannerText"))),
              QStringLiteral("Installation non démarrée. L’application reste disponible ; vous "
                             "pouvez réessayer."));
    screens->screenshot("update-start-failed");
    screens->click(QStringLiteral("printerScreenBack"));
    ASSERT_TRUE(test::waitUntil([&] { return navigatorDepth() == 1; }));

    // The banner's button reacts as before.
    host->failures.clear();
    host->holdMethods = {"prepare"};
    screens->click(QStringLiteral("updateBannerAction"));
    EXPECT_TRUE(updateState()->property("downloading").toBool());
    host->holdMethods.clear();
    host->answerHeld();
}

} // namespace
} // namespace pellix::screens::testing
