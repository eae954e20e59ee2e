#pragma once

#include "app/providers/state_object.h"
#include "app/services/update_service.h"

#include <QCoroTask>
#include <QString>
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

public:
    // Observes both state objects from now on and receives the host's status texts.
    UpdateState(std::unique_ptr<UpdateService> service, PrintState& printState,
                RelayState& relayState);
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

    // Display forms, empty when none (for the screens).
    QString messageText() const { return message_.value_or(QString()); }
    QString statusDisplayText() const { return statusText_.value_or(QString()); }
    bool hasRelease() const { return release_.has_value(); }
    // The offered version in its text form ("1.4.0+12"), empty without an offer.
    QString releaseVersion() const;
    // The system's package manager installed this station and brings its updates (known once a
    // check has asked the host).
    bool systemUpdates() const { return service_->systemUpdates(); }

    // The fixed texts of the outcomes.
    static QString checkFailedText();
    static QString lastUpdateFailedText();
    static QString downloadFailedText();
    static QString installFailedText();
    static QString systemUpdatesText();

private:
    bool busy() const { return checking_ || downloading_ || waiting_ || installing_; }
    void stop() override;
    void tryInstall();
    QCoro::Task<> install();
    void releaseLocks();

    std::unique_ptr<UpdateService> service_;
    PrintState& printState_;
    RelayState& relayState_;

    std::optional<UpdateRelease> release_;
    std::optional<QString> installerPath_;
    std::optional<QString> message_;
    std::optional<QString> statusText_;
    bool checking_ = false;
    bool downloading_ = false;
    bool waiting_ = false;
    bool installing_ = false;
};

// The UpdateState factory of the application scope: the installer client and its handler of
// the host's calls, the update service with its own HTTP client, then the print state and the
// relay engine from the scope (created in this order when needed); the first check starts at
// once, without waiting.
std::unique_ptr<UpdateState> makeUpdateState(engine::AppScope& scope, engine::Messenger& toHost,
                                             engine::Messenger& fromHost,
                                             UpdateServiceSettings settings);

} // namespace pellix::app
