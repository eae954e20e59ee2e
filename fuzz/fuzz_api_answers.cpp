// Answers of a Pellix instance to every call of the print API client, through the client itself
// (request, reading and limits, charset, error bodies, JSON, records): each call gives its result
// or fails with a text made of whole characters that never shows the station's access token.
//
// Input: one byte each for the call, the status, the content type and the declared length; the
// rest is the body.

#include "app/core/failure.h"
#include "app/services/relay_api.h"
#include "fuzz/fuzz_support.h"

#include <QCoreApplication>

using namespace pellix::app;
using namespace pellix::fuzz;

namespace {

const QString kToken = QStringLiteral("station-access-token-0123456789");

const int kStatuses[] = {200, 200, 200, 201, 204, 299, 0,   199, 302,
                         400, 401, 404, 409, 422, 500, 503, 999};
const char* const kContentTypes[] = {
    "application/json",
    "application/json; charset=utf-8",
    "application/json;charset=\"UTF-8\"",
    "application/json; charset=iso-8859-1",
    "application/json; charset=us-ascii",
    "application/json; charset=utf-16",
    "application/json; charset=x-unknown",
    "text/plain",
    "text/html; charset=windows-1252",
    nullptr, // none
    "application/pdf",
    "application/pdf; name=label.pdf",
};

RelayConnection connection() {
    return RelayConnection(QStringLiteral("https://pellix.example"), kToken,
                           QStringLiteral("device-1"), QStringLiteral("Poste 1"),
                           QStringLiteral("Atelier"));
}

RelayJob job() {
    return RelayJob::fromJson(
        Json{{"id", "job-1"}, {"filename", "label.pdf"}, {"status", "queued"}, {"sha256", "00"}});
}

// Runs the call and checks its failure, if any.
template <typename T> void call(QCoro::Task<T> task) {
    try {
        run(std::move(task));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Only the client's own kinds of failure, each with a whole text.
        try {
            std::rethrow_exception(failure);
        } catch (const AppError&) {
        } catch (const DataError&) {
        }
        const std::string text = displayText(failure);
        require(isWholeUtf8(text), "a failure text of whole characters");
        require(text.find(kToken.toStdString()) == std::string::npos,
                "no access token in a failure text");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader input(std::span(data, size));
    const std::size_t operation = input.choose(6);
    HttpAnswer answer;
    answer.status = kStatuses[input.choose(std::size(kStatuses))];
    if (const char* type = kContentTypes[input.choose(std::size(kContentTypes))]) {
        answer.contentType = QByteArray(type);
    }
    const std::size_t declared = input.choose(4);
    const std::span<const std::uint8_t> body = input.rest();
    answer.body =
        QByteArray(reinterpret_cast<const char*>(body.data()), static_cast<qsizetype>(body.size()));

    // The station's own limits (2 MiB, 20 MiB): the deepest answers are a few hundred KB.
    RelayApiSettings settings;
    const qint64 limit = operation == 3 ? settings.maxDocumentBytes : settings.maxBodyBytes;
    if (declared == 1) {
        answer.declaredLength = answer.body.size();
    } else if (declared == 2) {
        answer.declaredLength = limit + 1;
    }
    MemoryNetwork* network = nullptr;
    settings.makeClient = [&network, &answer] {
        auto made = std::make_unique<MemoryNetwork>();
        made->next = answer;
        network = made.get();
        return made;
    };
    RelayApi api(settings);

    switch (operation) {
    case 0:
        call(api.pair(QStringLiteral("pellix.example"), QStringLiteral("0123456789AB")));
        break;
    case 1:
        call(api.jobs(connection()));
        require(api.firmTokens().size() <= 1, "one firm token per connection");
        break;
    case 2:
        call(api.claim(connection(), job()));
        break;
    case 3:
        call(api.document(connection(), job(), QStringLiteral("claim")));
        break;
    case 4:
        call(api.printing(connection(), QStringLiteral("job-1"), QStringLiteral("claim")));
        break;
    default:
        call(api.report(connection(),
                        JobReport::interrupted(QStringLiteral("job-1"), QStringLiteral("claim"))));
        break;
    }
    require(network != nullptr && network->requests == 1, "one request per call");
    return 0;
}
