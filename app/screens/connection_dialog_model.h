#pragma once

#include "app/screens/invitation_holder.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

Q_MOC_INCLUDE("app/providers/relay_state.h")
Q_MOC_INCLUDE("app/screens/browser.h")

namespace pellix::app {

class Browser;
class RelayState;

// The connection dialog's decisions and operations. The dialog is in its entry state while the
// shared holder is empty and in its confirmation state while it holds an invitation; the three
// fields keep what was typed across both states. Every change of the holder clears the error
// line.
class ConnectionDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The relay screen's holder, shared with it.
    Q_PROPERTY(pellix::app::InvitationHolder* invitation READ invitation WRITE setInvitation NOTIFY
                   invitationChanged)
    // The relay engine (AppScope.relayState): its `busy` and `initialized` decide the confirm
    // button, its `pair` pairs.
    Q_PROPERTY(pellix::app::RelayState* relay READ relay WRITE setRelay NOTIFY relayChanged)
    // The default browser (AppScope.browser).
    Q_PROPERTY(pellix::app::Browser* browser READ browser WRITE setBrowser NOTIFY browserChanged)
    // Whether the dialog is on display; what an operation finds after its wait depends on it.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)

    // The three fields, as typed.
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY fieldsChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
    Q_PROPERTY(QString link READ link WRITE setLink NOTIFY fieldsChanged)

    Q_PROPERTY(bool confirming READ confirming NOTIFY stateChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(QString errorLine READ errorLine NOTIFY stateChanged)
    Q_PROPERTY(bool browserOpened READ browserOpened NOTIFY stateChanged)
    Q_PROPERTY(bool connecting READ connecting NOTIFY stateChanged)
    Q_PROPERTY(bool canCancel READ canCancel NOTIFY stateChanged)
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY stateChanged)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY stateChanged)
    Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY stateChanged)
    // The line under the firm: the invitation's device, or the generic name of a station.
    Q_PROPERTY(QString deviceLine READ deviceLine NOTIFY stateChanged)
    Q_PROPERTY(QString addressHint READ addressHint CONSTANT)

public:
    explicit ConnectionDialogModel(QObject* parent = nullptr);
    ~ConnectionDialogModel() override;

    InvitationHolder* invitation() const { return invitation_; }
    void setInvitation(InvitationHolder* invitation);
    RelayState* relay() const;
    void setRelay(RelayState* relay);
    Browser* browser() const;
    void setBrowser(Browser* browser);
    bool shown() const { return shown_; }
    void setShown(bool shown);

    const QString& address() const { return address_; }
    void setAddress(const QString& text);
    const QString& code() const { return code_; }
    void setCode(const QString& text);
    const QString& link() const { return link_; }
    void setLink(const QString& text);

    bool confirming() const;
    QString title() const;
    const QString& errorLine() const { return errorLine_; }
    bool browserOpened() const { return browserOpened_; }
    bool connecting() const { return connecting_; }
    bool canCancel() const { return !connecting_; }
    bool canEdit() const { return confirming() && !connecting_; }
    bool canConnect() const;
    QString connectLabel() const;
    QString deviceLine() const;
    static QString addressHint();

    // The address that openPellix names when it cannot open the page.
    static QString exampleAddress();
    // "Vérifier l’adresse de l’instance, par exemple https://…."
    static QString addressMessage();
    // The page of an instance where a new station is named.
    static QString newStationPath();

    // A fresh dialog: empty fields, no error line, no opened browser, the holder as it is.
    Q_INVOKABLE void reset();

    // The typed address and code, or the pasted link, into the holder; a refusal shows the
    // format error's message in the error line and leaves the holder as it was.
    Q_INVOKABLE void importCode();
    Q_INVOKABLE void importLink();

    // "Modifier": back to the entry state, the fields as they were. Ignored while connecting.
    Q_INVOKABLE void edit();
    // "Annuler": ends the dialog without result. Ignored while connecting.
    Q_INVOKABLE void cancel();

    // Start the asynchronous operations below without waiting for them.
    Q_INVOKABLE void openPellix();
    Q_INVOKABLE void connect();

    // Opens the instance's page for new stations in the browser.
    QCoro::Task<> runOpenPellix();
    // Pairs with the held invitation; ends the dialog with true when the relay engine reports
    // no error, else shows that error and lets the person try again.
    QCoro::Task<> runConnect();

Q_SIGNALS:
    void invitationChanged();
    void relayChanged();
    void browserChanged();
    void shownChanged();
    void fieldsChanged();
    void stateChanged();
    // The dialog ends: true when a connection was added.
    void finished(bool added);

private:
    void invitationReplaced();
    void setErrorLine(const QString& text);

    QPointer<InvitationHolder> invitation_;
    QPointer<RelayState> relay_;
    QPointer<Browser> browser_;
    bool shown_ = false;
    QString address_;
    QString code_;
    QString link_;
    QString errorLine_;
    bool browserOpened_ = false;
    bool connecting_ = false;
};

} // namespace pellix::app
