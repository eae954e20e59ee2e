/*
 * Exports a non-empty token only for platform names starting with "wayland", and answers whether
 * it did.
 */
#include "pellix_print/host/window_activation.h"

#include <QByteArray>

namespace pellix::host {

bool useActivationToken(const QString& token, const QString& platformName) {
    if (token.isEmpty() || !platformName.startsWith(QLatin1String("wayland"))) {
        return false;
    }
    qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    return true;
}

} // namespace pellix::host
