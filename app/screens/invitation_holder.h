#pragma once

#include "app/models/connection_invitation.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace pellix::app {

// The invitation that the next or the open connection dialog shows. The relay screen owns it and
// fills it when a pairing link arrives; the dialog observes it, fills it from a typed code or a
// pasted link and empties it. The pairing token stays in C++: the screens see the invitation's
// instance, firm and device only.
class InvitationHolder : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hasInvitation READ hasInvitation NOTIFY changed)
    Q_PROPERTY(QString instance READ instance NOTIFY changed)
    Q_PROPERTY(QString firm READ firm NOTIFY changed)
    Q_PROPERTY(QString device READ device NOTIFY changed)
    Q_PROPERTY(bool hasFirm READ hasFirm NOTIFY changed)
    Q_PROPERTY(bool hasDevice READ hasDevice NOTIFY changed)

public:
    using QObject::QObject;

    const std::optional<ConnectionInvitation>& invitation() const { return invitation_; }
    bool hasInvitation() const { return invitation_.has_value(); }
    QString instance() const;
    QString firm() const;
    QString device() const;
    bool hasFirm() const;
    bool hasDevice() const;

    // Replaces what is held; observers hear of every change.
    void set(std::optional<ConnectionInvitation> invitation);
    Q_INVOKABLE void clear() { set(std::nullopt); }

    // Reads a pairing link into the holder. Answers the format error's message and keeps the
    // former invitation when the link is refused; answers an empty text on success.
    Q_INVOKABLE QString takeLink(const QString& link);
    // The same with an address and a code typed by hand.
    Q_INVOKABLE QString takeCode(const QString& address, const QString& code);

Q_SIGNALS:
    void changed();

private:
    std::optional<ConnectionInvitation> invitation_;
};

} // namespace pellix::app
