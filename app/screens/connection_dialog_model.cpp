/*
 * Drives the connection dialog from three observed objects: the shared invitation holder decides
 * between the entry and the confirmation state, the relay state decides whether the confirm button
 * is usable and performs the pairing, and the browser opens the instance's page for new stations.
 * The typed fields stay in this model and reach the holder only through importCode or importLink;
 * the holder's changed signal then clears the error line. Both asynchronous operations check that
 * the model still exists and the dialog is still shown before writing a result, and connecting_
 * blocks edit, cancel and a second connect while a pairing runs.
 */
#include "app/screens/connection_dialog_model.h"

#include "app/providers/relay_state.h"
#include "app/screens/browser.h"
#include "app/services/relay_api.h"

#include <QUrl>

namespace pellix::app {

ConnectionDialogModel::ConnectionDialogModel(QObject* parent) : QObject(parent) {}

ConnectionDialogModel::~ConnectionDialogModel() = default;

// Rewires only on a real change. The old holder's connections to this model are dropped first, so
// a replaced holder can no longer clear the error line. invitationReplaced is called directly so
// the state properties are read again for the new holder, also when it is null.
void ConnectionDialogModel::setInvitation(InvitationHolder* invitation) {
    if (invitation_ == invitation) {
        return;
    }
    if (invitation_) {
        QObject::disconnect(invitation_, nullptr, this, nullptr);
    }
    invitation_ = invitation;
    if (invitation_) {
        QObject::connect(invitation_, &InvitationHolder::changed, this,
                         &ConnectionDialogModel::invitationReplaced);
    }
    Q_EMIT invitationChanged();
    invitationReplaced();
}

RelayState* ConnectionDialogModel::relay() const {
    return relay_.data();
}

// Same pattern as setInvitation; stateChanged follows relayChanged because canConnect and the
// other state properties read the relay.
void ConnectionDialogModel::setRelay(RelayState* state) {
    if (relay_ == state) {
        return;
    }
    if (relay_) {
        QObject::disconnect(relay_, nullptr, this, nullptr);
    }
    relay_ = state;
    if (relay_) {
        // Its busy and initialized flags decide the confirm button.
        QObject::connect(relay_, &RelayState::changed, this, &ConnectionDialogModel::stateChanged);
    }
    Q_EMIT relayChanged();
    Q_EMIT stateChanged();
}

Browser* ConnectionDialogModel::browser() const {
    return browser_.data();
}

void ConnectionDialogModel::setBrowser(Browser* opener) {
    if (browser_ == opener) {
        return;
    }
    browser_ = opener;
    Q_EMIT browserChanged();
}

void ConnectionDialogModel::setShown(bool shown) {
    if (shown_ == shown) {
        return;
    }
    shown_ = shown;
    Q_EMIT shownChanged();
}

void ConnectionDialogModel::setAddress(const QString& text) {
    if (address_ != text) {
        address_ = text;
        Q_EMIT fieldsChanged();
    }
}

void ConnectionDialogModel::setCode(const QString& text) {
    if (code_ != text) {
        code_ = text;
        Q_EMIT fieldsChanged();
    }
}

void ConnectionDialogModel::setLink(const QString& text) {
    if (link_ != text) {
        link_ = text;
        Q_EMIT fieldsChanged();
    }
}

bool ConnectionDialogModel::confirming() const {
    return invitation_ && invitation_->hasInvitation();
}

QString ConnectionDialogModel::title() const {
    return confirming() ? QStringLiteral("Confirmer la connexion")
                        : QStringLiteral("Connecter Pellix");
}

// Every condition must hold: an invitation is held, no pairing runs, and a relay exists that is
// initialized, not busy and not update-locked. A null relay disables the button.
bool ConnectionDialogModel::canConnect() const {
    // An engine that is locked for an update would ignore the pairing; the button says so.
    return confirming() && !connecting_ && relay_ && relay_->initialized() && !relay_->busy() &&
           !relay_->updateLocked();
}

QString ConnectionDialogModel::connectLabel() const {
    return connecting_ ? QStringLiteral("Connexion…") : QStringLiteral("Connecter ce poste");
}

// The generic station name is used both without an invitation and when the held invitation carries
// no device.
QString ConnectionDialogModel::deviceLine() const {
    return invitation_ && invitation_->hasDevice() ? invitation_->device()
                                                   : QStringLiteral("Poste d’impression");
}

QString ConnectionDialogModel::addressHint() {
    return QStringLiteral("ma-boutique.pellix.fr");
}

QString ConnectionDialogModel::exampleAddress() {
    return QStringLiteral("https://") + addressHint();
}

QString ConnectionDialogModel::addressMessage() {
    return QStringLiteral("Vérifier l’adresse de l’instance, par exemple ") + exampleAddress() +
           QStringLiteral(".");
}

QString ConnectionDialogModel::newStationPath() {
    return QStringLiteral("/admin/print_devices/new");
}

// The holder is left as it is, so a dialog reopened on a pending invitation still shows the
// confirmation state. Two signals are needed because the fields and the error line or
// browserOpened belong to different notifiers.
void ConnectionDialogModel::reset() {
    address_.clear();
    code_.clear();
    link_.clear();
    errorLine_.clear();
    browserOpened_ = false;
    Q_EMIT fieldsChanged();
    Q_EMIT stateChanged();
}

// A null holder makes this do nothing. On success the holder emits changed, which runs
// invitationReplaced; only a refusal needs handling here.
void ConnectionDialogModel::importCode() {
    if (!invitation_) {
        return;
    }
    // The holder's change clears the error line and shows the confirmation state.
    const QString refusal = invitation_->takeCode(address_, code_);
    if (!refusal.isEmpty()) {
        setErrorLine(refusal);
    }
}

void ConnectionDialogModel::importLink() {
    if (!invitation_) {
        return;
    }
    const QString refusal = invitation_->takeLink(link_);
    if (!refusal.isEmpty()) {
        setErrorLine(refusal);
    }
}

// Clearing the holder makes confirming false, which is what switches the dialog back to the entry
// state; the typed fields are not touched.
void ConnectionDialogModel::edit() {
    if (!connecting_ && invitation_) {
        invitation_->clear();
    }
}

void ConnectionDialogModel::cancel() {
    if (!connecting_) {
        Q_EMIT finished(false);
    }
}

// The returned task is dropped: the coroutine runs until its first suspension and then goes on by
// itself.
void ConnectionDialogModel::openPellix() {
    runOpenPellix();
}

void ConnectionDialogModel::connect() {
    runConnect();
}

QCoro::Task<> ConnectionDialogModel::runOpenPellix() {
    const QPointer<ConnectionDialogModel> self(this);
    // Any failure on the way, the address's or the browser's, gives the one message.
    bool opened = false;
    // The page is the normalized address followed by newStationPath. Any std::exception thrown
    // while building the URL or opening it counts as a failed open, as does a missing browser.
    try {
        const QUrl page(RelayApi::normalizeUrl(address_) + newStationPath());
        opened = browser_ && browser_->open(page);
    } catch (const std::exception&) {
        opened = false;
    }
    // Nothing is written once the model is gone or the dialog has been hidden.
    if (!self || !shown_) {
        co_return;
    }
    if (opened) {
        browserOpened_ = true;
        errorLine_.clear();
        Q_EMIT stateChanged();
    } else {
        setErrorLine(addressMessage());
    }
}

QCoro::Task<> ConnectionDialogModel::runConnect() {
    const QPointer<ConnectionDialogModel> self(this);
    // The invitation on display; nothing to do when the button could not be pressed.
    if (!canConnect()) {
        co_return;
    }
    // Copied before the wait, so a holder cleared or replaced during the pairing does not change
    // what is paired; canConnect has already proved the optional holds a value.
    const ConnectionInvitation invitation = *invitation_->invitation();
    // A QPointer, so a relay destroyed during the wait is seen as null afterwards.
    const QPointer<RelayState> relay = relay_;
    connecting_ = true;
    Q_EMIT stateChanged();
    // The engine clears its error when the pairing starts and sets it when it fails.
    co_await relay->pair(invitation.instance(), invitation.pairingToken());
    // After the wait the model itself may be destroyed; no member may be touched then.
    if (!self) {
        co_return;
    }
    connecting_ = false;
    // connecting_ is already cleared on this path, so the buttons come back even when the dialog
    // was hidden meanwhile.
    if (!shown_ || !relay) {
        Q_EMIT stateChanged();
        co_return;
    }
    const QString error = relay->errorText();
    // An empty error text after the pairing counts as success.
    if (error.isEmpty()) {
        Q_EMIT stateChanged();
        Q_EMIT finished(true);
        co_return;
    }
    setErrorLine(error);
}

// Runs on every change of the holder and when the holder is replaced.
void ConnectionDialogModel::invitationReplaced() {
    errorLine_.clear();
    Q_EMIT stateChanged();
}

void ConnectionDialogModel::setErrorLine(const QString& text) {
    errorLine_ = text;
    Q_EMIT stateChanged();
}

} // namespace pellix::app
