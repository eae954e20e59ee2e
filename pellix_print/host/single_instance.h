#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace pellix::host {

// One station per user session: the first start holds a lock file and listens on a local socket
// in the user's runtime folder; a later start hands its link and a request to come forward to
// that socket, then ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `folder` is the user's runtime folder; empty means the system's ($XDG_RUNTIME_DIR).
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Role { Station, SecondStart, Failed };

    // Takes the lock, or finds that another station holds it.
    Role acquire();

    // As a second start: hands the link over to the running station. Answers false when no
    // station listens (for example while it is still starting).
    bool forward(const QString& link);

    // As the station: starts listening for later starts.
    bool listen();

Q_SIGNALS:
    // A later start asked the station to come forward, with its link (possibly empty).
    void activated(const QString& link);

private:
    void readRequest(class QLocalSocket* socket);

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

} // namespace pellix::host
