// The connection dialog in the station's window, driven with the mouse and the keyboard against
// the simulated instance.

#include "app/providers/relay_state.h"
#include "app/screens/invitation_holder.h"
#include "tests/screens/screen_fixture.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

// The dialog over the station's screen, opened as the relay screen opens it: with a holder that
// the test fills as an incoming link would.
class OpenedDialog {
public:
    // Builds the dialog from inline QML and puts it into the station's content area. It then opens
    // it and lets the opening run for 50 ms before the test acts.
    explicit OpenedDialog(StationScreens& screens) {
        QQmlComponent component(screens.view().engine());
        // results collects each value passed to finished, in order, and the dialog is given a
        // fresh InvitationHolder of its own.
        component.setData(R"(
            import QtQuick
            import Pellix.App
            ConnectionDialog {
                property var results: []
                invitation: InvitationHolder {}
                onFinished: added => results = results.concat([added])
            })",
                          QUrl(QStringLiteral("opened-dialog.qml")));
        // beginCreate and completeCreate are split so the item gets its parent before its
        // completion handlers run. A null creation only fails the expectation, and the dereference
        // that follows then crashes the test.
        QObject* created = component.beginCreate(screens.view().rootContext());
        EXPECT_NE(created, nullptr) << component.errorString().toStdString();
        item_ = qobject_cast<QQuickItem*>(created);
        item_->setParentItem(screens.waitFor(QStringLiteral("contentArea")));
        component.completeCreate();
        // The holder is owned by the QML item, so this pointer is only valid while item_ lives.
        holder = qvariant_cast<app::InvitationHolder*>(item_->property("invitation"));
        // The dialog is created closed; open is called through the meta-object system as QML would
        // call it.
        QMetaObject::invokeMethod(item_, "open");
        test::processEvents(50ms);
    }
    // Deleting the item also deletes the holder it owns.
    ~OpenedDialog() { delete item_; }
    // Copies are forbidden because two copies would each delete the same item.
    OpenedDialog(const OpenedDialog&) = delete;
    OpenedDialog& operator=(const OpenedDialog&) = delete;

    QQuickItem* item() const { return item_; }
    bool shown() const { return item_->isVisible(); }
    QString title() const { return item_->property("title").toString(); }
    // The results the dialog ended with, in order.
    QVariantList results() const { return item_->property("results").toList(); }

    // Not owned; the test fills it through takeLink as an incoming link would.
    app::InvitationHolder* holder = nullptr;

private:
    QQuickItem* item_ = nullptr;
};

// Waits until the relay state is initialized, so each test starts from a settled connection state.
// A timeout only fails the expectation and still returns the relay.
app::RelayState& initializedRelay(StationScreens& screens) {
    app::RelayState& relay = screens.application().scope().read<app::RelayState>();
    EXPECT_TRUE(test::waitUntil([&] { return relay.initialized(); }));
    return relay;
}

// Gives an empty string when the item has no accessibility interface.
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
    // Invisible items are skipped with their whole subtree. Items without a text property add an
    // empty string.
    QStringList texts;
    // A std::function rather than a plain lambda, so that visit can call itself.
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

TEST(ConnectionDialogScreen, PairsWithAnAddressAndACodeTypedByHand) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    StationScreens screens;
    app::RelayState& relay = initializedRelay(screens);
    OpenedDialog dialog(screens);
    EXPECT_EQ(dialog.title(), QStringLiteral("Connecter Pellix"));
    EXPECT_EQ(screens.find(QStringLiteral("otherWaysContent")), nullptr)
        << "the other ways stay closed at first";
    screens.screenshot("connection-dialog-entry-1280");
    // 800 pixels wide is the narrow layout, captured next to the 1280 one.
    screens.resize({800, 720});
    screens.screenshot("connection-dialog-entry-800");

    // The address field has the keyboard at once; Enter moves on to the code.
    QQuickItem* address = screens.find(QStringLiteral("addressField"));
    ASSERT_NE(address, nullptr);
    EXPECT_TRUE(address->hasActiveFocus());
    screens.typeText(typedAddress(screens));
    screens.pressKey(Qt::Key_Return);
    EXPECT_TRUE(screens.find(QStringLiteral("codeField"))->hasActiveFocus());
    EXPECT_EQ(dialog.title(), QStringLiteral("Connecter Pellix"));
    // A change of the relay engine (a polling cycle) leaves the keyboard where it is.
    relay.dismissMessage();
    test::processEvents(50ms);
    EXPECT_TRUE(screens.find(QStringLiteral("codeField"))->hasActiveFocus());

    // In small letters with spaces between the groups, as read aloud.
    const QString code = screens.simulator().printApi().newPairingCode();
    // A code of the form ABCD-EFGH-JKMN is typed as "abcd efgh jkmn"; the dialog must accept case
    // and spaces as typed.
    screens.typeText(code.toLower().replace(QLatin1Char('-'), QLatin1Char(' ')));
    screens.pressKey(Qt::Key_Return);
    EXPECT_EQ(dialog.title(), QStringLiteral("Confirmer la connexion"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("instanceText"))), screens.simulator().address());
    EXPECT_EQ(screens.find(QStringLiteral("firmLine")), nullptr) << "a code names no firm";

    // The confirm button has the keyboard: Enter pairs.
    QQuickItem* confirm = screens.find(QStringLiteral("dialogConnect"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->hasActiveFocus());
    screens.pressKey(Qt::Key_Return);
    // Pairing is asynchronous; the results list gets its entry only when the dialog finishes.
    ASSERT_TRUE(test::waitUntil([&] { return !dialog.results().isEmpty(); }));
    // Exactly one result, true, so the dialog finished once and with success.
    EXPECT_EQ(dialog.results(), QVariantList{true});
    EXPECT_FALSE(dialog.shown());
    ASSERT_TRUE(relay.activeConnection().has_value());
    EXPECT_EQ(relay.activeConnection()->url(), screens.simulator().address());
    // The firm name comes from the simulated instance, not from the code.
    EXPECT_EQ(relay.activeConnection()->firmName(), QStringLiteral("Atelier Démo"));
}

TEST(ConnectionDialogScreen, PastedLinkStaysMaskedAndModifierKeepsWhatWasTyped) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    StationScreens screens;
    initializedRelay(screens);
    OpenedDialog dialog(screens);

    // Typed into the address field, which has the keyboard when the dialog opens.
    screens.typeText(QStringLiteral("pellix.invalid"));
    screens.click(QStringLiteral("codeField"));
    screens.typeText(QStringLiteral("ABCD"));

    const QString token = screens.simulator().printApi().newPairingToken();
    const QString link = screens.simulator().pairingLink(token, QStringLiteral("Poste quai 2"));
    screens.click(QStringLiteral("otherWaysToggle"));
    screens.click(QStringLiteral("linkField"));
    screens.typeText(link);
    QQuickItem* linkField = screens.find(QStringLiteral("linkField"));
    ASSERT_NE(linkField, nullptr);
    EXPECT_EQ(linkField->property("text").toString(), link);
    // Masked as one U+2022 bullet per character, while the text property keeps the link itself.
    EXPECT_EQ(linkField->property("displayText").toString(), QString(link.size(), QChar(0x2022)));
    // The pairing token must not appear in any visible text, whether in a label or in a field.
    for (const QString& shown : shownTexts(dialog.item())) {
        EXPECT_FALSE(shown.contains(token)) << "shown in clear: " << shown.toStdString();
    }

    screens.pressKey(Qt::Key_Return);
    EXPECT_EQ(dialog.title(), QStringLiteral("Confirmer la connexion"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("firmText"))), QStringLiteral("Atelier Démo"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("deviceText"))), QStringLiteral("Poste quai 2"));
    for (const QString& shown : shownTexts(dialog.item())) {
        EXPECT_FALSE(shown.contains(token)) << "shown in clear: " << shown.toStdString();
    }
    screens.screenshot("connection-dialog-confirm-link-1280");
    screens.resize({800, 720});
    screens.screenshot("connection-dialog-confirm-link-800");

    // Going back to edit drops the invitation, but keeps what was typed in all three fields.
    screens.click(QStringLiteral("dialogEdit"));
    EXPECT_EQ(dialog.title(), QStringLiteral("Connecter Pellix"));
    EXPECT_FALSE(dialog.holder->hasInvitation());
    EXPECT_EQ(textOf(screens.find(QStringLiteral("addressField"))),
              QStringLiteral("pellix.invalid"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("codeField"))), QStringLiteral("ABCD"));
    EXPECT_EQ(textOf(screens.find(QStringLiteral("linkField"))), link);
    EXPECT_TRUE(dialog.shown());
}

TEST(ConnectionDialogScreen, FailedPairingShowsTheErrorAndLetsThePersonTryAgain) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    StationScreens screens;
    app::RelayState& relay = initializedRelay(screens);
    OpenedDialog dialog(screens);
    // takeLink gives an empty string when it accepts the link.
    ASSERT_EQ(
        dialog.holder->takeLink(screens.simulator().pairingLink(QStringLiteral("ABCD-EFGH-JKMN"))),
        QString());
    test::processEvents(20ms);

    // A single 409 answer, delayed by 600 ms, keeps the pairing running long enough to check the
    // busy state of the button row.
    sim::Fault slowRefusal;
    slowRefusal.status = 409;
    slowRefusal.error = sim::Json("Code expiré. En demander un nouveau dans Pellix.");
    slowRefusal.headDelay = 600ms;
    slowRefusal.times = 1;
    screens.simulator().printApi().setFault(QStringLiteral("pairings"), slowRefusal);

    screens.click(QStringLiteral("dialogConnect"));
    // While the pairing runs nothing in the row reacts.
    QQuickItem* confirm = screens.find(QStringLiteral("dialogConnect"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(textOf(confirm), QStringLiteral("Connexion…"));
    for (const char* name : {"dialogCancel", "dialogEdit", "dialogConnect"}) {
        EXPECT_FALSE(screens.find(QString::fromLatin1(name))->isEnabled()) << name;
    }
    // Both clicks land on disabled buttons, so the dialog stays open and keeps its invitation.
    screens.click(QStringLiteral("dialogCancel"));
    screens.click(QStringLiteral("dialogEdit"));
    EXPECT_TRUE(dialog.shown());
    EXPECT_TRUE(dialog.holder->hasInvitation());

    QQuickItem* error = screens.waitFor(QStringLiteral("dialogError"));
    ASSERT_NE(error, nullptr);
    // The "Exception: " prefix is the one displayText gives an AppError, and the dialog shows the
    // same text as the relay engine.
    EXPECT_EQ(textOf(error),
              QStringLiteral("Exception: Code expiré. En demander un nouveau dans Pellix."));
    EXPECT_EQ(textOf(error), relay.errorText());
    EXPECT_EQ(error->property("color").value<QColor>(), QColor(QStringLiteral("#DC2626")));
    screens.screenshot("connection-dialog-refused-1280");
    // After the refusal the button row is enabled again, and the confirm step stays on screen.
    EXPECT_TRUE(test::waitUntil([&] { return confirm->isEnabled(); }));
    EXPECT_EQ(textOf(confirm), QStringLiteral("Connecter ce poste"));
    EXPECT_EQ(dialog.title(), QStringLiteral("Confirmer la connexion"));
    // A failed pairing does not finish the dialog.
    EXPECT_TRUE(dialog.results().isEmpty());
    EXPECT_FALSE(relay.activeConnection().has_value());

    // Annuler works again and ends the dialog without result.
    screens.click(QStringLiteral("dialogCancel"));
    EXPECT_FALSE(dialog.shown());
    // Cancelling finishes the dialog once, with false.
    EXPECT_EQ(dialog.results(), QVariantList{false});
}

TEST(ConnectionDialogScreen, LinkArrivingWhileOpenReplacesWhatItShows) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    StationScreens screens;
    app::RelayState& relay = initializedRelay(screens);
    OpenedDialog dialog(screens);
    sim::Simulator& simulator = screens.simulator();

    // A refused pairing leaves its error line…
    ASSERT_EQ(dialog.holder->takeLink(simulator.pairingLink(QStringLiteral("ABCD-EFGH-JKMN"),
                                                            QStringLiteral("Poste quai 1"))),
              QString());
    // Lets the dialog switch to the confirm step for the new invitation.
    test::processEvents(20ms);
    EXPECT_EQ(textOf(screens.find(QStringLiteral("deviceText"))), QStringLiteral("Poste quai 1"));
    screens.click(QStringLiteral("dialogConnect"));
    // The pairing is refused, and the test waits for the error line to appear.
    ASSERT_NE(screens.waitFor(QStringLiteral("dialogError")), nullptr);

    // …which a new link clears, and the new invitation is the one on display and paired.
    const QString token = simulator.printApi().newPairingToken(QStringLiteral("Poste quai 2"));
    ASSERT_EQ(dialog.holder->takeLink(simulator.pairingLink(token, QStringLiteral("Poste quai 2"))),
              QString());
    test::processEvents(20ms);
    EXPECT_EQ(screens.find(QStringLiteral("dialogError")), nullptr);
    EXPECT_EQ(textOf(screens.find(QStringLiteral("deviceText"))), QStringLiteral("Poste quai 2"));
    // The confirm button may be recreated while the new invitation loads, so it is looked up again
    // on each try.
    ASSERT_TRUE(test::waitUntil([&] {
        return screens.find(QStringLiteral("dialogConnect")) &&
               screens.find(QStringLiteral("dialogConnect"))->isEnabled();
    }));
    screens.click(QStringLiteral("dialogConnect"));
    ASSERT_TRUE(test::waitUntil([&] { return !dialog.results().isEmpty(); }));
    EXPECT_EQ(dialog.results(), QVariantList{true});
    ASSERT_TRUE(relay.activeConnection().has_value());
    // The connection carries the device name of the second link, not the first.
    EXPECT_EQ(relay.activeConnection()->deviceName(), QStringLiteral("Poste quai 2"));
}

TEST(ConnectionDialogScreen, KeyboardReachesEveryControlInReadingOrder) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    // Narrow and short: the open section does not fit and scrolls.
    StationOptions options;
    options.size = {800, 600};
    StationScreens screens(options);
    initializedRelay(screens);
    OpenedDialog dialog(screens);
    QQuickItem* scroller = screens.find(QStringLiteral("sheetScroller"));
    ASSERT_NE(scroller, nullptr);

    // The expected keyboard order, each control with the name a screen reader gives it.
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
        // "Annuler" is left out of the visibility check because it lies outside the scroller.
        if (QByteArray(step.name) != "dialogCancel") {
            const QRectF inView = scroller->mapRectToScene(scroller->boundingRect());
            const QRectF shown = item->mapRectToScene(item->boundingRect());
            EXPECT_TRUE(shown.top() >= inView.top() && shown.bottom() <= inView.bottom())
                << step.name << " should be scrolled into view: " << shown.top() << "–"
                << shown.bottom() << " in " << inView.top() << "–" << inView.bottom();
        }
        // The controls of the other ways exist only once the section is open, so Enter is pressed
        // here before Tab moves on.
        if (QByteArray(step.name) == "otherWaysToggle") {
            // Enter opens the section, whose controls come next.
            screens.pressKey(Qt::Key_Return);
            EXPECT_NE(screens.find(QStringLiteral("otherWaysContent")), nullptr);
        }
        // No Tab after the last control, so "Annuler" still has the keyboard for the Enter below.
        if (QByteArray(step.name) != "dialogCancel") {
            screens.pressKey(Qt::Key_Tab);
        }
    }
    // Enter on the focused "Annuler" ends the dialog without result.
    screens.pressKey(Qt::Key_Return);
    EXPECT_FALSE(dialog.shown());
    EXPECT_EQ(dialog.results(), QVariantList{false});
}

TEST(ConnectionDialogScreen, OpensTheInstancePageForNewStationsInTheBrowser) {
    if (auto reason = StationScreens::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    StationScreens screens;
    initializedRelay(screens);
    OpenedDialog dialog(screens);

    screens.typeText(typedAddress(screens));
    screens.click(QStringLiteral("otherWaysToggle"));
    screens.click(QStringLiteral("openPellixHere"));
    // The fake browser records each URL it is asked to open; exactly one means a single click
    // opened a single page.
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

    // A browser that cannot be reached gives the address message, the hint stays.
    screens.browser().succeed = false;
    screens.click(QStringLiteral("openPellixHere"));
    // The error points to the instance address, while the hint from the first opening stays.
    EXPECT_EQ(textOf(screens.find(QStringLiteral("dialogError"))),
              QStringLiteral("Vérifier l’adresse de l’instance, par exemple "
                             "https://ma-boutique.pellix.fr."));
    EXPECT_NE(screens.find(QStringLiteral("browserOpenedHint")), nullptr);
}

} // namespace
} // namespace pellix::screens::testing
