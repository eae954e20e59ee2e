/*
 * Checks the frame shared by every screen and two shared QML elements, by measuring item geometry
 * in live windows. The first test builds the whole station interface through the StationScreens
 * fixture, or skips when that fixture gives a reason it cannot run. It then checks in scene
 * coordinates that the banner starts at the window top, the content area starts at the banner's
 * bottom, and the content area ends at the window's bottom. The fixture class compiles inline QML
 * into its own QQuickView with the app's import path, shows it and waits until it settles. Its
 * tests then look up items by objectName and compare their sizes.
 */
#include "tests/app/screens/screen_fixture.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>
#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

// The frame of every screen: the banner on top and the navigator below it, filling the rest.
TEST(ShellTest, BannerOnTopAndTheScreenBelowIt) {
    // unavailable() gives an optional reason, and the test is skipped with it instead of failing
    // where the screens cannot be built.
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    StationScreens screens;
    // waitFor looks items up by objectName. Both pointers are checked right after, before they are
    // used.
    QQuickItem* banner = screens.waitFor(QStringLiteral("updateBanner"));
    QQuickItem* content = screens.waitFor(QStringLiteral("contentArea"));
    ASSERT_NE(banner, nullptr);
    ASSERT_NE(content, nullptr);
    // The rectangles are mapped to the scene so that banner and content compare in window
    // coordinates, whatever parents they are nested in.
    const QRectF bannerRect = banner->mapRectToScene(banner->boundingRect());
    const QRectF contentRect = content->mapRectToScene(content->boundingRect());
    EXPECT_EQ(bannerRect.top(), 0);
    EXPECT_EQ(contentRect.top(), bannerRect.bottom());
    EXPECT_EQ(contentRect.bottom(), screens.view().height());
    EXPECT_EQ(screens.view().title(), QStringLiteral("Pellix Print"));
    screens.screenshot("shell-first-start-1280");
}

// The shared elements on their own, in a window of the test's.
class SharedElementsTest : public ::testing::Test {
protected:
    // The import path must be set before the component compiles, and SizeRootObjectToView makes
    // the root item take the view's size. A QML error is reported through EXPECT so the test goes
    // on to show what it can.
    QQuickItem* load(const QByteArray& qml, QSize size = {600, 400}) {
        view.engine()->addImportPath(QString::fromLatin1(app::kQmlImportPath));
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(size);
        QQmlComponent component(view.engine());
        component.setData(qml, QUrl(QStringLiteral("inline.qml")));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        view.setContent(QUrl(), &component, component.create());
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        // settle lets the layout finish before sizes are read.
        test::settle();
        return view.rootObject();
    }
    // findChild searches the whole tree under the root by objectName and gives null when nothing
    // matches, which the tests catch with ASSERT.
    QQuickItem* child(const char* name) {
        return view.rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
    }
    QQuickView view;
};

TEST_F(SharedElementsTest, BadgeTakesItsContentWidthAndWrapsInANarrowPlace) {
    load(R"(
        import QtQuick
        import Pellix.App
        Item {
            Item { width: 400; height: 40
                StatusBadge { objectName: "short"; label: "Pellix connecté"; color: Tone.success } }
            Item { y: 60; width: 90; height: 100
                StatusBadge { objectName: "long"; label: "Transmis à l’imprimante"; color: Tone.success } }
        })");
    QQuickItem* shortBadge = child("short");
    QQuickItem* longBadge = child("long");
    ASSERT_TRUE(shortBadge && longBadge);
    EXPECT_LT(shortBadge->width(), 200) << "a badge is only as wide as its dot and label";
    // The long label sits in a 90-wide place, so a badge that fits must stay at or under 90 and
    // take more height.
    EXPECT_LE(longBadge->width(), 90) << "a badge never spills out of its place";
    EXPECT_GT(longBadge->height(), shortBadge->height()) << "its label wraps instead";
}

TEST_F(SharedElementsTest, EmptyPanelWithoutActionEndsWithItsBody) {
    load(R"(
        import QtQuick
        import QtQuick.Controls
        import Pellix.App
        Item {
            EmptyPanel { objectName: "bare"; width: 500; icon: Icons.inbox
                title: "La file est à jour"; body: "Rien à imprimer." }
            EmptyPanel { objectName: "withAction"; y: 300; width: 500; icon: Icons.link
                title: "Relier ce poste à Pellix"; body: "Rien à imprimer."
                action: Component { Button { text: "Connecter Pellix" } } }
        })",
         {600, 700});
    QQuickItem* bare = child("bare");
    QQuickItem* withAction = child("withAction");
    ASSERT_TRUE(bare && withAction);
    // A margin of 30 keeps a one-pixel layout difference from passing as room taken by the button.
    EXPECT_GT(withAction->height(), bare->height() + 30) << "the button takes room";
    // Without a button the card ends one inset below its body text.
    EXPECT_LT(bare->height(), 260);
}

} // namespace
} // namespace pellix::screens::testing
