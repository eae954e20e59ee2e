// The relay half of the station for the crash tests:
//   relay_station --virtual-printer DIR --trust-ca FILE.pem --secure-store-service NAME
// It confirms the paper and prints automatically at once. With PELLIX_TEST_STOP_AT=<step> in
// its environment it kills itself (SIGKILL) when the relay engine passes that step.

#include "app/providers/relay_state.h"
#include "pellix_print/platform/linux/printer_setup.h"
#include "pellix_print/printing/channel_host.h"

#include <QApplication>
#include <QFile>
#include <QSslCertificate>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

class StationWindow : public pellix::printing::HostWindow {
public:
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    }
    bool showPdfPicker(std::function<void(std::string)>) override { return false; }
    void requestClose() override { QApplication::quit(); }
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const auto option = [&](const char* name) {
        const qsizetype at = arguments.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
    };

    pellix::platform::PrinterSetup printerSetup;
    printerSetup.virtualPrinterFolder = option("--virtual-printer").toStdString();
    pellix::engine::Messenger messenger;
    StationWindow window;
    std::vector<std::unique_ptr<pellix::printing::OperationGroup>> groups;
    groups.push_back(pellix::platform::makePrinterOperations(printerSetup));
    pellix::printing::ChannelHost host(messenger, window, std::move(groups));

    pellix::app::RelaySetup setup;
    QFile authority(option("--trust-ca"));
    if (!authority.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "relay_station: no CA file\n");
        return 2;
    }
    setup.extraCaCertificates = QSslCertificate::fromData(authority.readAll());
    setup.secureStoreService = option("--secure-store-service");
    setup.confirmPaperAndPrintAutomatically = true;
    const QByteArray stopAt = qgetenv("PELLIX_TEST_STOP_AT");
    setup.onStep = [stopAt](std::string_view step) {
        std::fprintf(stdout, "step %.*s\n", static_cast<int>(step.size()), step.data());
        std::fflush(stdout);
        if (!stopAt.isEmpty() && step == std::string_view(stopAt.constData(), stopAt.size())) {
            ::kill(::getpid(), SIGKILL);
        }
    };
    const std::unique_ptr<pellix::app::RelayState> relay =
        pellix::app::makeRelayState(messenger, setup);
    // What a person would read on the screen, so the test can look for the token there too.
    QObject::connect(relay.get(), &pellix::app::RelayState::changed, [&] {
        std::fprintf(stdout, "state error=%s message=%s sync=%s printer=%s\n",
                     qUtf8Printable(relay->errorText()), qUtf8Printable(relay->messageText()),
                     qUtf8Printable(relay->syncErrorText()),
                     qUtf8Printable(relay->printerIssueText()));
        std::fflush(stdout);
    });
    const int code = QApplication::exec();
    relay->dispose();
    return code;
}
