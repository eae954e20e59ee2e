#pragma once

#include "app/core/failure.h"

#include <QCoroTask>
#include <QString>
#include <exception>
#include <optional>
#include <utility>

namespace pellix::app {

// Turns a failure into the text a state object keeps for its screens.
using FailureText = QString (*)(std::exception_ptr failure);

namespace detail {

// The awaiter of failureTextOf: the task's own awaiter, with its failure caught on resumption.
class AwaitedFailure {
public:
    AwaitedFailure(QCoro::Task<>&& task, FailureText text)
        : task_(std::move(task))
        , awaiter_(task_.operator co_await())
        , text_(text) {}

    bool await_ready() const noexcept { return awaiter_.await_ready(); }
    void await_suspend(std::coroutine_handle<> waiting) noexcept {
        awaiter_.await_suspend(waiting);
    }
    std::optional<QString> await_resume() {
        try {
            awaiter_.await_resume();
        } catch (...) {
            return text_(std::current_exception());
        }
        return std::nullopt;
    }

private:
    QCoro::Task<> task_;
    decltype(std::declval<const QCoro::Task<>&>().operator co_await()) awaiter_;
    FailureText text_;
};

} // namespace detail

// Awaits `task` and gives the text of its failure, or nothing when it succeeded: the step of an
// operation that keeps a failure for the screens instead of letting it escape. The text is
// displayQText's unless the caller shows some failures its own way.
inline detail::AwaitedFailure failureTextOf(QCoro::Task<>&& task, FailureText text = displayQText) {
    return detail::AwaitedFailure(std::move(task), text);
}

} // namespace pellix::app
