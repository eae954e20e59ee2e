/*
 * Checks that a string's bytes come back unchanged after a UTF-8 decode and re-encode.
 */
#include "fuzz/fuzz_support.h"

#include <QString>

namespace pellix::fuzz {

bool isWholeUtf8(const std::string& text) {
    const QByteArray bytes = QByteArray::fromStdString(text);
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

} // namespace pellix::fuzz
