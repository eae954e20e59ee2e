// The update banner: its decisions for each state of the update workflow, and the banner itself
// in a window on a real workflow, clicked and photographed in each state.

#include "app/widgets/update_banner_model.h"
#include "tests/app/screens/screen_fixture.h"
#include "tests/app/services/update_service/workflow_fixture.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

namespace pellix::app::testing {
namespace {

using Action = UpdateBannerView::Action;

// Banner texts expected by both the state table and the window test.
const QString kInstallingText =
    QStringLiteral("Installation en cours… Pellix Print va redémarrer.");
const QString kDownloadingText = QStringLiteral("Téléchargement de la mise à jour…");
const QString kWaitingText = QStringLiteral(
    "Mise à jour prête. En attente de la fin des impressions et de leur synchronisation.");

// UpdateBannerView::of is a plain function from an Input to a text, an action, its label, its
// enabled state and whether "later" is shown, so the whole table is checked without any window.
TEST(UpdateBannerView, FollowsTheStateTable) {
    using Input = UpdateBannerView::Input;
    // Starts from a default Input and applies the given lambda, so each row names only the fields
    // it sets.
    const auto input = [](auto change) {
        Input in;
        change(in);
        return in;
    };
    const struct {
        const char* row;
        Input input;
        QString text;
        QString action; // empty: no action button
        bool enabled;
        bool later;
    } rows[] = {
        {"idle, nothing found", Input{}, QStringLiteral("Mises à jour"), QStringLiteral("Vérifier"),
         true, false},
        {"checking", input([](Input& in) { in.checking = true; }), QStringLiteral("Mises à jour"),
         QStringLiteral("Vérification…"), false, false},
        {"checking with an offer", input([](Input& in) {
             // While checking, an offer keeps its text, but the button reads "Vérification…" and
             // is disabled.
             in.checking = true;
             in.releaseVersion = QStringLiteral("1.4.0+12");
         }),
         QStringLiteral("Pellix Print 1.4.0+12 est disponible."), QStringLiteral("Vérification…"),
         false, false},
        {"idle, offer", input([](Input& in) { in.releaseVersion = QStringLiteral("1.4.0+12"); }),
         QStringLiteral("Pellix Print 1.4.0+12 est disponible."), QStringLiteral("Mettre à jour"),
         true, false},
        {"idle with a message",
         input([](Input& in) { in.message = UpdateState::checkFailedText(); }),
         UpdateState::checkFailedText(), QStringLiteral("Vérifier"), true, false},
        {"idle with a message and an offer", input([](Input& in) {
             in.message = UpdateState::lastUpdateFailedText();
             in.releaseVersion = QStringLiteral("1.4.0+12");
         }),
         UpdateState::lastUpdateFailedText(), QStringLiteral("Mettre à jour"), true, false},
        {"downloading", input([](Input& in) {
             in.downloading = true;
             in.releaseVersion = QStringLiteral("1.4.0+12");
         }),
         kDownloadingText, QString(), false, false},
        {"waiting", input([](Input& in) {
             in.waiting = true;
             in.releaseVersion = QStringLiteral("1.4.0+12");
         }),
         kWaitingText, QString(), false, true},
        {"installing", input([](Input& in) {
             in.installing = true;
             in.releaseVersion = QStringLiteral("1.4.0+12");
         }),
         kInstallingText, QString(), false, false},
        {"installing with a status", input([](Input& in) {
             in.installing = true;
             in.statusText = QStringLiteral("Vérification de l’installateur…");
             // A status text given while installing replaces the default text and also wins over a
             // message.
             in.message = QStringLiteral("ignored");
         }),
         QStringLiteral("Vérification de l’installateur…"), QString(), false, false},
        {"packaged", input([](Input& in) {
             in.systemUpdates = true;
             // With system updates and no system version, the fixed text replaces the message and
             // no button is shown.
             in.message = UpdateState::lastUpdateFailedText();
         }),
         UpdateState::systemUpdatesText(), QString(), false, false},
        {"packaged, the system holds a newer version", input([](Input& in) {
             in.systemUpdates = true;
             in.systemVersion = QStringLiteral("1.0.0+2");
         }),
         QStringLiteral("Pellix Print 1.0.0+2 est disponible."), QStringLiteral("Mettre à jour"),
         true, false},
        {"packaged, its installation failed", input([](Input& in) {
             in.systemUpdates = true;
             in.systemVersion = QStringLiteral("1.0.0+2");
             in.message = UpdateState::installFailedText();
         }),
         UpdateState::installFailedText(), QStringLiteral("Mettre à jour"), true, false},
        {"packaged, checking again", input([](Input& in) {
             in.systemUpdates = true;
             in.systemVersion = QStringLiteral("1.0.0+2");
             // Checking again keeps the "Mettre à jour" label but disables it until the check
             // ends.
             in.checking = true;
         }),
         QStringLiteral("Pellix Print 1.0.0+2 est disponible."), QStringLiteral("Mettre à jour"),
         false, false},
        {"packaged, installing", input([](Input& in) {
             in.systemUpdates = true;
             in.systemVersion = QStringLiteral("1.0.0+2");
             in.installing = true;
             in.statusText = UpdateState::systemInstallingText(QStringLiteral("1.0.0+2"));
         }),
         QStringLiteral("Installation de Pellix Print 1.0.0+2 par le système…"), QString(), false,
         false},
        {"program replaced", input([](Input& in) {
             in.systemUpdates = true;
             in.restartNeeded = true;
         }),
         QStringLiteral(
             "Pellix Print a été mis à jour. Redémarrez-le pour utiliser la nouvelle version."),
         QStringLiteral("Redémarrer"), true, false},
        {"program replaced, the restart failed", input([](Input& in) {
             in.systemUpdates = true;
             in.restartNeeded = true;
             in.message = UpdateState::restartFailedText();
         }),
         UpdateState::restartFailedText(), QStringLiteral("Redémarrer"), true, false},
        {"restart waiting", input([](Input& in) {
             in.systemUpdates = true;
             in.restartNeeded = true;
             in.waiting = true;
             // Waiting for a restart shows only the "later" choice, as plain waiting does.
             in.restartWaiting = true;
         }),
         QStringLiteral(
             "Redémarrage en attente de la fin des impressions et de leur synchronisation."),
         QString(), false, true},
    };
    // The row label is streamed with each check, so a failure names its row.
    for (const auto& row : rows) {
        const UpdateBannerView view = UpdateBannerView::of(row.input);
        EXPECT_EQ(view.text, row.text) << row.row;
        EXPECT_EQ(view.actionLabel, row.action) << row.row;
        // The action is None exactly when no label is expected, so a label never appears without
        // an action, nor an action without a label.
        EXPECT_EQ(view.action == Action::None, row.action.isEmpty()) << row.row;
        EXPECT_EQ(view.actionEnabled, row.enabled) << row.row;
        EXPECT_EQ(view.later, row.later) << row.row;
    }
}

// The banner alone in a window, on the workflow of the fixture.
class UpdateBannerTest : public UpdateWorkflowTest {
public:
    UpdateBannerTest() {
        // The graphics API must be chosen before any window is created; software rendering lets
        // the view draw and be grabbed without a GPU.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QString::fromLatin1(kQmlImportPath));
        // The banner binds to the fixture's real workflow through the "workflow" context property,
        // so clicks reach the same object the tests drive.
        view->rootContext()->setContextProperty(QStringLiteral("workflow"), &update());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(900, 120);
        QQmlComponent component(view->engine());
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls
            import QtQuick.Controls.Material
            import Pellix.App
            // The shell's settings around the banner.
            Page {
                Material.theme: Material.Light
                Material.primary: PellixTheme.primary
                Material.accent: PellixTheme.secondary
                Material.foreground: PellixTheme.ink
                font.capitalization: Font.MixedCase
                background: Rectangle { color: PellixTheme.page }
                UpdateBanner { objectName: "banner"; width: parent.width; updateState: workflow }
            })",
                          QUrl(QStringLiteral("banner.qml")));
        // A compile error is reported here, while the component is still used so the failure shows
        // up in the tests as well.
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        view->setContent(QUrl(), &component, component.create());
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    ~UpdateBannerTest() override {
        // Every QML warning collected during the test becomes a test failure, so a broken binding
        // cannot pass unnoticed.
        for (const QString& warning : warnings.take()) {
            ADD_FAILURE() << "QML warning: " << warning.toStdString();
        }
    }

    QQuickItem* item(const char* name) {
        // Settling before each lookup makes bindings reflect the latest workflow state.
        test::settle();
        return view->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
    }

    QString text() { return screens::testing::textOf(item("updateBannerText")); }

    // The visible buttons, as "label" or "label (disabled)".
    std::vector<QString> buttons() {
        std::vector<QString> shown;
        // The action button comes before "later", so the expected vectors list them in that order.
        for (const char* name : {"updateBannerAction", "updateBannerLater"}) {
            QQuickItem* button = item(name);
            if (button && button->isVisible()) {
                const QString label = screens::testing::textOf(button);
                // What a screen reader says is what the button shows.
                QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
                // The accessible name must equal the shown label, otherwise a screen reader would
                // announce a different text.
                EXPECT_TRUE(accessible && accessible->text(QAccessible::Name) == label) << name;
                shown.push_back(button->isEnabled() ? label
                                                    : label + QStringLiteral(" (disabled)"));
            }
        }
        return shown;
    }

    void click(const char* name) {
        QQuickItem* target = item(name);
        // The click is refused on an item that is missing or hidden, which would otherwise fail
        // silently on whatever lies underneath.
        ASSERT_NE(target, nullptr) << name;
        ASSERT_TRUE(target->isVisible()) << name;
        const QPointF centre =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        // The centre is mapped to the scene because QTest clicks at window coordinates.
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        test::settle();
    }

    void screenshot(const std::string& name) {
        // PELLIX_SCREENSHOT_DIR chooses the folder when it is set; otherwise pictures go to
        // "screenshots" under the working directory.
        const QByteArray configured = qgetenv("PELLIX_SCREENSHOT_DIR");
        const std::filesystem::path folder = configured.isEmpty()
                                                 ? std::filesystem::current_path() / "screenshots"
                                                 : std::filesystem::path(configured.toStdString());
        std::filesystem::create_directories(folder);
        QQuickItem* banner = item("banner");
        ASSERT_NE(banner, nullptr);
        // Only the banner's own height, so each picture shows the strip as it is.
        const QSize size(view->width(), static_cast<int>(banner->height()) + 16);
        view->resize(size);
        // The window system tells the new size later; the banner is drawn once it has.
        EXPECT_TRUE(test::waitUntil([&] { return view->size() == size; }));
        test::settle();
        // For example, screenshot("8-waiting") writes update-banner-8-waiting.png.
        const std::string file = (folder / ("update-banner-" + name + ".png")).string();
        EXPECT_TRUE(view->grabWindow().save(QString::fromStdString(file))) << file;
    }

    screens::testing::QmlWarnings warnings;
    std::unique_ptr<QQuickView> view;
};

TEST_F(UpdateBannerTest, ShowsEachStateOfTheWorkflowAndItsActions) {
    // Idle, nothing found: the station's own Linux build is offered nothing.
    host.info.set("platform", engine::Value("linux"));
    test::run(update().check());
    EXPECT_EQ(text(), QStringLiteral("Mises à jour"));
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Vérifier")});
    screenshot("1-idle");
    // The idle height is kept so that later states can be checked not to push the screens below.
    const qreal lineHeight = item("banner")->height();

    // A failed check tells it, and "Vérifier" tries again.
    host.info.set("platform", engine::Value("windows"));
    // A 503 on the release request makes the check fail and sets the check-failed message.
    simulator_.releaseFeed().setFault(QStringLiteral("release"),
                                      sim::Fault::fromJson(sim::Json{{"status", 503}}));
    click("updateBannerAction");
    ASSERT_TRUE(test::waitUntil([&] { return !update().checking(); }));
    // Each check asks the host for "info" once, so two calls means one for the first check and one
    // for this click.
    EXPECT_EQ(host.count("info"), 2);
    EXPECT_EQ(text(), UpdateState::checkFailedText());
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Vérifier")});
    screenshot("4-message");

    // Checking: the message is gone and the button cannot be pressed.
    simulator_.releaseFeed().clearFaults();
    // Calls to "info" are held unanswered, which keeps the workflow in its checking state.
    host.holdMethods = {"info"};
    click("updateBannerAction");
    ASSERT_TRUE(update().checking());
    EXPECT_EQ(text(), QStringLiteral("Mises à jour"));
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Vérification… (disabled)")});
    screenshot("2-checking");
    // A click on the disabled button must start nothing: the count of 3 is the 2 earlier calls
    // plus the one from the click above.
    click("updateBannerAction");
    EXPECT_EQ(host.count("info"), 3);
    host.holdMethods.clear();
    // Answering the held call on "windows" finishes the check with the offer.
    host.answerHeld();
    ASSERT_TRUE(test::waitUntil([&] { return !update().checking(); }));

    // Idle with an offer.
    EXPECT_EQ(text(), QStringLiteral("Pellix Print 1.4.0+12 est disponible."));
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Mettre à jour")});
    screenshot("3-offer");

    // A failed check keeps the offer; a rolled-back update is told with it.
    simulator_.releaseFeed().setFault(QStringLiteral("release"),
                                      sim::Fault::fromJson(sim::Json{{"status", 503}}));
    test::run(update().check());
    EXPECT_EQ(text(), UpdateState::checkFailedText());
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Mettre à jour")});
    screenshot("5-message-with-offer");
    simulator_.releaseFeed().clearFaults();
    // The host now reports a rolled-back last update, and the next check shows the
    // last-update-failed text.
    host.info.set("last_result", engine::Value("failed;rolled back"));
    test::run(update().check());
    EXPECT_EQ(text(), UpdateState::lastUpdateFailedText());
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Mettre à jour")});
    screenshot("6-last-update-failed");

    // Downloading: no button.
    host.holdMethods = {"prepare"};
    click("updateBannerAction");
    ASSERT_TRUE(update().downloading());
    EXPECT_EQ(text(), kDownloadingText);
    EXPECT_TRUE(buttons().empty());
    // The banner has the same height with no button as in idle.
    EXPECT_EQ(item("banner")->height(), lineHeight) << "the screens below do not move";
    screenshot("7-downloading");

    // Waiting (the relay engine is not initialised): only "Plus tard", which goes back to the
    // offer.
    host.holdMethods.clear();
    // Once prepared, the update waits because the relay state is not yet initialised.
    host.answerHeld();
    ASSERT_TRUE(test::waitUntil([&] { return !update().downloading(); }));
    EXPECT_EQ(text(), kWaitingText);
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Plus tard")});
    screenshot("8-waiting");
    const qreal wide = item("banner")->height();
    // At 360 wide the text and "Plus tard" no longer fit on one line, so the banner grows.
    view->resize(360, view->height());
    screenshot("8-waiting-narrow");
    EXPECT_GT(item("banner")->height(), wide) << "the row wraps in a narrow window";
    // "Plus tard" leaves waiting and brings back the offer's button.
    click("updateBannerLater");
    EXPECT_FALSE(update().waiting());
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Mettre à jour")});
    view->resize(900, view->height());

    // Installing: no button; the host's status text replaces the default text.
    click("updateBannerAction");
    ASSERT_TRUE(test::waitUntil([&] { return update().waiting(); }));
    test::run(state().initialize());
    ASSERT_TRUE(update().installing());
    EXPECT_EQ(text(), kInstallingText);
    EXPECT_TRUE(buttons().empty());
    screenshot("9-installing");
    // A status from the host replaces the installing text while it lasts.
    host.sendStatus(engine::Value("Vérification de l’installateur…"));
    EXPECT_EQ(text(), QStringLiteral("Vérification de l’installateur…"));
    screenshot("10-installing-status");
}

TEST_F(UpdateBannerTest, AFailedInstallationOffersTheUpdateAgain) {
    // The state is initialised first, so the update installs without stopping to wait.
    test::run(state().initialize());
    // The "verify" step fails with this message, which should end the attempt with the
    // install-failed text and offer the update again.
    host.failures["verify"] = "Signature Pellix SAS invalide ou non verifiable.";
    test::run(update().check());
    click("updateBannerAction");
    ASSERT_TRUE(test::waitUntil([&] { return update().message().has_value(); }));
    EXPECT_EQ(text(), UpdateState::installFailedText());
    EXPECT_EQ(buttons(), std::vector<QString>{QStringLiteral("Mettre à jour")});
    screenshot("11-installation-failed");
    // The button reacts again and starts a new download.
    host.failures.clear();
    click("updateBannerAction");
    // The second attempt reaches installUpdate.
    ASSERT_TRUE(test::waitUntil([&] { return host.count("installUpdate") == 1; }));
    // Two prepare calls show that the new attempt downloads the update again instead of reusing
    // the failed one.
    EXPECT_EQ(host.count("prepare"), 2);
}

} // namespace
} // namespace pellix::app::testing
