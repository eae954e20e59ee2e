#pragma once

#include <QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace pellix::test {

// Runs a coroutine to its end on the test's event loop and returns its result (or rethrows).
template <typename T> T run(QCoro::Task<T> task) { return QCoro::waitFor(std::move(task)); }
inline void run(QCoro::Task<void> task) { QCoro::waitFor(std::move(task)); }

// Processes events until the condition holds or the limit passes; answers whether it held.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Processes pending events for a short while (queued calls, deferred deletes).
void processEvents(std::chrono::milliseconds duration = std::chrono::milliseconds(0));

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
