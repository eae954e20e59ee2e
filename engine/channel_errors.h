#pragma once

#include "engine/value.h"

#include <stdexcept>
#include <string>

namespace pellix::engine {

// The native side answered a method call with an error.
class ChannelError : public std::runtime_error {
public:
    ChannelError(std::string code, std::string message, Value details = {})
        : std::runtime_error(message)
        , code_(std::move(code))
        , message_(std::move(message))
        , details_(std::move(details)) {}

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const Value& details() const { return details_; }

private:
    std::string code_;
    std::string message_;
    Value details_;
};

// The native side has no handler for the channel, or the handler does not know the method.
class NotImplementedError : public std::runtime_error {
public:
    NotImplementedError(const std::string& channel, const std::string& method)
        : std::runtime_error("No implementation found for method " + method + " on channel " +
                             channel)
        , channel_(channel)
        , method_(method) {}

    const std::string& channel() const { return channel_; }
    const std::string& method() const { return method_; }

private:
    std::string channel_;
    std::string method_;
};

// Bytes that the codec cannot read.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace pellix::engine
