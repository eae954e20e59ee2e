#pragma once

#include "app/models/printer.h"
#include "app/models/relay.h"
#include "app/providers/state_object.h"
#include "app/services/printer_service.h"
#include "app/services/relay_api.h"
#include "app/services/relay_store.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pellix::engine {
class Messenger;
}

namespace pellix::app {

// An armed one-shot timer; destroying it cancels it.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
};

// Arms a one-shot timer that calls `fire` once after `delay`, on the UI thread.
using TimerFactory = std::function<std::unique_ptr<OneShotTimer>(std::chrono::milliseconds delay,
                                                                 std::function<void()> fire)>;

// The station's timers: QTimer on the event loop.
TimerFactory qtTimers();

// Names of the points of printJob, from the claim to the report, in the order they are passed.
namespace print_step {
inline constexpr std::string_view kClaim = "claim";           // before the claim call
inline constexpr std::string_view kClaimed = "claimed";       // claim token received
inline constexpr std::string_view kDownloaded = "downloaded"; // PDF received
inline constexpr std::string_view kPrepared = "prepared";     // label prepared
inline constexpr std::string_view kNeedsReviewSaved =
    "needs_review_saved"; // possibly sent from here
inline constexpr std::string_view kPrintingAnnounced = "printing_announced";
inline constexpr std::string_view kPrinted = "printed";            // receipt received, not saved
inline constexpr std::string_view kReceiptSaved = "receipt_saved"; // receipt's record saved
inline constexpr std::string_view kReported = "reported";          // report accepted and cleared
} // namespace print_step

struct RelayStateOptions {
    // Arms the polling timer; tests fire it by hand.
    TimerFactory timers = qtTimers();
    // The current moment: lastSync (shown in local time) and "reviewed_at" (written in UTC).
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
    // Test hook: called with each print_step name as printJob passes it. Empty in the station.
    std::function<void(std::string_view step)> onStep;
};

// The relay engine: the paired connections, the active connection's jobs, the printer choice and
// its health, the operator's confirmations, the unreported print result and every text the
// screens show. It polls the active instance with back-off and prints each job at most once on
// its own initiative: before any byte can reach the printer, a "needs_review" record is saved,
// and from then on nothing is retried automatically until the result is accepted by the instance
// or archived by a person.
//
// Operations never let a failure escape (they store its display text), except selectConnection
// with a key that is not paired. Each operation that changes the state ends with one `changed()`.
class RelayState : public StateObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(bool initializing READ initializing NOTIFY initializingChanged)
    Q_PROPERTY(bool automatic READ automatic NOTIFY changed)
    Q_PROPERTY(bool paperReady READ paperReady NOTIFY changed)
    Q_PROPERTY(bool pollingPaused READ pollingPaused NOTIFY changed)
    Q_PROPERTY(bool updateLocked READ updateLocked WRITE setUpdateLocked NOTIFY changed)
    Q_PROPERTY(bool hasPending READ hasPending NOTIFY changed)
    Q_PROPERTY(bool printing READ printing NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(QString message READ messageText NOTIFY changed)
    Q_PROPERTY(QString syncError READ syncErrorText NOTIFY changed)
    Q_PROPERTY(QString printerIssue READ printerIssueText NOTIFY changed)
    Q_PROPERTY(QDateTime lastSync READ lastSyncTime NOTIFY changed)
    Q_PROPERTY(int reviewCount READ reviewCount NOTIFY changed)
    Q_PROPERTY(int queuedCount READ queuedCount NOTIFY changed)

public:
    RelayState(std::unique_ptr<RelayApi> api, std::unique_ptr<RelayStore> store,
               std::unique_ptr<NativePrinterService> printerService,
               RelayStateOptions options = {});
    ~RelayState() override;

    // --- properties
    const std::vector<RelayConnection>& connections() const { return connections_; }
    const std::optional<RelayConnection>& activeConnection() const { return activeConnection_; }
    const std::vector<RelayJob>& jobs() const { return jobs_; }
    const std::vector<LocalPrinter>& printers() const { return printers_; }
    const std::optional<QString>& printerId() const { return printerId_; }
    bool busy() const { return busy_; }
    bool initialized() const { return initialized_; }
    // True while an `initialize` loads the saved state and lists the printers (not while a
    // failed one waits for a retry). Announced by initializingChanged, apart from `changed`,
    // so each operation still ends with one `changed`.
    bool initializing() const { return initializing_ > 0; }
    bool automatic() const { return automatic_; }
    bool paperReady() const { return paperReady_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QString>& message() const { return message_; }
    const std::optional<QString>& syncError() const { return syncError_; }
    const std::optional<QString>& printerIssue() const { return printerIssue_; }
    // Local time.
    const std::optional<QDateTime>& lastSync() const { return lastSync_; }
    bool pollingPaused() const { return pollingPaused_; }
    bool updateLocked() const { return updateLocked_; }
    // Set by the update workflow, which then calls updateLockChanged(); setting it does nothing
    // by itself.
    void setUpdateLocked(bool locked) { updateLocked_ = locked; }
    // The PendingReport as saved: {"connection", "report"}. Kept as loaded, without checking
    // its content; a record that cannot be reported fails each polling cycle until archived.
    const std::optional<Json>& pending() const { return pending_; }
    bool hasPending() const { return pending_.has_value(); }
    // True while printJob runs, from its start to its end. The claim is recorded as pending at
    // once, so `pending` is set during every print; a pending result that outlived its print is
    // one seen while this is false.
    bool printing() const { return printing_; }
    // The ArchivedReports, oldest first, as saved.
    const std::vector<Json>& archivedReports() const { return archivedReports_; }

    // --- derived values
    // The first listed printer that has the chosen identifier and is accessible.
    std::optional<LocalPrinter> selectedPrinter() const;
    int reviewCount() const;
    int queuedCount() const;

    // --- operations
    QCoro::Task<> initialize();
    QCoro::Task<> refresh();
    QCoro::Task<> printJob(RelayJob job);
    QCoro::Task<> archivePendingAfterVerification();
    QCoro::Task<> pair(QString instance, QString pairingToken);
    // Fails with StateError when no paired connection has this key.
    QCoro::Task<> selectConnection(QString key);
    QCoro::Task<> forgetConnection(QString key);
    QCoro::Task<> selectPrinter(QString id);
    QCoro::Task<> refreshPrinters();
    void setPaperReady(bool ready);
    void setAutomatic(bool on);
    void pausePolling(bool paused);
    void dismissMessage();
    void updateLockChanged();

    // Display forms of the optional texts, empty when none (for the screens).
    QString errorText() const { return error_.value_or(QString()); }
    QString messageText() const { return message_.value_or(QString()); }
    QString syncErrorText() const { return syncError_.value_or(QString()); }
    QString printerIssueText() const { return printerIssue_.value_or(QString()); }
    QDateTime lastSyncTime() const { return lastSync_.value_or(QDateTime()); }

    // The relay state document of the given state: compact JSON, five keys in their order.
    static QString encodeDocument(const std::vector<RelayConnection>& connections,
                                  const std::optional<RelayConnection>& active,
                                  const std::optional<QString>& printerId,
                                  const std::optional<Json>& pending,
                                  const std::vector<Json>& archivedReports);

Q_SIGNALS:
    void initializingChanged();

private:
    class SaveLink;

    // The steps below that wait stop early, or throw LifeEnded, when the engine is destroyed
    // meanwhile: their callers check their own guard after them.

    void stop() override;
    void schedule();
    QCoro::Task<> inspectPrinter();
    QCoro::Task<> flushPending();
    QCoro::Task<> save();
    // The loading step of initialize: takes the document's parts one by one; a failure leaves
    // what earlier parts set.
    void load(const QString& text);
    void step(std::string_view name) const;
    std::optional<RelayJob> nextQueuedJob() const;

    std::unique_ptr<RelayApi> api_;
    // Shared with queued saves, which may outlive the engine.
    std::shared_ptr<RelayStore> store_;
    std::unique_ptr<NativePrinterService> printerService_;
    RelayStateOptions options_;

    std::vector<RelayConnection> connections_;
    std::optional<RelayConnection> activeConnection_;
    std::vector<RelayJob> jobs_;
    std::vector<LocalPrinter> printers_;
    std::optional<QString> printerId_;
    bool busy_ = false;
    bool initialized_ = false;
    // Running initializations: `initialize` has no guard, a retry may overlap the first one.
    int initializing_ = 0;
    bool automatic_ = false;
    bool paperReady_ = false;
    std::optional<QString> error_;
    std::optional<QString> message_;
    std::optional<QString> syncError_;
    std::optional<QString> printerIssue_;
    std::optional<QDateTime> lastSync_;
    bool pollingPaused_ = false;
    bool updateLocked_ = false;
    std::optional<Json> pending_;
    std::vector<Json> archivedReports_;
    bool printing_ = false;

    // Tail of the queue of saves; starts as an already completed one.
    std::shared_ptr<SaveLink> saveChain_;
    std::unique_ptr<OneShotTimer> pollTimer_;
    int failures_ = 0;
};

// What the station's start-up passes to makeRelayState.
struct RelaySetup {
    // Certificate authorities trusted besides the system's: the simulator's, for tests and the
    // demo only. Empty in normal use.
    QList<QSslCertificate> extraCaCertificates;
    // Keychain service name of the saved state; tests use their own. Empty: the station's.
    QString secureStoreService = KeychainEntryStorage::defaultServiceName();
    // Test hook, see RelayStateOptions::onStep. Empty in normal use.
    std::function<void(std::string_view step)> onStep;
    // Test hook: once initialised, confirm the paper and switch automatic printing on, as an
    // operator would, then run a polling cycle. Never set in normal use.
    bool confirmPaperAndPrintAutomatically = false;
    // Test hook: every polling delay divided by this, so a soak goes through many cycles in
    // little time. 1 in normal use.
    int pollingSpeedUp = 1;
};

// The RelayState factory of the application scope: a RelayApi with its own HTTP client, the
// SecureRelayStore on the session's Secret Service and a NativePrinterService on the messenger;
// `initialize` is started at once, without waiting for it (followed by the test hook
// confirmPaperAndPrintAutomatically when asked).
std::unique_ptr<RelayState> makeRelayState(engine::Messenger& messenger, const RelaySetup& setup);

} // namespace pellix::app
