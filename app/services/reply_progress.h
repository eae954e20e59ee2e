/*
 * Lets a coroutine wait on a QNetworkReply one step at a time. A caller awaits ReplyProgress with
 * a time limit. The first head, data or finished signal, or the timer, ends the wait, and the
 * result tells whether progress came before the limit. To wait again, the caller makes a new
 * ReplyProgress, giving it remaining() of its own deadline. hasHead() tells whether the status
 * line has arrived yet. isStatusError() sorts Qt's errors into those the status code already
 * explains and transport failures.
 */
#pragma once

// Waiting on a QNetworkReply from a coroutine, shared by the HTTP clients of the module.

#include <QDeadlineTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <memory>

namespace pellix::app {

// Suspends a call until its reply shows progress (head, data, end) or the limit passes. Answers
// false on time-out. Resumes exactly once.
class ReplyProgress {
public:
    // The lambdas capture a raw State pointer; keeping State on the heap keeps that pointer valid
    // even if the awaiter itself is moved.
    ReplyProgress(QNetworkReply* reply, std::chrono::milliseconds limit)
        : state_(std::make_unique<State>()) {
        state_->reply = reply;
        // A negative limit becomes 0, so the wait times out as soon as the event loop runs the
        // timer.
        state_->limit = std::max(limit, std::chrono::milliseconds(0));
    }

    // Always suspends; only a signal or the timer resumes.
    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) {
        State* state = state_.get();
        state->waiting = waiting;
        const auto progress = [state] { state->wake(false); };
        // Each connection uses context as receiver, so disconnecting context later drops exactly
        // these connections and no others on the reply.
        QObject::connect(state->reply, &QNetworkReply::metaDataChanged, &state->context, progress);
        QObject::connect(state->reply, &QNetworkReply::readyRead, &state->context, progress);
        QObject::connect(state->reply, &QNetworkReply::finished, &state->context, progress);
        state->timer.setSingleShot(true);
        QObject::connect(&state->timer, &QTimer::timeout, &state->context,
                         [state] { state->wake(true); });
        state->timer.start(state->limit);
    }

    bool await_resume() const noexcept { return !state_->timedOut; }

private:
    struct State {
        QNetworkReply* reply = nullptr;
        std::chrono::milliseconds limit{0};
        QObject context;
        QTimer timer;
        std::coroutine_handle<> waiting;
        bool woken = false;
        bool timedOut = false;

        // The woken flag makes every call after the first do nothing, so the timer and a reply
        // signal cannot both resume the coroutine.
        void wake(bool hasTimedOut) {
            if (woken) {
                return;
            }
            woken = true;
            timedOut = hasTimedOut;
            timer.stop();
            // Everything is disconnected before resuming, because the resumed coroutine may
            // destroy this State or wait again on the same reply.
            QObject::disconnect(reply, nullptr, &context, nullptr);
            QObject::disconnect(&timer, nullptr, &context, nullptr);
            waiting.resume();
        }
    };
    std::unique_ptr<State> state_;
};

// An expired deadline gives 0 rather than a negative limit.
inline std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0));
}

inline bool hasHead(QNetworkReply* reply) {
    // Qt sets the status attribute only once the response head has been parsed.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Errors that Qt derives from the status of a complete answer; the status decides those.
inline bool isStatusError(QNetworkReply::NetworkError error) {
    // For these codes the HTTP status decides; any other error is a transport failure.
    switch (error) {
    case QNetworkReply::NoError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return true;
    default:
        return false;
    }
}

} // namespace pellix::app
