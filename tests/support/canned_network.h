#pragma once

// An HTTP client that never reaches the network: each request is answered from memory, by a
// function of the test or with one fixed answer. For the tests and fuzz targets whose subject
// is what the station makes of an answer, not how the answer travels (TLS, connections and
// time-outs are the simulated instance's tests).

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace pellix::test {

using RawHeaders = QList<std::pair<QByteArray, QByteArray>>;

// A request as the client sent it.
struct CannedRequest {
    QByteArray method;
    QUrl url;
    RawHeaders headers;
    QByteArray body;
};

// One answer: its head and whole body.
struct CannedReply {
    int status = 200;
    RawHeaders headers;
    // A Content-Type header besides `headers`.
    std::optional<QByteArray> contentType;
    // The Content-Length to declare: none declares the body's size, a negative value none.
    std::optional<qint64> declaredLength;
    QByteArray body;
    // The head comes this long after the request (the body with it).
    std::chrono::milliseconds delay{0};
    // No answer at all: the request ends with this error (a host that is not found, say).
    std::optional<QNetworkReply::NetworkError> failure;
};

class CannedNetwork : public QNetworkAccessManager {
public:
    using Answer = std::function<CannedReply(const CannedRequest&)>;

    // Without `answer`, every request receives `next`.
    explicit CannedNetwork(Answer answer = {}, QObject* parent = nullptr);

    CannedReply next;
    // The requests received so far.
    int requests = 0;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    Answer answer_;
};

} // namespace pellix::test
