#pragma once

#include "engine/value.h"

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pellix::engine {

// Answers one binary message. An empty optional means that nobody handles the message.
using BinaryReply = std::function<void(std::optional<Bytes> reply)>;
using BinaryMessageHandler = std::function<void(const Bytes& message, BinaryReply reply)>;

// Carries binary messages between the application module and the native side over named
// channels. It lives on the UI thread: handlers run there and replies are delivered there, each
// as its own queued event, so a sender is never answered from inside its own send call. A reply
// may be given from any thread; it is carried over to the messenger's thread.
class Messenger : public QObject {
    Q_OBJECT
public:
    explicit Messenger(QObject* parent = nullptr);
    ~Messenger() override;

    // Installs the handler of a channel, replacing any other; an empty handler removes it.
    void setMessageHandler(const std::string& channel, BinaryMessageHandler handler);
    bool hasHandler(const std::string& channel) const;

    // Sends a message; onReply runs later on the messenger's thread, once, unless the messenger
    // ends first or the handler drops its reply without answering.
    void send(const std::string& channel, Bytes message, BinaryReply onReply);

private:
    void deliver(const std::string& channel, const Bytes& message, BinaryReply onReply);

    std::map<std::string, BinaryMessageHandler> handlers_;
};

} // namespace pellix::engine
