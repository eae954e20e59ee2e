#include "app/providers/print_state.h"

#include "app/core/awaited_failure.h"
#include "app/core/failure.h"
#include "engine/channel_errors.h"
#include "protocol/channel_errors.h"
#include "protocol/printer_channel.h"

#include <algorithm>

namespace pellix::app {

QString PrintState::paper100x150() {
    return QString::fromLatin1(protocol::printer::paper::k100x150);
}

QString PrintState::paper4x6() {
    return QString::fromLatin1(protocol::printer::paper::k4x6);
}

PrintReceipt PrintState::placeholderReceipt() {
    return PrintReceipt{QString::fromLatin1(protocol::printer::state::kNeedsReview), QString(),
                        QString()};
}

PrintState::PrintState(std::unique_ptr<NativePrinterService> service)
    : service_(std::move(service)) {}

PrintState::~PrintState() {
    // Operations still waiting on the channel resume later, find the state gone and stop there.
    endLife();
}

QString PrintState::failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const engine::ChannelError& error) {
        if (error.code() == protocol::kBusyCode) {
            return QString::fromUtf8(protocol::kBusyMessage);
        }
        return QString::fromStdString(error.message().empty() ? error.code() : error.message());
    } catch (...) {
        return displayQText(std::current_exception());
    }
}

// --- derived values

std::optional<LocalPrinter> PrintState::selected() const {
    if (!printerId_) {
        return std::nullopt;
    }
    const auto found = std::find_if(printers_.begin(), printers_.end(),
                                    [&](const LocalPrinter& p) { return p.id == *printerId_; });
    if (found == printers_.end()) {
        return std::nullopt;
    }
    return *found;
}

bool PrintState::canPrint() const {
    if (busy_ || updateLocked_ || !paperConfirmed_ || !currentLabel_) {
        return false;
    }
    const std::optional<LocalPrinter> printer = selected();
    return printer && printer->accessible && printer->issue.isEmpty();
}

// --- operations

QCoro::Task<> PrintState::run(std::function<QCoro::Task<>()> action) {
    const engine::LifeGuard self = guard();
    // 1. One action at a time, none during an update.
    if (locked()) {
        co_return;
    }
    // 2. Hold the state and clear the previous failure.
    busy_ = true;
    error_.reset();
    notify();
    // 3. Run the action.
    const std::optional<QString> failed = co_await failureTextOf(action(), failureText);
    if (!self) {
        co_return;
    }
    // 4. The failure goes no further.
    if (failed) {
        error_ = failed;
    }
    // 5. Release the state and tell the screens.
    busy_ = false;
    notify();
}

// The actions are named locals: GCC 12 mishandles temporaries inside a co_await expression.

QCoro::Task<> PrintState::refresh() {
    std::function<QCoro::Task<>()> action = [this]() -> QCoro::Task<> {
        const engine::LifeGuard self = guard();
        std::vector<LocalPrinter> listed = co_await self.wait(service_->printers());
        printers_ = std::move(listed);
        // A choice that is still listed stays; otherwise the only printer is chosen, if there
        // is exactly one. The paper confirmation is left as it is.
        const bool kept =
            printerId_ && std::any_of(printers_.begin(), printers_.end(),
                                      [&](const LocalPrinter& p) { return p.id == *printerId_; });
        if (!kept) {
            printerId_ =
                printers_.size() == 1 ? std::optional<QString>(printers_.front().id) : std::nullopt;
        }
    };
    co_await run(std::move(action));
}

void PrintState::selectPrinter(QString id) {
    if (locked()) {
        return;
    }
    printerId_ = std::move(id);
    paperConfirmed_ = false;
    notify();
}

void PrintState::setPaper(QString paper) {
    if (locked()) {
        return;
    }
    paper_ = std::move(paper);
    currentLabel_.reset();
    paperConfirmed_ = false;
    notify();
}

QCoro::Task<> PrintState::prepareTest() {
    std::function<QCoro::Task<>()> action = [this]() -> QCoro::Task<> {
        const engine::LifeGuard self = guard();
        PreparedLabel label = co_await self.wait(service_->calibration(paper_));
        // A failed preparation leaves the label, the receipt and the confirmation as they were.
        currentLabel_ = std::move(label);
        receipt_.reset();
        paperConfirmed_ = false;
    };
    co_await run(std::move(action));
}

QCoro::Task<> PrintState::selectPDF() {
    std::function<QCoro::Task<>()> action = [this]() -> QCoro::Task<> {
        const engine::LifeGuard self = guard();
        std::optional<PreparedLabel> label = co_await self.wait(service_->selectPDF());
        // Closing the dialog changes nothing.
        if (!label) {
            co_return;
        }
        currentLabel_ = std::move(label);
        receipt_.reset();
        paperConfirmed_ = false;
    };
    co_await run(std::move(action));
}

void PrintState::confirmPaper(bool value) {
    if (locked()) {
        return;
    }
    paperConfirmed_ = value;
    notify();
}

QCoro::Task<> PrintState::print() {
    // 1. A label, a printer and the paper confirmation are needed.
    if (!canPrint()) {
        co_return;
    }
    // 2. Each prepared label is printed at most once, and each print needs a new confirmation:
    //    both are dropped before anything is sent.
    PreparedLabel label = std::move(*currentLabel_);
    LocalPrinter printer = *selected();
    currentLabel_.reset();
    paperConfirmed_ = false;
    // 3. Until the native side answers, nobody knows whether the label reached the printer;
    //    when the call fails the placeholder stays, with the failure in `error`.
    std::function<QCoro::Task<>()> action = [this, label = std::move(label),
                                             printer = std::move(printer)]() -> QCoro::Task<> {
        const engine::LifeGuard self = guard();
        receipt_ = placeholderReceipt();
        PrintReceipt outcome = co_await self.wait(service_->printLabel(printer, label));
        receipt_ = std::move(outcome);
    };
    co_await run(std::move(action));
}

std::unique_ptr<PrintState> makePrintState(engine::Messenger& messenger) {
    return std::make_unique<PrintState>(std::make_unique<NativePrinterService>(messenger));
}

} // namespace pellix::app
