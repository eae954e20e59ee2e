#include "pellix_print/host/operator_test_hook.h"

#include "app/main.h"
#include "app/providers/relay_state.h"
#include "app/screens/relay_screen_model.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQmlEngine>
#include <QSaveFile>
#include <QTimer>
#include <QtGlobal>
#include <cstdio>
#include <optional>

namespace pellix::host {

#ifdef PELLIX_TEST_HOOKS
namespace {

class TestOperator : public QObject {
public:
    TestOperator(app::RelayState& relay, QString folder)
        : QObject(&relay)
        , relay_(relay)
        , folder_(std::move(folder)) {
        screen_.setRelayState(&relay_);
        connect(&relay_, &engine::Observable::changed, this, &TestOperator::writeState);
        connect(&timer_, &QTimer::timeout, this, &TestOperator::act);
        timer_.start(100);
        writeState();
    }

private:
    // A request waits until the engine is not busy: its controls are disabled meanwhile.
    void act() {
        if (relay_.busy() || relay_.updateLocked()) {
            return;
        }
        if (take(QStringLiteral("archive"))) {
            relay_.archivePendingAfterVerification();
            return;
        }
        if (const std::optional<QString> key = takeText(QStringLiteral("select"))) {
            // The person picks another instance in the connection list.
            screen_.useConnection(*key);
            return;
        }
        if (const std::optional<QString> job = takeText(QStringLiteral("print"))) {
            // The person presses the print button of a job in the queue: the queue screen
            // decides whether it may print now and prints it, as for a click.
            screen_.print(*job);
            return;
        }
        if (take(QStringLiteral("confirm"))) {
            relay_.setPaperReady(true);
            relay_.setAutomatic(true);
        }
    }

    bool take(const QString& name) const { return QFile::remove(QDir(folder_).filePath(name)); }

    // The file's text, once the whole of it is there (written under another name, then renamed).
    std::optional<QString> takeText(const QString& name) const {
        QFile file(QDir(folder_).filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const QString text = QString::fromUtf8(file.readAll()).trimmed();
        file.remove();
        return text;
    }

    void writeState() {
        QJsonObject state;
        state[QStringLiteral("busy")] = relay_.busy();
        state[QStringLiteral("initialized")] = relay_.initialized();
        state[QStringLiteral("automatic")] = relay_.automatic();
        state[QStringLiteral("paper_ready")] = relay_.paperReady();
        state[QStringLiteral("printing")] = relay_.printing();
        state[QStringLiteral("pending")] =
            relay_.pending() ? QString::fromStdString(relay_.pending()->dump()) : QString();
        state[QStringLiteral("active")] =
            relay_.activeConnection() ? relay_.activeConnection()->key() : QString();
        state[QStringLiteral("archived")] = static_cast<qint64>(relay_.archivedReports().size());
        state[QStringLiteral("printer_issue")] = relay_.printerIssueText();
        state[QStringLiteral("sync_error")] = relay_.syncErrorText();
        state[QStringLiteral("error")] = relay_.errorText();
        state[QStringLiteral("message")] = relay_.messageText();
        QSaveFile file(QDir(folder_).filePath(QStringLiteral("state.json")));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(state).toJson(QJsonDocument::Compact));
            file.commit();
        }
    }

    app::RelayState& relay_;
    // The relay screen's decisions and operations, for the actions a person takes there.
    app::RelayScreenModel screen_;
    QString folder_;
    QTimer timer_;
};

} // namespace

void startOperatorForTests(QQuickView& view) {
    const QString folder = qEnvironmentVariable("PELLIX_TEST_OPERATOR");
    if (folder.isEmpty()) {
        return;
    }
    app::StateLookup* states = app::StateLookup::of(*view.engine());
    app::RelayState* relay = states ? states->relayState() : nullptr;
    if (relay == nullptr) {
        std::fprintf(stderr, "pellix_print: no relay engine for the operator (test hook)\n");
        return;
    }
    new TestOperator(*relay, folder);
}

#else

void startOperatorForTests(QQuickView&) {}

#endif

} // namespace pellix::host
