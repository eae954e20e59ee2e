#pragma once

#include "app/models/printer.h"
#include "app/providers/print_state.h"
#include "app/screens/row_list_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace pellix::app {

// What the printer screen shows and allows, read from the manual print state: the page only lays
// these out and calls the actions, each of which starts one PrintState operation. After each
// change of the state the properties are read again by group (controls, label, outcome), and a
// group announces itself only when one of its values differs; the printers are a list model
// updated row by row.
class PrinterScreenLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The PrintState, as looked up by the screen.
    Q_PROPERTY(
        pellix::app::PrintState* state READ stateObject WRITE setStateObject NOTIFY stateChanged)

    Q_PROPERTY(bool busy READ busy NOTIFY controlsChanged)
    // Every control but the back arrow: off while an operation runs or the update holds the lock.
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY controlsChanged)

    // One row per listed printer, in list order: id, title, subtitle, chosen.
    Q_PROPERTY(pellix::app::RowListModel* printers READ printers CONSTANT)
    Q_PROPERTY(int printerCount READ printerCount NOTIFY controlsChanged)
    Q_PROPERTY(bool noPrinter READ noPrinter NOTIFY controlsChanged)

    // The calibration paper: the entries' texts and the one shown.
    Q_PROPERTY(QStringList paperTexts READ paperTexts CONSTANT)
    Q_PROPERTY(int paperIndex READ paperIndex NOTIFY controlsChanged)

    Q_PROPERTY(bool confirmEnabled READ confirmEnabled NOTIFY controlsChanged)
    Q_PROPERTY(bool confirmChecked READ confirmChecked NOTIFY controlsChanged)
    Q_PROPERTY(bool printEnabled READ printEnabled NOTIFY controlsChanged)

    // The prepared label.
    Q_PROPERTY(bool hasLabel READ hasLabel NOTIFY labelChanged)
    Q_PROPERTY(QString labelName READ labelName NOTIFY labelChanged)
    Q_PROPERTY(QString labelSize READ labelSize NOTIFY labelChanged)
    Q_PROPERTY(QUrl previewSource READ previewSource NOTIFY labelChanged)
    // Height over width of the label, so that its preview keeps its proportions.
    Q_PROPERTY(double previewRatio READ previewRatio NOTIFY labelChanged)

    // The last print's outcome and the last failure.
    Q_PROPERTY(bool hasOutcome READ hasOutcome NOTIFY outcomeChanged)
    Q_PROPERTY(QString outcome READ outcome NOTIFY outcomeChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY outcomeChanged)
    Q_PROPERTY(QString error READ error NOTIFY outcomeChanged)

public:
    explicit PrinterScreenLogic(QObject* parent = nullptr);

    // The line under a printer's name: for an accessible printer its issue, else its status
    // note, else "Connexion USB disponible"; for one that cannot be opened, why.
    static QString subtitle(const LocalPrinter& printer);
    // "100.0 × 150.0 mm": one decimal, a point, whatever the locale.
    static QString sizeText(double widthMM, double heightMM);
    // The outcome's first line by the receipt's state, a line break and the receipt's text.
    static QString outcomeText(const PrintReceipt& receipt);
    // The paper values, in the order of the entries.
    static QStringList paperValues();

    PrintState* stateObject() const;
    void setStateObject(PrintState* state);
    PrintState* printState() const { return state_; }

    bool busy() const;
    bool controlsEnabled() const;
    RowListModel* printers() { return &printers_; }
    int printerCount() const;
    bool noPrinter() const;
    QStringList paperTexts() const;
    int paperIndex() const;
    bool confirmEnabled() const;
    bool confirmChecked() const;
    bool printEnabled() const;
    bool hasLabel() const;
    QString labelName() const;
    QString labelSize() const;
    QUrl previewSource() const;
    double previewRatio() const;
    bool hasOutcome() const;
    QString outcome() const;
    bool hasError() const;
    QString error() const;

    // --- actions, each one PrintState operation (started, not awaited)
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void selectPrinter(const QString& id);
    Q_INVOKABLE void choosePaper(int index);
    Q_INVOKABLE void prepareTest();
    Q_INVOKABLE void selectPdf();
    // A check box's new Qt::CheckState; an undecided state counts as unticked.
    Q_INVOKABLE void confirmPaper(int checkState);
    Q_INVOKABLE void print();

Q_SIGNALS:
    void stateChanged();
    void controlsChanged();
    void labelChanged();
    void outcomeChanged();

private:
    // Reads the printers and each group again, and announces what differs.
    void stateUpdated();

    RowListModel printers_;
    // The values of each group as last announced.
    QVariantList controls_;
    QVariantList label_;
    QVariantList outcome_;
    QPointer<PrintState> state_;
};

} // namespace pellix::app
