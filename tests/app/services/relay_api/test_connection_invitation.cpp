#include "app/core/failure.h"
#include "app/models/connection_invitation.h"
#include "app/services/relay_api.h"
#include "tests/app/services/relay_api/qt_printers.h"

#include <gtest/gtest.h>

namespace pellix::app {
namespace {

// The messages as they must read, written out here on purpose.
const QString badUrl = QStringLiteral("Saisir l’URL HTTPS de l’instance Pellix, sans chemin.");
const QString badCode = QStringLiteral("Saisir les 12 caractères du code affiché dans Pellix.");
const QString notALink = QStringLiteral("Ce lien n’est pas un lien de connexion Pellix Print.");
const QString incomplete = QStringLiteral("Lien de connexion incomplet.");

// Runs the call; answers its result, or the message of the format error it raised.
template <typename Call> QString outcome(Call call) {
    try {
        return call();
    } catch (const FormatError& e) {
        return QStringLiteral("error: ") + QString::fromUtf8(e.what());
    }
}

QString failsWith(const QString& message) {
    return QStringLiteral("error: ") + message;
}

struct Case {
    const char* input;
    QString expected;
};

TEST(NormalizeUrl, AcceptsOriginsAndRefusesEverythingElse) {
    const Case cases[] = {
        {"pellix.example.com", QStringLiteral("https://pellix.example.com")},
        {"  pellix.example.com  ", QStringLiteral("https://pellix.example.com")},
        {"https://pellix.example.com/", QStringLiteral("https://pellix.example.com")},
        {"HTTPS://PELLIX.Example.COM", QStringLiteral("https://pellix.example.com")},
        {"https://pellix.example.com:443", QStringLiteral("https://pellix.example.com")},
        {"https://pellix.example.com:8443/", QStringLiteral("https://pellix.example.com:8443")},
        {"127.0.0.1:9443", QStringLiteral("https://127.0.0.1:9443")},
        {"http://pellix.example.com", failsWith(badUrl)},
        {"ftp://pellix.example.com", failsWith(badUrl)},
        {"https://pellix.example.com/app", failsWith(badUrl)},
        {"https://pellix.example.com//", failsWith(badUrl)},
        {"https://pellix.example.com?", failsWith(badUrl)},
        {"https://pellix.example.com/?a=1", failsWith(badUrl)},
        {"https://pellix.example.com#", failsWith(badUrl)},
        {"https://pellix.example.com#top", failsWith(badUrl)},
        {"https://user@pellix.example.com", failsWith(badUrl)},
        {"https://user:secret@pellix.example.com", failsWith(badUrl)},
        {"https://", failsWith(badUrl)},
        {"", failsWith(badUrl)},
        {"https://pellix example.com", failsWith(badUrl)},
        {"https://pellix.example.com:port", failsWith(badUrl)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(outcome([&] { return RelayApi::normalizeUrl(QString::fromUtf8(input)); }),
                  expected)
            << input;
    }
}

TEST(NormalizeCode, ReadsTypedCodesAndRefusesOthers) {
    const Case cases[] = {
        {"ABCD-EFGH-JKMN", QStringLiteral("ABCDEFGHJKMN")},
        {"abcd efgh jkmn", QStringLiteral("ABCDEFGHJKMN")},
        {" 0123 4567 89AB ", QStringLiteral("0123456789AB")},
        {"oil0-oil0-oil0", QStringLiteral("011001100110")},
        {"PQRS-TVWX-YZ00", QStringLiteral("PQRSTVWXYZ00")},
        {"ABCD-EFGH-JKMU", failsWith(badCode)},
        {"ABCD-EFGH-JKM", failsWith(badCode)},
        {"ABCD-EFGH-JKMNP", failsWith(badCode)},
        {"ABCD_EFGH_JKMN", failsWith(badCode)},
        {"", failsWith(badCode)},
        {"ABCDÉFGHJKMN", failsWith(badCode)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(
            outcome([&] { return ConnectionInvitation::normalizeCode(QString::fromUtf8(input)); }),
            expected)
            << input;
    }
}

const char* longToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z";

QString describe(const ConnectionInvitation& invitation) {
    return invitation.instance() + QLatin1Char('|') + invitation.pairingToken() + QLatin1Char('|') +
           invitation.firm().value_or(QStringLiteral("<none>")) + QLatin1Char('|') +
           invitation.device().value_or(QStringLiteral("<none>"));
}

TEST(ConnectionInvitationParse, ReadsLinksByTheirRules) {
    ASSERT_EQ(std::strlen(longToken), 43u);
    const QString token = QString::fromLatin1(longToken);
    const QString tokenLink =
        QStringLiteral("pellixprint://connect?instance=pellix.example.com&pairing_token=") + token;
    const struct {
        QString link;
        QString expected;
    } cases[] = {
        {tokenLink + QStringLiteral("&firm=Atelier+Nord&device=Poste%20%C3%A9tiquettes"),
         QStringLiteral("https://pellix.example.com|") + token +
             QStringLiteral("|Atelier Nord|Poste étiquettes")},
        {QStringLiteral("  ") + tokenLink + QStringLiteral("  "),
         QStringLiteral("https://pellix.example.com|") + token + QStringLiteral("|<none>|<none>")},
        {QStringLiteral("PELLIXPRINT://connect?instance=https%3A%2F%2Fpellix.example.com%3A8443%2F"
                        "&pairing_token=abcd-efgh-jkmn"),
         QStringLiteral("https://pellix.example.com:8443|ABCDEFGHJKMN|<none>|<none>")},
        {QStringLiteral("pellixprint://connect?pairing_token=oil0oil0oil0&instance=a.example"),
         QStringLiteral("https://a.example|011001100110|<none>|<none>")},
        // Refused shapes.
        {QStringLiteral("https://connect?instance=a.example&pairing_token=ABCDEFGHJKMN"),
         failsWith(notALink)},
        {QStringLiteral("pellixprint://pair?instance=a.example&pairing_token=ABCDEFGHJKMN"),
         failsWith(notALink)},
        {QStringLiteral("pellixprint://connect/x?instance=a.example&pairing_token=ABCDEFGHJKMN"),
         failsWith(notALink)},
        {QStringLiteral("pellixprint://connect/?instance=a.example&pairing_token=ABCDEFGHJKMN"),
         failsWith(notALink)},
        {QStringLiteral("pellixprint://connect?instance=a.example&pairing_token=ABCDEFGHJKMN#x"),
         failsWith(notALink)},
        {QStringLiteral("pellixprint://me@connect?instance=a.example&pairing_token=ABCDEFGHJKMN"),
         failsWith(notALink)},
        {QStringLiteral("pellixprint connect"), failsWith(notALink)},
        {QStringLiteral(""), failsWith(notALink)},
        // Missing or repeated keys.
        {QStringLiteral("pellixprint://connect?pairing_token=ABCDEFGHJKMN"), failsWith(incomplete)},
        {QStringLiteral("pellixprint://connect?instance=a.example"), failsWith(incomplete)},
        {QStringLiteral("pellixprint://connect"), failsWith(incomplete)},
        {QStringLiteral("pellixprint://connect?instance=a.example&pairing_token=ABCDEFGHJKMN"
                        "&pairing_token=ABCDEFGHJKMN"),
         failsWith(incomplete)},
        {QStringLiteral("pellixprint://connect?instance=a.example&instance=a.example"
                        "&pairing_token=ABCDEFGHJKMN"),
         failsWith(incomplete)},
        // The token is checked before the address.
        {QStringLiteral("pellixprint://connect?instance=http://a.example&pairing_token=short"),
         failsWith(badCode)},
        {QStringLiteral(
             "pellixprint://connect?instance=http://a.example&pairing_token=ABCDEFGHJKMN"),
         failsWith(badUrl)},
        {tokenLink + QStringLiteral("x"), failsWith(badCode)},
        // A line end after the long token is part of the value: it is no long token, and no
        // code either.
        {tokenLink + QStringLiteral("%0A"), failsWith(badCode)},
        {tokenLink + QStringLiteral("%0D%0A"), failsWith(badCode)},
    };
    for (const auto& [link, expected] : cases) {
        EXPECT_EQ(outcome([&] { return describe(ConnectionInvitation::parse(link)); }), expected)
            << link.toStdString();
    }
}

TEST(ConnectionInvitationFromCode, ChecksTheAddressFirst) {
    const struct {
        const char* instance;
        const char* code;
        QString expected;
    } cases[] = {
        {"Pellix.example.com/", "abcd-efgh-jkmn",
         QStringLiteral("https://pellix.example.com|ABCDEFGHJKMN|<none>|<none>")},
        {"http://pellix.example.com", "bad", failsWith(badUrl)},
        {"pellix.example.com", "bad", failsWith(badCode)},
    };
    for (const auto& [instance, code, expected] : cases) {
        EXPECT_EQ(outcome([&] {
                      return describe(ConnectionInvitation::fromCode(QString::fromUtf8(instance),
                                                                     QString::fromUtf8(code)));
                  }),
                  expected)
            << instance << " " << code;
    }
}

} // namespace
} // namespace pellix::app
