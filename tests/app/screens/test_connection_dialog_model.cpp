// The connection dialog's decisions without pixels: imports, the error line, the browser, the
// buttons' rules and the pairing against the simulated instance.

#include "app/models/connection_invitation.h"
#include "app/screens/browser.h"
#include "app/screens/connection_dialog_model.h"
#include "tests/app/providers/relay_state/relay_fixtures.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pellix::app::testing {
namespace {

// Implements engine::UrlOpener by appending every URL it is asked to open to `opened` and
// answering with `succeed`, so a test can see exactly what reached the browser and can make the
// browser refuse.
class RecordingOpener : public engine::UrlOpener {
public:
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return succeed;
    }
    std::vector<QUrl> opened;
    bool succeed = true;
};

// A shown dialog on a holder of its own, without a relay engine.
struct Dialog {
    Dialog() {
        model.setInvitation(&holder);
        model.setBrowser(&browser);
        model.setShown(true);
    }
    InvitationHolder holder;
    RecordingOpener opener;
    // Members are built in declaration order, so `opener` exists before `browser` takes it. They
    // are destroyed in reverse, so `model` goes first, before the holder and browser it points to.
    Browser browser{opener};
    ConnectionDialogModel model;
};

// A complete link with an instance and a pairing token. Tests append a firm, a device or a second
// pairing_token to it.
const QString kLinkBase = QStringLiteral("pellixprint://connect?instance=atelier.pellix.fr"
                                         "&pairing_token=abcd-efgh-jkmn");

TEST(ConnectionDialogModelTest, ImportsATypedCodeOrShowsTheFormatMessageAlone) {
    const struct {
        const char* address;
        const char* code;
        QString error; // empty: accepted
        const char* instance;
    } cases[] = {
        // Enter in the code field with no address yet.
        {"", "ABCD-EFGH-JKMN", ConnectionInvitation::badUrlMessage(), ""},
        {"atelier.pellix.fr", "", ConnectionInvitation::badCodeMessage(), ""},
        // The address is read first.
        {"http://atelier.pellix.fr", "bad", ConnectionInvitation::badUrlMessage(), ""},
        {"atelier.pellix.fr/admin", "ABCD-EFGH-JKMN", ConnectionInvitation::badUrlMessage(), ""},
        {"atelier.pellix.fr", "ABCD-EFGH-JKMU", ConnectionInvitation::badCodeMessage(), ""},
        {"atelier.pellix.fr", "ABCD-EFGH-JKM", ConnectionInvitation::badCodeMessage(), ""},
        // Small letters with spaces or dashes, capitals and a trailing slash in the address.
        {" Atelier.Pellix.FR/ ", "abcd efgh jkmn", QString(), "https://atelier.pellix.fr"},
        {"127.0.0.1:8443", "abcd-efgh-jkmn", QString(), "https://127.0.0.1:8443"},
    };
    for (const auto& entry : cases) {
        // Labels any failure with the case's address and code, since the loop body is shared.
        SCOPED_TRACE(std::string(entry.address) + " / " + entry.code);
        Dialog dialog;
        dialog.model.setAddress(QString::fromUtf8(entry.address));
        dialog.model.setCode(QString::fromUtf8(entry.code));
        dialog.model.importCode();
        EXPECT_EQ(dialog.model.errorLine(), entry.error);
        // confirming() is true exactly when the error line is empty.
        EXPECT_EQ(dialog.model.confirming(), entry.error.isEmpty());
        EXPECT_EQ(dialog.holder.instance(), QString::fromUtf8(entry.instance));
        if (entry.error.isEmpty()) {
            EXPECT_EQ(dialog.model.title(), QStringLiteral("Confirmer la connexion"));
            EXPECT_FALSE(dialog.holder.hasFirm()) << "a code names no firm";
            ASSERT_TRUE(dialog.holder.invitation());
            EXPECT_EQ(dialog.holder.invitation()->pairingToken(), QStringLiteral("ABCDEFGHJKMN"));
        } else {
            EXPECT_EQ(dialog.model.title(), QStringLiteral("Connecter Pellix"));
        }
    }
}

// A bare https address is "not a link". A link without a token, or with the token twice, is
// incomplete. The firm is read with '+' as a space and the device with %20 decoded. Without a
// device, deviceLine falls back to the station's generic name.
TEST(ConnectionDialogModelTest, ImportsAPastedLinkWithWhatItAnnounces) {
    const struct {
        QString link;
        QString error;
        const char* firm;
        const char* deviceLine;
    } cases[] = {
        {QStringLiteral("https://atelier.pellix.fr"), ConnectionInvitation::notALinkMessage(), "",
         "Poste d’impression"},
        {QStringLiteral("pellixprint://connect?instance=atelier.pellix.fr"),
         ConnectionInvitation::incompleteLinkMessage(), "", "Poste d’impression"},
        {kLinkBase + QStringLiteral("&pairing_token=abcd-efgh-jkmn"),
         ConnectionInvitation::incompleteLinkMessage(), "", "Poste d’impression"},
        {kLinkBase, QString(), "", "Poste d’impression"},
        // A firm without a device: the station's generic name under the firm.
        {kLinkBase + QStringLiteral("&firm=Atelier+Nord"), QString(), "Atelier Nord",
         "Poste d’impression"},
        {kLinkBase + QStringLiteral("&firm=Atelier+Nord&device=Poste%20quai%202"), QString(),
         "Atelier Nord", "Poste quai 2"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.link.toStdString());
        Dialog dialog;
        dialog.model.setLink(entry.link);
        dialog.model.importLink();
        EXPECT_EQ(dialog.model.errorLine(), entry.error);
        EXPECT_EQ(dialog.model.confirming(), entry.error.isEmpty());
        EXPECT_EQ(dialog.holder.firm(), QString::fromUtf8(entry.firm));
        EXPECT_EQ(dialog.model.deviceLine(), QString::fromUtf8(entry.deviceLine));
    }
}

// The error line is cleared by changes to the holder, not only by the model's own actions.
// takeLink returns an empty string when it accepts a link, the same convention as errorLine.
TEST(ConnectionDialogModelTest, EveryChangeOfTheHolderClearsTheErrorLine) {
    Dialog dialog;
    ASSERT_EQ(dialog.holder.takeLink(kLinkBase + QStringLiteral("&device=Poste%201")), QString());

    // A refused import keeps the invitation on display.
    dialog.model.setLink(QStringLiteral("pellixprint://elsewhere"));
    dialog.model.importLink();
    EXPECT_EQ(dialog.model.errorLine(), ConnectionInvitation::notALinkMessage());
    EXPECT_EQ(dialog.model.deviceLine(), QStringLiteral("Poste 1"));

    // A link arriving from outside replaces it and clears the line.
    ASSERT_EQ(dialog.holder.takeLink(kLinkBase + QStringLiteral("&device=Poste%202")), QString());
    EXPECT_EQ(dialog.model.errorLine(), QString());
    EXPECT_EQ(dialog.model.deviceLine(), QStringLiteral("Poste 2"));

    dialog.model.importLink();
    ASSERT_FALSE(dialog.model.errorLine().isEmpty());
    // "Modifier" empties the holder: entry state, no error line, the fields as typed.
    dialog.model.edit();
    EXPECT_FALSE(dialog.model.confirming());
    EXPECT_EQ(dialog.model.errorLine(), QString());
    EXPECT_EQ(dialog.model.link(), QStringLiteral("pellixprint://elsewhere"));
}

TEST(ConnectionDialogModelTest, OpensThePageForNewStationsOrShowsTheOneAddressMessage) {
    const QString message = QStringLiteral(
        "Vérifier l’adresse de l’instance, par exemple https://ma-boutique.pellix.fr.");
    const struct {
        const char* address;
        bool browserAnswers;
        const char* opened; // empty: nothing reaches the browser
    } cases[] = {
        {" Atelier.Pellix.fr/ ", true, "https://atelier.pellix.fr/admin/print_devices/new"},
        {"127.0.0.1:8443", true, "https://127.0.0.1:8443/admin/print_devices/new"},
        {"atelier.pellix.fr:443", true, "https://atelier.pellix.fr/admin/print_devices/new"},
        {"", true, ""},
        {"http://atelier.pellix.fr", true, ""},
        {"atelier.pellix.fr/admin", true, ""},
        {"atelier.pellix.fr?x=1", true, ""},
        // A valid address that the browser refuses gives the same message.
        {"atelier.pellix.fr", false, "https://atelier.pellix.fr/admin/print_devices/new"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.address);
        Dialog dialog;
        dialog.opener.succeed = entry.browserAnswers;
        dialog.model.setAddress(QString::fromUtf8(entry.address));
        // test::run drives the coroutine to its end before the checks.
        test::run(dialog.model.runOpenPellix());
        // browserOpened is expected only when a URL was handed over and the opener returned true.
        const bool opened = std::string(entry.opened).size() > 0 && entry.browserAnswers;
        if (std::string(entry.opened).empty()) {
            EXPECT_TRUE(dialog.opener.opened.empty());
        } else {
            ASSERT_EQ(dialog.opener.opened.size(), 1u);
            EXPECT_EQ(dialog.opener.opened[0], QUrl(QString::fromUtf8(entry.opened)));
        }
        EXPECT_EQ(dialog.model.browserOpened(), opened);
        EXPECT_EQ(dialog.model.errorLine(), opened ? QString() : message);
    }
}

// Once browserOpened() is true, it stays true through a later refused open, which still sets the
// error line. Only reset() clears it, together with the address and the error line.
TEST(ConnectionDialogModelTest, TheBrowserHintStaysForTheRestOfTheDialog) {
    Dialog dialog;
    // An earlier error line goes once the page is open.
    dialog.model.importCode();
    ASSERT_FALSE(dialog.model.errorLine().isEmpty());
    dialog.model.setAddress(QStringLiteral("atelier.pellix.fr"));
    test::run(dialog.model.runOpenPellix());
    EXPECT_TRUE(dialog.model.browserOpened());
    EXPECT_EQ(dialog.model.errorLine(), QString());

    // The second attempt is refused by the opener. The hint stays while the address message comes
    // back.
    dialog.opener.succeed = false;
    test::run(dialog.model.runOpenPellix());
    EXPECT_TRUE(dialog.model.browserOpened());
    EXPECT_FALSE(dialog.model.errorLine().isEmpty());

    // Without a browser at all: the same message.
    dialog.model.setBrowser(nullptr);
    dialog.model.reset();
    test::run(dialog.model.runOpenPellix());
    EXPECT_FALSE(dialog.model.browserOpened());
    EXPECT_EQ(dialog.model.errorLine(), ConnectionDialogModel::addressMessage());

    // A new opening starts blank.
    dialog.model.reset();
    EXPECT_EQ(dialog.model.address(), QString());
    EXPECT_EQ(dialog.model.errorLine(), QString());
    EXPECT_FALSE(dialog.model.browserOpened());
}

// The dialog on a real relay engine, paired against the simulated instance.
class ConnectionDialogPairingTest : public RelayEngineTest {
protected:
    // Unlike Dialog, this fixture gives the model a real RelayState, so canConnect and runConnect
    // depend on the engine's loading, lock and busy state.
    ConnectionDialogPairingTest() {
        model.setInvitation(&holder);
        model.setShown(true);
        model.setRelay(&state());
    }

    // Gives the holder a code for the simulator's address. A fatal assertion inside this helper
    // ends only the helper, so the tests go on with whatever the holder then holds.
    void holdCode(const QString& code) {
        ASSERT_EQ(holder.takeCode(simulator_.address(), code), QString());
    }

    InvitationHolder holder;
    ConnectionDialogModel model;
    // Records each `finished` emission with its arguments. The tests read argument 0 as the
    // success flag.
    QSignalSpy finished{&model, &ConnectionDialogModel::finished};
};

// Connecting needs all three: a loaded engine, no update lock and a held invitation. While locked,
// runConnect sends nothing to /pairings and emits nothing. With the holder cleared, only Cancel
// stays available.
TEST_F(ConnectionDialogPairingTest, ConfirmButtonFollowsTheEngineAndTheInvitation) {
    holdCode(instance().newPairingCode());
    EXPECT_FALSE(model.canConnect()) << "the engine has not loaded its state yet";
    test::run(state().initialize());
    EXPECT_TRUE(model.canConnect());
    EXPECT_TRUE(model.canCancel());
    EXPECT_TRUE(model.canEdit());
    EXPECT_EQ(model.connectLabel(), QStringLiteral("Connecter ce poste"));

    state().setUpdateLocked(true);
    EXPECT_FALSE(model.canConnect()) << "the engine would ignore the pairing";
    test::run(model.runConnect());
    EXPECT_EQ(requestsTo(QStringLiteral("/pairings")), 0);
    EXPECT_EQ(finished.count(), 0) << "an ignored pairing is no connection added";
    state().setUpdateLocked(false);

    holder.clear();
    EXPECT_FALSE(model.canConnect());
    EXPECT_FALSE(model.canEdit());
    EXPECT_TRUE(model.canCancel());
}

// The pairing code carries a device name, and the active connection that the engine adds
// afterwards must report that same name.
TEST_F(ConnectionDialogPairingTest, PairingEndsTheDialogWithAConnectionAdded) {
    test::run(state().initialize());
    holdCode(instance().newPairingCode(QStringLiteral("Poste quai 3")));

    bool sawConnecting = false;
    // Runs on every engine change. Each busy notification overwrites the flag, so it records the
    // controls as they stood at the last busy change.
    QObject::connect(&state(), &RelayState::changed, [&] {
        if (state().busy()) {
            sawConnecting = model.connecting() && !model.canConnect() && !model.canCancel() &&
                            !model.canEdit() &&
                            model.connectLabel() == QStringLiteral("Connexion…");
        }
    });
    test::run(model.runConnect());
    EXPECT_TRUE(sawConnecting);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toBool(), true);
    EXPECT_FALSE(model.connecting());
    ASSERT_TRUE(state().activeConnection());
    EXPECT_EQ(state().activeConnection()->deviceName(), QStringLiteral("Poste quai 3"));
}

// The simulator refuses a code it never issued. The model mirrors the engine's error text but
// stays on confirmation with Connect enabled, so another try is possible.
TEST_F(ConnectionDialogPairingTest, RefusedPairingShowsTheEngineErrorAndAllowsAnotherTry) {
    test::run(state().initialize());
    holdCode(QStringLiteral("ABCD-EFGH-JKMN")); // never issued by the instance
    test::run(model.runConnect());
    EXPECT_EQ(finished.count(), 0);
    ASSERT_TRUE(state().error());
    EXPECT_EQ(model.errorLine(), *state().error());
    EXPECT_FALSE(model.connecting());
    EXPECT_TRUE(model.confirming()) << "the person stays on the confirmation";
    EXPECT_TRUE(model.canConnect());
    EXPECT_EQ(model.connectLabel(), QStringLiteral("Connecter ce poste"));

    // A new invitation (a link from outside) clears the line and pairs.
    holdCode(instance().newPairingCode());
    EXPECT_EQ(model.errorLine(), QString());
    test::run(model.runConnect());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());
}

// The pairing reply is delayed by the fault. Cancel, edit and a second runConnect during it are
// all ignored: the invitation stays, only one request is sent and only one `finished` follows.
TEST_F(ConnectionDialogPairingTest, NothingInterruptsARunningPairing) {
    test::run(state().initialize());
    holdCode(instance().newPairingCode());
    sim::Fault slow;
    slow.headDelay = 300ms;
    instance().setFault(QStringLiteral("pairings"), slow);

    bool done = false;
    auto pairing = [&]() -> QCoro::Task<> {
        co_await model.runConnect();
        done = true;
    };
    // Calling the coroutine starts it. It runs until it suspends inside runConnect, so
    // connecting() is already true on the next line.
    pairing();
    ASSERT_TRUE(model.connecting());
    model.cancel();
    model.edit();
    test::run(model.runConnect()); // a second press while the first runs
    EXPECT_TRUE(holder.hasInvitation());
    EXPECT_EQ(finished.count(), 0);
    // Processes events until the first pairing's coroutine has finished.
    test::spinUntilDone(done);
    EXPECT_EQ(requestsTo(QStringLiteral("/pairings")), 1);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());
}

// The unissued code makes the engine refuse. Because the dialog was hidden first, the refusal
// leaves no error line and emits nothing.
TEST_F(ConnectionDialogPairingTest, ADialogClosedWhilePairingEndsQuietly) {
    test::run(state().initialize());
    holdCode(QStringLiteral("ABCD-EFGH-JKMN"));
    bool done = false;
    auto pairing = [&]() -> QCoro::Task<> {
        co_await model.runConnect();
        done = true;
    };
    pairing();
    model.setShown(false);
    test::spinUntilDone(done);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(model.errorLine(), QString()) << "nothing is shown on a closed dialog";
    EXPECT_FALSE(model.connecting());
}

TEST_F(ConnectionDialogPairingTest, ADialogDestroyedWhilePairingLeavesTheEngineWorking) {
    test::run(state().initialize());
    holdCode(instance().newPairingCode());
    auto dialog = std::make_unique<ConnectionDialogModel>();
    dialog->setInvitation(&holder);
    dialog->setRelay(&state());
    dialog->setShown(true);
    // Starts the pairing without awaiting it, so the engine is already busy when the model is
    // destroyed.
    dialog->connect();
    ASSERT_TRUE(state().busy());
    dialog.reset();
    // The engine finishes the pairing on its own and keeps the connection, even though no dialog
    // is left to hear about it.
    ASSERT_TRUE(test::waitUntil([&] { return !state().busy(); }));
    EXPECT_TRUE(state().activeConnection());
}

} // namespace
} // namespace pellix::app::testing
