/*
 * Keeps the optional invitation behind the connection dialog and exposes its instance, firm and
 * device as plain strings, an empty text standing for an absent invitation, firm or device; every
 * replacement goes through set, which emits changed.
 */
#include "app/screens/invitation_holder.h"

#include "app/core/failure.h"

namespace pellix::app {

QString InvitationHolder::instance() const {
    return invitation_ ? invitation_->instance() : QString();
}

QString InvitationHolder::firm() const {
    return invitation_ ? invitation_->firm().value_or(QString()) : QString();
}

QString InvitationHolder::device() const {
    return invitation_ ? invitation_->device().value_or(QString()) : QString();
}

bool InvitationHolder::hasFirm() const {
    return invitation_ && invitation_->firm().has_value();
}

bool InvitationHolder::hasDevice() const {
    return invitation_ && invitation_->device().has_value();
}

void InvitationHolder::set(std::optional<ConnectionInvitation> invitation) {
    invitation_ = std::move(invitation);
    Q_EMIT changed();
}

// set runs only when parse returns, so a FormatError keeps the held invitation and emits no
// changed. The error's UTF-8 message is the refusal; an empty answer means accepted.
QString InvitationHolder::takeLink(const QString& link) {
    try {
        set(ConnectionInvitation::parse(link));
    } catch (const FormatError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

QString InvitationHolder::takeCode(const QString& address, const QString& code) {
    try {
        set(ConnectionInvitation::fromCode(address, code));
    } catch (const FormatError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace pellix::app
