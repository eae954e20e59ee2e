/*
 * Checks that displayText turns each failure held in an exception_ptr into a French category
 * followed by the failure's own message. A thrown value that is not an exception and a null
 * pointer both read as an unknown error. The JSON library's exceptions get a category and at most
 * a byte position. Every case compares the exact string, so a change to any prefix, space or
 * punctuation shows here. displayQText is checked to keep accented letters when it gives the same
 * text as a QString.
 */
#include "app/core/failure.h"
#include "engine/channel_errors.h"
#include "engine/value.h"

#include <QString>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellix::app {
namespace {

// Wraps any value, exception or not, in an exception_ptr, the form in which displayText receives
// failures.
template <typename E> std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(DisplayText, ShowsEachKindOfFailure) {
    // Each pair is a failure and the exact text expected for it. AppError is built from both a
    // std::string and a QString, to cover both constructors. The int and the null pointer check
    // the fallback text.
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
        {failure(std::runtime_error("boom")), "Erreur : boom"},
        {failure(42), "Erreur inconnue."},
        {nullptr, "Erreur inconnue."},
    };
    // Each case is checked on its own, so one wrong text does not hide the others.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(displayText(error), text);
    }
    // The JSON library's failures: a French category and at most a position, never the bytes
    // the library quotes (here a token cut short).
    const std::pair<std::function<void()>, std::string> jsonCases[] = {
        {[] {
             // The input is 30 bytes long and ends inside a string, so the parse error falls on
             // byte 31, just past its end.
             [[maybe_unused]] const auto json =
                 nlohmann::json::parse(R"({"data":{"token":"s3cr3t-t0k3n)");
         },
         "Données invalides : JSON illisible à l’octet 31."},
        {[] { [[maybe_unused]] const auto text = nlohmann::json(5).get<std::string>(); },
         "Données invalides : valeur JSON d’un type inattendu."},
        {[] { [[maybe_unused]] const auto value = nlohmann::json::object().at("token"); },
         "Données invalides : JSON inattendu."},
    };
    // The JSON cases are really thrown and caught, so displayText sees the library's own exception
    // types through std::current_exception.
    for (const auto& [fail, text] : jsonCases) {
        try {
            fail();
            // Reached only if the lambda did not throw; the case then fails instead of passing
            // silently.
            ADD_FAILURE() << "no failure for " << text;
        } catch (...) {
            EXPECT_EQ(displayText(std::current_exception()), text);
        }
    }
    // The single accented letter checks that the conversion to QString decodes UTF-8 rather than
    // Latin-1.
    EXPECT_EQ(displayQText(failure(AppError(std::string("é")))), QStringLiteral("Exception: é"));
}

} // namespace
} // namespace pellix::app
