#pragma once

#include <QString>
#include <optional>

namespace pellix::app {

// An invitation to pair with a Pellix instance: the instance's normalized address and the
// pairing token, from a pairing link or from an address typed with a short code. The pairing
// token is a credential: it is sent to the pairing call and nowhere else.
class ConnectionInvitation {
public:
    // From a link "pellixprint://connect?instance=…&pairing_token=…[&firm=…][&device=…]".
    // Throws FormatError with one of the fixed messages below.
    static ConnectionInvitation parse(const QString& text);

    // From an address and a code typed by hand; firm and device are none. Throws FormatError.
    static ConnectionInvitation fromCode(const QString& instance, const QString& code);

    // The 12-character code without spaces and hyphens, upper case, with O, I and L read as
    // 0, 1 and 1. Throws FormatError.
    static QString normalizeCode(const QString& code);

    // The fixed messages of the format errors.
    static QString notALinkMessage();
    static QString incompleteLinkMessage();
    static QString badCodeMessage();
    static QString badUrlMessage();

    const QString& instance() const { return instance_; }
    const QString& pairingToken() const { return pairingToken_; }
    const std::optional<QString>& firm() const { return firm_; }
    const std::optional<QString>& device() const { return device_; }

private:
    ConnectionInvitation(QString instance, QString pairingToken, std::optional<QString> firm,
                         std::optional<QString> device);

    QString instance_;
    QString pairingToken_;
    std::optional<QString> firm_;
    std::optional<QString> device_;
};

} // namespace pellix::app
