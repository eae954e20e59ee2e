// While an update installs, nothing below the banner takes a click; when the installation cannot
// start, the screens take input again as they were.

#include "app/providers/relay_state.h"
#include "app/providers/update_state.h"
#include "tests/app/screens/screen_fixture.h"
#include "tests/app/services/update_service/update_fixtures.h"

#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

using app::testing::UpdateHostStub;

const QString kStartFailed = QStringLiteral(
    "Installation non démarrée. L’application reste disponible ; vous pouvez réessayer.");

class UpdateLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = StationScreens::unavailable()) {
            GTEST_SKIP() << *reason;
        }
        StationOptions options;
        // The host's update channel is the test's: it says "windows"/"x64", so the simulated
        // update server is asked and offers its release. It holds each verification until the
        // test answers it.
        options.beforeApplication = [this](engine::Engine& engine) {
            host = std::make_unique<UpdateHostStub>(engine.messenger(),
                                                    engine.applicationMessenger(), updates.path());
            host->holdMethods = {"verify"};
            host->failures["verify"] = "Signature Pellix SAS invalide ou non verifiable.";
        };
        screens = std::make_unique<StationScreens>(options);
        app::RelayState& relay = screens->application().scope().read<app::RelayState>();
        ASSERT_TRUE(test::waitUntil([&] { return relay.initialized() && !relay.busy(); }));
        ASSERT_TRUE(test::waitUntil([&] { return bannerText() == offerText(); }));
    }

    app::UpdateState& update() { return screens->application().scope().read<app::UpdateState>(); }
    QString bannerText() { return textOf(screens->find(QStringLiteral("updateBannerText"))); }
    static QString offerText() { return QStringLiteral("Pellix Print 1.4.0+12 est disponible."); }
    bool visible(const char* name) { return screens->find(QString::fromLatin1(name)) != nullptr; }

    // "Mettre à jour" in the banner; the installation starts and waits on the held verification.
    void startInstalling() {
        screens->click(QStringLiteral("updateBannerAction"));
        ASSERT_TRUE(test::waitUntil([&] { return host->heldCount() == 1; }));
        ASSERT_TRUE(update().installing());
        ASSERT_TRUE(visible("pointerBlocker"));
    }

    // The host refuses the verification: the installation does not start.
    void failTheStart() {
        host->answerHeld();
        ASSERT_TRUE(test::waitUntil([&] { return !update().installing(); }));
        EXPECT_FALSE(visible("pointerBlocker"));
        EXPECT_EQ(bannerText(), kStartFailed);
    }

    test::TempDir updates;
    std::unique_ptr<UpdateHostStub> host;
    std::unique_ptr<StationScreens> screens;
};

TEST_F(UpdateLockTest, WhileInstallingTheRelayScreenIgnoresClicksAndKeepsItsTab) {
    screens->click(QStringLiteral("railEntry1"));
    ASSERT_TRUE(visible("connectionsTab"));

    startInstalling();
    screens->screenshot("update-installing-relay-screen");
    // Real clicks on the rail's "Impressions" entry and on "Ajouter" are swallowed.
    screens->click(QStringLiteral("railEntry0"));
    screens->click(QStringLiteral("addConnectionButton"));
    EXPECT_TRUE(visible("connectionsTab"));
    EXPECT_FALSE(visible("queueTab"));
    EXPECT_FALSE(visible("addressField"));
    // The blocker covers everything below the banner and nothing of it.
    QQuickItem* banner = screens->find(QStringLiteral("updateBanner"));
    QQuickItem* blocker = screens->find(QStringLiteral("pointerBlocker"));
    const QRectF bannerRect = banner->mapRectToScene(banner->boundingRect());
    const QRectF blocked = blocker->mapRectToScene(blocker->boundingRect());
    EXPECT_EQ(blocked.top(), bannerRect.bottom());
    EXPECT_EQ(blocked.bottom(), screens->view().height());

    failTheStart();
    // Input reaches the screen again, on the tab it had.
    EXPECT_TRUE(visible("connectionsTab"));
    screens->click(QStringLiteral("railEntry0"));
    EXPECT_TRUE(test::waitUntil([&] { return visible("queueTab"); }));
}

TEST_F(UpdateLockTest, AnOpenDialogKeepsItsFieldsAndTheBannerStaysUsableAboveIt) {
    screens->click(QStringLiteral("railEntry1"));
    screens->click(QStringLiteral("addConnectionButton"));
    ASSERT_NE(screens->waitFor(QStringLiteral("addressField")), nullptr);
    screens->click(QStringLiteral("addressField"));
    screens->typeText(QStringLiteral("pellix.exemple.fr"));
    ASSERT_EQ(textOf(screens->find(QStringLiteral("addressField"))),
              QStringLiteral("pellix.exemple.fr"));

    // The banner's button reacts above the open dialog.
    startInstalling();
    screens->screenshot("update-installing-dialog");
    screens->click(QStringLiteral("dialogCancel"));
    EXPECT_TRUE(visible("addressField")) << "the dialog's buttons take no click while installing";

    failTheStart();
    EXPECT_EQ(textOf(screens->find(QStringLiteral("addressField"))),
              QStringLiteral("pellix.exemple.fr"));
    EXPECT_TRUE(visible("connectionsTab"));
    screens->screenshot("update-start-failed-dialog");
    screens->click(QStringLiteral("dialogCancel"));
    EXPECT_TRUE(test::waitUntil([&] { return !visible("addressField"); }));

    // The banner offers the update again, and its button still works.
    host->failures.clear();
    host->holdMethods = {"prepare"};
    screens->click(QStringLiteral("updateBannerAction"));
    EXPECT_TRUE(update().downloading());
}

} // namespace
} // namespace pellix::screens::testing
