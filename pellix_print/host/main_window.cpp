#include "pellix_print/host/main_window.h"

#include "pellix_print/host/window_activation.h"
#include "pellix_print/platform/linux/pdf_picker.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>

// The screens' module is linked in statically.
Q_IMPORT_QML_PLUGIN(Pellix_AppPlugin)

namespace pellix::host {

MainWindow::MainWindow(const StationOptions& options) : options_(options) {
    setTitle(QStringLiteral("Pellix Print"));
    // Logical pixels: Qt scales them to the screen's resolution.
    setPosition(10, 10);
    resize(1280, 720);
    setResizeMode(QQuickView::SizeRootObjectToView);
    setColor(QColor(0xF7, 0xF8, 0xFC));
    // Mapped but invisible until the first frame is drawn, so no empty window ever shows. Only
    // X11 knows window opacity; elsewhere the window shows with the frame that follows at once.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        setOpacity(0.0);
    }
    connect(this, &QQuickWindow::frameSwapped, this, &MainWindow::firstFrameSwapped);
}

MainWindow::~MainWindow() {
    // The channel host goes first: it waits for a running operation, whose answer then goes
    // nowhere. Then the application module ends its scope.
    host_.reset();
    application_.reset();
    engine_.reset();
}

bool MainWindow::create(app::AppSetup setup,
                        std::vector<std::unique_ptr<printing::OperationGroup>> groups) {
    // 1. The engine with its plug-ins: deep links, URL opener (the secure store is the Secret
    //    Service, reached by the application module itself).
    QStringList arguments = QCoreApplication::arguments().mid(1);
    engine_ = std::make_unique<engine::Engine>(*this, arguments, options_.link);
    // 2. The channel host on the engine's messenger.
    host_ = std::make_unique<printing::ChannelHost>(engine_->messenger(), *this, std::move(groups));
    // 3. The application module and its shell.
    application_ = std::make_unique<app::Application>(*engine_, std::move(setup));
    if (status() == QQuickView::Error || rootObject() == nullptr) {
        for (const QQmlError& error : errors()) {
            std::fprintf(stderr, "pellix_print: %s\n", qUtf8Printable(error.toString()));
        }
        return false;
    }
    // 4. Show it; it becomes visible with its first frame.
    show();
    requestActivate();
    return true;
}

void MainWindow::firstFrameSwapped() {
    if (shown_) {
        return;
    }
    shown_ = true;
    if (opacity() < 1.0) {
        setOpacity(1.0);
    }
    if (!options_.screenshotFile.isEmpty()) {
        // Let the screens settle (images, layouts), then draw once into the file and end.
        QTimer::singleShot(500, this, [this] {
            const QImage picture = grabWindow();
            if (!picture.save(options_.screenshotFile)) {
                std::fprintf(stderr, "pellix_print: cannot write %s\n",
                             qUtf8Printable(options_.screenshotFile));
            }
            close();
        });
    }
}

void MainWindow::activate(const QString& link, const QString& activationToken) {
    if (windowStates().testFlag(Qt::WindowMinimized)) {
        setWindowStates(windowStates() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    // The second start's token lets the desktop bring this window forward for it.
    if (useActivationToken(activationToken, QGuiApplication::platformName())) {
        std::fprintf(stderr, "pellix_print: coming forward with the activation token of a second "
                             "start\n");
    }
    requestActivate();
    if (!link.isEmpty()) {
        // The link itself may carry a pairing secret: only its kind is written out.
        std::fprintf(stderr, "pellix_print: a link was handed over by a second start (%s)\n",
                     qUtf8Printable(QUrl(link).scheme()));
        engine_->deepLinks().deliver(link);
    }
}

void MainWindow::post(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

bool MainWindow::showPdfPicker(std::function<void(std::string path)> chosen) {
    return platform::showPdfPicker(this, std::move(chosen));
}

void MainWindow::requestClose() {
    QMetaObject::invokeMethod(this, &QWindow::close, Qt::QueuedConnection);
}

} // namespace pellix::host
