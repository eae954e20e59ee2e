#include "pellix_print/printing/channel_host.h"

#include "protocol/channel_errors.h"
#include "protocol/printer_channel.h"
#include "protocol/update_channel.h"

#include <array>
#include <string_view>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace pellix::printing {
namespace {

namespace printer = protocol::printer;
namespace update = protocol::update;

constexpr std::array<std::string_view, 5> kPrinterOperations = {
    printer::method::kPrinters, printer::method::kCalibration, printer::method::kPreparePdf,
    printer::method::kSelectPdf, printer::method::kPrint};
constexpr std::array<std::string_view, 2> kUpdateOperations = {update::method::kVerify,
                                                               update::method::kInstallUpdate};

inline constexpr const char* kPdfPickerFailure = "Ouverture du PDF impossible.";

// The worker's completion reaches the window's thread through the window's event queue, which
// synchronises inside Qt, where ThreadSanitizer cannot see (Qt is not built with it). These two
// tell it so; elsewhere they do nothing.
#if defined(__SANITIZE_THREAD__)
char completionHandOver = 0;
#endif

void handOverCompletion() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&completionHandOver);
#endif
}

void takeOverCompletion() {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&completionHandOver);
#endif
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& method) {
    for (std::string_view name : names) {
        if (name == method) {
            return true;
        }
    }
    return false;
}

} // namespace

ChannelHost::ChannelHost(engine::Messenger& messenger, HostWindow& window,
                         std::vector<std::unique_ptr<OperationGroup>> groups,
                         ThreadStarter startThread)
    : window_(window)
    , printerChannel_(messenger, printer::channelName())
    , updateChannel_(messenger, update::kChannelName)
    , groups_(std::move(groups))
    , startThread_(startThread ? std::move(startThread) : [](std::function<void()> body) {
        return std::thread(std::move(body));
    }) {
    for (const auto& group : groups_) {
        group->addTo(table_);
    }
    printerChannel_.setMethodCallHandler(
        [this](const engine::MethodCall& call, engine::MethodResult result) {
            handleCall(call, std::move(result), false);
        });
    updateChannel_.setMethodCallHandler(
        [this](const engine::MethodCall& call, engine::MethodResult result) {
            handleCall(call, std::move(result), true);
        });
}

ChannelHost::~ChannelHost() {
    printerChannel_.setMethodCallHandler(nullptr);
    updateChannel_.setMethodCallHandler(nullptr);
    // The worker reads the alive token as it posts its completion: it must have ended before the
    // token does. The completion it posted then finds the token gone and goes nowhere.
    if (worker_.joinable()) {
        worker_.join();
    }
    alive_.end();
}

void ChannelHost::handleCall(const engine::MethodCall& call, engine::MethodResult result,
                             bool fromUpdateChannel) {
    // 1. "info" and "prepare" of the update channel are answered at once.
    if (fromUpdateChannel && answerAtOnce(call, result)) {
        return;
    }

    // 2. One operation at a time, for both channels, whatever the method.
    if (pendingResult_.has_value() || closing_) {
        result.error(protocol::kBusyCode, protocol::kBusyMessage);
        return;
    }

    // 3. Only the channel's own operations, and only those this program carries.
    const bool known = fromUpdateChannel ? listed(kUpdateOperations, call.method)
                                         : listed(kPrinterOperations, call.method);
    std::string name =
        fromUpdateChannel ? std::string(update::kOperationPrefix) + call.method : call.method;
    if (!known || table_.operations.find(name) == table_.operations.end()) {
        result.notImplemented();
        return;
    }

    // 4. An accepted installation closes the window once it succeeds.
    if (fromUpdateChannel && call.method == update::method::kInstallUpdate) {
        closing_ = true;
    }

    // 5. The operation owns a copy of the arguments.
    engine::Value arguments = call.arguments;

    pendingResult_.emplace(std::move(result));
    errorText_.clear();
    updateOperation_ = fromUpdateChannel;

    // 6. "selectPDF" asks for the file first; the host counts as running while the picker is
    // open.
    if (!fromUpdateChannel && call.method == printer::method::kSelectPdf) {
        const engine::LifeGuard alive(alive_);
        const bool shown = window_.showPdfPicker([this, alive, name](std::string path) {
            if (!alive) {
                return;
            }
            if (path.empty()) {
                pendingResult_->success(engine::Value());
                pendingResult_.reset();
                return;
            }
            startOperation(name, engine::Value(engine::ValueMap{{printer::key::kPath, path}}));
        });
        if (!shown) {
            pendingResult_->error(printer::kErrorCode, kPdfPickerFailure);
            pendingResult_.reset();
        }
        return;
    }

    // 7. Run it on a worker.
    startOperation(std::move(name), std::move(arguments));
}

bool ChannelHost::answerAtOnce(const engine::MethodCall& call, engine::MethodResult& result) {
    if (call.method == update::method::kInfo) {
        if (!table_.updateInfo) {
            result.notImplemented();
            return true;
        }
        try {
            result.success(table_.updateInfo());
        } catch (...) {
            result.error(update::kErrorCode, operationFailureText(std::current_exception()));
        }
        return true;
    }
    if (call.method == update::method::kPrepare && !closing_) {
        if (!table_.updatePrepare) {
            result.notImplemented();
            return true;
        }
        try {
            result.success(table_.updatePrepare(call.arguments));
        } catch (...) {
            result.error(update::kErrorCode, operationFailureText(std::current_exception()));
        }
        return true;
    }
    return false;
}

void ChannelHost::startOperation(std::string name, engine::Value arguments) {
    if (worker_.joinable()) {
        worker_.join(); // the previous worker has posted its completion and is ending
    }
    try {
        worker_ = startThread_([this, name = std::move(name), arguments = std::move(arguments)] {
            workerMain(name, arguments);
        });
    } catch (...) {
        // No worker could be started: the call is answered now with the platform's text, and
        // the host is idle again (an installation that cannot start does not close the window).
        const std::string text = operationFailureText(std::current_exception());
        closing_ = false;
        pendingResult_->error(updateOperation_ ? update::kErrorCode : printer::kErrorCode, text);
        pendingResult_.reset();
    }
}

void ChannelHost::workerMain(std::string name, engine::Value arguments) {
    try {
        resultValue_ = runOperation(name, arguments);
    } catch (...) {
        resultValue_ = engine::Value();
        errorText_ = operationFailureText(std::current_exception());
    }
    // Posting is the worker's last act.
    const engine::LifeGuard alive(alive_);
    std::function<void()> done = [this, alive] {
        takeOverCompletion();
        if (alive) {
            handleOperationDone();
        }
    };
    handOverCompletion();
    window_.post(std::move(done));
}

engine::Value ChannelHost::runOperation(const std::string& name, const engine::Value& arguments) {
    return table_.operations.at(name)(arguments);
}

void ChannelHost::handleOperationDone() {
    // 1. The worker has posted its last act; joining orders its writes before the reads below.
    if (worker_.joinable()) {
        worker_.join();
    }
    // 2. Answer the call.
    if (pendingResult_.has_value()) {
        if (closing_ && errorText_.empty()) {
            // A successful installation is never answered: the window closes and the update
            // helper takes over.
            pendingResult_.reset();
            window_.requestClose();
            return;
        }
        if (errorText_.empty()) {
            pendingResult_->success(resultValue_);
        } else {
            closing_ = false;
            pendingResult_->error(updateOperation_ ? update::kErrorCode : printer::kErrorCode,
                                  errorText_);
        }
        pendingResult_.reset();
    }
    if (closing_) {
        window_.requestClose();
    }
}

} // namespace pellix::printing
