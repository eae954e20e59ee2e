/*
 * Serves HTTP/1.1 to a single handler function, over plain TCP or over TLS. The readyRead handler
 * gives each accepted socket its own buffer and collects bytes until the blank line after the
 * headers. It then parses the start line and headers, enforces the size limits, waits for the
 * whole body, and passes the request to answer, which calls the handler and hands the result to
 * deliver. deliver writes the status line, headers and body, and can delay, cut short, drip or
 * reset the answer as the response asks, while each socket is parented to the server and deleted
 * once it disconnects.
 */
#include "tools/pellix-sim/sim_http.h"

#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace pellix::sim {

namespace {

// Covers the codes the simulator answers with; any other code still gets a well-formed status line
// with a generic phrase.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 422:
        return "Unprocessable Content";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Per-connection reading state, kept on the socket.
struct Incoming {
    // Received bytes not yet used by a complete request.
    QByteArray buffer;
    // Set once a final answer is on its way; any later data is read and dropped.
    bool answered = false;
};

} // namespace

// Linear scan in received order; an absent header and an empty one both give an empty array, so
// callers cannot tell them apart.
QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

HttpResponse HttpResponse::json(int status, const QByteArray& body) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back(QByteArray("Content-Type"),
                                  QByteArray("application/json; charset=utf-8"));
    response.body = body;
    return response;
}

HttpServer::HttpServer(Handler handler, std::optional<QSslConfiguration> tls, QObject* parent)
    : QObject(parent)
    , handler_(std::move(handler)) {
    // A configuration means TLS through QSslServer; either way the rest of the class uses only the
    // QTcpServer interface.
    if (tls) {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(*tls);
        server_ = std::move(server);
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    // A TLS connection becomes pending only once its handshake is done.
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &HttpServer::accept);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port) {
    return server_->listen(address, port);
}

quint16 HttpServer::port() const {
    return server_->serverPort();
}

QString HttpServer::errorString() const {
    return server_->errorString();
}

void HttpServer::accept() {
    // Drains every pending connection, since one signal may stand for several.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // The server owns each socket, so sockets still open are destroyed along with it.
        socket->setParent(this);
        connectionsAccepted_ += 1;
        // The lambda below keeps this alive; it goes away when the socket is deleted and its
        // connections with it.
        auto incoming = std::make_shared<Incoming>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, incoming] {
            if (incoming->answered) {
                socket->readAll(); // answered and closing: the rest is ignored
                return;
            }
            incoming->buffer.append(socket->readAll());
            const qsizetype headEnd = incoming->buffer.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                // Checked only while the head is incomplete: a client that never sends the blank
                // line is refused once it has sent more than 65,536 bytes.
                if (incoming->buffer.size() > maxHeaderBytes) {
                    incoming->answered = true;
                    deliver(socket, HttpResponse::json(400, R"({"error":"En-têtes trop longs."})"),
                            false);
                }
                return;
            }
            HttpRequest request;
            request.peer = socket->peerAddress();
            // Lines are split on LF and trimmed, which also removes each CR.
            const QList<QByteArray> lines = incoming->buffer.left(headEnd).split('\n');
            const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
            // Needs exactly three space-separated parts (method, target, version); the version
            // itself is not checked.
            if (start.size() != 3) {
                incoming->answered = true;
                deliver(socket, HttpResponse::json(400, R"({"error":"Requête illisible."})"),
                        false);
                return;
            }
            request.method = start[0];
            const qsizetype question = start[1].indexOf('?');
            request.path = question < 0 ? start[1] : start[1].left(question);
            request.query = question < 0 ? QByteArray() : start[1].mid(question + 1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                // colon > 0 skips lines without a name; a repeated header is kept as separate
                // entries.
                if (colon > 0) {
                    request.headers.emplace_back(QByteArray(line.left(colon).trimmed()),
                                                 QByteArray(line.mid(colon + 1).trimmed()));
                }
            }
            bool lengthOk = true;
            const QByteArray lengthText = request.header("Content-Length");
            // No Content-Length means an empty body; a value that is not a number leaves lengthOk
            // false.
            const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
            // Bad, negative or over-4-MiB lengths and any Transfer-Encoding header are all refused
            // with 413, since only bodies of declared length are read.
            if (!lengthOk || length < 0 || length > maxBodyBytes ||
                !request.header("Transfer-Encoding").isEmpty()) {
                incoming->answered = true;
                deliver(socket, HttpResponse::json(413, R"({"error":"Corps de requête refusé."})"),
                        false);
                return;
            }
            // Example: a head ending at index 100 with Content-Length 10 needs at least 114
            // buffered bytes (100 + 4 + 10).
            if (incoming->buffer.size() - headEnd - 4 < length) {
                return; // wait for the rest of the body
            }
            request.body = incoming->buffer.mid(headEnd + 4, length);
            if (keepAlive_) {
                // The next request may follow on this connection.
                incoming->buffer.remove(0, headEnd + 4 + length);
            } else {
                incoming->answered = true;
                incoming->buffer.clear();
            }
            answer(socket, request);
        });
        // Data may have arrived with the handshake already.
        if (socket->bytesAvailable() > 0) {
            // A queued emission runs the handler above from the event loop, for bytes that were
            // buffered before it was connected.
            QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
        }
    }
}

void HttpServer::answer(QTcpSocket* socket, const HttpRequest& request) {
    HttpResponse response = handler_(request);
    // A delayed answer is sent from a timer, always with keep-alive off, so its connection closes;
    // the QPointer notices if the socket was deleted in the meantime.
    if (response.headDelay.count() > 0) {
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(response.headDelay, this, [guarded, response] {
            if (guarded && guarded->state() == QAbstractSocket::ConnectedState) {
                deliver(guarded, response, false);
            }
        });
        return;
    }
    deliver(socket, response, keepAlive_);
}

void HttpServer::deliver(QTcpSocket* socket, const HttpResponse& response, bool keepAlive) {
    // A reset sends nothing: abort drops the connection at once.
    if (response.reset) {
        socket->abort();
        return;
    }
    // Only a plain answer keeps its connection: one made to misbehave ends it.
    const bool keep =
        keepAlive && !response.stallAfter && response.dripBytes <= 0 &&
        (!response.declaredLength || *response.declaredLength == response.body.size());
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    // With no declared length the real size is sent; a negative one sends no Content-Length, so
    // the peer only finds the end of the body when the connection closes.
    const qint64 declared = response.declaredLength.value_or(response.body.size());
    if (declared >= 0) {
        head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
    }
    // An answer that does not keep its connection says so with Connection: close before the blank
    // line.
    head += keep ? QByteArray("\r\n") : QByteArray("Connection: close\r\n\r\n");
    socket->write(head);
    // A stalled answer stays open and silent after its part of the body, until the peer gives
    // up; any other is closed after its body.
    const QByteArray body =
        response.stallAfter ? response.body.left(*response.stallAfter) : response.body;
    // Example: a 100-byte body stalled after 40 bytes writes 40 bytes and leaves the socket open,
    // although its head already said Connection: close.
    const bool close = !response.stallAfter && !keep;
    // With no drip asked, or nothing to drip, the whole body goes out in one write.
    if (response.dripBytes <= 0 || body.isEmpty()) {
        socket->write(body);
        if (close) {
            socket->disconnectFromHost();
        }
        return;
    }
    // The remaining bytes are shared by the first call and every timer tick.
    auto rest = std::make_shared<QByteArray>(body);
    const qint64 piece = response.dripBytes;
    // Writes the next piece and returns whether bytes remain, closing after the last piece if
    // asked. Example: 10 bytes in pieces of 4 go out as 4, 4 and 2, the first at once and each of
    // the others one dripInterval later.
    const auto sendPiece = [socket, rest, piece, close]() -> bool {
        socket->write(rest->left(piece));
        rest->remove(0, std::min<qint64>(piece, rest->size()));
        if (!rest->isEmpty()) {
            return true;
        }
        if (close) {
            socket->disconnectFromHost();
        }
        return false;
    };
    if (!sendPiece()) {
        return;
    }
    // The timer belongs to the socket, so it ends with the connection.
    auto* timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [timer, sendPiece] {
        if (!sendPiece()) {
            // Once the last piece is written the timer stops and deletes itself, leaving nothing
            // behind on the socket.
            timer->stop();
            timer->deleteLater();
        }
    });
    // An interval of zero makes the timer fire at each pass of the event loop.
    timer->start(response.dripInterval);
}

} // namespace pellix::sim
