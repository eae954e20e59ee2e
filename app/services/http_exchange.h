#pragma once

// One HTTP exchange bounded in time and size, shared by the HTTP clients of the module: the
// client's set-up (no redirects, the trusted authorities), the wait for the response head, the
// body read chunk by chunk within its limits, and the release of the reply.

#include "app/core/failure.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace pellix::app {

// Makes the network access manager of a client; empty for a plain QNetworkAccessManager.
// Fuzzing and tests answer requests from memory through a manager of their own.
using NetworkClientMaker = std::function<std::unique_ptr<QNetworkAccessManager>()>;

// The HTTP client of one service: it follows no redirect, trusts the system's certificate
// authorities (and the extra ones of a simulated server in tests and the demo), and holds the
// replies that are running so that closing ends them.
class BoundedHttpClient {
public:
    BoundedHttpClient(const NetworkClientMaker& makeClient,
                      const QList<QSslCertificate>& extraCaCertificates);
    ~BoundedHttpClient();
    BoundedHttpClient(const BoundedHttpClient&) = delete;
    BoundedHttpClient& operator=(const BoundedHttpClient&) = delete;

    // Starts a request with the client's settings. The caller holds the reply in an
    // HttpExchange at once.
    QNetworkReply* get(QNetworkRequest request);
    QNetworkReply* send(QNetworkRequest request, const QByteArray& method,
                        const std::optional<QByteArray>& payload);

    // Drops the running replies (each one's call then fails with closedMessage()) and the
    // idle connections; a closed client stays closed.
    void close();
    bool isClosed() const { return closed_; }
    bool isBusy() const { return !running_.empty(); }
    // Lets go of the idle connections, and with them the TLS context they share.
    void clearConnections();

    // The failure of a reply that ended without an answer.
    HttpClientError failureOf(const QNetworkReply* reply) const;
    static QString closedMessage();

private:
    friend class HttpExchange;
    QNetworkRequest prepared(QNetworkRequest request) const;
    QNetworkReply* started(QNetworkReply* reply);

    std::optional<QSslConfiguration> tls_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    std::vector<QNetworkReply*> running_;
    bool closed_ = false;
};

// The limits of a response body. Each text's "%1" stands for the limit in seconds.
struct BodyLimits {
    // More bytes than this in all, or a body still arriving at `deadline`: AppError(tooLargeText).
    qint64 maxBytes = 0;
    QDeadlineTimer deadline{QDeadlineTimer::Forever};
    QString tooLargeText;
    // Between two chunks (from the start of the read, for the first): TimeoutError.
    std::chrono::milliseconds gapTimeout{0};
    QString gapTimeoutText;
    // A connection that the server closes before the declared length ends the body like its
    // end; the caller judges a short body itself.
    bool closedConnectionEndsBody = false;
};

// One request's reply, from its start to its release: running in its client until the exchange
// ends, then deleted later. Every failure drops what is left of the answer with its connection.
class HttpExchange {
public:
    HttpExchange(BoundedHttpClient& client, QNetworkReply* reply)
        : client_(client)
        , reply_(reply) {}
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    QNetworkReply* reply() const { return reply_; }
    // The response status; 0 before the head.
    int status() const;

    // Waits at most `limit` for the response head. Throws TimeoutError(`timeoutText`) when it
    // does not come, and the client's failure when the reply ends without one.
    QCoro::Task<> awaitHead(std::chrono::milliseconds limit, QString timeoutText);

    // Reads the body to its end, handing each chunk to `sink` once it is within the limits; a
    // failure that `sink` throws ends the exchange too. Then throws the client's failure when
    // the reply ended on a network error rather than on its status.
    QCoro::Task<> readBody(BodyLimits limits, std::function<void(const QByteArray&)> sink);
    // The whole body.
    QCoro::Task<QByteArray> readBody(BodyLimits limits);

    // Drops what is left of the answer with its connection, rather than reading a body that
    // nobody wants from a server that may not stop sending.
    void drop();

private:
    BoundedHttpClient& client_;
    QNetworkReply* reply_;
};

} // namespace pellix::app
