#include "engine/messenger.h"

#include <QPointer>
#include <atomic>

namespace pellix::engine {

Messenger::Messenger(QObject* parent) : QObject(parent) {}

Messenger::~Messenger() = default;

void Messenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
    if (handler) {
        handlers_[channel] = std::move(handler);
    } else {
        handlers_.erase(channel);
    }
}

bool Messenger::hasHandler(const std::string& channel) const {
    return handlers_.find(channel) != handlers_.end();
}

void Messenger::send(const std::string& channel, Bytes message, BinaryReply onReply) {
    QMetaObject::invokeMethod(
        this,
        [this, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
            deliver(channel, message, std::move(onReply));
        },
        Qt::QueuedConnection);
}

void Messenger::deliver(const std::string& channel, const Bytes& message, BinaryReply onReply) {
    // The reply hops back to this thread as its own event; a second answer is a programming
    // error on the handler's side and is refused.
    auto answered = std::make_shared<std::atomic_bool>(false);
    QPointer<Messenger> self(this);
    BinaryReply reply = [self, answered,
                         onReply = std::move(onReply)](std::optional<Bytes> answer) mutable {
        if (answered->exchange(true)) {
            qWarning("A channel message was answered twice; the second answer is dropped.");
            return;
        }
        if (self.isNull()) {
            return; // the messenger ended: nobody is left to receive the answer
        }
        QMetaObject::invokeMethod(
            self.data(),
            [onReply = std::move(onReply), answer = std::move(answer)]() mutable {
                onReply(std::move(answer));
            },
            Qt::QueuedConnection);
    };
    const auto handler = handlers_.find(channel);
    if (handler == handlers_.end()) {
        reply(std::nullopt);
        return;
    }
    // Copy the handler: it may replace itself while it runs.
    BinaryMessageHandler run = handler->second;
    run(message, std::move(reply));
}

} // namespace pellix::engine
