#include "app/providers/update_state.h"

#include "app/core/failure.h"
#include "app/providers/print_state.h"
#include "app/providers/relay_state.h"

#include <QPointer>

namespace pellix::app {

QString UpdateState::checkFailedText() {
    return QStringLiteral(
        "Recherche de mise à jour indisponible. Vous pouvez continuer à imprimer.");
}

QString UpdateState::lastUpdateFailedText() {
    return QStringLiteral(
        "La dernière mise à jour a échoué. Votre version précédente a été conservée.");
}

QString UpdateState::downloadFailedText() {
    return QStringLiteral(
        "Mise à jour non installée. Vous pouvez continuer à imprimer et réessayer.");
}

QString UpdateState::installFailedText() {
    return QStringLiteral(
        "Installation non démarrée. L’application reste disponible ; vous pouvez réessayer.");
}

QString UpdateState::systemUpdatesText() {
    return QStringLiteral("Les mises à jour de Pellix Print arrivent avec celles du système.");
}

QString UpdateState::systemInstallingText(const QString& version) {
    return QStringLiteral("Installation de Pellix Print ") + version +
           QStringLiteral(" par le système…");
}

QString UpdateState::restartFailedText() {
    return QStringLiteral("Redémarrage impossible. Fermez puis rouvrez Pellix Print.");
}

UpdateState::UpdateState(std::unique_ptr<UpdateService> service, PrintState& printState,
                         RelayState& relayState, std::unique_ptr<SystemPackageUpdates> system)
    : service_(std::move(service))
    , printState_(printState)
    , relayState_(relayState)
    , system_(std::move(system)) {
    // The installation starts at the first change of either after which everything is idle.
    connect(&printState_, &PrintState::changed, this, &UpdateState::tryInstall);
    connect(&relayState_, &RelayState::changed, this, &UpdateState::tryInstall);
    service_->installer().onStatus = [this](const QString& text) {
        if (!disposed() && installing_) {
            statusText_ = text;
            notify();
        }
    };
    // The system's updates may replace the program at any time, not only through the banner.
    replacedTimer_.setInterval(30000);
    connect(&replacedTimer_, &QTimer::timeout, this, &UpdateState::lookForReplacedProgram);
    if (system_) {
        replacedTimer_.start();
    }
}

UpdateState::~UpdateState() {
    // Operations still waiting resume as the service ends their requests (now, or later for
    // channel calls); they find the workflow gone and stop there.
    endLife();
    disconnect(&printState_, nullptr, this, nullptr);
    disconnect(&relayState_, nullptr, this, nullptr);
    service_->installer().onStatus = nullptr;
    service_->close();
}

QString UpdateState::releaseVersion() const {
    return release_ ? release_->version().toString() : QString();
}

QCoro::Task<> UpdateState::check() {
    const engine::LifeGuard self = guard();
    if (busy()) {
        co_return;
    }
    // 1. Show the check.
    checking_ = true;
    message_.reset();
    notify();
    // 2. Ask the release feed; a newer release becomes the offer.
    try {
        std::optional<UpdateRelease> found = co_await self.wait(service_->check());
        release_ = std::move(found);
        if (service_->lastUpdateFailed()) {
            message_ = lastUpdateFailedText();
        }
        // 3. A packaged station asks the package manager instead; it never fails.
        if (service_->systemUpdates() && system_) {
            systemRelease_ = co_await self.wait(system_->newerVersion());
            restartNeeded_ = restartNeeded_ || system_->programReplaced();
        }
    } catch (...) {
        if (!self) {
            co_return;
        }
        // Whatever failed, the operator only learns that there is nothing new for now; the
        // earlier offer stays.
        message_ = checkFailedText();
    }
    // 4. End the check and tell the screens.
    checking_ = false;
    notify();
}

QCoro::Task<> UpdateState::start() {
    const engine::LifeGuard self = guard();
    // The package manager's version: nothing to download, it installs once everything is idle.
    if (systemUpdates() && systemRelease_ && system_ && !busy()) {
        pending_ = Pending::SystemPackage;
        waiting_ = true;
        message_.reset();
        notify();
        tryInstall();
        co_return;
    }
    if (!release_ || busy()) {
        co_return;
    }
    // 1. Show the download.
    downloading_ = true;
    message_.reset();
    statusText_.reset();
    notify();
    // 2. Nothing to download on macOS: the host installs from the appcast.
    const UpdateRelease release = *release_;
    try {
        QString path;
        if (service_->platform() != QStringLiteral("macos")) {
            path = co_await self.wait(service_->download(release));
        }
        // 3. Keep the checked file and wait for the station to be idle.
        installerPath_ = path;
        if (disposed()) {
            downloading_ = false;
            co_return;
        }
        waiting_ = true;
    } catch (...) {
        if (!self) {
            co_return;
        }
        message_ = downloadFailedText();
    }
    // 4. End the download; install as soon as nothing prints.
    downloading_ = false;
    if (disposed()) {
        co_return;
    }
    notify();
    tryInstall();
}

void UpdateState::tryInstall() {
    // 1. Only a downloaded release not yet installing.
    if (disposed() || !waiting_ || installing_) {
        return;
    }
    // 2. Not while a label is printed by hand.
    if (printState_.busy()) {
        return;
    }
    // 3. Not while the relay works, holds a result or is still loading.
    if (relayState_.busy() || relayState_.hasPending() || !relayState_.initialized()) {
        return;
    }
    // 4. From here the installation runs.
    installing_ = true;
    waiting_ = false;
    // 5. Both start nothing from now on; the relay engine also stops its polling.
    printState_.setUpdateLocked(true);
    relayState_.setUpdateLocked(true);
    printState_.notify();
    relayState_.updateLockChanged();
    notify();
    // 6. Install, or start again.
    switch (pending_) {
    case Pending::Installer:
        install();
        break;
    case Pending::SystemPackage:
        installSystemPackage();
        break;
    case Pending::Restart:
        restartNow();
        break;
    }
}

QCoro::Task<> UpdateState::installSystemPackage() {
    const engine::LifeGuard self = guard();
    const SystemPackageUpdate update = *systemRelease_;
    statusText_ = systemInstallingText(update.version);
    notify();
    try {
        // 1. The package manager installs it (the system asks for the right to).
        co_await self.wait(system_->install(update));
        systemRelease_.reset();
    } catch (...) {
        if (!self) {
            co_return;
        }
        message_ = installFailedText();
    }
    // 2. Printing resumes; the new program runs after a restart, which the banner asks for.
    releaseLocks();
    installing_ = false;
    pending_ = Pending::Installer;
    statusText_.reset();
    restartNeeded_ = restartNeeded_ || system_->programReplaced();
    notify();
}

void UpdateState::restart() {
    if (!restartNeeded_ || !system_ || busy()) {
        return;
    }
    pending_ = Pending::Restart;
    waiting_ = true;
    message_.reset();
    notify();
    tryInstall();
}

void UpdateState::restartNow() {
    // The station ends here; the locks stay until it has.
    statusText_ = QStringLiteral("Redémarrage de Pellix Print…");
    notify();
    if (!system_->restart()) {
        releaseLocks();
        installing_ = false;
        pending_ = Pending::Installer;
        statusText_.reset();
        message_ = restartFailedText();
        notify();
    }
}

void UpdateState::lookForReplacedProgram() {
    if (disposed() || !system_ || restartNeeded_ || !system_->programReplaced()) {
        return;
    }
    restartNeeded_ = true;
    // The version offered is, most likely, the one just installed underneath the station: the
    // offer ends, and so does a wait to install it.
    if (!installing_) {
        if (waiting_ && pending_ == Pending::SystemPackage) {
            waiting_ = false;
            pending_ = Pending::Installer;
        }
        systemRelease_.reset();
    }
    notify();
}

QCoro::Task<> UpdateState::install() {
    const engine::LifeGuard self = guard();
    const UpdateRelease release = *release_;
    const QString path = installerPath_.value_or(QString());
    try {
        // 1. Check the downloaded file once more.
        if (service_->platform() != QStringLiteral("macos")) {
            co_await self.wait(service_->installer().verify(path, release));
        }
        // 2. On success the host closes the station and never answers.
        co_await self.wait(service_->installer().install(path, release));
        // 3. An answer means that the installation did not take over.
        throw AppError(QStringLiteral("L’installation ne s’est pas terminée."));
    } catch (...) {
        if (!self) {
            co_return;
        }
        // 4. Printing resumes; the offer and the downloaded file stay.
        releaseLocks();
        installing_ = false;
        message_ = installFailedText();
        notify();
    }
}

void UpdateState::releaseLocks() {
    printState_.setUpdateLocked(false);
    relayState_.setUpdateLocked(false);
    if (!disposed()) {
        printState_.notify();
        relayState_.updateLockChanged();
    }
}

void UpdateState::cancelWaiting() {
    if (installing_) {
        return;
    }
    waiting_ = false;
    pending_ = Pending::Installer;
    notify();
}

void UpdateState::stop() {
    replacedTimer_.stop();
    disconnect(&printState_, nullptr, this, nullptr);
    disconnect(&relayState_, nullptr, this, nullptr);
    service_->close();
}

namespace {

QCoro::Task<> startChecking(QPointer<UpdateState> state) {
    co_await state->check();
}

} // namespace

std::unique_ptr<UpdateState> makeUpdateState(engine::AppScope& scope, engine::Messenger& toHost,
                                             engine::Messenger& fromHost,
                                             UpdateServiceSettings settings) {
    // 1. The installer client, with its handler of the host's calls.
    auto installer = std::make_unique<NativeUpdateInstaller>(toHost, fromHost);
    // 2. The service with its own HTTP client.
    auto service = std::make_unique<UpdateService>(std::move(installer), std::move(settings));
    // 3. The print state before the relay engine.
    PrintState& printState = scope.read<PrintState>();
    RelayState& relayState = scope.read<RelayState>();
    // 4. The state, which locks both while it installs; PackageKit serves a packaged station.
    auto state = std::make_unique<UpdateState>(std::move(service), printState, relayState,
                                               std::make_unique<PackageKitUpdates>());
    // 5. Every start checks once, without waiting.
    startChecking(QPointer<UpdateState>(state.get()));
    return state;
}

} // namespace pellix::app
