/*
 * Turns a pairing link, or an address typed with a short code, into a ConnectionInvitation, and
 * throws FormatError with a fixed message when the input is refused. parse checks the link's
 * scheme, host and shape, then splits the query itself so that a repeated key stays visible. It
 * needs exactly one instance and one pairing_token, keeps the token as written when it is a long
 * token, and otherwise reads it as a short code through normalizeCode. fromCode runs the same
 * address and code normalization on hand-typed values.
 */
#include "app/models/connection_invitation.h"

#include "app/core/failure.h"
#include "app/services/relay_api.h"

#include <QList>
#include <QRegularExpression>
#include <QUrl>
#include <utility>

namespace pellix::app {

QString ConnectionInvitation::notALinkMessage() {
    return QStringLiteral("Ce lien n’est pas un lien de connexion Pellix Print.");
}
QString ConnectionInvitation::incompleteLinkMessage() {
    return QStringLiteral("Lien de connexion incomplet.");
}
QString ConnectionInvitation::badCodeMessage() {
    return QStringLiteral("Saisir les 12 caractères du code affiché dans Pellix.");
}
QString ConnectionInvitation::badUrlMessage() {
    return QStringLiteral("Saisir l’URL HTTPS de l’instance Pellix, sans chemin.");
}

namespace {

// Whole-text matches: anchoredPattern ends at the text's very end, where "$" would also accept
// a final line end (a token followed by an encoded "%0A").
const QRegularExpression& longTokenPattern() {
    // Exactly 43 characters, each a letter, a digit, '_' or '-'; any other length or character
    // sends the token to normalizeCode.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
    return pattern;
}

const QRegularExpression& codePattern() {
    // Twelve characters from the digits and the upper-case letters except I, L, O and U.
    // normalizeCode maps I, L and O to digits before this check, so a U is the only one of those
    // letters that can still fail it.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-HJKMNP-TV-Z]{12}")));
    return pattern;
}

// A query value as browsers write it: "+" is a space, then percent escapes in UTF-8.
QString decodeQueryPart(QString part) {
    // The '+' goes before percent decoding, so an escaped "%2B" ends up as a literal plus and not
    // as a space.
    part.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(part.toUtf8());
}

// Every value given for each key, in order, from the query as written in the link.
QList<std::pair<QString, QString>> queryItems(const QUrl& url) {
    QList<std::pair<QString, QString>> items;
    // The query is cut on '&' and '=' before anything is decoded, so an escaped '&' or '=' inside
    // a value stays part of that value.
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty()) {
        return items;
    }
    for (const QString& item : query.split(QLatin1Char('&'))) {
        // Empty items, such as those left by "&&" or by a trailing '&', add nothing.
        if (item.isEmpty()) {
            continue;
        }
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        // A key without '=' still counts as one occurrence, with an empty value. A bare
        // "pairing_token" therefore passes the count check and then fails as a code.
        if (equals < 0) {
            items.append({decodeQueryPart(item), QString()});
        } else {
            // Only the first '=' splits the item: "a=b=c" gives the key "a" and the value "b=c".
            items.append(
                {decodeQueryPart(item.left(equals)), decodeQueryPart(item.mid(equals + 1))});
        }
    }
    return items;
}

QList<QString> valuesOf(const QList<std::pair<QString, QString>>& items, const QString& key) {
    QList<QString> values;
    for (const auto& [name, value] : items) {
        if (name == key) {
            values.append(value);
        }
    }
    return values;
}

std::optional<QString> optionalValue(const QList<std::pair<QString, QString>>& items,
                                     const QString& key) {
    const QList<QString> values = valuesOf(items, key);
    if (values.isEmpty()) {
        return std::nullopt;
    }
    // For firm and device, the first of several values wins. Instance and token must instead occur
    // exactly once.
    return values.first();
}

} // namespace

ConnectionInvitation::ConnectionInvitation(QString instance, QString pairingToken,
                                           std::optional<QString> firm,
                                           std::optional<QString> device)
    : instance_(std::move(instance))
    , pairingToken_(std::move(pairingToken))
    , firm_(std::move(firm))
    , device_(std::move(device)) {}

QString ConnectionInvitation::normalizeCode(const QString& code) {
    QString normalized;
    normalized.reserve(code.size());
    for (const QChar c : code) {
        // Whitespace and hyphens are dropped wherever they stand, so "abcd-efgh 2345" becomes
        // "ABCDEFGH2345" before the pattern check.
        if (!c.isSpace() && c != QLatin1Char('-')) {
            normalized.append(c);
        }
    }
    // Upper-casing comes first, so a lower-case o, i or l is mapped too.
    normalized = normalized.toUpper();
    normalized.replace(QLatin1Char('O'), QLatin1Char('0'));
    normalized.replace(QLatin1Char('I'), QLatin1Char('1'));
    normalized.replace(QLatin1Char('L'), QLatin1Char('1'));
    if (!codePattern().match(normalized).hasMatch()) {
        throw FormatError(badCodeMessage());
    }
    return normalized;
}

ConnectionInvitation ConnectionInvitation::parse(const QString& text) {
    // Whitespace around pasted text is trimmed. Strict parsing makes a malformed link invalid
    // instead of letting it be corrected quietly.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QStringLiteral("pellixprint") ||
        url.host() != QStringLiteral("connect") ||
        url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) || url.hasFragment() ||
        !url.path(QUrl::FullyEncoded).isEmpty()) {
        throw FormatError(notALinkMessage());
    }
    const auto items = queryItems(url);
    const QString instanceKey = QStringLiteral("instance");
    const QString tokenKey = QStringLiteral("pairing_token");
    for (const QString& key : {instanceKey, tokenKey}) {
        // A missing key and a repeated key both give the incomplete-link message.
        if (valuesOf(items, key).size() != 1) {
            throw FormatError(incompleteLinkMessage());
        }
    }
    // The token is checked before the address, so a link bad in both says the code is wrong.
    QString token = valuesOf(items, tokenKey).first();
    // A token that is not a long token is read as a short code. If it is not a valid code either,
    // normalizeCode throws the bad-code message.
    if (!longTokenPattern().match(token).hasMatch()) {
        token = normalizeCode(token);
    }
    // The address is normalized only after the token has passed, so a bad address is reported only
    // for a link whose token is good.
    QString instance = RelayApi::normalizeUrl(valuesOf(items, instanceKey).first());
    return ConnectionInvitation(std::move(instance), std::move(token),
                                optionalValue(items, QStringLiteral("firm")),
                                optionalValue(items, QStringLiteral("device")));
}

ConnectionInvitation ConnectionInvitation::fromCode(const QString& instance, const QString& code) {
    // The address is normalized before the code, so an address fault is the one reported when both
    // are wrong.
    QString normalizedInstance = RelayApi::normalizeUrl(instance);
    QString normalizedCode = normalizeCode(code);
    return ConnectionInvitation(std::move(normalizedInstance), std::move(normalizedCode),
                                std::nullopt, std::nullopt);
}

} // namespace pellix::app
