#pragma once

// Runs a coroutine to its end from a plain function, on the calling thread's event loop: how the
// tests and the fuzz targets drive the station's coroutines, with their own patience.

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>

namespace pellix::coroutine_driver {

// Processes events until `done` holds. A coroutine still waiting after `limit` is a hang: the
// program stops with `hangText` rather than leave a frame that refers to a finished caller.
inline void spinUntilDone(const bool& done, std::chrono::milliseconds limit, const char* hangText) {
    QElapsedTimer timer;
    timer.start();
    QTimer wakeUp; // bounds each wait, so `done` and the limit are looked at regularly
    wakeUp.start(5);
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (timer.elapsed() > limit.count()) {
            std::fprintf(stderr, "%s\n", hangText);
            std::abort();
        }
    }
}

// Runs `task` to its end and returns its result, or rethrows its failure (QCoro::waitFor does
// not carry exceptions).
template <typename T>
T runToEnd(QCoro::Task<T> task, std::chrono::milliseconds limit, const char* hangText) {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr failure;
    bool done = false;
    // A named closure: the coroutine refers to its captures until it ends.
    auto body = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    body();
    spinUntilDone(done, limit, hangText);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

} // namespace pellix::coroutine_driver
