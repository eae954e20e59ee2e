#pragma once

#include "engine/app_scope.h"
#include "engine/engine.h"

#include <QList>
#include <QSslCertificate>
#include <functional>
#include <memory>
#include <string_view>

namespace pellix::app {

// What the host program may set for the application module beyond the engine itself. The
// defaults are the shipped station's; the others exist for the demo and for tests.
struct AppSetup {
    // Certificate authorities trusted besides the system's (the simulated instance's CA).
    QList<QSslCertificate> extraCaCertificates;
    // Service name of the saved relay state in the Secret Service; empty for the station's own.
    QString secureStoreService;
    // Called with the name of each step of a job's printing (crash tests only).
    std::function<void(std::string_view step)> stepHook;
};

// The application module, run once per process: it declares the application scope with its
// state objects and shows the shell. Ending it ends the scope, which disposes the objects.
class Application {
public:
    Application(engine::Engine& engine, AppSetup setup = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    engine::AppScope& scope() { return scope_; }

private:
    void declareScope();
    void showShell();

    engine::Engine& engine_;
    AppSetup setup_;
    engine::AppScope scope_;
};

} // namespace pellix::app
