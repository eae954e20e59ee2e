/*
 * Stands in for Qt's network access manager in tests. createRequest turns each request into a
 * CannedRequest (verb, URL, raw headers, body) and asks the test's answer function for a
 * CannedReply, or uses the public `next` when no function was given. It wraps that answer in a
 * CannedNetworkReply. The reply schedules delivery on the event loop after the answer's delay,
 * then sets status, headers and body at once and ends with finished, or with an error when the
 * answer names a failure or an error status. Reads drain the stored body through an offset, and
 * abort discards what is left.
 */
#include "tests/support/canned_network.h"

#include <QTimer>
#include <algorithm>
#include <cstring>

namespace pellix::test {

namespace {

// The error Qt's HTTP client gives a complete answer of this status.
QNetworkReply::NetworkError statusError(int status) {
    // Statuses without their own case fall to the default: 502 gives UnknownServerError, 422 gives
    // UnknownContentError, and any status below 400, such as 200 or 304, gives NoError.
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status > 500    ? QNetworkReply::UnknownServerError
               : status >= 400 ? QNetworkReply::UnknownContentError
                               : QNetworkReply::NoError;
    }
}

// A reply whose head and body arrive together, from the event loop, as a real reply's would:
// never within the call that started it.
class CannedNetworkReply : public QNetworkReply {
public:
    CannedNetworkReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                       CannedReply answer, QObject* parent)
        : QNetworkReply(parent)
        , answer_(std::move(answer)) {
        // The operation, request and URL are set before any signal, so a slot that reads them from
        // the reply sees the request that produced it.
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        // Opened unbuffered, so QIODevice passes each read straight to readData, and
        // bytesAvailable is in practice the stored body beyond the offset.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        // Even a zero delay waits for the event loop, so no signal fires before the caller has
        // connected to the returned reply.
        QTimer::singleShot(answer_.delay, this, [this] { deliver(); });
    }

    void abort() override {
        if (isFinished()) {
            return;
        }
        // Moving the offset to the end discards any unread body, so once finished, reads return -1
        // at once.
        offset_ = content_.size();
        setError(OperationCanceledError, QStringLiteral("Operation canceled"));
        setFinished(true);
        Q_EMIT errorOccurred(OperationCanceledError);
        Q_EMIT finished();
    }

    bool isSequential() const override { return true; }

    qint64 bytesAvailable() const override {
        return (content_.size() - offset_) + QNetworkReply::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        // Example: a 10-byte body read with maxSize 4 gives 4, 4 and 2 bytes, then -1 because
        // delivery marked the reply finished; before delivery the same call returns 0.
        const qint64 count = std::min<qint64>(maxSize, content_.size() - offset_);
        if (count <= 0) {
            return isFinished() ? -1 : 0;
        }
        std::memcpy(data, content_.constData() + offset_, static_cast<std::size_t>(count));
        offset_ += count;
        return count;
    }

private:
    void deliver() {
        if (isFinished()) {
            return; // aborted before the answer came
        }
        if (answer_.failure) {
            // Qt's own words for a name that does not resolve; a bare word for the others.
            setError(*answer_.failure, *answer_.failure == HostNotFoundError
                                           ? QStringLiteral("Host %1 not found").arg(url().host())
                                           : QStringLiteral("No answer"));
            setFinished(true);
            Q_EMIT errorOccurred(*answer_.failure);
            Q_EMIT finished();
            return;
        }
        // The whole head is set before metaDataChanged, and the body is in place before readyRead,
        // so slots on either signal see complete data.
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, answer_.status);
        for (const auto& [name, value] : answer_.headers) {
            setRawHeader(name, value);
        }
        if (answer_.contentType) {
            setRawHeader("Content-Type", *answer_.contentType);
        }
        // Example: no declaredLength with a 5-byte body declares 5, declaredLength 99 declares 99
        // whatever the body, and -1 sends no Content-Length. Being set after `headers`,
        // contentType and this length replace any same-named header given there.
        const qint64 declared = answer_.declaredLength.value_or(answer_.body.size());
        if (declared >= 0) {
            setRawHeader("Content-Length", QByteArray::number(declared));
        }
        content_ = answer_.body;
        Q_EMIT metaDataChanged();
        if (!content_.isEmpty()) {
            Q_EMIT readyRead();
        }
        // An error status keeps its body readable: the error is set alongside it, and
        // errorOccurred precedes finished, as in abort and the failure path.
        const NetworkError error = statusError(answer_.status);
        if (error != NoError) {
            setError(error, QStringLiteral("Server replied: %1").arg(answer_.status));
        }
        setFinished(true);
        if (error != NoError) {
            Q_EMIT errorOccurred(error);
        }
        Q_EMIT finished();
    }

    CannedReply answer_;
    QByteArray content_;
    qint64 offset_ = 0;
};

} // namespace

CannedNetwork::CannedNetwork(Answer answer, QObject* parent)
    : QNetworkAccessManager(parent)
    , answer_(std::move(answer)) {}

QNetworkReply* CannedNetwork::createRequest(Operation operation, const QNetworkRequest& request,
                                            QIODevice* outgoingData) {
    // Counted before the answer is chosen, so requests answered from `next` count too.
    ++requests;
    if (!answer_) {
        // The reply copies `next` as it is now; changing `next` later affects only later requests.
        return new CannedNetworkReply(operation, request, next, this);
    }
    CannedRequest asked;
    switch (operation) {
    case HeadOperation:
        asked.method = "HEAD";
        break;
    case GetOperation:
        asked.method = "GET";
        break;
    case PutOperation:
        asked.method = "PUT";
        break;
    case PostOperation:
        asked.method = "POST";
        break;
    case DeleteOperation:
        asked.method = "DELETE";
        break;
    default:
        // The remaining operations take their verb from the request's custom-verb attribute.
        asked.method = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        break;
    }
    asked.url = request.url();
    for (const QByteArray& name : request.rawHeaderList()) {
        asked.headers.emplace_back(name, request.rawHeader(name));
    }
    if (outgoingData != nullptr) {
        // readAll consumes the upload device when the request is made, so the answer function sees
        // the whole body at once.
        asked.body = outgoingData->readAll();
    }
    return new CannedNetworkReply(operation, request, answer_(asked), this);
}

} // namespace pellix::test
