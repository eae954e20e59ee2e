#pragma once

#include <QObject>
#include <QString>

namespace pellix::engine {

// The deep-link listener: the link the station was started with, and every link handed to the
// running station later (by a second start). Links are delivered as they are; reading them is
// the application's work.
class DeepLinks : public QObject {
    Q_OBJECT
public:
    explicit DeepLinks(QString initialLink = {}, QObject* parent = nullptr)
        : QObject(parent)
        , initialLink_(std::move(initialLink)) {}

    // The link of the station's own start; empty when there was none.
    const QString& initialLink() const { return initialLink_; }

    // Hands a link to the listeners.
    void deliver(const QString& link) { Q_EMIT linkReceived(link); }

Q_SIGNALS:
    void linkReceived(const QString& link);

private:
    QString initialLink_;
};

} // namespace pellix::engine
