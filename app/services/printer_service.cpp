/*
 * Turns each printer operation into one call on the printer channel. Arguments, when there are
 * any, go into a ValueMap under the protocol's keys, and the answer is read into a LocalPrinter,
 * PreparedLabel or PrintReceipt through its fromMap. A null answer means no printers for
 * printers() and no selection for selectPDF(); the other methods hand every answer to fromMap.
 */
#include "app/services/printer_service.h"

#include "protocol/printer_channel.h"

namespace pellix::app {
namespace {

namespace method = protocol::printer::method;
namespace key = protocol::printer::key;

using engine::Value;
using engine::ValueMap;

} // namespace

NativePrinterService::NativePrinterService(engine::Messenger& messenger)
    : channel_(messenger, protocol::printer::channelName()) {}

QCoro::Task<std::vector<LocalPrinter>> NativePrinterService::printers() {
    const Value answer = co_await channel_.invoke(method::kPrinters);
    std::vector<LocalPrinter> printers;
    if (answer.isNull()) {
        co_return printers;
    }
    for (const Value& item : answer.asList()) {
        printers.push_back(LocalPrinter::fromMap(item));
    }
    co_return printers;
}

QCoro::Task<PreparedLabel> NativePrinterService::preparePDF(QByteArray bytes, QString name) {
    // Arguments are built before the wait: GCC 12 mishandles brace-initialised temporaries
    // inside a co_await expression.
    ValueMap arguments;
    // The PDF's bytes are copied into the engine's byte type; strings go as UTF-8 through
    // toStdString().
    arguments.set(key::kBytes, Value(engine::Bytes(bytes.begin(), bytes.end())));
    arguments.set(key::kName, Value(name.toStdString()));
    const Value answer = co_await channel_.invoke(method::kPreparePdf, Value(std::move(arguments)));
    co_return PreparedLabel::fromMap(answer);
}

QCoro::Task<std::optional<PreparedLabel>> NativePrinterService::selectPDF() {
    const Value answer = co_await channel_.invoke(method::kSelectPdf);
    if (answer.isNull()) {
        co_return std::nullopt;
    }
    co_return PreparedLabel::fromMap(answer);
}

QCoro::Task<PreparedLabel> NativePrinterService::calibration(QString paper) {
    ValueMap arguments;
    // The paper name is passed as given; nothing here checks it against the sizes the header
    // lists.
    arguments.set(key::kPaper, Value(paper.toStdString()));
    const Value answer =
        co_await channel_.invoke(method::kCalibration, Value(std::move(arguments)));
    co_return PreparedLabel::fromMap(answer);
}

QCoro::Task<PrintReceipt> NativePrinterService::printLabel(LocalPrinter printer,
                                                           PreparedLabel label) {
    ValueMap arguments;
    arguments.set(key::kPrinterId, Value(printer.id.toStdString()));
    // Only the two ids travel, the printer's and the prepared label's, along with the paper-ready
    // flag.
    arguments.set(key::kDocumentId, Value(label.id.toStdString()));
    arguments.set(key::kPaperReady, Value(true));
    const Value answer = co_await channel_.invoke(method::kPrint, Value(std::move(arguments)));
    co_return PrintReceipt::fromMap(answer);
}

} // namespace pellix::app
