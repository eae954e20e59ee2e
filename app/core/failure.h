#pragma once

// The failures that the application module raises, and the one function that turns any failure
// into the text a screen shows.
//
// Every operation of the module fails by throwing. State objects catch what their operations
// throw and keep displayText(std::current_exception()) in a text property; screens show that text
// unchanged. Pick the kind by who is at fault:
//
//   AppError        the module itself refuses or gives up, with a fixed French text
//                   ("Document trop volumineux.", "Pellix indisponible (503).").
//                   Shown as "Exception: " + message.
//   FormatError     a text typed or pasted by a person (or a link) has the wrong form.
//                   The connection dialog shows the message alone; elsewhere a category.
//   StateError      an operation was asked for in a state that does not allow it.
//   TimeoutError    a peer did not answer (or stopped sending) within a limit.
//   HttpClientError the HTTP client itself failed: network, name resolution, TLS, closed client.
//   DataError       data that should be JSON of a known shape is not: undecodable text, bad
//                   JSON, a missing key, a value of the wrong type, a record that fails its check.
//                   In French, and never with bytes of the data itself (a position at most).
//   ServiceError    a facility of the computer failed (the session's keyring, a file): a French
//                   text that begins with its own category, says what failed and what to do.
//
// Failures from the native side (engine::ChannelError, engine::NotImplementedError,
// engine::ValueTypeError, engine::CodecError) and from the JSON library are shown by displayText
// too, each under its own category; anything else falls back to a generic text.
//
// A person reads French only. Where a library describes a failure in its own words (QtKeychain,
// QFile, QNetworkReply, the standard library), the screen gets a French text made from the
// failure's kind, and the library's words go to the log (standard error) for support.

#include <QNetworkReply>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

class QFileDevice;
class QString;

namespace pellix::app {

// Messages are UTF-8.
class AppError : public std::runtime_error {
public:
    explicit AppError(const std::string& message) : std::runtime_error(message) {}
    explicit AppError(const QString& message);
};

class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& message) : std::runtime_error(message) {}
    explicit FormatError(const QString& message);
};

class StateError : public std::runtime_error {
public:
    explicit StateError(const std::string& message) : std::runtime_error(message) {}
    explicit StateError(const QString& message);
};

class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
    explicit TimeoutError(const QString& message);
};

class HttpClientError : public std::runtime_error {
public:
    explicit HttpClientError(const std::string& message) : std::runtime_error(message) {}
    explicit HttpClientError(const QString& message);
};

class DataError : public std::runtime_error {
public:
    explicit DataError(const std::string& message) : std::runtime_error(message) {}
    explicit DataError(const QString& message);
};

class ServiceError : public std::runtime_error {
public:
    explicit ServiceError(const std::string& message) : std::runtime_error(message) {}
    explicit ServiceError(const QString& message);
};

// Writes a library's own words about a failure to the log (standard error), after what the
// station was doing: "pellix_print: <doing>: <words>".
void logLibraryWords(std::string_view doing, const QString& words);

// The French text for a failed network request (shown after "Erreur de connexion : "): what
// failed and what to do, chosen by the error's kind. Logs Qt's own words.
QString networkFailureText(QNetworkReply::NetworkError error, const QString& libraryWords);

// A ServiceError for a failed file operation: the file and what to check, chosen by the error's
// kind. Logs QFile's own words.
ServiceError fileFailure(const QFileDevice& file);

// The text shown for a failure, in UTF-8:
//   AppError                       "Exception: " + message
//   FormatError                    "Format invalide : " + message
//   StateError                     "Opération impossible dans l’état actuel : " + message
//   TimeoutError                   "Délai dépassé : " + message
//   HttpClientError                "Erreur de connexion : " + message
//   DataError                      "Données invalides : " + message
//   ServiceError                   message
//   JSON library errors            "Données invalides : " + a French category, with the byte
//                                  position for a parse error (never the library's message,
//                                  which quotes what it read)
//   engine::ChannelError           "Erreur du canal : " + message
//   engine::NotImplementedError    "Erreur du canal : méthode « m » absente du canal « c »."
//   engine::ValueTypeError         "Donnée du canal invalide : " + message
//   engine::CodecError             "Erreur du canal : " + a fixed French text (the codec's own
//                                  words go to the log)
//   any other std::exception       "Erreur : " + a fixed French text (its own words go to the
//                                  log)
//   anything else, or no failure   "Erreur inconnue."
std::string displayText(std::exception_ptr failure);

// The same, as a QString for properties bound to screens.
QString displayQText(std::exception_ptr failure);

} // namespace pellix::app
