#include "app/core/failure.h"

#include "engine/channel_errors.h"
#include "engine/value.h"

#include <QString>
#include <nlohmann/json.hpp>

namespace pellix::app {

AppError::AppError(const QString& message) : AppError(message.toStdString()) {}
FormatError::FormatError(const QString& message) : FormatError(message.toStdString()) {}
StateError::StateError(const QString& message) : StateError(message.toStdString()) {}
TimeoutError::TimeoutError(const QString& message) : TimeoutError(message.toStdString()) {}
HttpClientError::HttpClientError(const QString& message) : HttpClientError(message.toStdString()) {}
DataError::DataError(const QString& message) : DataError(message.toStdString()) {}

std::string displayText(std::exception_ptr failure) {
    if (!failure) {
        return "Erreur inconnue.";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const AppError& e) {
        return std::string("Exception: ") + e.what();
    } catch (const FormatError& e) {
        return std::string("Format invalide : ") + e.what();
    } catch (const StateError& e) {
        return std::string("Opération impossible dans l’état actuel : ") + e.what();
    } catch (const TimeoutError& e) {
        return std::string("Délai dépassé : ") + e.what();
    } catch (const HttpClientError& e) {
        return std::string("Erreur de connexion : ") + e.what();
    } catch (const DataError& e) {
        return std::string("Données invalides : ") + e.what();
    } catch (const nlohmann::json::parse_error& e) {
        // The library's own message quotes the bytes it read last, which may be a token: the
        // position only.
        return "Données invalides : JSON illisible à l’octet " + std::to_string(e.byte) + ".";
    } catch (const nlohmann::json::type_error&) {
        return "Données invalides : valeur JSON d’un type inattendu.";
    } catch (const nlohmann::json::exception&) {
        return "Données invalides : JSON inattendu.";
    } catch (const engine::ChannelError& e) {
        return "Erreur du canal : " + e.message();
    } catch (const engine::NotImplementedError& e) {
        return "Erreur du canal : méthode « " + e.method() + " » absente du canal « " +
               e.channel() + " ».";
    } catch (const engine::ValueTypeError& e) {
        return std::string("Donnée du canal invalide : ") + e.what();
    } catch (const std::exception& e) {
        return std::string("Erreur : ") + e.what();
    } catch (...) {
        return "Erreur inconnue.";
    }
}

QString displayQText(std::exception_ptr failure) {
    return QString::fromStdString(displayText(std::move(failure)));
}

} // namespace pellix::app
