/*
 * Turns a failed operation into the French text answered to the application, and sends any
 * library's own words about the failure to standard error. operationFailureText rethrows the
 * failure to sort it by type: an OperationError gives its own text, a std::system_error gives
 * kPlatformFailurePrefix followed by systemErrorDescription, and anything else gives
 * kUnfinishedOperationText. systemErrorDescription answers codes of a FrenchErrorCategory
 * unchanged and maps generic and system codes through errnoWords. For every other category, it
 * logs the library's message before answering.
 */
#include "pellix_print/printing/operation.h"

#include <cerrno>
#include <cstdio>

namespace pellix::printing {

namespace {

// The French words for the error numbers a station meets (files, folders, USB, memory).
const char* errnoWords(int number) {
    switch (number) {
    case EPERM:
        return "opération non permise";
    case ENOENT:
        return "fichier ou dossier introuvable";
    case EINTR:
        return "opération interrompue";
    case EIO:
        return "erreur d’entrée-sortie";
    case ENXIO:
        return "périphérique absent ou débranché";
    case EBADF:
        return "fichier non ouvert";
    case EAGAIN:
        return "ressource momentanément indisponible";
    case ENOMEM:
        return "mémoire insuffisante";
    case EACCES:
        return "accès refusé";
    case EBUSY:
        return "ressource occupée par un autre programme";
    case EEXIST:
        return "le fichier existe déjà";
    case EXDEV:
        return "déplacement impossible d’un disque à un autre";
    case ENODEV:
        return "périphérique introuvable";
    case ENOTDIR:
        return "un élément du chemin n’est pas un dossier";
    case EISDIR:
        return "le chemin désigne un dossier";
    case EINVAL:
        return "paramètre invalide";
    case ENFILE:
    case EMFILE:
        return "trop de fichiers ouverts";
    case EFBIG:
        return "fichier trop volumineux";
    case ENOSPC:
        return "plus de place sur le disque";
    case EROFS:
        return "disque en lecture seule";
    case EPIPE:
        return "liaison interrompue";
    case ENAMETOOLONG:
        return "nom de fichier trop long";
    case ENOSYS:
        return "fonction absente du système";
    case ENOTEMPTY:
        return "dossier non vide";
    case ELOOP:
        return "trop de liens symboliques";
    case EOPNOTSUPP:
        return "opération non prise en charge";
    case ETIMEDOUT:
        return "délai dépassé";
    case EDQUOT:
        return "quota de disque dépassé";
    case ECANCELED:
        return "opération annulée";
    // Any other number gets this generic phrase; systemErrorDescription still appends the number,
    // so different codes remain distinguishable in the answer.
    default:
        return "erreur système inattendue";
    }
}

void logLibraryWords(std::string_view doing, const std::string& words) {
    // The %.*s form prints exactly doing.size() characters, since a string_view need not end with
    // a null character.
    std::fprintf(stderr, "pellix_print: %.*s: %s\n", static_cast<int>(doing.size()), doing.data(),
                 words.c_str());
}

} // namespace

std::string systemErrorDescription(const std::error_code& error, std::string_view doing) {
    // dynamic_cast accepts any category derived from FrenchErrorCategory; its messages are already
    // the operator's text, so they are answered as is and nothing is logged.
    if (dynamic_cast<const FrenchErrorCategory*>(&error.category()) != nullptr) {
        return error.message();
    }
    logLibraryWords(doing, error.message() + " (" + error.category().name() + " " +
                               std::to_string(error.value()) + ")");
    // For EACCES with value N, the answer reads "accès refusé (erreur système N).".
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        return std::string(errnoWords(error.value())) + " (erreur système " +
               std::to_string(error.value()) + ").";
    }
    // A code of any other category, such as a stream or future error, is named only by its value.
    return "erreur inattendue (code " + std::to_string(error.value()) + ").";
}

std::string operationFailureText(std::exception_ptr failure) {
    try {
        // Rethrowing is how the exception's type is inspected, and the catch order matters:
        // OperationError and std::system_error both derive from std::exception and would otherwise
        // fall into the generic branch.
        std::rethrow_exception(failure);
    } catch (const OperationError& error) {
        // An empty text would read as success; such a failure is reported as unfinished.
        const std::string text = error.text();
        return text.empty() ? std::string(kUnfinishedOperationText) : text;
    } catch (const std::system_error& error) {
        // The system_error's what() becomes the logged "doing" prefix, so standard error shows the
        // library's words and the code's details on one line.
        return std::string(kPlatformFailurePrefix) +
               systemErrorDescription(error.code(),
                                      std::string("operation failed: ") + error.what());
    } catch (const std::exception& error) {
        // A library's own exception or memory exhaustion: its words are not meant for the user.
        logLibraryWords("operation failed", error.what());
        return kUnfinishedOperationText;
    } catch (...) {
        // Exceptions not derived from std::exception carry no words, so nothing is logged for
        // them.
        return kUnfinishedOperationText;
    }
}

} // namespace pellix::printing
