/*
 * Helpers that let tests wait on Qt's event loop, plus a fixture-folder lookup and a self-removing
 * temporary folder. Each wait pumps events in 10 ms slices and delivers deferred deletes, so
 * objects released with deleteLater are destroyed while a test waits.
 */
#include "tests/support/test_support.h"

#include <QAbstractEventDispatcher>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace pellix::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // The condition is checked before the clock, so a condition already true returns at once
        // even with a zero limit.
        if (timer.elapsed() > limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

void spinUntilDone(const bool& done) {
    coroutine_driver::spinUntilDone(done, kCoroutineLimit, kCoroutineHang);
}

void processEvents(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    // A zero duration still processes one round of events.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (timer.elapsed() < duration.count());
}

void settle(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        bool reached = false;
        // The queued call runs only after everything posted before it, so reaching it means that
        // earlier work is done; each round waits up to waitUntil's ten-second default.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&reached] { reached = true; }, Qt::QueuedConnection);
        if (!waitUntil([&] { return reached; })) {
            std::fprintf(stderr, "The event loop did not reach a queued call in ten seconds.\n");
            std::abort();
        }
    }
}

WhenTrue::WhenTrue(std::function<bool()> condition, std::function<void()> action) {
    QObject::connect(&timer_, &QTimer::timeout,
                     [this, condition = std::move(condition), action = std::move(action)] {
                         if (condition()) {
                             // The timer stops before the action runs, so the action runs once
                             // even if the condition stays true.
                             timer_.stop();
                             done_ = true;
                             action();
                         }
                     });
    timer_.start(1);
}

std::filesystem::path dataDir() {
    // A non-empty PELLIX_TEST_DATA overrides the source tree's folder.
    if (const char* dir = std::getenv("PELLIX_TEST_DATA"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return std::filesystem::path(PELLIX_SOURCE_DIR) / "tests" / "data";
}

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("pellix-test-" + std::to_string(random()));
        // create_directory answers false when the name already exists, so the loop tries another
        // random name.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ignored; // best effort: a leftover temporary folder is harmless
    // Owner permissions are restored first, so folders a test made unreadable or unwritable can
    // still be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace pellix::test
