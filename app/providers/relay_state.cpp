#include "app/providers/relay_state.h"

#include "app/core/awaited_failure.h"
#include "app/core/failure.h"
#include "app/core/json_reader.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <coroutine>

namespace pellix::app {

namespace {

const QString kQueued = QStringLiteral("queued");
const QString kSubmitted = QStringLiteral("submitted_to_device");
const QString kFailedBeforeSend = QStringLiteral("failed_before_send");

QString initFailedPrefix() {
    return QStringLiteral("Initialisation impossible : ");
}
QString pendingBlocksForgetText() {
    return QStringLiteral(
        "Synchroniser ou vérifier le résultat en attente avant de retirer cette connexion.");
}
QString printerUncheckedText() {
    return QStringLiteral("Impossible de vérifier l’imprimante. Vérifier la connexion USB.");
}
QString printerMissingText() {
    return QStringLiteral("Imprimante déconnectée. Vérifier le câble USB et l’alimentation.");
}
QString printerUnavailableText() {
    return QStringLiteral("Imprimante USB indisponible.");
}
QString sendingSuspendedText() {
    return QStringLiteral("Envoi suspendu. Les étiquettes restent dans la file.");
}
QString integrityText() {
    return QStringLiteral("L’intégrité du PDF n’a pas pu être vérifiée.");
}
QString submittedText() {
    return QStringLiteral("Transmis à l’imprimante. Vérifier la sortie de l’étiquette.");
}
QString nothingTransmittedText() {
    return QStringLiteral("Aucune donnée transmise. Vérifier la connexion USB.");
}
QString checkOutputText() {
    return QStringLiteral("Résultat à vérifier. Ne pas relancer sans vérifier la sortie papier.");
}
QString possiblySentText() {
    return QStringLiteral("Résultat à vérifier. Aucun nouvel envoi automatique.");
}
QString nothingSentText() {
    return QStringLiteral("Aucune donnée envoyée à l’imprimante.");
}
QString archivedText() {
    return QStringLiteral(
        "Résultat classé localement après vérification. Aucune réimpression lancée.");
}

class QtOneShotTimer : public OneShotTimer {
public:
    QtOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire)
        : timer_(new QTimer) {
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fire));
        timer_->start(delay);
    }
    // The timer may be cancelled from inside its own call-back (a cycle cancels the timer that
    // started it), so the QTimer is only disconnected here and deleted later.
    ~QtOneShotTimer() override {
        timer_->stop();
        QObject::disconnect(timer_, &QTimer::timeout, nullptr, nullptr);
        timer_->deleteLater();
    }

private:
    QTimer* timer_;
};

Json textOrNull(const std::optional<QString>& text) {
    return text ? Json(text->toStdString()) : Json(nullptr);
}

} // namespace

TimerFactory qtTimers() {
    return [](std::chrono::milliseconds delay, std::function<void()> fire) {
        return std::unique_ptr<OneShotTimer>(new QtOneShotTimer(delay, std::move(fire)));
    };
}

// One save of the queue: the next save waits for it to finish, whatever its outcome.
class RelayState::SaveLink {
public:
    class Awaiter {
    public:
        explicit Awaiter(SaveLink& link) : link_(link) {}
        bool await_ready() const noexcept { return link_.done_; }
        void await_suspend(std::coroutine_handle<> waiting) { link_.waiters_.push_back(waiting); }
        void await_resume() const noexcept {}

    private:
        SaveLink& link_;
    };

    static std::shared_ptr<SaveLink> completed() {
        auto link = std::make_shared<SaveLink>();
        link->done_ = true;
        return link;
    }

    Awaiter finished() { return Awaiter(*this); }

    void finish() {
        done_ = true;
        // A resumed waiter may start the next write; take the list first.
        const std::vector<std::coroutine_handle<>> waiters = std::move(waiters_);
        for (const std::coroutine_handle<> waiting : waiters) {
            waiting.resume();
        }
    }

private:
    bool done_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

RelayState::RelayState(std::unique_ptr<RelayApi> api, std::unique_ptr<RelayStore> store,
                       std::unique_ptr<NativePrinterService> printerService,
                       RelayStateOptions options)
    : api_(std::move(api))
    , store_(std::move(store))
    , printerService_(std::move(printerService))
    , options_(std::move(options))
    , saveChain_(SaveLink::completed()) {
    if (!options_.timers) {
        options_.timers = qtTimers();
    }
    if (!options_.clock) {
        options_.clock = [] { return std::chrono::system_clock::now(); };
    }
}

RelayState::~RelayState() {
    // Operations still waiting resume as the client ends their calls (now, or later for channel
    // calls and saves); they find the engine gone and stop there.
    endLife();
    pollTimer_.reset();
    api_->close();
}

// --- derived values

std::optional<LocalPrinter> RelayState::selectedPrinter() const {
    if (!printerId_) {
        return std::nullopt;
    }
    // An inaccessible chosen printer counts as none; a listing that names the same identifier
    // twice still yields the accessible one.
    const auto found = std::find_if(printers_.begin(), printers_.end(), [&](const LocalPrinter& p) {
        return p.id == *printerId_ && p.accessible;
    });
    if (found == printers_.end()) {
        return std::nullopt;
    }
    return *found;
}

int RelayState::reviewCount() const {
    return static_cast<int>(std::count_if(
        jobs_.begin(), jobs_.end(), [](const RelayJob& job) { return job.needsAttention(); }));
}

int RelayState::queuedCount() const {
    return static_cast<int>(std::count_if(jobs_.begin(), jobs_.end(),
                                          [](const RelayJob& job) { return job.inProgress(); }));
}

// --- private helpers

void RelayState::step(std::string_view name) const {
    if (options_.onStep) {
        options_.onStep(name);
    }
}

void RelayState::schedule() {
    // 1. Cancel the timer.
    pollTimer_.reset();
    // 2. Arm the next one with the back-off of the consecutive failures: 5, 10, 20, 40, 60 s.
    if (disposed() || pollingPaused_) {
        return;
    }
    // Nothing is asked of the instance until the timer fires: no connection is kept meanwhile
    // (an instance's TLS session tickets would otherwise pile up for as long as the station runs).
    api_->releaseConnections();
    const int n = std::clamp(failures_, 0, 4);
    const auto delay = std::clamp(std::chrono::milliseconds(std::chrono::seconds(5) * (1 << n)),
                                  std::chrono::milliseconds(std::chrono::seconds(5)),
                                  std::chrono::milliseconds(std::chrono::seconds(60)));
    pollTimer_ = options_.timers(delay, [this] { refresh(); });
}

QString RelayState::encodeDocument(const std::vector<RelayConnection>& connections,
                                   const std::optional<RelayConnection>& active,
                                   const std::optional<QString>& printerId,
                                   const std::optional<Json>& pending,
                                   const std::vector<Json>& archivedReports) {
    Json document = Json::object();
    Json list = Json::array();
    for (const RelayConnection& connection : connections) {
        list.push_back(connection.toJson());
    }
    document["connections"] = std::move(list);
    document["active"] = active ? Json(active->key().toStdString()) : Json(nullptr);
    document["printer"] = textOrNull(printerId);
    document["pending"] = pending ? *pending : Json(nullptr);
    Json archived = Json::array();
    for (const Json& record : archivedReports) {
        archived.push_back(record);
    }
    document["archived_reports"] = std::move(archived);
    return QString::fromStdString(document.dump());
}

void RelayState::load(const QString& text) {
    // 1. A JSON object, nested no deeper than any outside JSON.
    const Json document = readJson(text.toStdString());
    if (!document.is_object()) {
        throw DataError(QStringLiteral("l’état enregistré n’est pas un objet JSON."));
    }
    // 2. "connections": required, each element a valid connection.
    const auto connections = document.find("connections");
    if (connections == document.end() || !connections->is_array()) {
        throw DataError(QStringLiteral("« connections » doit être une liste."));
    }
    std::vector<RelayConnection> loaded;
    for (const Json& element : *connections) {
        if (!element.is_object()) {
            throw DataError(QStringLiteral("une connexion enregistrée n’est pas un objet."));
        }
        loaded.push_back(RelayConnection::fromJson(element));
    }
    connections_ = std::move(loaded);
    // 3. "active": the first connection with that key; anything else gives none.
    activeConnection_.reset();
    const auto active = document.find("active");
    if (active != document.end() && active->is_string()) {
        const QString key = jsonText(*active);
        for (const RelayConnection& connection : connections_) {
            if (connection.key() == key) {
                activeConnection_ = connection;
                break;
            }
        }
    }
    // 4. "printer": a text or null (missing counts as null).
    const auto printer = document.find("printer");
    if (printer == document.end() || printer->is_null()) {
        printerId_.reset();
    } else if (printer->is_string()) {
        printerId_ = jsonText(*printer);
    } else {
        throw DataError(QStringLiteral("« printer » doit être un texte ou null."));
    }
    // 5. "archived_reports": copied without checking the elements.
    const auto archived = document.find("archived_reports");
    if (archived == document.end() || archived->is_null()) {
        archivedReports_.clear();
    } else if (archived->is_array()) {
        archivedReports_.assign(archived->begin(), archived->end());
    } else {
        throw DataError(QStringLiteral("« archived_reports » doit être une liste."));
    }
    // 6. "pending": an object, copied, or none.
    const auto pending = document.find("pending");
    if (pending == document.end() || pending->is_null()) {
        pending_.reset();
    } else if (pending->is_object()) {
        // Archiving puts the record one level further down, into the list: a record that
        // would then be too deep to load again is refused now, while nothing depends on it.
        if (jsonDepth(*pending) + 2 > kMaximumJsonDepth) {
            throw DataError(QStringLiteral("« pending » est imbriqué trop profondément."));
        }
        pending_ = *pending;
    } else {
        throw DataError(QStringLiteral("« pending » doit être un objet ou null."));
    }
}

QCoro::Task<> RelayState::save() {
    // 1. The document as the state is now; later changes do not alter it.
    const QString document =
        encodeDocument(connections_, activeConnection_, printerId_, pending_, archivedReports_);
    // 2. Queue the write behind the previous save, whatever that one's outcome.
    const std::shared_ptr<SaveLink> previous = saveChain_;
    const auto link = std::make_shared<SaveLink>();
    // 3. It becomes the tail. Only locals are used from here, so a save outlives its engine.
    saveChain_ = link;
    const std::shared_ptr<RelayStore> store = store_;
    co_await previous->finished();
    std::exception_ptr failure;
    try {
        co_await store->write(document);
    } catch (...) {
        failure = std::current_exception();
    }
    link->finish();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> RelayState::inspectPrinter() {
    const engine::LifeGuard self = guard();
    std::optional<QString> issue;
    // 1. List the printers and find the chosen one, accessible or not.
    bool listed = false;
    try {
        std::vector<LocalPrinter> found = co_await self.wait(printerService_->printers());
        printers_ = std::move(found);
        listed = true;
    } catch (...) {
        if (!self) {
            co_return;
        }
        // 2. The channel did not answer: the list keeps its previous content.
        issue = printerUncheckedText();
    }
    if (listed) {
        const LocalPrinter* chosen = nullptr;
        if (printerId_) {
            for (const LocalPrinter& printer : printers_) {
                if (printer.id == *printerId_) {
                    chosen = &printer;
                    break;
                }
            }
        }
        if (!chosen) {
            issue = printerMissingText();
        } else if (chosen->accessible) {
            if (!chosen->issue.isEmpty()) {
                issue = chosen->issue;
            }
        } else {
            issue = chosen->error.isEmpty() ? printerUnavailableText() : chosen->error;
        }
    }
    // 3. An issue stops printing until the operator confirms the paper again.
    printerIssue_ = issue;
    if (issue) {
        automatic_ = false;
        paperReady_ = false;
    }
}

// --- operations

QCoro::Task<> RelayState::initialize() {
    const engine::LifeGuard self = guard();
    ++initializing_;
    Q_EMIT initializingChanged();
    std::exception_ptr failure;
    try {
        // 1. Load the saved state, when there is one.
        const std::optional<QString> saved = co_await self.wait(store_->read());
        if (saved) {
            load(*saved);
        }
        // 2. List the printers.
        std::vector<LocalPrinter> listed = co_await self.wait(printerService_->printers());
        printers_ = std::move(listed);
        // 3. With no choice yet, the one accessible printer is chosen (saved with the next save).
        if (!printerId_) {
            std::optional<QString> only;
            int accessible = 0;
            for (const LocalPrinter& printer : printers_) {
                if (printer.accessible) {
                    ++accessible;
                    only = printer.id;
                }
            }
            if (accessible == 1) {
                printerId_ = only;
            }
        }
        // 4. Ready: the screens and the operations may act on the state.
        initialized_ = true;
    } catch (...) {
        if (!self) {
            co_return;
        }
        failure = std::current_exception();
    }
    --initializing_;
    Q_EMIT initializingChanged();
    if (failure) {
        // 5. On failure, what the loading took stays in place; initialized stays false.
        error_ = initFailedPrefix() + displayQText(failure);
    } else {
        // 5. Otherwise a first polling cycle (it handles its own failures).
        co_await refresh();
        if (!self) {
            co_return;
        }
    }
    // 6. Tell the screens.
    notify();
}

QCoro::Task<> RelayState::refresh() {
    const engine::LifeGuard self = guard();
    // 1. Nothing to do before the state is loaded, once disposed, while paused or updating.
    if (!initialized_ || disposed() || pollingPaused_ || updateLocked_) {
        co_return;
    }
    // 2. A cycle or another operation runs: only re-arm the timer.
    if (busy_) {
        schedule();
        co_return;
    }
    // 3. Hold the cycle: the timer is re-armed at its end.
    pollTimer_.reset();
    busy_ = true;
    // 4. Stopping at the first failure.
    std::exception_ptr failure;
    try {
        // 4.1 Inspect the chosen printer.
        co_await self.wait(inspectPrinter());
        // 4.2 The pending result first: an instance that refuses it also stops the listing.
        co_await self.wait(flushPending());
        // 4.3 List the active connection's jobs and keep the firm token it announces.
        if (activeConnection_) {
            const RelayConnection connection = *activeConnection_;
            std::vector<RelayJob> listed = co_await self.wait(api_->jobs(connection));
            jobs_ = std::move(listed);
            const auto announced = api_->firmTokens().find(connection.key());
            if (announced != api_->firmTokens().end() &&
                connection.firmToken() != std::optional<QString>(announced->second)) {
                const RelayConnection updated = connection.withFirmToken(announced->second);
                for (RelayConnection& existing : connections_) {
                    if (existing.key() == updated.key()) {
                        existing = updated;
                    }
                }
                activeConnection_ = updated;
                co_await self.wait(save());
            }
        }
        // 4.4 A cycle that went through clears the failures and records the moment.
        failures_ = 0;
        syncError_.reset();
        if (activeConnection_) {
            lastSync_ = QDateTime::fromMSecsSinceEpoch(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    options_.clock().time_since_epoch())
                    .count());
        }
    } catch (...) {
        if (!self) {
            co_return;
        }
        failure = std::current_exception();
    }
    // 5. A failure counts for the back-off and stops automatic printing; the job list and
    // lastSync keep what they have.
    if (failure) {
        failures_ += 1;
        automatic_ = false;
        syncError_ = displayQText(failure);
    }
    // 6. Release the cycle and tell the screens.
    busy_ = false;
    notify();
    // 7. Automatic printing: one queued job per cycle, the one nearest the end of the list.
    if (failures_ == 0 && automatic_ && paperReady_ && selectedPrinter()) {
        if (const std::optional<RelayJob> next = nextQueuedJob()) {
            co_await printJob(*next);
            if (!self) {
                co_return;
            }
        }
    }
    // 8. Arm the next cycle.
    schedule();
}

std::optional<RelayJob> RelayState::nextQueuedJob() const {
    for (auto job = jobs_.rbegin(); job != jobs_.rend(); ++job) {
        if (job->status() == kQueued) {
            return *job;
        }
    }
    return std::nullopt;
}

QCoro::Task<> RelayState::printJob(RelayJob job) {
    const engine::LifeGuard self = guard();
    // 1. Every condition must hold; the connection and printer are fixed for the attempt.
    const std::optional<LocalPrinter> chosenPrinter = selectedPrinter();
    if (updateLocked_ || busy_ || !initialized_ || !activeConnection_ || !chosenPrinter ||
        !paperReady_ || pending_ || job.status() != kQueued) {
        co_return;
    }
    const RelayConnection connection = *activeConnection_;
    const LocalPrinter printer = *chosenPrinter;
    // 2. Hold the engine and show what is being prepared.
    busy_ = true;
    printing_ = true;
    error_.reset();
    message_ = QStringLiteral("Préparation de ") + job.filename() + QStringLiteral("…");
    notify();
    // 3. The printer must still be ready; otherwise the job stays queued, unclaimed.
    co_await inspectPrinter();
    if (!self) {
        co_return;
    }
    if (printerIssue_ || !paperReady_) {
        message_ = sendingSuspendedText();
        busy_ = false;
        printing_ = false;
        notify();
        co_return;
    }

    std::optional<QString> claimToken;
    bool possiblySent = false;
    std::exception_ptr failure;
    try {
        // 4. Claim: from here on the instance expects a result from this station.
        step(print_step::kClaim);
        const QString token = co_await self.wait(api_->claim(connection, job));
        claimToken = token;
        // The claim is recorded at once as "not sent": a station stopped before the label is
        // recorded as possibly sent then reports the job after its restart, instead of leaving
        // it claimed for ever.
        pending_ = PendingReport(connection.key(), JobReport::notSent(job.id(), token)).toJson();
        co_await self.wait(save());
        step(print_step::kClaimed);
        // 5. Download with the claim token.
        const RelayDocument document = co_await self.wait(api_->document(connection, job, token));
        step(print_step::kDownloaded);
        // 6. The digest must match the listed one exactly (lower-case hexadecimal).
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(document.bytes, QCryptographicHash::Sha256).toHex());
        if (digest != job.sha256()) {
            throw AppError(integrityText());
        }
        // 7. Validate and rasterise on the native side.
        const PreparedLabel label =
            co_await self.wait(printerService_->preparePDF(document.bytes, job.filename()));
        step(print_step::kPrepared);
        // 8. Record "needs_review" before any byte can reach the printer.
        pending_ =
            PendingReport(connection.key(), JobReport::interrupted(job.id(), token)).toJson();
        co_await self.wait(save());
        possiblySent = true;
        step(print_step::kNeedsReviewSaved);
        // 9. Tell the instance that printing starts.
        co_await self.wait(api_->printing(connection, job.id(), token));
        step(print_step::kPrintingAnnounced);
        // 10. Print: the native side writes the label to the printer.
        const PrintReceipt receipt =
            co_await self.wait(printerService_->printLabel(printer, label));
        step(print_step::kPrinted);
        // 11. The printer's answer replaces the "needs_review" record.
        const JobReport answered(job.id(), token, receipt.state, receipt.attemptID, receipt.error);
        pending_ = PendingReport(connection.key(), answered).toJson();
        co_await self.wait(save());
        step(print_step::kReceiptSaved);
        // 12. The message follows the printer's answer.
        if (receipt.state == kSubmitted) {
            message_ = submittedText();
        } else if (receipt.state == kFailedBeforeSend) {
            message_ = nothingTransmittedText();
        } else {
            message_ = checkOutputText();
        }
        // 13. Anything but a full transfer needs a person before the next print.
        if (receipt.state != kSubmitted) {
            automatic_ = false;
            paperReady_ = false;
            error_ = receipt.error.isEmpty() ? *message_ : receipt.error;
        }
        // 14. Report the result to the instance.
        co_await self.wait(flushPending());
        step(print_step::kReported);
    } catch (...) {
        if (!self) {
            co_return;
        }
        failure = std::current_exception();
    }

    if (failure) {
        // A failure stops automatic printing until a person looks.
        automatic_ = false;
        paperReady_ = false;
        error_ = displayQText(failure);
        // Claimed but certainly not sent: tell the instance so, if possible.
        if (claimToken && !possiblySent) {
            pending_ =
                PendingReport(connection.key(), JobReport::notSent(job.id(), *claimToken)).toJson();
            try {
                co_await self.wait(save());
                co_await self.wait(flushPending());
            } catch (...) {
                // Ignored on purpose: the record stays pending, shown with its check action, and
                // every polling cycle tries to report it again.
                if (!self) {
                    co_return;
                }
            }
        }
        // Say whether anything may have reached the printer.
        message_ = possiblySent ? possiblySentText() : nothingSentText();
    }
    // 15. Release the engine and tell the screens.
    busy_ = false;
    printing_ = false;
    notify();
}

QCoro::Task<> RelayState::flushPending() {
    const engine::LifeGuard self = guard();
    // 1. Nothing pending, nothing to report.
    if (!pending_) {
        co_return;
    }
    const Json record = *pending_;
    // 2. Its connection, active or not.
    const auto connectionKey = record.find("connection");
    const RelayConnection* owner = nullptr;
    if (connectionKey != record.end() && connectionKey->is_string()) {
        const QString key = jsonText(*connectionKey);
        for (const RelayConnection& connection : connections_) {
            if (connection.key() == key) {
                owner = &connection;
                break;
            }
        }
    }
    if (!owner) {
        throw StateError(QStringLiteral("aucune connexion ne correspond au résultat en attente."));
    }
    const RelayConnection connection = *owner;
    const auto reportJson = record.find("report");
    if (reportJson == record.end()) {
        throw DataError(QStringLiteral("le résultat en attente n’a pas de « report »."));
    }
    // 3. The report exactly as saved: keys this station does not know and their order reach the
    // instance unchanged, and nothing in it is checked beyond its "job_id". A refusal leaves the
    // record pending.
    co_await self.wait(api_->report(connection, Json(*reportJson)));
    // 4. Accepted: clear it; put it back when the clearing cannot be saved.
    pending_.reset();
    try {
        co_await save();
    } catch (...) {
        if (self) {
            pending_ = record;
        }
        throw;
    }
}

QCoro::Task<> RelayState::archivePendingAfterVerification() {
    const engine::LifeGuard self = guard();
    // 1. Only a pending result, outside an update and any other operation.
    if (updateLocked_ || busy_ || !pending_) {
        co_return;
    }
    // 2. Hold the engine; automatic printing waits for the person.
    busy_ = true;
    automatic_ = false;
    // 3. The record as it was, with the moment of classification in UTC.
    const Json record = *pending_;
    Json archived = record;
    archived["reviewed_at"] =
        ArchivedReport::formatReviewedAt(
            std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock()))
            .toStdString();
    archivedReports_.push_back(std::move(archived));
    pending_.reset();
    // 4. Save; a failed save puts the record back as it was.
    const std::optional<QString> failed = co_await failureTextOf(save());
    if (!self) {
        co_return;
    }
    if (failed) {
        pending_ = record;
        archivedReports_.pop_back();
        error_ = failed;
    } else {
        message_ = archivedText();
        error_.reset();
    }
    // 5. Release the engine and tell the screens.
    busy_ = false;
    notify();
}

QCoro::Task<> RelayState::pair(QString instance, QString pairingToken) {
    const engine::LifeGuard self = guard();
    // 1. Only once loaded, outside an update and any other operation.
    if (updateLocked_ || busy_ || !initialized_) {
        co_return;
    }
    // 2. Hold the engine.
    busy_ = true;
    error_.reset();
    notify();
    std::exception_ptr failure;
    try {
        // 3. Pair with the instance.
        const RelayConnection connection = co_await self.wait(api_->pair(instance, pairingToken));
        // 4. Pairing again replaces the record with the same key, at the end of the list.
        std::erase_if(connections_, [&](const RelayConnection& existing) {
            return existing.key() == connection.key();
        });
        connections_.push_back(connection);
        activeConnection_ = connection;
        lastSync_.reset();
        jobs_.clear();
        automatic_ = false;
        paperReady_ = false;
        // 5. Save the new connection.
        co_await self.wait(save());
        // 6. Say which firm it belongs to.
        message_ =
            QStringLiteral("Connexion associée à ") + connection.firmName() + QStringLiteral(".");
    } catch (...) {
        if (!self) {
            co_return;
        }
        failure = std::current_exception();
    }
    // 7. A failed save keeps the new connection in memory, active.
    if (failure) {
        error_ = displayQText(failure);
    }
    // 8. Release the engine and tell the screens.
    busy_ = false;
    notify();
    // 9. List the new connection's jobs at once.
    co_await refresh();
}

QCoro::Task<> RelayState::selectConnection(QString key) {
    const engine::LifeGuard self = guard();
    if (updateLocked_ || busy_) {
        co_return;
    }
    automatic_ = false;
    paperReady_ = false;
    const auto found =
        std::find_if(connections_.begin(), connections_.end(),
                     [&](const RelayConnection& connection) { return connection.key() == key; });
    if (found == connections_.end()) {
        throw StateError(QStringLiteral("aucune connexion ne correspond à cette clé."));
    }
    activeConnection_ = *found;
    lastSync_.reset();
    error_.reset();
    message_.reset();
    jobs_.clear();
    const std::optional<QString> failed = co_await failureTextOf(save());
    if (!self) {
        co_return;
    }
    if (failed) {
        error_ = failed;
    }
    notify();
    co_await refresh();
}

QCoro::Task<> RelayState::forgetConnection(QString key) {
    const engine::LifeGuard self = guard();
    if (updateLocked_ || busy_) {
        co_return;
    }
    // The connection of the pending result must stay until the result is closed.
    if (pending_) {
        const auto owner = pending_->find("connection");
        if (owner != pending_->end() && owner->is_string() && jsonText(*owner) == key) {
            error_ = pendingBlocksForgetText();
            notify();
            co_return;
        }
    }
    const std::vector<RelayConnection> previousConnections = connections_;
    const std::optional<RelayConnection> previousActive = activeConnection_;
    automatic_ = false;
    paperReady_ = false;
    std::erase_if(connections_,
                  [&](const RelayConnection& connection) { return connection.key() == key; });
    if (activeConnection_ && activeConnection_->key() == key) {
        activeConnection_ =
            connections_.empty() ? std::nullopt : std::optional<RelayConnection>(connections_[0]);
        jobs_.clear();
        lastSync_.reset();
    }
    // A failed save rolls the list and the active connection back.
    const std::optional<QString> failed = co_await failureTextOf(save());
    if (!self) {
        co_return;
    }
    if (failed) {
        connections_ = previousConnections;
        activeConnection_ = previousActive;
        error_ = failed;
    }
    notify();
}

QCoro::Task<> RelayState::selectPrinter(QString id) {
    const engine::LifeGuard self = guard();
    if (updateLocked_ || busy_) {
        co_return;
    }
    printerId_ = id;
    automatic_ = false;
    paperReady_ = false;
    const std::optional<QString> failed = co_await failureTextOf(save());
    if (!self) {
        co_return;
    }
    if (failed) {
        error_ = failed;
    }
    // The printer is inspected at the next cycle.
    notify();
}

QCoro::Task<> RelayState::refreshPrinters() {
    const engine::LifeGuard self = guard();
    if (updateLocked_ || busy_) {
        co_return;
    }
    // Screens learn at once that the printer is being checked: a paper tick given meanwhile
    // would be refused, so its check box must not look available.
    busy_ = true;
    notify();
    co_await inspectPrinter();
    if (!self) {
        co_return;
    }
    busy_ = false;
    notify();
}

void RelayState::setPaperReady(bool ready) {
    if (updateLocked_ || busy_) {
        return;
    }
    // Not recorded while the printer has an issue.
    paperReady_ = ready && !printerIssue_;
    if (!ready) {
        automatic_ = false;
    }
    notify();
}

void RelayState::setAutomatic(bool on) {
    if (updateLocked_ || busy_) {
        return;
    }
    automatic_ = on && paperReady_ && selectedPrinter() && activeConnection_ && lastSync_ &&
                 !syncError_ && !printerIssue_ && !pending_;
    notify();
}

void RelayState::pausePolling(bool paused) {
    pollingPaused_ = paused;
    // Resuming waits for the current delay; no cycle runs at once.
    if (paused) {
        pollTimer_.reset();
        automatic_ = false;
    } else {
        schedule();
    }
    notify();
}

void RelayState::dismissMessage() {
    error_.reset();
    message_.reset();
    notify();
}

void RelayState::updateLockChanged() {
    if (updateLocked_) {
        pollTimer_.reset();
    } else {
        schedule();
    }
    notify();
}

void RelayState::stop() {
    pollTimer_.reset();
    api_->close();
}

namespace {

QCoro::Task<> startRelay(QPointer<RelayState> state, bool printAutomatically) {
    co_await state->initialize();
    if (!state || !printAutomatically || !state->initialized()) {
        co_return;
    }
    state->setPaperReady(true);
    state->setAutomatic(true);
    co_await state->refresh();
}

} // namespace

std::unique_ptr<RelayState> makeRelayState(engine::Messenger& messenger, const RelaySetup& setup) {
    RelayApiSettings settings;
    settings.extraCaCertificates = setup.extraCaCertificates;
    RelayStateOptions options;
    options.onStep = setup.onStep;
    if (setup.pollingSpeedUp > 1) {
        options.timers = [speedUp = setup.pollingSpeedUp, timers = qtTimers()](
                             std::chrono::milliseconds delay, std::function<void()> fire) {
            return timers(delay / speedUp, std::move(fire));
        };
    }
    auto state = std::make_unique<RelayState>(
        std::make_unique<RelayApi>(settings),
        std::make_unique<SecureRelayStore>(setup.secureStoreService.isEmpty()
                                               ? KeychainEntryStorage::defaultServiceName()
                                               : setup.secureStoreService),
        std::make_unique<NativePrinterService>(messenger), std::move(options));
    // Started without waiting: its outcome shows in `initialized` and `error`.
    startRelay(QPointer<RelayState>(state.get()), setup.confirmPaperAndPrintAutomatically);
    return state;
}

} // namespace pellix::app
