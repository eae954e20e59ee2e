#include "app/main.h"

#include <QQmlContext>
#include <QQuickView>
#include <QUrl>

namespace pellix::app {

Application::Application(engine::Engine& engine, AppSetup setup)
    : engine_(engine)
    , setup_(std::move(setup)) {
    // 1. The engine (messenger, plug-ins) is up before anything uses a channel: the host built
    //    it before this object.
    // 2. Declare the state objects; each is created on its first use.
    declareScope();
    // 3. Show the shell.
    showShell();
}

Application::~Application() {
    // The screens go first, so no binding reads a state object that is being disposed.
    engine_.view().setSource(QUrl());
    scope_.close();
}

void Application::declareScope() {
    // The state objects join here as they are built, in this order: the manual print state,
    // the relay engine (its initialisation starts at once), the update state (its check
    // starts at once).
}

void Application::showShell() {
    engine_.view().setSource(QUrl(QStringLiteral("qrc:/app/screens/PellixPrintApp.qml")));
}

} // namespace pellix::app
