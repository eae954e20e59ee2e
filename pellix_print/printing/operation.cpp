#include "pellix_print/printing/operation.h"

namespace pellix::printing {

std::string operationFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OperationError& error) {
        // An empty text would read as success; such a failure is reported as unfinished.
        const std::string text = error.text();
        return text.empty() ? std::string(kUnfinishedOperationText) : text;
    } catch (const std::system_error& error) {
        return std::string(kPlatformFailurePrefix) + error.code().message();
    } catch (...) {
        // Anything else (a library's own exception, memory exhaustion) has no text meant for
        // the user.
        return kUnfinishedOperationText;
    }
}

} // namespace pellix::printing
