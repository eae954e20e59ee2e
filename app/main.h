#pragma once

#include "app/screens/app_scope.h"
#include "engine/app_scope.h"
#include "engine/engine.h"

#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace pellix::app {

// The screens' module is compiled into the program: its resource folder and the shell in it.
inline constexpr char kQmlImportPath[] = "qrc:/qt/qml";
inline constexpr char kShellUrl[] = "qrc:/qt/qml/Pellix/App/screens/PellixPrintApp.qml";

// What the host program may set for the application module beyond the engine itself. The
// defaults are the shipped station's; the others exist for the demo and for tests.
struct AppSetup {
    // Certificate authorities trusted besides the system's (the simulated instance's CA).
    QList<QSslCertificate> extraCaCertificates;
    // Those trusted for the release feed and the installer download; none: the same as above.
    // The shipped station sets an empty list: nothing widens the trust of its updates.
    std::optional<QList<QSslCertificate>> updateCaCertificates;
    // The update server; empty for the build-time origin.
    QUrl updateOrigin;
    // Service name of the saved relay state in the Secret Service; empty for the station's own.
    QString secureStoreService;
    // Called with the name of each step of a job's printing (crash tests only).
    std::function<void(std::string_view step)> stepHook;
    // Confirms the paper and switches automatic printing on at start (crash tests only: a
    // person's confirmations are never saved, so a restarted station would not print).
    bool printAutomatically = false;
    // Divides every polling delay (soaks only; 1 in the station).
    int pollingSpeedUp = 1;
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
    std::unique_ptr<StateLookup> states_;
};

} // namespace pellix::app
