// The connection dialog in the station's window, opened by the relay screen (its "Connecter
// Pellix" button and incoming links), driven with the mouse and the keyboard against the
// simulated instance.

#include "app/providers/relay_state.h"
#include "app/screens/invitation_holder.h"
#include "engine/deep_links.h"
#include "tests/app/screens/screen_fixture.h"

#include <QAccessible>
#include <QColor>
#include <QFile>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

#define SKIP_WITHOUT_SECRET_SERVICE()                                                              \
    if (auto reason = StationScreens::unavailable()) {                                             \
        GTEST_SKIP() << *reason;                                                                   \
    }

const QString kDialog = QStringLiteral("connectionDialog");

// Waits for the engine's start (saved state read, printers listed, first cycle).
app::RelayState& started(StationScreens& screens) {
    app::RelayState& relay = screens.application().scope().read<app::RelayState>();
    EXPECT_TRUE(test::waitUntil([&] { return relay.initialized() && !relay.busy(); }));
    return relay;
}

// The dialog on display, or null.
QQuickItem* dialogOf(StationScreens& screens) {
    return screens.find(kDialog);
}

QString titleOf(StationScreens& screens) {
    QQuickItem* dialog = dialogOf(screens);
    return dialog ? dialog->property("title").toString() : QString();
}

app::InvitationHolder* holderOf(StationScreens& screens) {
    QQuickItem* dialog = dialogOf(screens);
    return dialog ? qobject_cast<app::InvitationHolder*>(
                        dialog->property("invitation").value<QObject*>())
                  : nullptr;
}

// "Connecter Pellix" on the queue tab of a station without a connection.
QQuickItem* openByHand(StationScreens& screens) {
    screens.click(QStringLiteral("connectPellixButton"));
    QQuickItem* dialog = screens.waitFor(kDialog);
    test::settle();
    return dialog;
}

// Clicks the control once it is enabled (a polling cycle disables what it must).
void clickEnabled(StationScreens& screens, const QString& name) {
    ASSERT_TRUE(test::waitUntil([&] {
        QQuickItem* item = screens.find(name);
        return item && item->isEnabled();
    })) << name.toStdString()
        << " never enabled";
    screens.click(name);
}

// A link handed to the running station (by a second start, or the browser).
void handOver(StationScreens& screens, const QString& link) {
    screens.engine().deepLinks().deliver(link);
    test::settle();
}

QString headerOf(StationScreens& screens) {
    return textOf(screens.find(QStringLiteral("headerTitle")));
}

QString accessibleName(QQuickItem* item) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
    return face ? face->text(QAccessible::Name) : QString();
}

QString typedAddress(StationScreens& screens) {
    // Without the scheme, as people type it: the dialog puts "https://" in front.
    return QStringLiteral("127.0.0.1:") + QString::number(screens.simulator().port());
}

// Every text that an item under `root` shows, the masked fields by what they display.
QStringList shownTexts(QQuickItem* root) {
    QStringList texts;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
        if (!item->isVisible()) {
            return;
        }
        texts.append(item->inherits("QQuickTextInput") ? item->property("displayText").toString()
                                                       : item->property("text").toString());
        for (QQuickItem* child : item->childItems()) {
            visit(child);
        }
    };
    visit(root);
    return texts;
}

// Whether the item shows whole inside the dialog's scrolling content.
bool inView(StationScreens& screens, QQuickItem* item) {
    QQuickItem* scroller = screens.find(QStringLiteral("sheetScroller"));
    if (!scroller || !item) {
        return false;
    }
    const QRectF view = scroller->mapRectToScene(scroller->boundingRect());
    const QRectF shown = item->mapRectToScene(item->boundingRect());
    return shown.top() >= view.top() && shown.bottom() <= view.bottom();
}

// The dialog is gone, the polling runs again and the person picks the printer next.
void expectPairedAndOnThePrinterTab(StationScreens& screens, app::RelayState& relay) {
    ASSERT_TRUE(test::waitUntil([&] { return dialogOf(screens) == nullptr; }));
    ASSERT_TRUE(relay.activeConnection().has_value());
    EXPECT_EQ(relay.activeConnection()->url(), screens.simulator().address());
    EXPECT_TRUE(test::waitUntil([&] { return headerOf(screens) == QStringLiteral("Imprimante"); }))
        << headerOf(screens).toStdString();
    EXPECT_FALSE(relay.pollingPaused());
}

TEST(ConnectionDialogScreen, PairsWithAnAddressAndACodeTypedByHand) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    app::RelayState& relay = started(screens);
    ASSERT_NE(openByHand(screens), nullptr);
    EXPECT_EQ(titleOf(screens), QStringLiteral("Connecter Pellix"));
    EXPECT_TRUE(relay.pollingPaused()) << "the dialog pauses polling";
    EXPECT_EQ(screens.find(QStringLiteral("otherWaysContent")), nullptr)
        << "the other ways stay closed at first";
    screens.screenshot("connection-dialog-entry-1280");
    screens.resize({800, 720});
    screens.screenshot("connection-dialog-entry-800");

    // The address field has the keyboard at once; Enter moves on to the code.
    QQuickItem* address = screens.find(QStringLiteral("addressField"));
    ASSERT_NE(address, nullptr);
    EXPECT_TRUE(address->hasActiveFocus());
    screens.typeText(typedAddress(screens));
    screens.pressKey(Qt::Key_Return);
    EXPECT_TRUE(screens.find(QStringLiteral("codeField"))->hasActiveFocus());
    EXPECT_EQ(titleOf(screens), QStringLiteral("Connecter Pellix"));
    // A change of the relay engine leaves the keyboard where it is.
    relay.dismissMessage();
    test::settle();
    EXPECT_TRUE(screens.find(QStringLiteral("codeField"))->hasActiveFocus());

    // In small letters with spaces between the groups, as read aloud.
    const QString code = screens.simulator().printApi().newPairingCode();
    screens.typeText(code.toLower().replace(QLatin1Char('-'), QLatin1Char(' ')));
    screens.pressKey(Qt::Key_Return);
    EXPECT_EQ(titleOf(screens), QStringLiteral("Confirmer la connexion"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("instanceText"))), screens.simulator().address());
    EXPECT_EQ(screens.find(QStringLiteral("firmLine")), nullptr) << "a code names no firm";

    // The confirm button has the keyboard: Enter pairs.
    QQuickItem* confirm = screens.find(QStringLiteral("dialogConnect"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->hasActiveFocus());
    screens.pressKey(Qt::Key_Return);
    expectPairedAndOnThePrinterTab(screens, relay);
    EXPECT_EQ(relay.activeConnection()->firmName(), QStringLiteral("Atelier Démo"));
}

// What the demo does: the station starts with the instance's pairing link.
TEST(ConnectionDialogScreen, StartedWithALinkTheStationAsksForConfirmationFirst) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationOptions options;
    options.initialLinkFrom = [](sim::Simulator& simulator) {
        const QString device = QStringLiteral("Poste d’étiquettes");
        return simulator.pairingLink(simulator.printApi().newPairingToken(device), device);
    };
    StationScreens screens(options);
    app::RelayState& relay = started(screens);
    ASSERT_NE(screens.waitFor(kDialog), nullptr);
    EXPECT_EQ(titleOf(screens), QStringLiteral("Confirmer la connexion"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("firmText"))), QStringLiteral("Atelier Démo"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("deviceText"))),
              QStringLiteral("Poste d’étiquettes"));
    screens.screenshot("connection-dialog-at-start-1280");
    clickEnabled(screens, QStringLiteral("dialogConnect"));
    expectPairedAndOnThePrinterTab(screens, relay);
    EXPECT_EQ(relay.activeConnection()->deviceName(), QStringLiteral("Poste d’étiquettes"));
}

// The demo as a newcomer meets it: a label already queued, the link at start, then the printer,
// the paper and automatic printing, and the label printed.
TEST(ConnectionDialogScreen, DemoFromTheLinkAtStartToAPrintedLabel) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationOptions options;
    QString jobId;
    options.initialLinkFrom = [&jobId](sim::Simulator& simulator) {
        QFile label(QString::fromStdString(
            (test::dataDir() / "labels" / "accept" / "DanRVP_php-zpl-to-pdf_test.pdf").string()));
        EXPECT_TRUE(label.open(QIODevice::ReadOnly));
        jobId = simulator.printApi().addJob(label.readAll(), QStringLiteral("etiquette.pdf"));
        const QString device = QStringLiteral("Poste d’étiquettes");
        return simulator.pairingLink(simulator.printApi().newPairingToken(device), device);
    };
    StationScreens screens(options);
    app::RelayState& relay = started(screens);
    ASSERT_NE(screens.waitFor(kDialog), nullptr);
    clickEnabled(screens, QStringLiteral("dialogConnect"));
    expectPairedAndOnThePrinterTab(screens, relay);

    clickEnabled(screens, QStringLiteral("printerField"));
    screens.click(QStringLiteral("printerOption"));
    ASSERT_TRUE(test::waitUntil([&] { return relay.selectedPrinter().has_value(); }));
    clickEnabled(screens, QStringLiteral("paperCheckBox"));
    ASSERT_TRUE(relay.paperReady());
    clickEnabled(screens, QStringLiteral("showJobsButton"));
    EXPECT_EQ(headerOf(screens), QStringLiteral("Impressions"));
    clickEnabled(screens, QStringLiteral("automaticSwitch"));
    ASSERT_TRUE(relay.automatic());
    EXPECT_EQ(textOf(screens.find(QStringLiteral("modeTitle"))),
              QStringLiteral("Impression automatique active"));

    // The next polling cycle prints it.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return screens.simulator().printApi().job(jobId)->status ==
                   QStringLiteral("submitted_to_device");
        },
        20s));
    EXPECT_TRUE(std::filesystem::exists(screens.printerFolder() / "job-0001-label-1.png"));
    ASSERT_TRUE(test::waitUntil([&] { return !relay.busy(); }));
    screens.click(QStringLiteral("filterChip2"));
    QQuickItem* badge = screens.waitFor(QStringLiteral("jobBadge"));
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->property("label").toString(), QStringLiteral("Transmis à l’imprimante"));
}

TEST(ConnectionDialogScreen, PastedLinkStaysMaskedAndModifierKeepsWhatWasTyped) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    started(screens);
    ASSERT_NE(openByHand(screens), nullptr);

    screens.typeText(QStringLiteral("pellix.invalid"));
    screens.click(QStringLiteral("codeField"));
    screens.typeText(QStringLiteral("ABCD"));

    const QString token = screens.simulator().printApi().newPairingToken();
    const QString link = screens.simulator().pairingLink(token, QStringLiteral("Poste quai 2"));
    screens.click(QStringLiteral("otherWaysToggle"));
    // The section that opens comes into view, down to its last control.
    ASSERT_TRUE(
        test::waitUntil([&] { return inView(screens, screens.find(QStringLiteral("useLink"))); }));
    screens.click(QStringLiteral("linkField"));
    screens.typeText(link);
    QQuickItem* linkField = screens.find(QStringLiteral("linkField"));
    ASSERT_NE(linkField, nullptr);
    EXPECT_EQ(linkField->property("text").toString(), link);
    EXPECT_EQ(linkField->property("displayText").toString(), QString(link.size(), QChar(0x2022)));
    for (const QString& shown : shownTexts(dialogOf(screens))) {
        EXPECT_FALSE(shown.contains(token)) << "shown in clear: " << shown.toStdString();
    }

    screens.pressKey(Qt::Key_Return);
    EXPECT_EQ(titleOf(screens), QStringLiteral("Confirmer la connexion"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("firmText"))), QStringLiteral("Atelier Démo"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("deviceText"))), QStringLiteral("Poste quai 2"));
    for (const QString& shown : shownTexts(dialogOf(screens))) {
        EXPECT_FALSE(shown.contains(token)) << "shown in clear: " << shown.toStdString();
    }
    screens.screenshot("connection-dialog-confirm-link-1280");
    screens.resize({800, 720});
    screens.screenshot("connection-dialog-confirm-link-800");

    screens.click(QStringLiteral("dialogEdit"));
    EXPECT_EQ(titleOf(screens), QStringLiteral("Connecter Pellix"));
    ASSERT_NE(holderOf(screens), nullptr);
    EXPECT_FALSE(holderOf(screens)->hasInvitation());
    EXPECT_EQ(textOf(screens.find(QStringLiteral("addressField"))),
              QStringLiteral("pellix.invalid"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("codeField"))), QStringLiteral("ABCD"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("linkField"))), link);
}

TEST(ConnectionDialogScreen, FailedPairingShowsTheErrorAndLetsThePersonTryAgain) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    app::RelayState& relay = started(screens);
    // A code the instance never issued, in a link handed over by the browser.
    handOver(screens, screens.simulator().pairingLink(QStringLiteral("ABCD-EFGH-JKMN")));
    ASSERT_NE(screens.waitFor(kDialog), nullptr);
    EXPECT_EQ(titleOf(screens), QStringLiteral("Confirmer la connexion"));

    sim::Fault slowRefusal;
    slowRefusal.status = 409;
    slowRefusal.error = sim::Json("Code expiré. En demander un nouveau dans Pellix.");
    slowRefusal.headDelay = 600ms;
    slowRefusal.times = 1;
    screens.simulator().printApi().setFault(QStringLiteral("pairings"), slowRefusal);

    clickEnabled(screens, QStringLiteral("dialogConnect"));
    // While the pairing runs nothing in the row reacts.
    QQuickItem* confirm = screens.find(QStringLiteral("dialogConnect"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(textOf(confirm), QStringLiteral("Connexion…"));
    for (const char* name : {"dialogCancel", "dialogEdit", "dialogConnect"}) {
        EXPECT_FALSE(screens.find(QString::fromLatin1(name))->isEnabled()) << name;
    }
    screens.click(QStringLiteral("dialogCancel"));
    screens.click(QStringLiteral("dialogEdit"));
    ASSERT_NE(holderOf(screens), nullptr);
    EXPECT_TRUE(holderOf(screens)->hasInvitation());

    const QString refusal =
        QStringLiteral("Exception: Code expiré. En demander un nouveau dans Pellix.");
    QQuickItem* error = screens.waitFor(QStringLiteral("dialogError"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(textOf(error), refusal);
    EXPECT_EQ(relay.errorText(), refusal);
    EXPECT_EQ(error->property("color").value<QColor>(), QColor(QStringLiteral("#DC2626")));
    EXPECT_TRUE(test::waitUntil([&] { return confirm->isEnabled(); }));
    EXPECT_EQ(textOf(confirm), QStringLiteral("Connecter ce poste"));
    EXPECT_EQ(titleOf(screens), QStringLiteral("Confirmer la connexion"));
    EXPECT_FALSE(relay.activeConnection().has_value());
    screens.screenshot("connection-dialog-refused-1280");

    // "Annuler" works again and ends the dialog without a connection: the screen stays as it was
    // and polls again.
    screens.click(QStringLiteral("dialogCancel"));
    EXPECT_EQ(dialogOf(screens), nullptr);
    EXPECT_EQ(headerOf(screens), QStringLiteral("Impressions"));
    EXPECT_FALSE(relay.pollingPaused());
}

TEST(ConnectionDialogScreen, LinkArrivingWhileOpenReplacesWhatItShows) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    app::RelayState& relay = started(screens);
    sim::Simulator& simulator = screens.simulator();
    ASSERT_NE(openByHand(screens), nullptr);
    screens.typeText(QStringLiteral("typed.pellix.fr"));

    // A link arriving on the entry state shows its invitation; its refusal leaves an error line…
    handOver(screens, simulator.pairingLink(QStringLiteral("ABCD-EFGH-JKMN"),
                                            QStringLiteral("Poste quai 1")));
    EXPECT_EQ(titleOf(screens), QStringLiteral("Confirmer la connexion"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("deviceText"))), QStringLiteral("Poste quai 1"));
    clickEnabled(screens, QStringLiteral("dialogConnect"));
    ASSERT_NE(screens.waitFor(QStringLiteral("dialogError")), nullptr);

    // …which the next link clears; the new invitation is the one on display, and paired.
    const QString token = simulator.printApi().newPairingToken(QStringLiteral("Poste quai 2"));
    handOver(screens, simulator.pairingLink(token, QStringLiteral("Poste quai 2")));
    EXPECT_EQ(screens.findAll(kDialog).size(), 1u);
    EXPECT_EQ(screens.find(QStringLiteral("dialogError")), nullptr);
    EXPECT_EQ(textOf(screens.find(QStringLiteral("deviceText"))), QStringLiteral("Poste quai 2"));
    clickEnabled(screens, QStringLiteral("dialogConnect"));
    expectPairedAndOnThePrinterTab(screens, relay);
    EXPECT_EQ(relay.activeConnection()->deviceName(), QStringLiteral("Poste quai 2"));
}

TEST(ConnectionDialogScreen, KeyboardReachesEveryControlInReadingOrder) {
    SKIP_WITHOUT_SECRET_SERVICE();
    // Narrow and short: the open section does not fit and scrolls.
    StationOptions options;
    options.size = {800, 600};
    StationScreens screens(options);
    app::RelayState& relay = started(screens);
    ASSERT_NE(openByHand(screens), nullptr);

    const struct {
        const char* name;
        const char* accessibleName;
    } order[] = {
        {"addressField", "Adresse de votre Pellix"},
        {"codeField", "Code de connexion"},
        {"continueWithCode", "Continuer avec ce code"},
        {"otherWaysToggle", "Autres façons de se connecter"},
        {"openPellixHere", "Ouvrir Pellix sur cet appareil"},
        {"linkField", "Coller un lien de connexion"},
        {"useLink", "Utiliser ce lien"},
        {"dialogCancel", "Annuler"},
    };
    for (const auto& step : order) {
        QQuickItem* item = screens.find(QString::fromLatin1(step.name));
        ASSERT_NE(item, nullptr) << step.name;
        EXPECT_TRUE(item->hasActiveFocus()) << step.name << " should have the keyboard";
        EXPECT_EQ(accessibleName(item), QString::fromUtf8(step.accessibleName));
        if (QByteArray(step.name) != "dialogCancel") {
            EXPECT_TRUE(inView(screens, item)) << step.name << " should be scrolled into view";
        }
        if (QByteArray(step.name) == "otherWaysToggle") {
            // Enter opens the section, whose controls come next.
            screens.pressKey(Qt::Key_Return);
            EXPECT_NE(screens.find(QStringLiteral("otherWaysContent")), nullptr);
        }
        if (QByteArray(step.name) != "dialogCancel") {
            screens.pressKey(Qt::Key_Tab);
        }
    }
    // Enter on the focused "Annuler" ends the dialog without a connection.
    screens.pressKey(Qt::Key_Return);
    EXPECT_EQ(dialogOf(screens), nullptr);
    EXPECT_FALSE(relay.activeConnection().has_value());
    EXPECT_FALSE(relay.pollingPaused());
}

TEST(ConnectionDialogScreen, OpensTheInstancePageForNewStationsInTheBrowser) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    started(screens);
    ASSERT_NE(openByHand(screens), nullptr);

    screens.typeText(typedAddress(screens));
    screens.click(QStringLiteral("otherWaysToggle"));
    screens.click(QStringLiteral("openPellixHere"));
    ASSERT_EQ(screens.browser().opened.size(), 1u);
    EXPECT_EQ(screens.browser().opened.back(),
              QUrl(screens.simulator().address() + QStringLiteral("/admin/print_devices/new")));
    QQuickItem* hint = screens.find(QStringLiteral("browserOpenedHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(textOf(hint),
              QStringLiteral("Dans Pellix, nommer le poste puis choisir «\u00A0Ouvrir Pellix "
                             "Print\u00A0»."));
    screens.screenshot("connection-dialog-other-ways-1280");
    screens.resize({800, 720});
    screens.screenshot("connection-dialog-other-ways-800");

    // A browser that cannot be reached gives the address message; the hint stays.
    screens.browser().succeed = false;
    screens.click(QStringLiteral("openPellixHere"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("dialogError"))),
              QStringLiteral("Vérifier l’adresse de l’instance, par exemple "
                             "https://ma-boutique.pellix.fr."));
    EXPECT_NE(screens.find(QStringLiteral("browserOpenedHint")), nullptr);
}

} // namespace
} // namespace pellix::screens::testing
