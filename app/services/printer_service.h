#pragma once

#include "app/models/printer.h"
#include "engine/method_channel.h"

#include <QCoroTask>
#include <optional>
#include <vector>

namespace pellix::app {

// The application's client of the printer channel: one channel call per operation, its answer
// read into records. It keeps no state and catches nothing: channel errors ("busy",
// "print_error", not implemented) and type errors of malformed answers reach the caller.
class NativePrinterService {
public:
    explicit NativePrinterService(engine::Messenger& messenger);

    QCoro::Task<std::vector<LocalPrinter>> printers();
    QCoro::Task<PreparedLabel> preparePDF(QByteArray bytes, QString name);
    // None when the person closed the file dialog.
    QCoro::Task<std::optional<PreparedLabel>> selectPDF();
    // paper: "100x150" (default) or "4x6".
    QCoro::Task<PreparedLabel> calibration(QString paper = QStringLiteral("100x150"));
    // Always sends paperReady true: the caller has the operator's confirmation first.
    QCoro::Task<PrintReceipt> printLabel(LocalPrinter printer, PreparedLabel label);

private:
    engine::MethodChannel channel_;
};

} // namespace pellix::app
