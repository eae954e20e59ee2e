#include "app/main.h"

#include "app/accessibility/station_accessible.h"
#include "app/providers/print_state.h"
#include "app/providers/relay_state.h"
#include "app/providers/update_state.h"
#include "pellix/build_config.h"

#include <QQmlEngine>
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
    StateLookup::publish(*engine_.view().engine(), nullptr);
    scope_.close();
}

void Application::declareScope() {
    // In this order: the manual print state, the relay engine, the update state.
    scope_.provide<PrintState>(
        [this](engine::AppScope&) { return makePrintState(engine_.messenger()); });
    scope_.provide<RelayState>([this](engine::AppScope& scope) {
        // The manual print state always exists before the relay engine, whoever asks first.
        scope.read<PrintState>();
        RelaySetup relay;
        relay.extraCaCertificates = setup_.extraCaCertificates;
        if (!setup_.secureStoreService.isEmpty()) {
            relay.secureStoreService = setup_.secureStoreService;
        }
        relay.onStep = setup_.stepHook;
        relay.confirmPaperAndPrintAutomatically = setup_.printAutomatically;
        relay.pollingSpeedUp = setup_.pollingSpeedUp;
        // Its initialisation starts at once, without waiting.
        return makeRelayState(engine_.messenger(), relay);
    });
    // The shell reads it while building its first frame: the installer client and its handler,
    // the update service, the print state, the relay engine, then this object, whose check
    // starts at once.
    scope_.provide<UpdateState>([this](engine::AppScope& scope) {
        UpdateServiceSettings settings;
        settings.origin = setup_.updateOrigin.isEmpty()
                              ? QUrl(QString::fromLatin1(build::kUpdateOrigin))
                              : setup_.updateOrigin;
        settings.extraCaCertificates =
            setup_.updateCaCertificates.value_or(setup_.extraCaCertificates);
        return makeUpdateState(scope, engine_.messenger(), engine_.applicationMessenger(),
                               std::move(settings));
    });
}

void Application::showShell() {
    states_ = std::make_unique<StateLookup>(scope_, &engine_);
    // Assistive technologies meet the controls through the station's interfaces from the
    // first one drawn.
    installStationAccessibility();
    QQmlEngine& qml = *engine_.view().engine();
    // The screens' module is compiled into the program, below this resource folder.
    qml.addImportPath(QString::fromLatin1(kQmlImportPath));
    // The screens read it as the singleton AppScope.
    StateLookup::publish(qml, states_.get());
    engine_.view().setSource(QUrl(QString::fromLatin1(kShellUrl)));
}

} // namespace pellix::app
