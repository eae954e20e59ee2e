#include "engine/method_channel.h"

#include <QtGlobal>
#include <coroutine>
#include <stdexcept>

namespace pellix::engine {

void MethodResult::success(const Value& result) {
    answer(StandardCodec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const std::string& code, const std::string& message,
                         const Value& details) {
    answer(StandardCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() {
    answer(std::nullopt);
}

void MethodResult::answer(std::optional<Bytes> bytes) {
    if (!reply_) {
        throw std::logic_error("a method call was answered twice");
    }
    BinaryReply reply = std::move(reply_);
    reply_ = nullptr;
    reply(std::move(bytes));
}

MethodChannel::MethodChannel(Messenger& messenger, std::string name)
    : messenger_(&messenger)
    , name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
    if (handlerInstalled_ && !messenger_.isNull()) {
        messenger_->setMessageHandler(name_, nullptr);
    }
}

namespace {

// Suspends the calling coroutine until the messenger delivers the reply. The messenger always
// replies from its own event, never inside send, so resuming from the callback is safe.
struct ReplyAwaiter {
    QPointer<Messenger> messenger;
    std::string channel;
    Bytes message;
    std::optional<Bytes> reply;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        messenger->send(channel, std::move(message), [this, waiting](std::optional<Bytes> bytes) {
            reply = std::move(bytes);
            waiting.resume();
        });
    }
    std::optional<Bytes> await_resume() { return std::move(reply); }
};

} // namespace

QCoro::Task<Value> MethodChannel::invoke(std::string method, Value arguments) const {
    // 1. Copy what the call needs: the channel object may end while the call waits.
    QPointer<Messenger> messenger = messenger_;
    const std::string channel = name_;
    if (messenger.isNull()) {
        throw NotImplementedError(channel, method);
    }
    Bytes message = StandardCodec::encodeMethodCall(MethodCall{method, std::move(arguments)});

    // 2. Send and wait for the answer. The awaiter is a named local: GCC 12 destroys a
    // temporary aggregate awaiter twice.
    ReplyAwaiter awaiter{messenger, channel, std::move(message), std::nullopt};
    const std::optional<Bytes> reply = co_await awaiter;

    // 3. Read the envelope.
    if (!reply.has_value() || reply->empty()) {
        throw NotImplementedError(channel, method);
    }
    MethodEnvelope envelope = StandardCodec::decodeEnvelope(*reply);
    if (!envelope.success) {
        throw ChannelError(envelope.errorCode, envelope.errorMessage, envelope.errorDetails);
    }
    co_return std::move(envelope.result);
}

void MethodChannel::setMethodCallHandler(Handler handler) {
    if (messenger_.isNull()) {
        return;
    }
    if (!handler) {
        messenger_->setMessageHandler(name_, nullptr);
        handlerInstalled_ = false;
        return;
    }
    messenger_->setMessageHandler(name_, [name = name_, handler = std::move(handler)](
                                             const Bytes& message, BinaryReply reply) {
        MethodResult result(std::move(reply));
        MethodCall call;
        try {
            call = StandardCodec::decodeMethodCall(message);
        } catch (const CodecError& error) {
            // The answer is shown to a person: French; the codec's words go to the log.
            qWarning("pellix_print: channel %s: unreadable call: %s", name.c_str(), error.what());
            result.error("invalid_call", kUnreadableCallText);
            return;
        }
        handler(call, std::move(result));
    });
    handlerInstalled_ = true;
}

} // namespace pellix::engine
