/*
 * Builds the relay screen from the RelayState engine: three list models (jobs of the selected
 * filter, connections, printers) and four property groups (frame, notices, queue, printer tab)
 * that are recomputed on every engine change and announced only when their values differ. Screen
 * actions either call the engine directly or start coroutines that hold a LifeGuard on alive_ and
 * stop after a wait once the screen is gone. Several of them pause polling while a dialog, a
 * confirmation or the printer screen is open and resume it when that ends. It also owns the
 * invitation holder shared with the connection dialog, fed by deep links after start, and a
 * single-shot timer that clears the snack.
 */
#include "app/screens/relay_screen_model.h"

#include "app/providers/print_state.h"
#include "app/providers/relay_state.h"
#include "app/screens/app_scope.h"
#include "app/screens/property_group.h"
#include "engine/deep_links.h"

#include <QStringList>
#include <algorithm>

namespace pellix::app {

namespace {

// Compared with RelayJob::status(): a queued job is printable and a submitted one gets the success
// tone.
const QString kQueued = QStringLiteral("queued");
const QString kSubmitted = QStringLiteral("submitted_to_device");

QString browserFailedText() {
    return QStringLiteral("Impossible d’ouvrir Pellix. Vérifier le navigateur du poste.");
}

} // namespace

// Jobs, connections and printers are keyed by id, key and id, the keys under which their rows are
// matched.
RelayScreenModel::RelayScreenModel(QObject* parent)
    : QObject(parent)
    , jobRows_(
          {"id", "title", "detail", "badge", "tone", "needsAttention", "attention", "printable"},
          "id")
    , connectionRows_({"key", "firmName", "url", "deviceName", "active"}, "key")
    , printerEntries_({"id", "text"}, "id") {
    // On timeout only the text is cleared; showSnack restarts the timer, so a new snack gets the
    // full duration.
    snackTimer_.setSingleShot(true);
    QObject::connect(&snackTimer_, &QTimer::timeout, this, [this] {
        snackText_.clear();
        Q_EMIT snackTextChanged();
    });
}

// alive_ is ended first; the running tasks' checks of their guard after each wait rely on it.
RelayScreenModel::~RelayScreenModel() {
    // The screen ends: no more links, no more answers of running operations.
    alive_.end();
    QObject::disconnect(linkConnection_);
    QObject::disconnect(relayConnection_);
    QObject::disconnect(initializingConnection_);
}

// --- wiring

void RelayScreenModel::setScope(StateLookup* scope) {
    // Only a non-null scope rewires; setting null keeps the previous states and opener. The opener
    // holds a QPointer, so a destroyed scope makes every later open answer false instead of
    // calling into it.
    if (scope_ == scope) {
        return;
    }
    scope_ = scope;
    if (StateLookup* lookup = scope) {
        setPrintState(lookup->printState());
        setRelayState(lookup->relayState());
        setDeepLinks(lookup->deepLinks());
        const QPointer<StateLookup> guarded(lookup);
        setUrlOpener([guarded](const QUrl& url) { return guarded && guarded->openUrl(url); });
    }
    Q_EMIT scopeChanged();
}

// Both connections are dropped before reassigning, so the old engine can no longer drive this
// model; relayChanged then runs once for the new engine, null included.
void RelayScreenModel::setRelayState(RelayState* relay) {
    QObject::disconnect(relayConnection_);
    QObject::disconnect(initializingConnection_);
    relay_ = relay;
    if (relay) {
        relayConnection_ =
            QObject::connect(relay, &RelayState::changed, this, &RelayScreenModel::relayChanged);
        initializingConnection_ = QObject::connect(relay, &RelayState::initializingChanged, this,
                                                   &RelayScreenModel::relayChanged);
    }
    relayChanged();
}

void RelayScreenModel::setPrintState(PrintState* print) {
    printState_ = print;
}

void RelayScreenModel::setDeepLinks(engine::DeepLinks* links) {
    links_ = links;
}

void RelayScreenModel::setUrlOpener(std::function<bool(const QUrl&)> opener) {
    openUrl_ = std::move(opener);
}

// Every engine change rebuilds the lists, looks for newly arrived jobs and announces the groups
// that differ.
void RelayScreenModel::relayChanged() {
    rebuildLists();
    noticeArrivals();
    announceGroups();
}

// knownJobs_ always becomes the set of current ids, but arrivals count only while the active key
// equals knownJobsKey_, which is set only after a sync. So the first synced list of a connection
// just records its jobs. Example: after a synced list of a and b, a list of a, b, c and d with c
// and d in progress emits "2 nouvelles étiquettes dans la file : " and both titles.
void RelayScreenModel::noticeArrivals() {
    const QString key =
        relay_ && relay_->activeConnection() ? relay_->activeConnection()->key() : QString();
    QSet<QString> seen;
    QStringList arrived;
    if (relay_) {
        for (const RelayJob& job : relay_->jobs()) {
            seen.insert(job.id());
            // Only a job that waits to print is news; the first list of a connection is not.
            if (key == knownJobsKey_ && !knownJobs_.contains(job.id()) && job.inProgress()) {
                arrived.append(jobRow(job).value(QStringLiteral("title")).toString());
            }
        }
    }
    knownJobs_ = seen;
    // The first list fetched for a connection tells its jobs, not what arrived.
    if (key != knownJobsKey_ || !relay_ || !relay_->lastSync()) {
        // Cleared while nothing has synced, so a connection is tracked only from its first synced
        // list.
        knownJobsKey_ = relay_ && relay_->lastSync() ? key : QString();
        return;
    }
    if (arrived.size() == 1) {
        Q_EMIT jobsArrived(QStringLiteral("Nouvelle étiquette dans la file : ") + arrived.first());
    } else if (arrived.size() > 1) {
        Q_EMIT jobsArrived(QString::number(arrived.size()) +
                           QStringLiteral(" nouvelles étiquettes dans la file : ") +
                           arrived.join(QStringLiteral(", ")));
    }
}

// Each group's values are compared with the last announced ones; the stored lists start empty, so
// the first call announces every group.
void RelayScreenModel::announceGroups() {
    if (groupChanged(frame_,
                     {busy(), initialized(), hasActiveConnection(), headerSubtitle(), activeUrl(),
                      connectionBadgeLabel(), connectionBadgeTone(), canAddConnection()})) {
        Q_EMIT frameChanged();
    }
    if (groupChanged(notices_, {showProgress(), printerNotice(), errorNotice(), messageNotice(),
                                showPendingNotice()})) {
        Q_EMIT noticesChanged();
    }
    if (groupChanged(queue_, {dispatchAllowed(), automatic(), paperReady(), deviceName(),
                              stationPrinterLine(), modeTitle(), modeSubtitle(), filterLabels(),
                              syncLine()})) {
        Q_EMIT queueChanged();
    }
    if (groupChanged(printerTab_, {paperCheckEnabled(), showJobsEnabled()})) {
        Q_EMIT printerTabChanged();
    }
}

// All three lists are rebuilt on every engine change and on a filter change.
void RelayScreenModel::rebuildLists() {
    // Jobs of the selected filter, in the order of the engine's list.
    QList<QVariantMap> jobs;
    if (relay_) {
        for (const RelayJob& job : relay_->jobs()) {
            if (inFilter(job, queueFilter_)) {
                jobs.append(jobRow(job));
            }
        }
    }
    jobRows_.setRows(jobs);

    // Connections, in pairing order; the active one by its key.
    QList<QVariantMap> connections;
    if (relay_) {
        const QString activeKey =
            relay_->activeConnection() ? relay_->activeConnection()->key() : QString();
        for (const RelayConnection& connection : relay_->connections()) {
            connections.append(
                QVariantMap{{QStringLiteral("key"), connection.key()},
                            {QStringLiteral("firmName"), connection.firmName()},
                            {QStringLiteral("url"), connection.url()},
                            {QStringLiteral("deviceName"), connection.deviceName()},
                            {QStringLiteral("active"), relay_->activeConnection().has_value() &&
                                                           connection.key() == activeKey}});
        }
    }
    connectionRows_.setRows(connections);

    // Printers, in the channel's order; the choice only when a listed printer has its id.
    QList<QVariantMap> printers;
    // Stays -1 when no printer is chosen or the chosen id is not listed; only the first matching
    // row counts.
    int index = -1;
    const std::optional<QString> chosen = relay_ ? relay_->printerId() : std::nullopt;
    if (relay_) {
        for (const LocalPrinter& printer : relay_->printers()) {
            if (index < 0 && chosen && printer.id == *chosen) {
                index = static_cast<int>(printers.size());
            }
            printers.append(QVariantMap{
                {QStringLiteral("id"), printer.id},
                {QStringLiteral("text"),
                 printer.accessible ? printer.name
                                    : printer.name + QStringLiteral(" · accès indisponible")}});
        }
    }
    // setRows answers whether the rows differ from the former ones.
    const bool listChanged = printerEntries_.setRows(printers);
    // Also when only the list changed: the drop-down may hold a row of its own choosing, which
    // the engine's choice replaces.
    if (listChanged || index != printerIndex_) {
        printerIndex_ = index;
        Q_EMIT printerIndexChanged();
    }
}

// --- screen state

void RelayScreenModel::setQueueFilter(int filter) {
    // Works also while busy.
    if (filter < 0 || filter > 2 || filter == queueFilter_) {
        return;
    }
    // Valid filters are 0 (in progress), 1 (to check) and 2 (history), as in inFilter; only the
    // lists are rebuilt, the groups are not announced again.
    queueFilter_ = filter;
    rebuildLists();
    Q_EMIT queueFilterChanged();
}

// The firm comes from forgetFirm_, which forget fills and answerConfirmationTask clears.
QString RelayScreenModel::confirmationText() const {
    switch (confirmation_) {
    case ForgetConfirmation:
        return forgetFirm_ +
               QStringLiteral(" ne sera plus mémorisée sur cet appareil. Pour supprimer également "
                              "l’accès du poste, le révoquer dans Pellix.");
    case ArchiveConfirmation:
        return QStringLiteral(
            "Vérifier la sortie papier et résoudre l’impression dans Pellix. Le résultat restera "
            "dans le journal local, mais sa synchronisation ne sera plus retentée. Aucune "
            "étiquette ne sera renvoyée.");
    case NoConfirmation:
        break;
    }
    return {};
}

// snackDuration_ is in milliseconds, as QTimer::start takes it; a new snack replaces the former
// one and restarts the countdown.
void RelayScreenModel::showSnack(const QString& text) {
    snackText_ = text;
    Q_EMIT snackTextChanged();
    snackTimer_.start(snackDuration_);
}

// --- decisions

bool RelayScreenModel::busy() const {
    return relay_ && relay_->busy();
}

bool RelayScreenModel::initialized() const {
    return relay_ && relay_->initialized();
}

// Shown only during the first initialization; an initializing pass on an initialized engine shows
// no progress.
bool RelayScreenModel::showProgress() const {
    return relay_ && !relay_->initialized() && relay_->initializing();
}

// Any tab other than 1 and 2 gets the label of tab 0.
QString RelayScreenModel::tabLabelOf(int tab) {
    switch (tab) {
    case 1:
        return QStringLiteral("Connexions");
    case 2:
        return QStringLiteral("Imprimante");
    default:
        return QStringLiteral("Impressions");
    }
}

bool RelayScreenModel::hasActiveConnection() const {
    return relay_ && relay_->activeConnection().has_value();
}

QString RelayScreenModel::headerSubtitle() const {
    return hasActiveConnection() ? relay_->activeConnection()->firmName()
                                 : QStringLiteral("Bienvenue dans Pellix Print");
}

QString RelayScreenModel::activeUrl() const {
    return hasActiveConnection() ? relay_->activeConnection()->url() : QString();
}

// An active connection without a sync yet, or with a sync error, is only "à vérifier";
// connectionBadgeTone gives success under the opposite conditions.
QString RelayScreenModel::connectionBadgeLabel() const {
    if (!hasActiveConnection()) {
        return QStringLiteral("Non connecté");
    }
    if (!relay_->lastSync() || relay_->syncError()) {
        return QStringLiteral("Connexion à vérifier");
    }
    return QStringLiteral("Pellix connecté");
}

QString RelayScreenModel::connectionBadgeTone() const {
    return hasActiveConnection() && relay_->lastSync() && !relay_->syncError()
               ? QStringLiteral("success")
               : QStringLiteral("neutral");
}

QString RelayScreenModel::printerNotice() const {
    return relay_ ? relay_->printerIssueText() : QString();
}

QString RelayScreenModel::errorNotice() const {
    if (!relay_) {
        return {};
    }
    // The operation's error first; the polling cycle's only without one.
    return relay_->error() ? *relay_->error() : relay_->syncErrorText();
}

QString RelayScreenModel::messageNotice() const {
    // Only while no error shows.
    if (!relay_ || relay_->error()) {
        return {};
    }
    return relay_->messageText();
}

bool RelayScreenModel::showPendingNotice() const {
    return relay_ && relay_->hasPending() && !relay_->printing();
}

// Every condition must hold. A pending notice also blocks dispatch; print and setAutomatic(true)
// both check this.
bool RelayScreenModel::dispatchAllowed() const {
    return relay_ && !relay_->busy() && relay_->paperReady() && relay_->selectedPrinter() &&
           relay_->activeConnection() && relay_->lastSync() && !relay_->syncError() &&
           !showPendingNotice();
}

bool RelayScreenModel::automatic() const {
    return relay_ && relay_->automatic();
}

bool RelayScreenModel::paperReady() const {
    return relay_ && relay_->paperReady();
}

QString RelayScreenModel::deviceName() const {
    return hasActiveConnection() ? relay_->activeConnection()->deviceName() : QString();
}

QString RelayScreenModel::stationPrinterLine() const {
    const std::optional<LocalPrinter> printer = relay_ ? relay_->selectedPrinter() : std::nullopt;
    return printer ? printer->name : QStringLiteral("Choisir une imprimante pour commencer");
}

QString RelayScreenModel::modeTitle() const {
    return automatic() ? QStringLiteral("Impression automatique active")
                       : QStringLiteral("Impression manuelle");
}

QString RelayScreenModel::modeSubtitle() const {
    return paperReady() ? QStringLiteral("Chaque étiquette est envoyée une seule fois.")
                        : QStringLiteral("Confirmer le papier dans l’onglet Imprimante pour "
                                         "commencer.");
}

// Filters 0 and 1 use the engine's counters; the history count applies inFilter here, the same
// rule as the job rows.
int RelayScreenModel::filterCount(int filter) const {
    if (!relay_) {
        return 0;
    }
    switch (filter) {
    case 0:
        return relay_->queuedCount();
    case 1:
        return relay_->reviewCount();
    default:
        return static_cast<int>(
            std::count_if(relay_->jobs().begin(), relay_->jobs().end(),
                          [](const RelayJob& job) { return inFilter(job, 2); }));
    }
}

QStringList RelayScreenModel::filterLabels() const {
    const QString separator = QStringLiteral(" · ");
    return {QStringLiteral("En cours") + separator + QString::number(filterCount(0)),
            QStringLiteral("À vérifier") + separator + QString::number(filterCount(1)),
            QStringLiteral("Historique") + separator + QString::number(filterCount(2))};
}

// A sync at 14:05 local time gives "Dernière synchronisation à 14:05 · Mise à jour automatique".
QString RelayScreenModel::syncLine() const {
    if (!relay_ || !relay_->lastSync()) {
        return QStringLiteral("Connexion en cours…");
    }
    return QStringLiteral("Dernière synchronisation à ") + formatTime(*relay_->lastSync()) +
           QStringLiteral(" · Mise à jour automatique");
}

bool RelayScreenModel::canAddConnection() const {
    return initialized() && !busy();
}

bool RelayScreenModel::paperCheckEnabled() const {
    return relay_ && !relay_->busy() && relay_->selectedPrinter().has_value();
}

bool RelayScreenModel::showJobsEnabled() const {
    return relay_ && !relay_->busy() && relay_->paperReady() && relay_->activeConnection();
}

// --- pure rules

bool RelayScreenModel::inFilter(const RelayJob& job, int filter) {
    // A job both in progress and needing attention is in filters 0 and 1; history takes only jobs
    // that are neither, and any value other than 0 or 1 means history.
    switch (filter) {
    case 0:
        return job.inProgress();
    case 1:
        return job.needsAttention();
    default:
        return !job.inProgress() && !job.needsAttention();
    }
}

// The title is "Commande " with the order number, or the file name when the number is missing or
// empty. The detail joins carrier, creation date and "Réimpression" with " · ", e.g. "Étiquette
// transporteur · dd/MM à HH:mm · Réimpression".
QVariantMap RelayScreenModel::jobRow(const RelayJob& job) {
    const QString title = job.orderNumber() && !job.orderNumber()->isEmpty()
                              ? QStringLiteral("Commande ") + *job.orderNumber()
                              : job.filename();
    // A carrier given as an empty text counts as none.
    QStringList detail{job.carrier() && !job.carrier()->isEmpty()
                           ? *job.carrier()
                           : QStringLiteral("Étiquette transporteur")};
    if (job.createdAt()) {
        detail.append(formatDate(*job.createdAt()));
    }
    if (job.reprint()) {
        detail.append(QStringLiteral("Réimpression"));
    }
    const bool attention = job.needsAttention();
    // Attention wins over a submitted status; any other status gets the accent tone.
    const QString tone = attention                    ? QStringLiteral("warning")
                         : job.status() == kSubmitted ? QStringLiteral("success")
                                                      : QStringLiteral("accent");
    const QString attentionText =
        !attention ? QString()
        : job.error() && !job.error()->isEmpty()
            ? *job.error()
            : QStringLiteral("Contrôler la sortie papier puis résoudre cette impression dans "
                             "Pellix.");
    return QVariantMap{{QStringLiteral("id"), job.id()},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("detail"), detail.join(QStringLiteral(" · "))},
                       {QStringLiteral("badge"), job.statusLabel()},
                       {QStringLiteral("tone"), tone},
                       {QStringLiteral("needsAttention"), attention},
                       {QStringLiteral("attention"), attentionText},
                       {QStringLiteral("printable"), job.status() == kQueued}};
}

// Converted to local time first, so the station's clock is shown whatever the time's zone.
QString RelayScreenModel::formatTime(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString RelayScreenModel::formatDate(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("dd/MM")) + QStringLiteral(" à ") +
           formatTime(time);
}

// --- operations

void RelayScreenModel::navigate(int index) {
    // Ignored while busy and for indexes outside 0 to 2.
    if (busy() || index < 0 || index > 2) {
        return;
    }
    // Leaving the queue tab always switches automatic printing off.
    if (index != 0 && relay_) {
        relay_->setAutomatic(false);
    }
    tab_ = index;
    Q_EMIT tabChanged();
}

// A request while a dialog is open is dropped. Polling stays paused until
// connectionDialogFinished; from a link the holder keeps its invitation, so the dialog opens in
// its confirmation state.
void RelayScreenModel::connect(bool fromLink) {
    if (dialogOpen_) {
        return;
    }
    // A dialog opened by hand starts blank.
    if (!fromLink) {
        invitation_.clear();
    }
    dialogOpen_ = true;
    if (relay_) {
        relay_->pausePolling(true);
    }
    Q_EMIT dialogOpenChanged();
    // The dialog answers connectionDialogFinished.
    Q_EMIT connectionDialogRequested();
}

void RelayScreenModel::connectionDialogFinished(bool added) {
    connectionDialogFinishedTask(added);
}

QCoro::Task<> RelayScreenModel::connectionDialogFinishedTask(bool added) {
    // Ignored without an open dialog, so a second finish does not resume polling twice.
    if (!dialogOpen_) {
        co_return;
    }
    dialogOpen_ = false;
    if (relay_) {
        relay_->pausePolling(false);
    }
    Q_EMIT dialogOpenChanged();
    // A new connection moves the screen to the printer tab (2) before the engine is refreshed.
    if (added) {
        tab_ = 2;
        Q_EMIT tabChanged();
    }
    if (added && relay_) {
        co_await relay_->refresh();
    }
}

void RelayScreenModel::openPellix() {
    if (!hasActiveConnection()) {
        connect();
        return;
    }
    const QUrl address = relay_->activeConnection()->pellixUri();
    // openUrl_ is empty until a scope is set; an empty opener, a false answer or any exception
    // shows the browser snack.
    bool opened = false;
    try {
        opened = openUrl_ && openUrl_(address);
    } catch (...) {
        opened = false;
    }
    if (!opened) {
        showSnack(browserFailedText());
    }
}

void RelayScreenModel::useConnection(const QString& key) {
    useConnectionTask(key);
}

QCoro::Task<> RelayScreenModel::useConnectionTask(QString key) {
    // key is taken by value so it outlives the caller's string across the wait.
    const engine::LifeGuard self(alive_);
    if (!relay_ || busy()) {
        co_return;
    }
    const QPointer<RelayState> relay = relay_;
    try {
        co_await relay->selectConnection(key);
    } catch (...) {
        // Only keys of the listed connections are passed; a vanished one changes nothing here.
        co_return;
    }
    if (!self) {
        co_return;
    }
    // The queue of the new connection, filter "En cours", without the checks of navigate.
    tab_ = 0;
    queueFilter_ = 0;
    rebuildLists();
    Q_EMIT tabChanged();
    Q_EMIT queueFilterChanged();
}

void RelayScreenModel::forget(const QString& key) {
    // Refused while another confirmation is pending or for a key not in the engine's list; polling
    // stays paused until the confirmation is answered.
    if (!relay_ || confirmation_ != NoConfirmation) {
        return;
    }
    const auto& connections = relay_->connections();
    const auto found = std::find_if(connections.begin(), connections.end(),
                                    [&](const RelayConnection& c) { return c.key() == key; });
    if (found == connections.end()) {
        return;
    }
    relay_->pausePolling(true);
    forgetKey_ = key;
    forgetFirm_ = found->firmName();
    confirmation_ = ForgetConfirmation;
    Q_EMIT confirmationChanged();
}

void RelayScreenModel::archivePending() {
    if (!relay_ || confirmation_ != NoConfirmation) {
        return;
    }
    relay_->pausePolling(true);
    confirmation_ = ArchiveConfirmation;
    Q_EMIT confirmationChanged();
}

void RelayScreenModel::answerConfirmation(bool accepted) {
    answerConfirmationTask(accepted);
}

QCoro::Task<> RelayScreenModel::answerConfirmationTask(bool accepted) {
    const engine::LifeGuard self(alive_);
    // The confirmation is taken and cleared before any wait, so a second answer finds
    // NoConfirmation and returns; the key is copied because forgetKey_ is cleared right after.
    const Confirmation answered = confirmation_;
    if (answered == NoConfirmation) {
        co_return;
    }
    const QString key = forgetKey_;
    confirmation_ = NoConfirmation;
    forgetKey_.clear();
    forgetFirm_.clear();
    Q_EMIT confirmationChanged();
    const QPointer<RelayState> relay = relay_;
    if (!relay) {
        co_return;
    }
    // Polling resumes whether accepted or declined; it stays paused only when the screen or the
    // relay vanished during the wait.
    if (answered == ForgetConfirmation) {
        if (accepted) {
            co_await relay->forgetConnection(key);
            if (!self || !relay) {
                co_return;
            }
        }
        // In every case.
        relay->pausePolling(false);
        co_await relay->refresh();
    } else {
        if (accepted) {
            co_await relay->archivePendingAfterVerification();
            if (!self || !relay) {
                co_return;
            }
        }
        // In every case; no refresh here.
        relay->pausePolling(false);
    }
}

void RelayScreenModel::diagnostic() {
    diagnosticTask();
}

QCoro::Task<> RelayScreenModel::diagnosticTask() {
    // Polling stays paused while the printer screen is open; printerScreenClosed resumes it.
    const engine::LifeGuard self(alive_);
    if (!relay_ || busy()) {
        co_return;
    }
    // This also switches automatic printing off.
    relay_->pausePolling(true);
    // The printer screen opens with a fresh printer list.
    if (printState_) {
        const QPointer<PrintState> print = printState_;
        co_await print->refresh();
    }
    // Only while the screen exists; it waits for printerScreenClosed.
    if (!self) {
        co_return;
    }
    Q_EMIT printerScreenRequested();
}

void RelayScreenModel::printerScreenClosed() {
    printerScreenClosedTask();
}

QCoro::Task<> RelayScreenModel::printerScreenClosedTask() {
    // Holds no guard: no member is read after the wait.
    const QPointer<RelayState> relay = relay_;
    if (!relay) {
        co_return;
    }
    // A printer state changed by the tests is seen at once.
    relay->pausePolling(false);
    co_await relay->refreshPrinters();
}

std::optional<RelayJob> RelayScreenModel::findJob(const QString& id) const {
    if (!relay_) {
        return std::nullopt;
    }
    for (const RelayJob& job : relay_->jobs()) {
        if (job.id() == id) {
            return job;
        }
    }
    return std::nullopt;
}

void RelayScreenModel::print(const QString& jobId) {
    printTask(jobId);
}

QCoro::Task<> RelayScreenModel::printTask(QString jobId) {
    const engine::LifeGuard self(alive_);
    // The job is looked up by id in the engine's current list, so an unknown id does nothing;
    // dispatchAllowed is checked once, before printing.
    const std::optional<RelayJob> job = findJob(jobId);
    if (!job || !dispatchAllowed()) {
        co_return;
    }
    const QPointer<RelayState> relay = relay_;
    co_await relay->printJob(*job);
    if (!self || !relay) {
        co_return;
    }
    co_await relay->refresh();
}

void RelayScreenModel::retry() {
    if (!relay_ || busy()) {
        return;
    }
    // An engine that is not initialized is initialized; otherwise it is refreshed.
    if (relay_->initialized()) {
        relay_->refresh();
    } else {
        relay_->initialize();
    }
}

void RelayScreenModel::refresh() {
    if (relay_ && !busy()) {
        relay_->refresh();
    }
}

void RelayScreenModel::refreshPrinters() {
    if (relay_) {
        relay_->refreshPrinters();
    }
}

void RelayScreenModel::dismissMessage() {
    if (relay_) {
        relay_->dismissMessage();
    }
}

void RelayScreenModel::setAutomatic(bool on) {
    // The switch turns on only when dispatch is allowed; off always.
    if (relay_ && (!on || dispatchAllowed())) {
        relay_->setAutomatic(on);
    }
}

void RelayScreenModel::setPaperReady(bool ready) {
    if (relay_) {
        relay_->setPaperReady(ready);
    }
}

// The coroutine runs up to its first suspension before this returns; the answer is whether the
// engine holds this id at that point.
bool RelayScreenModel::choosePrinter(const QString& id) {
    if (!relay_) {
        return false;
    }
    // The choice is taken before the save starts.
    choosePrinterTask(id);
    return relay_ && relay_->printerId() == id;
}

QCoro::Task<> RelayScreenModel::choosePrinterTask(QString id) {
    // relay_ is non-null here, since choosePrinter starts this only after checking it.
    const QPointer<RelayState> relay = relay_;
    co_await relay->selectPrinter(id);
    // The chosen printer is checked at once, so the paper can be confirmed without waiting for
    // the next polling cycle to find it ready.
    if (relay && relay->printerId() == id) {
        co_await relay->refreshPrinters();
    }
}

// --- incoming links

void RelayScreenModel::start() {
    // Runs once; without DeepLinks the screen is still marked started, so later calls do nothing
    // even after links are set.
    if (started_) {
        return;
    }
    started_ = true;
    if (!links_) {
        return;
    }
    linkConnection_ = QObject::connect(links_, &engine::DeepLinks::linkReceived, this,
                                       &RelayScreenModel::takeLink);
    if (!links_->initialLink().isEmpty()) {
        takeLink(links_->initialLink());
    }
}

// A refused link only shows its message; an accepted one opens the dialog unless one is open.
void RelayScreenModel::takeLink(const QString& link) {
    // The holder keeps its former invitation when the link is refused.
    const QString refusal = invitation_.takeLink(link);
    if (!refusal.isEmpty()) {
        showSnack(refusal);
        return;
    }
    // An open dialog takes the new invitation in by itself.
    if (!dialogOpen_) {
        connect(true);
    }
}

} // namespace pellix::app
