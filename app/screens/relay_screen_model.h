#pragma once

#include "app/models/relay.h"
#include "app/screens/invitation_holder.h"
#include "app/screens/row_list_model.h"
#include "engine/life_guard.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

Q_MOC_INCLUDE("app/screens/app_scope.h")
#include <functional>
#include <memory>
#include <optional>

namespace pellix::engine {
class DeepLinks;
}

namespace pellix::app {

class PrintState;
class RelayState;
class StateLookup;

// The decisions and operations of the relay screen: which notices show, what each tab lists,
// which actions are allowed, and the steps of connecting, removing a connection, releasing a
// pending result and opening the verification tools. The QML lays out what it answers and
// opens the dialogs and pages it asks for.
//
// It holds no relay data of its own: every property is read from the relay engine at the time
// of asking. After each of the engine's notifications the properties are read again by group
// (frame, notices, queue, printer tab), and a group announces itself only when one of its values
// differs, so a binding re-reads only what may have changed. The lists (`jobRows`,
// `connectionRows`, `printerEntries`) are list models updated row by row, so the rows that stay
// keep their items (and keyboard focus) across polling cycles.
class RelayScreenModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // The application scope (AppScope): the relay engine, the manual print state, the deep-link
    // listener and the browser come from it. Set once.
    Q_PROPERTY(pellix::app::StateLookup* scope READ scope WRITE setScope NOTIFY scopeChanged)

    // Screen state.
    Q_PROPERTY(int tab READ tab NOTIFY tabChanged)
    Q_PROPERTY(int queueFilter READ queueFilter WRITE setQueueFilter NOTIFY queueFilterChanged)
    Q_PROPERTY(bool dialogOpen READ dialogOpen NOTIFY dialogOpenChanged)
    Q_PROPERTY(pellix::app::InvitationHolder* invitation READ invitation CONSTANT)
    // The confirmation on display: 0 none, 1 the removal of a connection, 2 the release of the
    // pending result.
    Q_PROPERTY(int confirmation READ confirmation NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationText READ confirmationText NOTIFY confirmationChanged)
    // A short message shown for four seconds; empty when none.
    Q_PROPERTY(QString snackText READ snackText NOTIFY snackTextChanged)

    // Frame.
    Q_PROPERTY(bool busy READ busy NOTIFY frameChanged)
    Q_PROPERTY(bool initialized READ initialized NOTIFY frameChanged)
    Q_PROPERTY(QString tabLabel READ tabLabel NOTIFY tabChanged)
    Q_PROPERTY(bool hasActiveConnection READ hasActiveConnection NOTIFY frameChanged)
    Q_PROPERTY(QString headerSubtitle READ headerSubtitle NOTIFY frameChanged)
    Q_PROPERTY(QString activeUrl READ activeUrl NOTIFY frameChanged)
    Q_PROPERTY(QString connectionBadgeLabel READ connectionBadgeLabel NOTIFY frameChanged)
    Q_PROPERTY(QString connectionBadgeTone READ connectionBadgeTone NOTIFY frameChanged)

    // Notices, in their order.
    Q_PROPERTY(bool showProgress READ showProgress NOTIFY noticesChanged)
    Q_PROPERTY(QString printerNotice READ printerNotice NOTIFY noticesChanged)
    Q_PROPERTY(QString errorNotice READ errorNotice NOTIFY noticesChanged)
    Q_PROPERTY(QString messageNotice READ messageNotice NOTIFY noticesChanged)
    Q_PROPERTY(bool showPendingNotice READ showPendingNotice NOTIFY noticesChanged)

    // Queue tab.
    Q_PROPERTY(bool dispatchAllowed READ dispatchAllowed NOTIFY queueChanged)
    Q_PROPERTY(bool automatic READ automatic NOTIFY queueChanged)
    Q_PROPERTY(bool paperReady READ paperReady NOTIFY queueChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY queueChanged)
    Q_PROPERTY(QString stationPrinterLine READ stationPrinterLine NOTIFY queueChanged)
    Q_PROPERTY(QString modeTitle READ modeTitle NOTIFY queueChanged)
    Q_PROPERTY(QString modeSubtitle READ modeSubtitle NOTIFY queueChanged)
    Q_PROPERTY(QStringList filterLabels READ filterLabels NOTIFY queueChanged)
    // The jobs of the chosen filter: id, title, detail, badge, tone, needsAttention, attention,
    // printable.
    Q_PROPERTY(pellix::app::RowListModel* jobRows READ jobRows CONSTANT)
    Q_PROPERTY(QString syncLine READ syncLine NOTIFY queueChanged)

    // Connections tab.
    Q_PROPERTY(bool canAddConnection READ canAddConnection NOTIFY frameChanged)
    // The paired connections: key, firmName, url, deviceName, active.
    Q_PROPERTY(pellix::app::RowListModel* connectionRows READ connectionRows CONSTANT)

    // Printer tab.
    // The listed printers: id, text.
    Q_PROPERTY(pellix::app::RowListModel* printerEntries READ printerEntries CONSTANT)
    // The chosen printer's row, -1 without one. Announced whenever the choice or the list
    // changes, so that the drop-down shows the engine's choice again after one of its own.
    Q_PROPERTY(int printerIndex READ printerIndex NOTIFY printerIndexChanged)
    Q_PROPERTY(bool paperCheckEnabled READ paperCheckEnabled NOTIFY printerTabChanged)
    Q_PROPERTY(bool showJobsEnabled READ showJobsEnabled NOTIFY printerTabChanged)

public:
    enum Confirmation { NoConfirmation = 0, ForgetConfirmation = 1, ArchiveConfirmation = 2 };
    Q_ENUM(Confirmation)

    explicit RelayScreenModel(QObject* parent = nullptr);
    ~RelayScreenModel() override;

    // --- wiring
    StateLookup* scope() const { return scope_; }
    void setScope(StateLookup* scope);
    // The same without a scope (tests): each may be null.
    void setRelayState(RelayState* relay);
    void setPrintState(PrintState* print);
    void setDeepLinks(engine::DeepLinks* links);
    void setUrlOpener(std::function<bool(const QUrl&)> opener);
    // How long a snack message stays.
    void setSnackDuration(std::chrono::milliseconds duration) { snackDuration_ = duration; }

    // --- screen state
    int tab() const { return tab_; }
    int queueFilter() const { return queueFilter_; }
    void setQueueFilter(int filter);
    bool dialogOpen() const { return dialogOpen_; }
    InvitationHolder* invitation() { return &invitation_; }
    int confirmation() const { return confirmation_; }
    QString confirmationText() const;
    QString snackText() const { return snackText_; }

    // --- decisions
    bool busy() const;
    bool initialized() const;
    QString tabLabel() const { return tabLabelOf(tab_); }
    bool hasActiveConnection() const;
    QString headerSubtitle() const;
    QString activeUrl() const;
    QString connectionBadgeLabel() const;
    QString connectionBadgeTone() const;
    // Only while an initialisation runs: a failed one waiting for "Réessayer" is not busy.
    bool showProgress() const;
    QString printerNotice() const;
    QString errorNotice() const;
    QString messageNotice() const;
    // A pending result that outlived the print that made it (one recorded by the print that is
    // running is that print's business).
    bool showPendingNotice() const;
    bool dispatchAllowed() const;
    bool automatic() const;
    bool paperReady() const;
    QString deviceName() const;
    QString stationPrinterLine() const;
    QString modeTitle() const;
    QString modeSubtitle() const;
    QStringList filterLabels() const;
    // The count shown on the chip of each filter.
    int filterCount(int filter) const;
    RowListModel* jobRows() { return &jobRows_; }
    QString syncLine() const;
    bool canAddConnection() const;
    RowListModel* connectionRows() { return &connectionRows_; }
    RowListModel* printerEntries() { return &printerEntries_; }
    int printerIndex() const { return printerIndex_; }
    bool paperCheckEnabled() const;
    bool showJobsEnabled() const;

    // --- pure rules
    Q_INVOKABLE static QString tabLabelOf(int tab);
    // Whether the job is listed under the filter (0 in progress, 1 to verify, 2 history).
    static bool inFilter(const RelayJob& job, int filter);
    // One row of the queue: id, title, detail, badge, tone, needsAttention, attention,
    // printable.
    static QVariantMap jobRow(const RelayJob& job);
    // Local hours and minutes, "08:05".
    static QString formatTime(const QDateTime& time);
    // Local day and month, then the time: "07/03 à 08:05".
    static QString formatDate(const QDateTime& time);

    // --- operations
    // Switches tab; ignored while busy. Leaving the queue tab switches automatic printing off.
    Q_INVOKABLE void navigate(int index);
    // Opens the connection dialog (connectionDialogRequested); ignored while one is open.
    Q_INVOKABLE void connect(bool fromLink = false);
    // The connection dialog closed; `added` when a connection was paired.
    Q_INVOKABLE void connectionDialogFinished(bool added);
    Q_INVOKABLE void openPellix();
    Q_INVOKABLE void useConnection(const QString& key);
    // Asks to confirm the removal of the connection with this key.
    Q_INVOKABLE void forget(const QString& key);
    // Asks to confirm the release of the pending result.
    Q_INVOKABLE void archivePending();
    // The answer to the confirmation on display (false for a click outside it).
    Q_INVOKABLE void answerConfirmation(bool accepted);
    // Pauses polling, refreshes the manual print state, then asks for the printer screen
    // (printerScreenRequested).
    Q_INVOKABLE void diagnostic();
    // The printer screen left the navigator.
    Q_INVOKABLE void printerScreenClosed();
    // Prints the listed job with this id, then runs a polling cycle.
    Q_INVOKABLE void print(const QString& jobId);
    // "Réessayer": a polling cycle once initialised, the initialisation otherwise.
    Q_INVOKABLE void retry();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void refreshPrinters();
    Q_INVOKABLE void dismissMessage();
    Q_INVOKABLE void setAutomatic(bool on);
    Q_INVOKABLE void setPaperReady(bool ready);
    // Answers whether the engine took the choice (it refuses while busy or locked).
    Q_INVOKABLE bool choosePrinter(const QString& id);
    // Subscribes to incoming links and takes the station's start link, once.
    Q_INVOKABLE void start();
    // One incoming link: into the holder, then the dialog (or a snack message when refused).
    void takeLink(const QString& link);

    // The steps as coroutines, for tests that wait for them.
    QCoro::Task<> connectionDialogFinishedTask(bool added);
    QCoro::Task<> useConnectionTask(QString key);
    QCoro::Task<> answerConfirmationTask(bool accepted);
    QCoro::Task<> diagnosticTask();
    QCoro::Task<> choosePrinterTask(QString id);
    QCoro::Task<> printerScreenClosedTask();
    QCoro::Task<> printTask(QString jobId);

Q_SIGNALS:
    void scopeChanged();
    void tabChanged();
    void queueFilterChanged();
    void dialogOpenChanged();
    // The groups of properties read from the engine, each when one of its values changed.
    void frameChanged();
    void noticesChanged();
    void queueChanged();
    void printerTabChanged();
    void printerIndexChanged();
    void snackTextChanged();
    void confirmationChanged();
    // The QML opens the connection dialog with `invitation` and answers
    // connectionDialogFinished.
    void connectionDialogRequested();
    // The QML pushes the printer screen and answers printerScreenClosed when it leaves.
    void printerScreenRequested();
    // Jobs that came into the queue since the last list of the same connection, in words.
    void jobsArrived(const QString& text);

private:
    void relayChanged();
    void rebuildLists();
    // Tells of the jobs that are new to the list of the active connection.
    void noticeArrivals();
    // Reads each group of properties again and announces those that differ.
    void announceGroups();
    void showSnack(const QString& text);
    std::optional<RelayJob> findJob(const QString& id) const;

    QPointer<StateLookup> scope_;
    QPointer<RelayState> relay_;
    QPointer<PrintState> printState_;
    QPointer<engine::DeepLinks> links_;
    std::function<bool(const QUrl&)> openUrl_;
    QMetaObject::Connection relayConnection_;
    QMetaObject::Connection initializingConnection_;
    QMetaObject::Connection linkConnection_;
    bool started_ = false;

    int tab_ = 0;
    int queueFilter_ = 0;
    bool dialogOpen_ = false;
    InvitationHolder invitation_;
    Confirmation confirmation_ = NoConfirmation;
    // The connection whose removal is being confirmed: its key and firm name.
    QString forgetKey_;
    QString forgetFirm_;

    QString snackText_;
    QTimer snackTimer_;
    std::chrono::milliseconds snackDuration_{4000};

    // The job ids of the last list, and the connection they belong to (empty before its first
    // synchronised list).
    QSet<QString> knownJobs_;
    QString knownJobsKey_;

    RowListModel jobRows_;
    RowListModel connectionRows_;
    RowListModel printerEntries_;
    int printerIndex_ = -1;
    // The values of each group as last announced.
    QVariantList frame_;
    QVariantList notices_;
    QVariantList queue_;
    QVariantList printerTab_;

    engine::Lifetime alive_;
};

} // namespace pellix::app
