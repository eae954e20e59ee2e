/*
 * Checks that displayText turns every kind of captured failure into the French text shown to the
 * user: the app's own error types, the engine's channel errors, JSON library failures, keyring,
 * file, network and codec failures, and anything unknown or null. The second test holds a
 * LogCapture for its whole run so each case can also be checked against the log. For those cases
 * the library's own words must reach the log but never the shown text, and the shown text must
 * hold none of the English words readsEnglish looks for. For the JSON failures only a byte
 * position may leave the library, neither on screen nor in the log.
 */
#include "app/core/failure.h"
#include "app/services/relay_store.h"
#include "engine/channel_errors.h"
#include "engine/standard_codec.h"
#include "engine/value.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

namespace pellix::app {
namespace {

// Wraps any value in an exception_ptr so one table can hold failures of different types, including
// a value that is no exception at all, such as an int.
template <typename E> std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(DisplayText, ShowsEachKindOfFailure) {
    // Each row pairs a failure with its exact text. Most kinds get a French prefix before their
    // message, and AppError gets "Exception: " whether it is built from a std::string or a
    // QString. ServiceError shows its message as it is, a standard exception gets a fixed advice
    // text, and both a plain int and a null pointer give "Erreur inconnue."
    const std::pair<std::exception_ptr, std::string> cases[] = {
        {failure(AppError(std::string("Document trop volumineux."))),
         "Exception: Document trop volumineux."},
        {failure(AppError(QStringLiteral("Pellix indisponible (503)."))),
         "Exception: Pellix indisponible (503)."},
        {failure(FormatError(QStringLiteral("Lien de connexion incomplet."))),
         "Format invalide : Lien de connexion incomplet."},
        {failure(StateError(std::string("déjà occupé."))),
         "Opération impossible dans l’état actuel : déjà occupé."},
        {failure(TimeoutError(std::string("aucune réponse."))), "Délai dépassé : aucune réponse."},
        {failure(HttpClientError(std::string("Connection refused"))),
         "Erreur de connexion : Connection refused"},
        {failure(DataError(std::string("clé « data » manquante."))),
         "Données invalides : clé « data » manquante."},
        {failure(engine::ChannelError("print_error", "Imprimante absente.")),
         "Erreur du canal : Imprimante absente."},
        {failure(engine::NotImplementedError("fr.pellix/printer", "print")),
         "Erreur du canal : méthode « print » absente du canal « fr.pellix/printer »."},
        {failure(engine::ValueTypeError("clé « id » manquante.")),
         "Donnée du canal invalide : clé « id » manquante."},
        {failure(ServiceError(std::string("Stockage sécurisé : lecture refusée."))),
         "Stockage sécurisé : lecture refusée."},
        {failure(std::runtime_error("boom")),
         "Erreur : l’opération s’est arrêtée sur une erreur inattendue. Réessayer ; si l’erreur "
         "revient, redémarrer Pellix Print."},
        {failure(42), "Erreur inconnue."},
        {nullptr, "Erreur inconnue."},
    };
    // EXPECT_EQ does not stop the loop, so every mismatching row is reported in one run.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(displayText(error), text);
    }
    // The JSON library's failures: a French category and at most a position, never the bytes
    // the library quotes (here a token cut short).
    const std::pair<std::function<void()>, std::string> jsonCases[] = {
        {[] {
             // The 30-byte text ends inside a string, so parse throws; the expected byte 31 is the
             // one just past its last byte, and the token itself must not appear.
             [[maybe_unused]] const auto json =
                 nlohmann::json::parse(R"({"data":{"token":"s3cr3t-t0k3n)");
         },
         "Données invalides : JSON illisible à l’octet 31."},
        {[] { [[maybe_unused]] const auto text = nlohmann::json(5).get<std::string>(); },
         "Données invalides : valeur JSON d’un type inattendu."},
        {[] { [[maybe_unused]] const auto value = nlohmann::json::object().at("token"); },
         "Données invalides : JSON inattendu."},
    };
    // Each lambda must throw, so reaching ADD_FAILURE means the library accepted the input.
    // current_exception inside the catch hands displayText the exception being handled, whatever
    // its type.
    for (const auto& [fail, text] : jsonCases) {
        try {
            fail();
            ADD_FAILURE() << "no failure for " << text;
        } catch (...) {
            EXPECT_EQ(displayText(std::current_exception()), text);
        }
    }
    // displayQText gives the same text as a QString; the accented letter checks that it survives
    // the conversion.
    EXPECT_EQ(displayQText(failure(AppError(std::string("é")))), QStringLiteral("Exception: é"));
}

// What the station writes to its log (standard error goes through Qt's message handler) while
// the test runs.
class LogCapture {
public:
    // qInstallMessageHandler returns the handler in place before, and the destructor puts that one
    // back, so capture lasts exactly as long as the object. Copying is deleted because a copy
    // would restore the handler a second time.
    LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::keep); }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns every message kept since the last call, joined one per line, and empties the list;
    // tests call it before a case to drop earlier messages.
    static QString take() {
        const QString all = lines().join(QLatin1Char('\n'));
        lines().clear();
        return all;
    }

private:
    // A function-local static shared by every instance, because the handler is a plain function
    // with no object to hold the list; it is created on first use.
    static QStringList& lines() {
        static QStringList kept;
        return kept;
    }
    // Keeps only the message text and drops type and context. The previous handler is not called,
    // so captured messages go nowhere else while capture lasts.
    static void keep(QtMsgType, const QMessageLogContext&, const QString& message) {
        lines().append(message);
    }
    QtMessageHandler previous_ = nullptr;
};

// Words that give an English library text away.
bool readsEnglish(const std::string& text) {
    // A plain substring search in which any one word found marks the text as English; the spaces
    // around the short words keep them from matching inside longer words.
    for (const char* word : {" the ", " not ", " was ", "No such", "failed", "refused",
                             "Connection", "denied", "truncated", "channel message", "bad_alloc"}) {
        if (text.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A request that the network refuses: a port that was listening a moment ago.
QNetworkReply::NetworkError refusedRequest(QString& libraryWords) {
    // The server listens on a free local port and is destroyed at the closing brace of this scope,
    // so the port is known but nothing listens on it any more and the request below is refused.
    quint16 port = 0;
    {
        QTcpServer closed;
        EXPECT_TRUE(closed.listen(QHostAddress::LocalHost));
        port = closed.serverPort();
    }
    QNetworkAccessManager client;
    std::unique_ptr<QNetworkReply> reply(client.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v2/print/jobs").arg(port)))));
    // The EXPECT fails if waitUntil gives up before the reply has finished.
    EXPECT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
    // Both the library's words and its error code are handed back: the caller turns the code into
    // the shown text and keeps the words for the log check.
    libraryWords = reply->errorString();
    return reply->error();
}

TEST(DisplayText, EveryLibraryFailureReadsInFrenchWithTheLibraryWordsInTheLog) {
    // Held for the whole test so each case's log lines can be read back with take().
    const LogCapture log;
    // Each case names its source for the trace, raises the failure the way the station meets it
    // while filling in the library's own words, and gives the exact French text expected.
    struct Case {
        const char* source;
        // Raises the failure as the station meets it, and gives the library's own words.
        std::function<std::exception_ptr(QString& libraryWords)> fail;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"keyring without a Secret Service",
         [](QString& words) {
             // The keyring cases supply the words themselves. With OtherError, the flag false
             // gives the no-service text while true with a write gives the generic write text;
             // AccessDenied gives the locked-keyring text.
             words = QStringLiteral("The name org.freedesktop.secrets was not provided by any "
                                    ".service files");
             return std::make_exception_ptr(
                 keyringFailure(QKeychain::OtherError, words, KeyringAction::read, false));
         },
         "Stockage sécurisé indisponible : aucun service de trousseau (Secret Service) ne répond "
         "dans cette session. Démarrer le trousseau de la session (GNOME Keyring, KWallet ou "
         "KeePassXC), par exemple avec « gnome-keyring-daemon --start --components=secrets », "
         "puis réessayer."},
        {"keyring that refuses",
         [](QString& words) {
             words = QStringLiteral("Cannot unlock the collection: access was denied");
             return std::make_exception_ptr(
                 keyringFailure(QKeychain::AccessDenied, words, KeyringAction::write, true));
         },
         "Stockage sécurisé refusé : le trousseau de la session est verrouillé ou a refusé "
         "l’accès. Déverrouiller le trousseau, puis réessayer."},
        {"keyring failing otherwise",
         [](QString& words) {
             words = QStringLiteral("Unknown error");
             return std::make_exception_ptr(
                 keyringFailure(QKeychain::OtherError, words, KeyringAction::write, true));
         },
         "Stockage sécurisé : le trousseau de la session n’a pas pu enregistrer les connexions "
         "du poste. Vérifier qu’il est démarré et déverrouillé, puis réessayer."},
        {"file",
         [](QString& words) {
             // A path under a directory that does not exist makes the open fail, so errorString
             // holds Qt's own reason; the shown text quotes the path but must not contain that
             // reason.
             QFile file(QStringLiteral("/nonexistent-pellix/updates/installer.exe"));
             EXPECT_FALSE(file.open(QIODevice::WriteOnly));
             words = file.errorString();
             return std::make_exception_ptr(fileFailure(file));
         },
         "Fichier inaccessible : « /nonexistent-pellix/updates/installer.exe » n’a pas pu être "
         "ouvert. Vérifier que son dossier existe et reste accessible, puis réessayer."},
        {"network",
         [](QString& words) {
             // A really refused request makes the words and error code exactly what Qt gives;
             // networkFailureText turns them into the French text.
             const QNetworkReply::NetworkError error = refusedRequest(words);
             return std::make_exception_ptr(HttpClientError(networkFailureText(error, words)));
         },
         "Erreur de connexion : le serveur a refusé la connexion. Vérifier l’adresse et que le "
         "service est en marche, puis réessayer."},
        {"channel codec",
         [](QString& words) {
             // The ADD_FAILURE message shows these two bytes must be refused as a truncated
             // envelope. The catch keeps the codec's message as the library words and passes on
             // the exception being handled; if nothing is thrown, the case fails and returns a
             // null pointer.
             try {
                 engine::StandardCodec::decodeEnvelope(engine::Bytes{0x00, 0x07});
             } catch (const engine::CodecError& error) {
                 words = QString::fromUtf8(error.what());
                 return std::current_exception();
             }
             ADD_FAILURE() << "the codec read a truncated envelope";
             return std::exception_ptr();
         },
         "Erreur du canal : message illisible entre l’application et le programme d’impression. "
         "Redémarrer Pellix Print puis réessayer."},
        {"anything else",
         [](QString& words) {
             // The what() text of a default bad_alloc comes from the standard library; the
             // exception raised is a fresh bad_alloc of the same kind.
             words = QString::fromUtf8(std::bad_alloc().what());
             return std::make_exception_ptr(std::bad_alloc());
         },
         "Erreur : l’opération s’est arrêtée sur une erreur inattendue. Réessayer ; si l’erreur "
         "revient, redémarrer Pellix Print."},
    };
    // For each case the log is cleared and the failure raised. The shown text must then match
    // exactly, hold none of the library's words and no English word, while the log must hold those
    // words.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        LogCapture::take();
        QString words;
        const std::exception_ptr raised = c.fail(words);
        // The words must not be empty, because find("") returns 0 and contains("") is always true,
        // which would break both containment checks.
        ASSERT_FALSE(words.isEmpty());
        const std::string shown = displayText(raised);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(shown.find(words.toStdString()), std::string::npos);
        EXPECT_FALSE(readsEnglish(shown)) << shown;
        EXPECT_TRUE(LogCapture::take().contains(words)) << words.toStdString();
    }

    // The JSON library quotes what it read last, which may be part of an access token: neither
    // the screen nor the log gets its words, only the position.
    LogCapture::take();
    // The 16-byte cut text ends inside the token's value, so byte 17 is one past it; the log must
    // hold no part of that value either.
    try {
        [[maybe_unused]] const auto json = nlohmann::json::parse(R"({"token":"s3cr3t)");
        ADD_FAILURE() << "the JSON reader read a cut text";
    } catch (const nlohmann::json::exception& error) {
        const std::string shown = displayText(std::current_exception());
        EXPECT_EQ(shown, "Données invalides : JSON illisible à l’octet 17.");
        EXPECT_FALSE(readsEnglish(shown)) << shown;
        EXPECT_FALSE(LogCapture::take().contains(QStringLiteral("s3cr3t")));
    }
}

} // namespace
} // namespace pellix::app
