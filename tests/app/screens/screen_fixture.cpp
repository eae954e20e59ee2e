/*
 * Provides the screen-test fixture: StationScreens starts a simulator, builds a QQuickView with
 * the engine, the printer channel and the application, then shows the window, and its helpers find
 * visible items by objectName, wait for frames or stillness, click, type, resize and save
 * screenshots. QmlWarnings installs a message handler that collects warnings from QML or
 * JavaScript into a mutex-guarded list, and the StationScreens destructor reports each leftover
 * one as a failure. Construction order matters: the renderer is chosen before any window, and the
 * printer folder and saved state exist before the application reads them; teardown runs in reverse
 * and removes the test's secure entry.
 */
#include "tests/app/screens/screen_fixture.h"

#include "app/services/relay_store.h"
#include "pellix_print/platform/linux/printer_setup.h"
#include "pellix_print/platform/linux/virtual_label_printer.h"

#include <QCoreApplication>
#include <QMutex>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSslCertificate>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

namespace pellix::screens::testing {

namespace {

// The station's controls style, as the program sets it, before any QML imports the controls.
const bool materialStyle = [] {
    // Run once when the program's statics are set up, before any test builds QML; the bool itself
    // is never read.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    return true;
}();

// warningsLock guards collected, since messages may come from any thread; previousHandler keeps
// the handler replaced so every message still reaches it.
QMutex warningsLock;
QStringList collected;
QtMessageHandler previousHandler = nullptr;

// True when the category is qml, js or starts with qt.qml, when the source file ends in .qml, or
// when the message names a .qml location such as "View.qml:12".
bool fromQml(const QMessageLogContext& context, const QString& message) {
    const QString category = QString::fromLatin1(context.category ? context.category : "");
    const QString file = QString::fromUtf8(context.file ? context.file : "");
    return category == QLatin1String("qml") || category == QLatin1String("js") ||
           category.startsWith(QLatin1String("qt.qml")) || file.endsWith(QLatin1String(".qml")) ||
           message.contains(QLatin1String(".qml:"));
}

// Debug and info messages are never collected; every message, collected or not, is passed on to
// the previous handler.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && fromQml(context, message)) {
        const QMutexLocker lock(&warningsLock);
        collected.append(message);
    }
    if (previousHandler) {
        previousHandler(type, context, message);
    }
}

// Depth-first, parent before children; an invisible item stops the descent, so its children are
// never found even if they are visible themselves. find() returns the first match in this order.
void visit(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& found) {
    if (!item || !item->isVisible()) {
        return;
    }
    if (item->objectName() == name) {
        found.push_back(item);
    }
    for (QQuickItem* child : item->childItems()) {
        visit(child, name, found);
    }
}

} // namespace

// Clearing at construction counts only warnings raised during this object's life; the previous
// handler is kept in previous_ and reinstalled by the destructor.
QmlWarnings::QmlWarnings() {
    const QMutexLocker lock(&warningsLock);
    collected.clear();
    previousHandler = qInstallMessageHandler(collect);
    previous_ = reinterpret_cast<void*>(previousHandler);
}

QmlWarnings::~QmlWarnings() {
    qInstallMessageHandler(reinterpret_cast<QtMessageHandler>(previous_));
}

QStringList QmlWarnings::take() {
    const QMutexLocker lock(&warningsLock);
    QStringList taken = collected;
    collected.clear();
    return taken;
}

// Queued on the application's event loop, so the task runs later and never inside the caller.
void TestHostWindow::post(std::function<void()> task) {
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

bool TestHostWindow::showPdfPicker(std::function<void(std::string path)> chosen) {
    // nextPdf is copied when the picker opens, so changing it afterwards does not alter the
    // pending answer.
    post([chosen = std::move(chosen), path = nextPdf] { chosen(path); });
    return true;
}

std::optional<std::string> StationScreens::unavailable() {
    // An unset or empty DBUS_SESSION_BUS_ADDRESS gives a reason to skip; otherwise nullopt.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return std::string("No D-Bus session: run the tests through tools/test.sh, which starts "
                           "one with an unlocked gnome-keyring-daemon.");
    }
    return std::nullopt;
}

StationScreens::StationScreens(StationOptions options) {
    // The software renderer: the same pixels on every machine, no GPU needed.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

    printerFolder_ = temp_.path() / "printer";
    std::filesystem::create_directories(printerFolder_);
    // An unplugged printer is recorded by saving a control with attached set to false before the
    // platform reads the folder.
    if (options.printerUnplugged) {
        platform::VirtualPrinterControl unplugged;
        unplugged.attached = false;
        unplugged.save(printerFolder_);
    }

    sim::Simulator::Options simulatorOptions;
    simulatorOptions.control = false;
    simulator_ = std::make_unique<sim::Simulator>(simulatorOptions);
    simulator_->start();

    view_ = std::make_unique<QQuickView>();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(options.size);
    auto opener = std::make_unique<RecordingUrlOpener>();
    browser_ = opener.get();
    // initialLinkFrom, when set, wins over initialLink and can use the started simulator.
    const QString initialLink =
        options.initialLinkFrom ? options.initialLinkFrom(*simulator_) : options.initialLink;
    engine_ =
        std::make_unique<engine::Engine>(*view_, QStringList(), initialLink, std::move(opener));

    platform::PrinterSetup printerSetup;
    // With noPrinter the virtual printer folder stays unset, so no virtual printer is configured.
    if (!options.noPrinter) {
        printerSetup.virtualPrinterFolder = printerFolder_;
    }
    printerSetup.journalFolder = temp_.path() / "data" / "PellixPrint" / "attempts";
    std::vector<std::unique_ptr<printing::OperationGroup>> groups;
    groups.push_back(platform::makePrinterOperations(printerSetup));
    channelHost_ =
        std::make_unique<printing::ChannelHost>(engine_->messenger(), host_, std::move(groups));

    storeService_ =
        QStringLiteral("PellixPrintScreens-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The document is written under this test's unique service before the application is built, so
    // it is loaded at start-up.
    if (options.savedState) {
        const QString document = options.savedState(*simulator_);
        test::run(app::SecureRelayStore(storeService_).write(document));
    }
    if (options.beforeApplication) {
        options.beforeApplication(*engine_);
    }
    app::AppSetup setup;
    // Trusting the simulator's authority lets TLS connections to it succeed.
    setup.extraCaCertificates = QSslCertificate::fromData(simulator_->authorityPem());
    // The simulated instance is the update server too.
    setup.updateOrigin = QUrl(simulator_->address());
    setup.secureStoreService = storeService_;
    application_ = std::make_unique<app::Application>(*engine_, std::move(setup));
    // QML load errors are reported as failures, but construction carries on so the destructor
    // still cleans up.
    for (const QQmlError& error : view_->errors()) {
        ADD_FAILURE() << error.toString().toStdString();
    }
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
}

StationScreens::~StationScreens() {
    // Torn down in reverse order of creation, the application first since it was built on the
    // engine and view.
    application_.reset();
    channelHost_.reset();
    engine_.reset();
    view_.reset();
    // The saved state of this test goes with it.
    app::KeychainEntryStorage storage(storeService_);
    try {
        test::run(storage.removeEntry(app::SecureRelayStore::entryKey()));
    } catch (const std::exception&) {
        // Nothing was saved, or the Secret Service went away: nothing to clean.
    }
    // Warnings still collected at the end fail the test, one failure each.
    const QStringList left = warnings_.take();
    for (const QString& warning : left) {
        ADD_FAILURE() << "QML warning: " << warning.toStdString();
    }
}

QQuickItem* StationScreens::find(const QString& objectName) const {
    const std::vector<QQuickItem*> found = findAll(objectName);
    return found.empty() ? nullptr : found.front();
}

std::vector<QQuickItem*> StationScreens::findAll(const QString& objectName) const {
    std::vector<QQuickItem*> found;
    visit(view_->contentItem(), objectName, found);
    return found;
}

QQuickItem* StationScreens::waitFor(const QString& objectName,
                                    std::chrono::milliseconds limit) const {
    QQuickItem* item = nullptr;
    // The lambda stores the match as it checks, so item is nullptr only when nothing visible
    // appeared within limit.
    test::waitUntil([&] { return (item = find(objectName)) != nullptr; }, limit);
    return item;
}

bool StationScreens::waitForFrame() const {
    bool drawn = false;
    // Connected before update() so the swap cannot be missed, and disconnected before returning
    // because drawn is a local captured by reference.
    const QMetaObject::Connection connection =
        QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [&drawn] { drawn = true; });
    view_->update();
    const bool held = test::waitUntil([&] { return drawn; }, 5s);
    QObject::disconnect(connection);
    return held;
}

// Still means the item's scene rectangle is the same before and after one drawn frame; gives up
// after 5 seconds, and a null item is never still.
bool StationScreens::waitUntilStill(QQuickItem* item) const {
    if (item == nullptr) {
        return false;
    }
    const auto placeOf = [item] { return item->mapRectToScene(QRectF(QPointF(), item->size())); };
    return test::waitUntil(
        [&] {
            const QRectF before = placeOf();
            return waitForFrame() && placeOf() == before;
        },
        5s);
}

void StationScreens::click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    // The centre in scene coordinates: a 100×40 item at scene (10, 20) is clicked at (60, 40).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    // Kept as a time: a click can start a change of tab whose layout moves on for a while, and
    // the lower-edge test reads positions right after it.
    test::processEvents(20ms);
}

void StationScreens::click(const QString& objectName) {
    QQuickItem* item = waitFor(objectName);
    ASSERT_NE(item, nullptr) << "no visible item " << objectName.toStdString();
    click(item);
}

void StationScreens::typeText(const QString& text) {
    for (const QChar character : text) {
        // ASCII characters go as key clicks; any other is sent as Key_unknown carrying the
        // character as text, so text fields still receive it.
        if (character.unicode() < 0x80) {
            QTest::keyClick(view_.get(), static_cast<char>(character.unicode()));
        } else {
            QTest::sendKeyEvent(QTest::Click, view_.get(), Qt::Key_unknown, QString(character),
                                Qt::NoModifier);
        }
    }
    test::settle();
}

void StationScreens::pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(view_.get(), key, modifiers);
    test::settle();
}

std::filesystem::path StationScreens::screenshot(const std::string& name) {
    const QByteArray configured = qgetenv("PELLIX_SCREENSHOT_DIR");
    // PELLIX_SCREENSHOT_DIR, when set and non-empty, names the folder; otherwise a screenshots
    // folder under the working directory.
    const std::filesystem::path folder = configured.isEmpty()
                                             ? std::filesystem::current_path() / "screenshots"
                                             : std::filesystem::path(configured.toStdString());
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / (name + ".png");
    // Queued changes land before drawing (the grab lays the items out itself).
    test::settle();
    EXPECT_TRUE(view_->grabWindow().save(QString::fromStdString(file.string()))) << file.string();
    return file;
}

void StationScreens::resize(QSize size) {
    view_->resize(size);
    // The window system tells the new size later; the screens lay out once it has.
    EXPECT_TRUE(test::waitUntil([&] {
        const QQuickItem* root = view_->rootObject();
        return view_->size() == size && root != nullptr && qRound(root->width()) == size.width() &&
               qRound(root->height()) == size.height();
    }));
    test::settle();
}

QString textOf(const QQuickItem* item) {
    // A null item gives an empty text rather than a crash.
    return item ? item->property("text").toString() : QString();
}

} // namespace pellix::screens::testing
