#include "app/core/failure.h"
#include "engine/channel_errors.h"
#include "engine/value.h"

#include <QString>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellix::app {
namespace {

template <typename E> std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(DisplayText, ShowsEachKindOfFailure) {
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
         "Erreur du canal : No implementation found for method print on channel "
         "fr.pellix/printer"},
        {failure(engine::ValueTypeError("expected string, found int")),
         "Donnée du canal invalide : expected string, found int"},
        {failure(std::runtime_error("boom")), "Erreur : boom"},
        {failure(42), "Erreur inconnue."},
        {nullptr, "Erreur inconnue."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(displayText(error), text);
    }
    try {
        const auto parsed = nlohmann::json::parse("{");
        ADD_FAILURE() << parsed.dump();
    } catch (...) {
        EXPECT_TRUE(displayText(std::current_exception()).starts_with("Données invalides : "));
    }
    EXPECT_EQ(displayQText(failure(AppError(std::string("é")))), QStringLiteral("Exception: é"));
}

} // namespace
} // namespace pellix::app
