#pragma once

#include "engine/life_guard.h"
#include "engine/method_channel.h"
#include "pellix_print/printing/operation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellix::printing {

// What the channel host needs from the main window. Every member is called on the window's
// thread, except `post`, which the worker calls.
class HostWindow {
public:
    virtual ~HostWindow() = default;
    // Runs the task later on the window's thread. Safe from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Opens the PDF picker, modal to the window, without blocking; `chosen` runs later on the
    // window's thread with the chosen path, or an empty text when the user cancelled. Answers
    // false, and never calls back, when the picker cannot be shown.
    virtual bool showPdfPicker(std::function<void(std::string path)> chosen) = 0;
    // Asks the window to close, as the user would.
    virtual void requestClose() = 0;
};

// Serves the printer and update channels: it answers a call at once, refuses it, or runs it as
// the one operation of the moment on a worker thread, and answers the outcome on the window's
// thread. One operation runs at a time, for both channels together.
class ChannelHost {
public:
    // Starts a worker thread running `body`; raises std::system_error when no thread can be
    // created. The default is std::thread; tests replace it.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    ChannelHost(engine::Messenger& messenger, HostWindow& window,
                std::vector<std::unique_ptr<OperationGroup>> groups,
                ThreadStarter startThread = {});
    // Waits for a running operation; its outcome is then answered to nobody.
    ~ChannelHost();
    ChannelHost(const ChannelHost&) = delete;
    ChannelHost& operator=(const ChannelHost&) = delete;

    // An operation runs (or the PDF picker is open).
    bool running() const { return pendingResult_.has_value(); }
    // An installation was accepted: the window is about to close.
    bool closing() const { return closing_; }

private:
    void handleCall(const engine::MethodCall& call, engine::MethodResult result,
                    bool fromUpdateChannel);
    bool answerAtOnce(const engine::MethodCall& call, engine::MethodResult& result);
    void startOperation(std::string name, engine::Value arguments);
    void workerMain(std::string name, engine::Value arguments);
    engine::Value runOperation(const std::string& name, const engine::Value& arguments);
    void handleOperationDone();

    HostWindow& window_;
    engine::MethodChannel printerChannel_;
    engine::MethodChannel updateChannel_;
    std::vector<std::unique_ptr<OperationGroup>> groups_;
    OperationTable table_;
    ThreadStarter startThread_;

    bool closing_ = false;
    bool updateOperation_ = false;
    std::thread worker_;
    std::optional<engine::MethodResult> pendingResult_;
    engine::Value resultValue_;
    std::string errorText_;

    // Completions posted to the window check this token, so one that arrives after the host
    // ended goes nowhere.
    engine::Lifetime alive_;
};

} // namespace pellix::printing
