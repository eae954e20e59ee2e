#pragma once

#include "engine/deep_links.h"
#include "engine/messenger.h"
#include "engine/url_opener.h"

#include <QQuickView>
#include <QStringList>
#include <memory>

namespace pellix::engine {

// What the host program hands to the application module: the messenger of the method channels,
// the plug-ins, the view that shows the screens, and the entry arguments.
class Engine {
public:
    Engine(QQuickView& view, QStringList entryArguments, QString initialLink,
           std::unique_ptr<UrlOpener> urlOpener = std::make_unique<DesktopUrlOpener>());

    // Calls from the application module to the host program: the host installs the handlers.
    Messenger& messenger() { return messenger_; }
    // Calls from the host program to the application module ("updateStatus"): the application
    // module installs the handlers. Kept apart so that a channel can be handled on both sides.
    Messenger& applicationMessenger() { return applicationMessenger_; }
    DeepLinks& deepLinks() { return deepLinks_; }
    UrlOpener& urlOpener() { return *urlOpener_; }
    QQuickView& view() { return view_; }
    const QStringList& entryArguments() const { return entryArguments_; }

private:
    QQuickView& view_;
    QStringList entryArguments_;
    Messenger messenger_;
    Messenger applicationMessenger_;
    DeepLinks deepLinks_;
    std::unique_ptr<UrlOpener> urlOpener_;
};

} // namespace pellix::engine
