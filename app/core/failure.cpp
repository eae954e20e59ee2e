/*
 * Turns any failure into the French text a screen shows, and sends a library's own words about it
 * to the log. displayText rethrows the stored exception and tests it against each known kind in
 * the order written; the first clause that matches wins. networkFailureText and fileFailure choose
 * a French text from the error's kind, and both call logLibraryWords before choosing. The QString
 * constructors of the error kinds convert their message to UTF-8, then hand it on to the
 * std::string constructor.
 */
#include "app/core/failure.h"

#include "engine/channel_errors.h"
#include "engine/value.h"

#include <QFileDevice>
#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>

namespace pellix::app {

namespace {

// What a failure that no category knows shows instead of its own (library, English) words.
constexpr const char* kUnexpectedText =
    "l’opération s’est arrêtée sur une erreur inattendue. Réessayer ; si l’erreur revient, "
    "redémarrer Pellix Print.";
// What a channel message that the codec cannot read shows.
constexpr const char* kUnreadableChannelText =
    "message illisible entre l’application et le programme d’impression. Redémarrer Pellix "
    "Print puis réessayer.";

} // namespace

// toStdString encodes as UTF-8, so a message given as a QString ends up as UTF-8 bytes in what(),
// as displayText expects. Each constructor delegates to the std::string constructor of its own
// class.
AppError::AppError(const QString& message) : AppError(message.toStdString()) {}
FormatError::FormatError(const QString& message) : FormatError(message.toStdString()) {}
StateError::StateError(const QString& message) : StateError(message.toStdString()) {}
TimeoutError::TimeoutError(const QString& message) : TimeoutError(message.toStdString()) {}
HttpClientError::HttpClientError(const QString& message) : HttpClientError(message.toStdString()) {}
DataError::DataError(const QString& message) : DataError(message.toStdString()) {}
ServiceError::ServiceError(const QString& message) : ServiceError(message.toStdString()) {}

// The %.*s format prints exactly doing.size() bytes, because a string_view need not end with a
// null character. qUtf8Printable writes the words as UTF-8, so accented characters reach standard
// error intact.
void logLibraryWords(std::string_view doing, const QString& words) {
    qWarning("pellix_print: %.*s: %s", static_cast<int>(doing.size()), doing.data(),
             qUtf8Printable(words));
}

QString networkFailureText(QNetworkReply::NetworkError error, const QString& libraryWords) {
    // The library's words are logged before any case is chosen, so every call leaves them in the
    // log, even one that ends on the generic text.
    logLibraryWords("network request failed", libraryWords);
    using E = QNetworkReply;
    // The switch handles single codes. Whatever it leaves falls through to the range checks below.
    switch (error) {
    case E::ConnectionRefusedError:
        return QStringLiteral("le serveur a refusé la connexion. Vérifier l’adresse et que le "
                              "service est en marche, puis réessayer.");
    case E::RemoteHostClosedError:
        return QStringLiteral("le serveur a fermé la connexion avant la fin de sa réponse. "
                              "Réessayer dans un instant.");
    case E::HostNotFoundError:
        return QStringLiteral("serveur introuvable. Vérifier l’adresse et la connexion Internet "
                              "du poste.");
    case E::TimeoutError:
        return QStringLiteral("le serveur ne répond pas. Vérifier la connexion Internet du "
                              "poste puis réessayer.");
    case E::OperationCanceledError:
        return QStringLiteral("la requête a été interrompue avant sa fin. Réessayer.");
    case E::SslHandshakeFailedError:
        return QStringLiteral("la connexion sécurisée a échoué (certificat du serveur refusé). "
                              "Vérifier l’adresse et la date du poste, puis réessayer.");
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
        return QStringLiteral("le réseau du poste est indisponible. Vérifier la connexion puis "
                              "réessayer.");
    case E::TooManyRedirectsError:
    case E::InsecureRedirectError:
        return QStringLiteral("le serveur a renvoyé vers une autre adresse, ce qui est refusé. "
                              "Vérifier l’adresse.");
    default:
        break;
    }
    // These ranges rely on QNetworkReply::NetworkError numbering its codes in families: proxy
    // codes run from 101 to 199, content 201 to 299, protocol 301 to 399, server 401 to 499. For
    // example, ContentNotFoundError (203) falls in the content range, so a missing page reads as a
    // refused request.
    if (error >= E::ProxyConnectionRefusedError && error <= E::UnknownProxyError) {
        return QStringLiteral("le proxy du poste est injoignable ou a refusé la requête. "
                              "Vérifier les réglages de proxy du poste.");
    }
    if (error >= E::ContentAccessDenied && error <= E::UnknownContentError) {
        return QStringLiteral("le serveur a refusé la requête. Vérifier la connexion à "
                              "l’instance puis réessayer.");
    }
    if (error >= E::ProtocolUnknownError && error <= E::ProtocolFailure) {
        return QStringLiteral("la réponse du serveur ne respecte pas le protocole attendu. "
                              "Réessayer plus tard.");
    }
    if (error >= E::InternalServerError && error <= E::UnknownServerError) {
        return QStringLiteral("le serveur a rencontré une erreur. Réessayer plus tard.");
    }
    // Reached by any code that no case or range covers: UnknownNetworkError (99), and also NoError
    // (0).
    return QStringLiteral("la connexion au serveur a échoué. Vérifier la connexion Internet du "
                          "poste puis réessayer.");
}

// The file name appears in both the log entry and the French text, so support can match the two.
ServiceError fileFailure(const QFileDevice& file) {
    const QString name = file.fileName();
    logLibraryWords("file " + name.toStdString(), file.errorString());
    // ResizeError shares the text of WriteError. Every other kind, including NoError, gets the
    // generic text under default.
    switch (file.error()) {
    case QFileDevice::OpenError:
        return ServiceError(QStringLiteral("Fichier inaccessible : « %1 » n’a pas pu être "
                                           "ouvert. Vérifier que son dossier existe et reste "
                                           "accessible, puis réessayer.")
                                .arg(name));
    case QFileDevice::PermissionsError:
        return ServiceError(QStringLiteral("Fichier inaccessible : l’accès à « %1 » est refusé. "
                                           "Vérifier les droits de son dossier, puis réessayer.")
                                .arg(name));
    case QFileDevice::ReadError:
        return ServiceError(QStringLiteral("Fichier illisible : la lecture de « %1 » a échoué. "
                                           "Vérifier le disque, puis réessayer.")
                                .arg(name));
    case QFileDevice::WriteError:
    case QFileDevice::ResizeError:
        return ServiceError(QStringLiteral("Écriture impossible : « %1 » n’a pas pu être écrit. "
                                           "Vérifier la place libre sur le disque, puis "
                                           "réessayer.")
                                .arg(name));
    case QFileDevice::ResourceError:
        return ServiceError(QStringLiteral("Ressources du poste épuisées pour « %1 » (place sur "
                                           "le disque ou fichiers ouverts). Libérer de la place, "
                                           "puis réessayer.")
                                .arg(name));
    default:
        return ServiceError(QStringLiteral("Fichier inaccessible : l’opération sur « %1 » a "
                                           "échoué. Réessayer.")
                                .arg(name));
    }
}

// A null exception_ptr is answered here because std::rethrow_exception requires a non-null
// pointer.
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
    } catch (const ServiceError& e) {
        // A ServiceError's message already begins with its own category, so no prefix is added.
        return e.what();
    } catch (const nlohmann::json::parse_error& e) {
        // The library's own message quotes the bytes it read last, which may be a token: the
        // position only.
        return "Données invalides : JSON illisible à l’octet " + std::to_string(e.byte) + ".";
    } catch (const nlohmann::json::type_error&) {
        // parse_error and type_error derive from json::exception, so they must be caught before
        // that clause. Otherwise they would get its more general text.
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
    } catch (const engine::CodecError& e) {
        // The codec's words are written to the log only. The screen gets the fixed text.
        logLibraryWords("channel codec", QString::fromUtf8(e.what()));
        return std::string("Erreur du canal : ") + kUnreadableChannelText;
    } catch (const std::exception& e) {
        // Its words are a library's (std::bad_alloc, a logic error...), not meant for a person.
        logLibraryWords("unexpected failure", QString::fromUtf8(e.what()));
        // This clause also catches any std::exception-derived kind that no clause above names.
        return std::string("Erreur : ") + kUnexpectedText;
    } catch (...) {
        // An exception whose type does not derive from std::exception ends up here.
        return "Erreur inconnue.";
    }
}

// fromStdString decodes UTF-8, which matches the encoding displayText produces.
QString displayQText(std::exception_ptr failure) {
    return QString::fromStdString(displayText(std::move(failure)));
}

} // namespace pellix::app
