/*
 * Runs HTTP requests through one network access manager that never follows redirects and, when
 * extra authorities are given, trusts them beside the system's. Every reply started by get() or
 * send() joins running_ and leaves it only when the HttpExchange wrapping it is destroyed, which
 * also schedules the reply's deletion. close() aborts the replies still running and marks the
 * client closed. An exchange is used in order: awaitHead(), then readBody(), each dropping the
 * reply on any failure.
 */
#include "app/services/http_exchange.h"

#include "app/services/reply_progress.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace pellix::app {

namespace {

// Keep Qt from buffering more of a body than one chunk ahead of us.
constexpr qint64 readChunkBytes = 64 * 1024;

// With three significant digits, 1500 ms gives 1.5 and 90000 ms gives 90.
QString secondsText(std::chrono::milliseconds limit) {
    return QString::number(static_cast<double>(limit.count()) / 1000.0, 'g', 3);
}

} // namespace

// --- BoundedHttpClient

BoundedHttpClient::BoundedHttpClient(const NetworkClientMaker& makeClient,
                                     const QList<QSslCertificate>& extraCaCertificates)
    : manager_(makeClient ? makeClient() : std::make_unique<QNetworkAccessManager>()) {
    // Redirects stay manual at the manager and are set again on each request in prepared(),
    // overriding whatever the caller's request carried.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    if (!extraCaCertificates.isEmpty()) {
        // Read the system's store once; verification itself stays as strict as ever.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // A configuration is stored only when extras are given; otherwise requests keep their own
        // TLS settings.
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + extraCaCertificates);
        tls_ = std::move(tls);
    }
}

BoundedHttpClient::~BoundedHttpClient() = default;

QString BoundedHttpClient::closedMessage() {
    return QStringLiteral("Le client HTTP est fermé.");
}

QNetworkRequest BoundedHttpClient::prepared(QNetworkRequest request) const {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    if (tls_) {
        request.setSslConfiguration(*tls_);
    }
    return request;
}

QNetworkReply* BoundedHttpClient::started(QNetworkReply* reply) {
    // Bounds Qt's own buffer for this reply; readBody() drains it chunk by chunk.
    reply->setReadBufferSize(readChunkBytes);
    // Removed again by ~HttpExchange, which is how isBusy() turns false.
    running_.push_back(reply);
    return reply;
}

QNetworkReply* BoundedHttpClient::get(QNetworkRequest request) {
    return started(manager_->get(prepared(std::move(request))));
}

QNetworkReply* BoundedHttpClient::send(QNetworkRequest request, const QByteArray& method,
                                       const std::optional<QByteArray>& payload) {
    request = prepared(std::move(request));
    return started(payload ? manager_->sendCustomRequest(request, method, *payload)
                           : manager_->sendCustomRequest(request, method));
}

void BoundedHttpClient::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    // A running call ends with the closed client's failure as soon as its reply is aborted.
    const std::vector<QNetworkReply*> running = running_;
    for (QNetworkReply* reply : running) {
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
    manager_->clearConnectionCache();
}

void BoundedHttpClient::clearConnections() {
    manager_->clearConnectionCache();
}

HttpClientError BoundedHttpClient::failureOf(const QNetworkReply* reply) const {
    // Only a cancellation after close() reads as the closed client; a cancellation from drop() on
    // an open client keeps the network failure text.
    if (closed_ && reply->error() == QNetworkReply::OperationCanceledError) {
        return HttpClientError(closedMessage());
    }
    return HttpClientError(networkFailureText(reply->error(), reply->errorString()));
}

// --- HttpExchange

HttpExchange::~HttpExchange() {
    std::erase(client_.running_, reply_);
    // deleteLater rather than delete, as this may run inside a handler of the reply's own signals.
    reply_->deleteLater();
}

int HttpExchange::status() const {
    // The attribute is invalid until the head arrives, and its toInt() is then 0.
    return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void HttpExchange::drop() {
    if (!reply_->isFinished()) {
        reply_->abort();
    }
}

QCoro::Task<> HttpExchange::awaitHead(std::chrono::milliseconds limit, QString timeoutText) {
    const QDeadlineTimer deadline(limit);
    // Each pass checks the head and the deadline again once the wait resumes, so an early wake
    // costs only one more loop.
    while (!hasHead(reply_) && !reply_->isFinished()) {
        if (deadline.hasExpired()) {
            drop();
            throw TimeoutError(timeoutText.arg(secondsText(limit)));
        }
        co_await ReplyProgress(reply_, remaining(deadline));
    }
    if (!hasHead(reply_)) {
        throw client_.failureOf(reply_);
    }
}

QCoro::Task<> HttpExchange::readBody(BodyLimits limits,
                                     std::function<void(const QByteArray&)> sink) {
    QDeadlineTimer gap(limits.gapTimeout);
    qint64 received = 0;
    for (;;) {
        if (reply_->bytesAvailable() > 0) {
            const QByteArray chunk = reply_->read(reply_->bytesAvailable());
            received += chunk.size();
            // The overall deadline shares the size error. With maxBytes 100 and chunks of 60 then
            // 50, the second brings received to 110, so the sink only ever sees the first 60
            // bytes.
            if (received > limits.maxBytes || limits.deadline.hasExpired()) {
                drop();
                throw AppError(limits.tooLargeText);
            }
            try {
                sink(chunk);
            } catch (...) {
                drop();
                throw;
            }
            gap.setRemainingTime(limits.gapTimeout);
            // Buffered data is read before isFinished() is checked, so bytes still buffered when
            // the reply finishes are not lost.
            continue;
        }
        if (reply_->isFinished()) {
            break;
        }
        if (gap.hasExpired()) {
            drop();
            throw TimeoutError(limits.gapTimeoutText.arg(secondsText(limits.gapTimeout)));
        }
        co_await ReplyProgress(reply_, remaining(gap));
    }
    const QNetworkReply::NetworkError error = reply_->error();
    // Errors that isStatusError() accepts pass and leave the status to the caller; a connection
    // closed by the server passes only when the limits take it as the body's end.
    if (!isStatusError(error) &&
        !(limits.closedConnectionEndsBody && error == QNetworkReply::RemoteHostClosedError)) {
        throw client_.failureOf(reply_);
    }
}

QCoro::Task<QByteArray> HttpExchange::readBody(BodyLimits limits) {
    QByteArray body;
    co_await readBody(std::move(limits), [&body](const QByteArray& chunk) { body.append(chunk); });
    co_return body;
}

} // namespace pellix::app
