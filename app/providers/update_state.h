#pragma once

#include "app/providers/state_object.h"
#include "app/services/system_package_updates.h"
#include "app/services/update_service.h"

#include <QCoroTask>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

namespace pellix::app {

class PrintState;
class RelayState;

// The self-update workflow: checks for a release at start and on request, downloads the
// installer when the operator asks for it, waits until neither the relay engine nor the manual
// print screen is busy and no print result waits to be reported, then locks both and hands the
// installer to the host program, which verifies it and closes the station. Printing is never
// interrupted: the locks are taken only while everything is idle, and released again when the
// installation cannot start.
//
// A station installed by the system's package manager installs no release of its own: it asks the
// package manager for a newer version of its package and, when the operator asks for it, has the
// package manager install it under the same locks; once its own program file was replaced (by
// that installation or by the system's updates), it asks for a restart, which also waits for
// everything to be idle.
//
// At most one of checking, downloading, waiting and installing holds at any time. Operations
// never let a failure escape; each outcome worth telling is a fixed `message`.
class UpdateState : public StateObject {
    Q_OBJECT
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(QString message READ messageText NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusDisplayText NOTIFY changed)
    Q_PROPERTY(bool hasRelease READ hasRelease NOTIFY changed)
    Q_PROPERTY(QString releaseVersion READ releaseVersion NOTIFY changed)
    Q_PROPERTY(bool systemUpdates READ systemUpdates NOTIFY changed)
    Q_PROPERTY(QString systemVersion READ systemVersion NOTIFY changed)
    Q_PROPERTY(bool restartNeeded READ restartNeeded NOTIFY changed)
    Q_PROPERTY(bool restartWaiting READ restartWaiting NOTIFY changed)

public:
    // Observes both state objects from now on and receives the host's status texts. `system`
    // is asked once the host says that the system's package manager brings the updates.
    UpdateState(std::unique_ptr<UpdateService> service, PrintState& printState,
                RelayState& relayState, std::unique_ptr<SystemPackageUpdates> system = nullptr);
    ~UpdateState() override;

    // --- properties
    UpdateService& service() { return *service_; }
    const std::optional<UpdateRelease>& release() const { return release_; }
    const std::optional<QString>& installerPath() const { return installerPath_; }
    const std::optional<QString>& message() const { return message_; }
    const std::optional<QString>& statusText() const { return statusText_; }
    bool checking() const { return checking_; }
    bool downloading() const { return downloading_; }
    bool waiting() const { return waiting_; }
    bool installing() const { return installing_; }

    // --- operations
    // Looks for a newer release. Ignored while another operation runs.
    QCoro::Task<> check();
    // Downloads the offered release, then waits for idle printing and installs. Ignored without
    // an offer or while another operation runs.
    QCoro::Task<> start();
    // The operator postpones a downloaded update ("Plus tard"). Ignored while installing.
    void cancelWaiting();
    // Restarts the station once nothing prints, synchronises or waits to be reported
    // ("Redémarrer"). Ignored unless a restart is needed or while another operation runs.
    void restart();
    // Looks at once whether the program file was replaced (also done every 30 seconds).
    void lookForReplacedProgram();

    // Display forms, empty when none (for the screens).
    QString messageText() const { return message_.value_or(QString()); }
    QString statusDisplayText() const { return statusText_.value_or(QString()); }
    bool hasRelease() const { return release_.has_value(); }
    // The offered version in its text form ("1.4.0+12"), empty without an offer.
    QString releaseVersion() const;
    // The system's package manager installed this station and brings its updates (known once a
    // check has asked the host).
    bool systemUpdates() const { return service_->systemUpdates(); }
    // The newer version of the package that the system holds, empty without one.
    QString systemVersion() const { return systemRelease_ ? systemRelease_->version : QString(); }
    const std::optional<SystemPackageUpdate>& systemRelease() const { return systemRelease_; }
    // The running program's file was replaced: the station must start again to run it.
    bool restartNeeded() const { return restartNeeded_; }
    // The restart waits for the station to be idle.
    bool restartWaiting() const { return waiting_ && pending_ == Pending::Restart; }

    // The fixed texts of the outcomes.
    static QString checkFailedText();
    static QString lastUpdateFailedText();
    static QString downloadFailedText();
    static QString installFailedText();
    static QString systemUpdatesText();
    static QString systemInstallingText(const QString& version);
    static QString restartFailedText();

private:
    // What the workflow waits for idle printing to do.
    enum class Pending { Installer, SystemPackage, Restart };

    bool busy() const { return checking_ || downloading_ || waiting_ || installing_; }
    void stop() override;
    void tryInstall();
    QCoro::Task<> install();
    QCoro::Task<> installSystemPackage();
    void restartNow();
    void releaseLocks();

    std::unique_ptr<UpdateService> service_;
    PrintState& printState_;
    RelayState& relayState_;
    std::unique_ptr<SystemPackageUpdates> system_;
    QTimer replacedTimer_;

    std::optional<UpdateRelease> release_;
    std::optional<QString> installerPath_;
    std::optional<QString> message_;
    std::optional<QString> statusText_;
    bool checking_ = false;
    bool downloading_ = false;
    bool waiting_ = false;
    bool installing_ = false;
    Pending pending_ = Pending::Installer;
    std::optional<SystemPackageUpdate> systemRelease_;
    bool restartNeeded_ = false;
};

// The UpdateState factory of the application scope: the installer client and its handler of
// the host's calls, the update service with its own HTTP client, then the print state and the
// relay engine from the scope (created in this order when needed), PackageKit on the system bus
// for a packaged station; the first check starts at once, without waiting.
std::unique_ptr<UpdateState> makeUpdateState(engine::AppScope& scope, engine::Messenger& toHost,
                                             engine::Messenger& fromHost,
                                             UpdateServiceSettings settings);

} // namespace pellix::app
