/*
 * Turns the manual PrintState into the printer screen's properties and forwards each screen action
 * to one PrintState call. Whenever the state emits changed, stateUpdated rebuilds the printer rows
 * and recomputes three value groups, emitting controlsChanged, labelChanged or outcomeChanged only
 * for a group whose values differ from the last emitted ones. Every getter and action tolerates a
 * missing state: getters fall back to false, zero, empty texts or defaults, and actions do
 * nothing.
 */
#include "app/screens/printer_screen.h"

#include "app/providers/label_preview_provider.h"
#include "app/providers/print_state.h"
#include "app/screens/property_group.h"
#include "protocol/printer_channel.h"

#include <QVariantMap>
#include <algorithm>

namespace pellix::app {

// Precedence: an inaccessible printer shows its error even if it also has an issue, and an issue
// comes before the status note.
QString PrinterScreenLogic::subtitle(const LocalPrinter& printer) {
    if (!printer.accessible) {
        return printer.error;
    }
    if (!printer.issue.isEmpty()) {
        return printer.issue;
    }
    if (!printer.statusNote.isEmpty()) {
        return printer.statusNote;
    }
    return QStringLiteral("Connexion USB disponible");
}

// Rounds to one decimal: 101.6 and 152.4 give "101.6 × 152.4 mm", and 100.04 shows as 100.0.
QString PrinterScreenLogic::sizeText(double widthMM, double heightMM) {
    // QString::number always writes a point.
    return QString::number(widthMM, 'f', 1) + QStringLiteral(" × ") +
           QString::number(heightMM, 'f', 1) + QStringLiteral(" mm");
}

// Any state other than the two known ones, an empty one included, gets the cautious line. The
// receipt's error follows the line break even when it is empty.
QString PrinterScreenLogic::outcomeText(const PrintReceipt& receipt) {
    namespace state = protocol::printer::state;
    QString first;
    if (receipt.state == QLatin1String(state::kSubmittedToDevice)) {
        first = QStringLiteral("Transmis à l’imprimante. Vérifier la sortie de l’étiquette.");
    } else if (receipt.state == QLatin1String(state::kFailedBeforeSend)) {
        first = QStringLiteral("Aucune donnée transmise. Vérifier la connexion USB.");
    } else {
        first =
            QStringLiteral("Résultat à vérifier. Ne pas relancer sans vérifier la sortie papier.");
    }
    return first + QLatin1Char('\n') + receipt.error;
}

// The order must match paperTexts, since paperIndex and choosePaper translate between an entry
// index and these values.
QStringList PrinterScreenLogic::paperValues() {
    return {PrintState::paper100x150(), PrintState::paper4x6()};
}

QStringList PrinterScreenLogic::paperTexts() const {
    return {QStringLiteral("100 × 150 mm"), QStringLiteral("4 × 6 pouces (101,6 × 152,4 mm)")};
}

// Each printer row carries the four roles read in stateUpdated, with id as the key column.
PrinterScreenLogic::PrinterScreenLogic(QObject* parent)
    : QObject(parent)
    , printers_({"id", "title", "subtitle", "chosen"}, "id") {}

PrintState* PrinterScreenLogic::stateObject() const {
    return state_.data();
}

// The old state's connections are dropped so it can no longer trigger updates. stateUpdated runs
// at once, so a screen that sets its state sees current values without waiting for the state's
// next change.
void PrinterScreenLogic::setStateObject(PrintState* printState) {
    if (printState == state_) {
        return;
    }
    if (state_) {
        disconnect(state_, nullptr, this, nullptr);
    }
    state_ = printState;
    if (state_) {
        connect(state_, &PrintState::changed, this, &PrinterScreenLogic::stateUpdated);
    }
    Q_EMIT stateChanged();
    stateUpdated();
}

// Without a state the printer list becomes empty and every group gets its defaults. The stored
// group lists start empty, so the first call announces all three groups.
void PrinterScreenLogic::stateUpdated() {
    QList<QVariantMap> rows;
    if (state_) {
        for (const LocalPrinter& printer : state_->printers()) {
            rows.append({{QStringLiteral("id"), printer.id},
                         {QStringLiteral("title"), printer.name},
                         {QStringLiteral("subtitle"), subtitle(printer)},
                         {QStringLiteral("chosen"), state_->printerId() == printer.id}});
        }
    }
    printers_.setRows(rows);

    if (groupChanged(controls_,
                     {busy(), controlsEnabled(), printerCount(), noPrinter(), paperIndex(),
                      confirmEnabled(), confirmChecked(), printEnabled()})) {
        Q_EMIT controlsChanged();
    }
    if (groupChanged(label_,
                     {hasLabel(), labelName(), labelSize(), previewSource(), previewRatio()})) {
        Q_EMIT labelChanged();
    }
    if (groupChanged(outcome_, {hasOutcome(), outcome(), hasError(), error()})) {
        Q_EMIT outcomeChanged();
    }
}

bool PrinterScreenLogic::busy() const {
    return state_ && state_->busy();
}

bool PrinterScreenLogic::controlsEnabled() const {
    return state_ && !state_->busy() && !state_->updateLocked();
}

int PrinterScreenLogic::printerCount() const {
    return state_ ? static_cast<int>(state_->printers().size()) : 0;
}

bool PrinterScreenLogic::noPrinter() const {
    return !state_ || state_->printers().empty();
}

// indexOf answers -1 for an unknown paper, which max turns into entry 0.
int PrinterScreenLogic::paperIndex() const {
    // An unknown paper shows as the default entry, which is also what the label is drawn for.
    return state_ ? std::max(0, static_cast<int>(paperValues().indexOf(state_->paper()))) : 0;
}

// controlsEnabled has already proved state_ non-null before currentLabel is read.
bool PrinterScreenLogic::confirmEnabled() const {
    return controlsEnabled() && state_->currentLabel().has_value();
}

bool PrinterScreenLogic::confirmChecked() const {
    return state_ && state_->paperConfirmed();
}

bool PrinterScreenLogic::printEnabled() const {
    return state_ && state_->canPrint();
}

bool PrinterScreenLogic::hasLabel() const {
    return state_ && state_->currentLabel().has_value();
}

QString PrinterScreenLogic::labelName() const {
    return hasLabel() ? state_->currentLabel()->name : QString();
}

QString PrinterScreenLogic::labelSize() const {
    return hasLabel() ? sizeText(state_->currentLabel()->widthMM, state_->currentLabel()->heightMM)
                      : QString();
}

QUrl PrinterScreenLogic::previewSource() const {
    if (!hasLabel()) {
        return {};
    }
    // Each prepared label has an id of its own, so a new label is a new address.
    return LabelPreviewProvider::sourceFor(state_->currentLabel()->id);
}

// 1.5 equals the 150 over 100 of the default paper; it is also used for a zero or negative width,
// which would otherwise divide by zero or give a negative ratio.
double PrinterScreenLogic::previewRatio() const {
    if (!hasLabel() || state_->currentLabel()->widthMM <= 0) {
        return 1.5;
    }
    return state_->currentLabel()->heightMM / state_->currentLabel()->widthMM;
}

bool PrinterScreenLogic::hasOutcome() const {
    return state_ && state_->receipt().has_value();
}

QString PrinterScreenLogic::outcome() const {
    return hasOutcome() ? outcomeText(*state_->receipt()) : QString();
}

bool PrinterScreenLogic::hasError() const {
    return state_ && state_->error().has_value();
}

QString PrinterScreenLogic::error() const {
    return hasError() ? *state_->error() : QString();
}

// --- actions

void PrinterScreenLogic::refresh() {
    if (state_) {
        state_->refresh();
    }
}

void PrinterScreenLogic::selectPrinter(const QString& id) {
    if (state_) {
        state_->selectPrinter(id);
    }
}

// Indexes outside the entries, such as -1 for no selection, are ignored.
void PrinterScreenLogic::choosePaper(int index) {
    const QStringList values = paperValues();
    if (state_ && index >= 0 && index < values.size()) {
        state_->setPaper(values.at(index));
    }
}

void PrinterScreenLogic::prepareTest() {
    if (state_) {
        state_->prepareTest();
    }
}

void PrinterScreenLogic::selectPdf() {
    if (state_) {
        state_->selectPDF();
    }
}

// Only Qt::Checked confirms; Qt::Unchecked and Qt::PartiallyChecked both send false.
void PrinterScreenLogic::confirmPaper(int checkState) {
    if (state_) {
        state_->confirmPaper(checkState == Qt::Checked);
    }
}

void PrinterScreenLogic::print() {
    if (state_) {
        state_->print();
    }
}

} // namespace pellix::app
