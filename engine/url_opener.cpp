#include "engine/url_opener.h"

#include <QDesktopServices>

namespace pellix::engine {

bool DesktopUrlOpener::open(const QUrl& url) {
    // Only web pages are ever opened: a link of another scheme could start a local program.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) {
        return false;
    }
    return QDesktopServices::openUrl(url);
}

} // namespace pellix::engine
