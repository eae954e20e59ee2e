// The station program's entry: the update helper, a second start that wakes the running station,
// or the station itself.

#include "pellix/build_config.h"
#include "pellix_print/host/main_window.h"
#include "pellix_print/host/operator_test_hook.h"
#include "pellix_print/host/single_instance.h"
#include "pellix_print/host/station_options.h"
#include "pellix_print/host/update_test_hook.h"
#include "pellix_print/host/update_trust.h"
#include "pellix_print/platform/linux/printer_setup.h"
#include "pellix_print/platform/linux/update_setup.h"

#include <QApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QQuickStyle>
#include <QSslCertificate>
#include <QTranslator>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

// Qt's own French texts for standard elements (dialog buttons, text-field menus).
void installFrenchTranslations(QApplication& application) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalogue : {"qtbase_fr", "qtdeclarative_fr"}) {
        auto* translator = new QTranslator(&application);
        if (translator->load(QLatin1String(catalogue), folder)) {
            QApplication::installTranslator(translator);
        } else {
            std::fprintf(stderr, "pellix_print: missing Qt translations %s in %s\n", catalogue,
                         qUtf8Printable(folder));
            delete translator;
        }
    }
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
}

std::optional<QList<QSslCertificate>> readCertificates(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll());
    if (certificates.isEmpty()) {
        return std::nullopt;
    }
    return certificates;
}

// The update's setup: the build-time trust anchors. A test build also trusts the anchors of the
// PEM file named by PELLIX_TEST_INSTALLER_ANCHORS, so tests can sign with a CA of their own, and
// its update helper stops hard at the step named by PELLIX_TEST_HELPER_STOP_AT and watches the
// new version for the milliseconds of PELLIX_TEST_HELPER_WATCH_MS instead of its usual seconds.
pellix::platform::UpdateSetup updateSetup() {
    pellix::platform::UpdateSetup setup = pellix::platform::defaultUpdateSetup();
#ifdef PELLIX_TEST_HOOKS
    if (const char* anchors = std::getenv("PELLIX_TEST_INSTALLER_ANCHORS"); anchors != nullptr) {
        QFile file(QString::fromLocal8Bit(anchors));
        if (file.open(QIODevice::ReadOnly)) {
            setup.trustAnchorsPem += "\n" + file.readAll().toStdString();
        }
    }
    if (const char* step = std::getenv("PELLIX_TEST_HELPER_STOP_AT"); step != nullptr) {
        setup.helperStepHook = [stop = std::string(step)](std::string_view reached) {
            if (reached == stop) {
                std::raise(SIGKILL);
            }
        };
    }
    if (const int watch = qEnvironmentVariableIntValue("PELLIX_TEST_HELPER_WATCH_MS"); watch > 0) {
        setup.limits.newVersion = std::chrono::milliseconds(watch);
    }
#endif
    return setup;
}

} // namespace

int main(int argc, char** argv) {
    // 1. Helper mode comes before anything else: no lock, no window.
    if (const std::optional<int> exitCode =
            pellix::platform::runUpdateHelperMode(argc, argv, updateSetup())) {
        return *exitCode;
    }

    // Help is answered before any window system is reached, so it works anywhere.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    if (auto exitCode = pellix::host::answerHelp(arguments)) {
        return *exitCode;
    }
    // The station runs all day with several threads (network, printer channel, QML): glibc would
    // give each its own allocation arena and keep what each freed, so the station's size would
    // creep with the number of labels printed although nothing it holds grows. Two arenas keep it
    // level (measured with tools/memory-run.sh).
    mallopt(M_ARENA_MAX, 2);
    // Read before Qt's platform plug-in uses it for this process's own window.
    const QString activationToken = pellix::host::SingleInstance::startActivationToken();

    QApplication::setApplicationName(QStringLiteral("Pellix Print"));
    QApplication::setOrganizationName(QStringLiteral("Pellix"));
    QApplication::setApplicationVersion(QString::fromLatin1(pellix::build::kAppVersion));
    // The launcher's name: the desktop matches the window to it (its icon, its name).
    QGuiApplication::setDesktopFileName(QStringLiteral("pellix-print"));
    QApplication application(argc, argv);

    // 2.–3. One station per session: a second start wakes the first and ends. It always gets
    // there, whatever else it was given: its first pellixprint: argument and its activation
    // token go to the running station, which checks the link itself.
    pellix::host::SingleInstance instance;
    switch (instance.acquire()) {
    case pellix::host::SingleInstance::Role::Failed:
        std::fprintf(stderr, "pellix_print: cannot take the station lock.\n");
        return 1;
    case pellix::host::SingleInstance::Role::SecondStart:
        // Nobody listening (the station is still starting) is not an error either.
        instance.forward(pellix::host::handOverLink(arguments), activationToken);
        return 0;
    case pellix::host::SingleInstance::Role::Station:
        break;
    }

    // The station's own options, without Qt's (the application has taken those).
    pellix::host::StationOptions options;
    if (auto exitCode =
            pellix::host::parseStationOptions(QCoreApplication::arguments().mid(1), options)) {
        return *exitCode;
    }

    installFrenchTranslations(application);
    QQuickStyle::setStyle(QStringLiteral("Material"));

    pellix::app::AppSetup setup;
    setup.secureStoreService = options.secureStoreService;
#ifdef PELLIX_TEST_HOOKS
    // Crash tests stop the station hard at a named step of a job's printing.
    if (const QByteArray step = qgetenv("PELLIX_TEST_STOP_AT"); !step.isEmpty()) {
        setup.stepHook = [step](std::string_view reached) {
            if (reached == std::string_view(step.constData(), static_cast<size_t>(step.size()))) {
                std::fprintf(stderr, "pellix_print: stopping hard at %s (test hook)\n",
                             step.constData());
                std::raise(SIGKILL);
            }
        };
    }
    setup.printAutomatically = qgetenv("PELLIX_TEST_AUTOMATIC") == "1";
    // Soaks run the polling cycles this many times faster (the back-off keeps its shape).
    setup.pollingSpeedUp = std::max(1, qEnvironmentVariableIntValue("PELLIX_TEST_POLL_SPEEDUP"));
#endif
    QList<QSslCertificate> trustedOnCommandLine;
    if (!options.trustCaFile.isEmpty()) {
        auto certificates = readCertificates(options.trustCaFile);
        if (!certificates) {
            std::fprintf(stderr, "pellix_print: no certificate could be read from %s\n",
                         qUtf8Printable(options.trustCaFile));
            return 2;
        }
        trustedOnCommandLine = *certificates;
    }
    // A shipped station trusts another authority for the relay only: the release feed and the
    // installer download keep the system's authorities, whatever the command line says.
#ifdef PELLIX_TEST_HOOKS
    constexpr bool testBuild = true;
#else
    constexpr bool testBuild = false;
#endif
    const pellix::host::TrustedAuthorities trusted =
        pellix::host::trustedAuthorities(trustedOnCommandLine, testBuild);
    setup.extraCaCertificates = trusted.relay;
    setup.updateCaCertificates = trusted.updates;

    // The native operations the channel host runs: the printer's (USB, or the virtual printer
    // when asked for explicitly) and the update's.
    pellix::platform::PrinterSetup printerSetup;
    if (!options.virtualPrinterDir.isEmpty()) {
        printerSetup.virtualPrinterFolder =
            std::filesystem::path(options.virtualPrinterDir.toStdString());
    }
    std::vector<std::unique_ptr<pellix::printing::OperationGroup>> groups;
    groups.push_back(pellix::platform::makePrinterOperations(printerSetup));
    groups.push_back(pellix::platform::makeUpdateOperations(updateSetup()));

    pellix::host::MainWindow window(options);
    if (!window.create(std::move(setup), std::move(groups))) {
        return 1;
    }
    QObject::connect(&instance, &pellix::host::SingleInstance::activated, &window,
                     &pellix::host::MainWindow::activate);
    if (!instance.listen()) {
        std::fprintf(stderr, "pellix_print: later starts cannot reach this station.\n");
    }
    pellix::host::installUpdateForTests(window.engine().messenger());
    pellix::host::startOperatorForTests(window.engine().view());
    return QApplication::exec();
}
