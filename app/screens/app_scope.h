#pragma once

#include "app/screens/browser.h"
#include "engine/app_scope.h"
#include "engine/engine.h"

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <memory>

Q_MOC_INCLUDE("app/providers/print_state.h")
Q_MOC_INCLUDE("app/providers/relay_state.h")
Q_MOC_INCLUDE("app/providers/update_state.h")
Q_MOC_INCLUDE("engine/deep_links.h")

class QJSEngine;
class QQmlEngine;

namespace pellix::app {

class PrintState;
class RelayState;
class UpdateState;

// How the screens look up the state objects, as the QML singleton AppScope: each state object is
// created by its factory when a screen first reads it, and every later read answers the same
// object. The application publishes one lookup per QML engine before it loads the shell.
class StateLookup : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppScope)
    QML_SINGLETON
    Q_PROPERTY(pellix::app::PrintState* printState READ printState CONSTANT)
    Q_PROPERTY(pellix::app::RelayState* relayState READ relayState CONSTANT)
    // The engine's deep-link listener, or null without an engine.
    Q_PROPERTY(pellix::engine::DeepLinks* deepLinks READ deepLinks CONSTANT)
    // The default browser, for the pages of an instance; null without an engine.
    Q_PROPERTY(pellix::app::Browser* browser READ browser CONSTANT)
    Q_PROPERTY(pellix::app::UpdateState* updateState READ updateState CONSTANT)

public:
    explicit StateLookup(engine::AppScope& scope, engine::Engine* engine = nullptr);

    // The lookup that the screens of `qml` read, from now on; null withdraws it.
    static void publish(QQmlEngine& qml, StateLookup* lookup);
    // The lookup published for `qml`, or null.
    static StateLookup* of(QQmlEngine& qml);
    // Answers AppScope for a QML engine: the published lookup, which stays the application's.
    static StateLookup* create(QQmlEngine* qml, QJSEngine* js);

    PrintState* printState() const;
    RelayState* relayState() const;
    engine::DeepLinks* deepLinks() const;
    Browser* browser() const { return browser_.get(); }
    // Hands the address to the default browser; answers whether the browser could be asked.
    Q_INVOKABLE bool openUrl(const QUrl& url) const;
    UpdateState* updateState() const;

private:
    engine::AppScope& scope_;
    engine::Engine* engine_;
    std::unique_ptr<Browser> browser_;
};

} // namespace pellix::app
