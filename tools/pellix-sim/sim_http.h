#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace pellix::sim {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QByteArray path;    // without the query
    QByteArray query;   // without the "?"
    HeaderList headers; // as received, in order
    QByteArray body;
    QHostAddress peer;

    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
};

// An answer and the way it is delivered; the delivery fields let a test make it misbehave.
struct HttpResponse {
    int status = 200;
    HeaderList headers;
    QByteArray body;

    // Wait this long before sending anything.
    std::chrono::milliseconds headDelay{0};
    // Content-Length to declare: nullopt declares the body's real size; a negative value
    // declares none and ends the body by closing the connection.
    std::optional<qint64> declaredLength;
    // Send only this many body bytes, then keep the connection open without sending more.
    std::optional<qint64> stallAfter;
    // Send the body in pieces of this many bytes, one every `dripInterval` (0: all at once).
    qint64 dripBytes = 0;
    std::chrono::milliseconds dripInterval{0};
    // Drop the connection (TCP reset) instead of answering: the peer gets no status at all.
    bool reset = false;

    static HttpResponse json(int status, const QByteArray& body);
};

// A small HTTP/1.1 server, with or without TLS: one request per connection, or, kept alive, one
// request after another on a connection until the peer closes it (an answer made to misbehave
// still closes its connection). Requests larger than the limits below are refused; the handler
// runs on the server's thread.
class HttpServer : public QObject {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    static constexpr qsizetype maxHeaderBytes = 64 * 1024;
    static constexpr qsizetype maxBodyBytes = 4 * 1024 * 1024;

    HttpServer(Handler handler, std::optional<QSslConfiguration> tls, QObject* parent = nullptr);
    ~HttpServer() override;

    // Listens on the address; port 0 picks a free one. Answers false on failure.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    QString errorString() const;
    // Answers later requests on the same connection (keep-alive) instead of closing it.
    void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
    // The connections accepted so far (for TLS, those whose handshake was done).
    int connectionsAccepted() const { return connectionsAccepted_; }

private:
    void accept();
    void serve(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const HttpRequest& request);
    static void deliver(QTcpSocket* socket, const HttpResponse& response, bool keepAlive);

    Handler handler_;
    std::unique_ptr<QTcpServer> server_;
    bool keepAlive_ = false;
    int connectionsAccepted_ = 0;
};

} // namespace pellix::sim
