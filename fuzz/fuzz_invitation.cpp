// Pairing links, instance addresses and 12-character codes, as a person pastes or types them or
// a link arrives: each is accepted in its normal form or refused with its own fixed text.

#include "app/core/failure.h"
#include "app/models/connection_invitation.h"
#include "app/services/relay_api.h"
#include "fuzz/fuzz_support.h"

#include <QCoreApplication>
#include <QRegularExpression>

using namespace pellix::app;
using pellix::fuzz::require;

namespace {

// Accepts only the four texts that ConnectionInvitation exposes. Any other message, even on a
// FormatError, fails the requirement in expectFormat.
bool isFixedMessage(const FormatError& error) {
    const QString message = QString::fromUtf8(error.what());
    return message == ConnectionInvitation::notALinkMessage() ||
           message == ConnectionInvitation::incompleteLinkMessage() ||
           message == ConnectionInvitation::badCodeMessage() ||
           message == ConnectionInvitation::badUrlMessage();
}

bool isNormalUrl(const QString& url) {
    try {
        return RelayApi::normalizeUrl(url) == url && url.startsWith(QStringLiteral("https://")) &&
               !url.endsWith(QLatin1Char('/'));
    } catch (const FormatError&) {
        return false;
    }
}

bool isNormalCode(const QString& code) {
    // Twelve characters from the digits and the capitals except I, L, O and U, which normalizeCode
    // must also leave unchanged.
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{12}$"));
    return pattern.match(code).hasMatch() && ConnectionInvitation::normalizeCode(code) == code;
}

bool isPairingToken(const QString& token) {
    // A link's token is either 43 characters of letters, digits, underscore and hyphen, or a
    // normal 12-character code.
    static const QRegularExpression longToken(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return longToken.match(token).hasMatch() || isNormalCode(token);
}

// The step may succeed or end in a FormatError with a fixed text. Any other exception leaves the
// fuzzer and counts as a crash.
template <typename Step> void expectFormat(Step step) {
    try {
        step();
    } catch (const FormatError& error) {
        require(isFixedMessage(error), "a format error with one of the fixed texts");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Static, so one Qt application serves every input.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Invalid UTF-8 becomes replacement characters, so every step still gets some text to parse.
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    expectFormat([&] {
        const ConnectionInvitation invitation = ConnectionInvitation::parse(text);
        require(isNormalUrl(invitation.instance()), "a link's instance address is normal");
        require(isPairingToken(invitation.pairingToken()), "a link's pairing token is valid");
    });
    expectFormat([&] {
        const QString url = RelayApi::normalizeUrl(text);
        require(isNormalUrl(url), "an address normalizes once and for all");
    });
    expectFormat([&] {
        const QString code = ConnectionInvitation::normalizeCode(text);
        require(isNormalCode(code), "a code normalizes once and for all");
    });
    // An address and a code typed in the two fields of the dialog.
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    // Only the first newline splits the text. Everything after it, further newlines included, goes
    // to the code field.
    if (newline >= 0) {
        expectFormat([&] {
            const ConnectionInvitation invitation =
                ConnectionInvitation::fromCode(text.left(newline), text.mid(newline + 1));
            // Unlike a link, a typed invitation must have no firm and no device.
            require(isNormalUrl(invitation.instance()) && isNormalCode(invitation.pairingToken()) &&
                        !invitation.firm() && !invitation.device(),
                    "a typed invitation is normal");
        });
    }
    return 0;
}
