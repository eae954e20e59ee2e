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

    // As a second start: hands the link over to the running station, with the activation token
    // that the desktop gave this start (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on
    // X11; empty when none), which lets the station's window come forward. Answers false when no
    // station listens (for example while it is still starting).
    bool forward(const QString& link, const QString& activationToken = {});

    // The activation token of this process's start, read from its environment.
    static QString startActivationToken();

    // As the station: starts listening for later starts.
    bool listen();

Q_SIGNALS:
    // A later start asked the station to come forward, with its link and its activation token
    // (each possibly empty).
    void activated(const QString& link, const QString& activationToken);

private:
    void readRequest(class QLocalSocket* socket);

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

} // namespace pellix::host
