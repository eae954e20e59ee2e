#pragma once

#include "app/models/printer.h"
#include "app/providers/state_object.h"
#include "app/services/printer_service.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pellix::engine {
class Messenger;
}

namespace pellix::app {

// The manual print state behind the printer screen: a person chooses the printer, prepares the
// calibration label or picks a PDF, looks at its preview, confirms the paper and prints exactly
// one copy. It keeps its own printer list and choice, apart from the relay engine's, and never
// touches the job queue.
//
// Every asynchronous operation goes through `run`, which refuses to start while another one runs
// or while the update workflow holds the lock, and keeps the failure's text in `error`; no
// failure escapes. Each change ends with one `changed()`.
class PrintState : public StateObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool paperConfirmed READ paperConfirmed NOTIFY changed)
    Q_PROPERTY(bool updateLocked READ updateLocked WRITE setUpdateLocked NOTIFY changed)
    Q_PROPERTY(bool canPrint READ canPrint NOTIFY changed)
    Q_PROPERTY(bool hasLabel READ hasLabel NOTIFY changed)
    Q_PROPERTY(bool hasReceipt READ hasReceipt NOTIFY changed)
    Q_PROPERTY(QString paper READ paper NOTIFY changed)
    Q_PROPERTY(QString printerId READ printerIdText NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)

public:
    // The paper formats of the calibration label.
    static QString paper100x150();
    static QString paper4x6();
    // The receipt of a print whose outcome nobody can know yet: "needs_review", no attempt, no
    // text.
    static PrintReceipt placeholderReceipt();

    explicit PrintState(std::unique_ptr<NativePrinterService> service);
    ~PrintState() override;

    // --- properties
    const std::vector<LocalPrinter>& printers() const { return printers_; }
    const std::optional<QString>& printerId() const { return printerId_; }
    const std::optional<PreparedLabel>& currentLabel() const { return currentLabel_; }
    const std::optional<PrintReceipt>& receipt() const { return receipt_; }
    bool busy() const { return busy_; }
    bool paperConfirmed() const { return paperConfirmed_; }
    bool updateLocked() const { return updateLocked_; }
    // Set by the update workflow, which then calls notify(); setting it does nothing by itself.
    void setUpdateLocked(bool locked) { updateLocked_ = locked; }
    const QString& paper() const { return paper_; }
    const std::optional<QString>& error() const { return error_; }

    // --- derived values
    // The first listed printer with the chosen identifier, accessible or not.
    std::optional<LocalPrinter> selected() const;
    // Not busy, not locked, paper confirmed, a label prepared, and the chosen printer listed,
    // accessible and without an issue.
    bool canPrint() const;

    // --- operations (each ignored while busy or locked; print also when it cannot print)
    QCoro::Task<> refresh();
    void selectPrinter(QString id);
    void setPaper(QString paper);
    QCoro::Task<> prepareTest();
    QCoro::Task<> selectPDF();
    void confirmPaper(bool value);
    QCoro::Task<> print();
    // The common frame of the asynchronous operations: marks the state busy, clears the error,
    // runs the action and keeps the text of its failure.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);

    // Tells the observers about a change made from outside (the update lock).
    using StateObject::notify;

    // Display forms for the screens, empty when none.
    QString printerIdText() const { return printerId_.value_or(QString()); }
    QString errorText() const { return error_.value_or(QString()); }
    bool hasLabel() const { return currentLabel_.has_value(); }
    bool hasReceipt() const { return receipt_.has_value(); }

    // The text kept in `error` for a failure of an operation: a channel error's message (its
    // code when it has none, and the fixed text for "busy"), otherwise its display text.
    static QString failureText(std::exception_ptr failure);

private:
    bool locked() const { return busy_ || updateLocked_; }

    std::unique_ptr<NativePrinterService> service_;

    std::vector<LocalPrinter> printers_;
    std::optional<QString> printerId_;
    std::optional<PreparedLabel> currentLabel_;
    std::optional<PrintReceipt> receipt_;
    bool busy_ = false;
    bool paperConfirmed_ = false;
    bool updateLocked_ = false;
    QString paper_ = paper100x150();
    std::optional<QString> error_;
};

// The PrintState factory of the application scope: a NativePrinterService of its own on the
// messenger. Nothing is loaded at creation.
std::unique_ptr<PrintState> makePrintState(engine::Messenger& messenger);

} // namespace pellix::app
