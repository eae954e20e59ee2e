#pragma once

// What several fuzz targets share: running a coroutine to its end, answering HTTP requests from
// memory, and the checks every failure text must pass.

#include "tests/support/canned_network.h"
#include "tests/support/coroutine_driver.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

namespace pellix::fuzz {

// Runs a coroutine to its end and returns its result or rethrows its failure. A coroutine still
// waiting after ten seconds is a hang and stops the run. What it deleted later goes at once, so
// an input leaves nothing behind for the next one.
template <typename T> T run(QCoro::Task<T> task) {
    struct DeleteLeftovers {
        ~DeleteLeftovers() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    } leftovers;
    return coroutine_driver::runToEnd(
        std::move(task), std::chrono::seconds(10),
        "fuzz property broken: a coroutine did not end within ten seconds");
}

// Stops the run, with the reason, when a property does not hold.
inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

// A failure text is made of whole UTF-8 characters.
bool isWholeUtf8(const std::string& text);

// Reads fixed choices from the front of an input, then leaves the rest.
class InputReader {
public:
    explicit InputReader(std::span<const std::uint8_t> input) : input_(input) {}
    // One of `count` choices; 0 once the input is used up.
    std::size_t choose(std::size_t count) {
        if (input_.empty()) {
            return 0;
        }
        const std::size_t choice = input_.front() % count;
        input_ = input_.subspan(1);
        return choice;
    }
    std::span<const std::uint8_t> rest() const { return input_; }

private:
    std::span<const std::uint8_t> input_;
};

// One answer of the HTTP server, as the next request will receive it, and an HTTP client that
// never reaches the network: every request receives its `next`, head and whole body together.
using HttpAnswer = test::CannedReply;
using MemoryNetwork = test::CannedNetwork;

} // namespace pellix::fuzz
