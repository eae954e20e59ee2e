#include "fuzz/fuzz_support.h"

#include <QString>
#include <algorithm>
#include <cstring>

namespace pellix::fuzz {

namespace {

class MemoryReply : public QNetworkReply {
public:
    MemoryReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                const HttpAnswer& answer, QObject* parent)
        : QNetworkReply(parent)
        , content_(answer.body) {
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, answer.status);
        if (answer.contentType) {
            setRawHeader("Content-Type", *answer.contentType);
        }
        if (answer.declaredLength) {
            setHeader(QNetworkRequest::ContentLengthHeader, *answer.declaredLength);
        }
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setFinished(true);
    }

    void abort() override {
        offset_ = content_.size();
        setError(OperationCanceledError, QStringLiteral("Operation canceled"));
        setFinished(true);
    }

    bool isSequential() const override { return true; }

    qint64 bytesAvailable() const override {
        return (content_.size() - offset_) + QNetworkReply::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 count = std::min<qint64>(maxSize, content_.size() - offset_);
        if (count <= 0) {
            return isFinished() ? -1 : 0;
        }
        std::memcpy(data, content_.constData() + offset_, static_cast<std::size_t>(count));
        offset_ += count;
        return count;
    }

private:
    QByteArray content_;
    qint64 offset_ = 0;
};

} // namespace

bool isWholeUtf8(const std::string& text) {
    const QByteArray bytes = QByteArray::fromStdString(text);
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

QNetworkReply* MemoryNetwork::createRequest(Operation operation, const QNetworkRequest& request,
                                            QIODevice* /*outgoingData*/) {
    ++requests;
    return new MemoryReply(operation, request, next, this);
}

} // namespace pellix::fuzz
