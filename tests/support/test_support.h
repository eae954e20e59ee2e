#pragma once

#include "tests/support/coroutine_driver.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace pellix::test {

// How long a coroutine run by a test may wait before the test program stops as hung.
inline constexpr std::chrono::milliseconds kCoroutineLimit = std::chrono::minutes(2);
inline constexpr const char* kCoroutineHang = "A coroutine did not finish within two minutes.";

// Processes events until `done` holds; a coroutine that never ends stops the test program
// (after two minutes) rather than leaving a frame that refers to a finished test.
void spinUntilDone(const bool& done);

// Runs a coroutine to its end on the test's event loop and returns its result, or rethrows its
// failure.
template <typename T> T run(QCoro::Task<T> task) {
    return coroutine_driver::runToEnd(std::move(task), kCoroutineLimit, kCoroutineHang);
}

// Processes events until the condition holds or the limit passes; answers whether it held.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Processes pending events for a short while (queued calls, deferred deletes).
void processEvents(std::chrono::milliseconds duration = std::chrono::milliseconds(0));

// Handles what the event loop holds now (queued calls, posted events, QML's Qt.callLater) and
// what those queue in turn, `rounds` deep: each round ends when a call queued behind everything
// else runs. For the checks that something did not happen once the queued work is done.
void settle(int rounds = 3);

// Runs `action` once, from the event loop, as soon as `condition` holds (looked at every
// millisecond while the test waits), for the tests that act in the middle of a running call.
class WhenTrue {
public:
    WhenTrue(std::function<bool()> condition, std::function<void()> action);
    bool done() const { return done_; }

private:
    QTimer timer_;
    bool done_ = false;
};

// The folder of small fixtures committed with the tests (tests/data).
std::filesystem::path dataDir();

// A fresh empty folder below the system's temporary folder, removed when the object ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace pellix::test
