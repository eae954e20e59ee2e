#pragma once

#include "engine/channel_errors.h"
#include "engine/messenger.h"
#include "engine/standard_codec.h"
#include "engine/value.h"

#include <QCoroTask>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

namespace pellix::engine {

// The answer to one method call, given by the side that handles the call. It is answered at
// most once, possibly later and from another thread; answering again is refused. Dropping it
// unanswered leaves the caller waiting, which only the window's last call ("installUpdate")
// does on purpose.
class MethodResult {
public:
    MethodResult() = default;
    explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
    MethodResult(MethodResult&&) noexcept = default;
    MethodResult& operator=(MethodResult&&) noexcept = default;
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void success(const Value& result = {});
    void error(const std::string& code, const std::string& message, const Value& details = {});
    void notImplemented();

    // True until the result was answered (or when it never had a caller).
    bool pending() const { return static_cast<bool>(reply_); }

private:
    void answer(std::optional<Bytes> bytes);

    BinaryReply reply_;
};

// The message of the "invalid_call" answer to a call that the codec cannot read.
inline constexpr const char* kUnreadableCallText =
    "appel illisible : les données reçues sont mal formées. Redémarrer Pellix Print puis "
    "réessayer.";

// A named channel on a messenger. The application side calls `invoke` and awaits the answer;
// the native side installs a handler. Every value crosses through the standard codec.
class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall& call, MethodResult result)>;

    MethodChannel(Messenger& messenger, std::string name);
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const { return name_; }

    // Calls a method and answers its result. Raises ChannelError for an error answer,
    // NotImplementedError when the other side does not know the channel or the method, and
    // CodecError when the answer cannot be read.
    QCoro::Task<Value> invoke(std::string method, Value arguments = {}) const;

    // Installs the handler of incoming calls; an empty handler removes it.
    void setMethodCallHandler(Handler handler);

private:
    QPointer<Messenger> messenger_;
    std::string name_;
    bool handlerInstalled_ = false;
};

} // namespace pellix::engine
