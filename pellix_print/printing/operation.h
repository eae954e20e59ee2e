#pragma once

#include "engine/value.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pellix::printing {

// A failure whose text is answered to the application unchanged (it is shown to the user).
class OperationError : public std::runtime_error {
public:
    explicit OperationError(const std::string& text) : std::runtime_error(text) {}
    const char* text() const noexcept { return what(); }
};

// A failure of the operating system with its error number: raise std::system_error (for
// example `throw std::system_error(errno, std::system_category())`). It is answered as
// kPlatformFailurePrefix followed by the system's description of that number, in French.

// An error category of ours whose messages are already French texts for the operator.
class FrenchErrorCategory : public std::error_category {};

// The text answered for a failure of an operation: the failure's own text, the platform text,
// or the generic one for anything else. A library's own (English) words about the failure go to
// standard error, never into the answer.
std::string operationFailureText(std::exception_ptr failure);

// The French description of an error code, ending with its number: "accès refusé (erreur
// système 13)." for errno values; a category of ours gives its own French message. Writes the
// standard library's words for it to standard error after `doing`.
std::string systemErrorDescription(const std::error_code& error, std::string_view doing);

#ifdef _WIN32
inline constexpr const char* kPlatformFailurePrefix = "Opération Windows impossible : ";
#else
inline constexpr const char* kPlatformFailurePrefix = "Opération système impossible : ";
#endif
inline constexpr const char* kUnfinishedOperationText =
    "L’opération n’a pas pu être terminée. Vérifier l’état avant de relancer.";

// One native operation: reads its arguments and answers a value, or raises one of the failures
// above. It runs on the host's worker thread.
using Operation = std::function<engine::Value(const engine::Value& arguments)>;

// What the channel host can run. Printer operations are named by their method; update operations
// by "update/" and their method. "info" and "prepare" of the update channel are answered at once
// on the host's thread.
struct OperationTable {
    std::map<std::string, Operation> operations;
    std::function<engine::Value()> updateInfo;
    Operation updatePrepare;
};

// A family of operations (printer, update) with the state they keep between calls; the host
// owns it for its whole life.
class OperationGroup {
public:
    virtual ~OperationGroup() = default;
    // Adds the group's operations to the table; they may refer to the group itself.
    virtual void addTo(OperationTable& table) = 0;
};

} // namespace pellix::printing
