#pragma once

// What several fuzz targets share: running a coroutine to its end, answering HTTP requests from
// memory, and the checks every failure text must pass.

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace pellix::fuzz {

// Processes events until `done` holds; a coroutine still waiting after ten seconds is a hang and
// stops the run.
void spinUntilDone(const bool& done);

// Runs a coroutine to its end and returns its result or rethrows its failure.
template <typename T> T run(QCoro::Task<T> task) {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr failure;
    bool done = false;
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
    spinUntilDone(done);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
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

// One answer of the HTTP server, as the next request will receive it.
struct HttpAnswer {
    int status = 200;
    std::optional<QByteArray> contentType;
    std::optional<qint64> declaredLength;
    QByteArray body;
};

// An HTTP client that never reaches the network: every request receives `next` at once, head and
// whole body, as a finished reply.
class MemoryNetwork : public QNetworkAccessManager {
public:
    HttpAnswer next;
    int requests = 0;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;
};

} // namespace pellix::fuzz
