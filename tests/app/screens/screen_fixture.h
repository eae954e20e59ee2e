#pragma once

// The station's screens in a real window, on the simulated Pellix instance and the virtual label
// printer, driven with real mouse and key events. Items are found by objectName.

#include "app/main.h"
#include "engine/engine.h"
#include "pellix_print/printing/channel_host.h"
#include "tests/support/test_support.h"
#include "tools/pellix-sim/sim_simulator.h"

#include <QQuickItem>
#include <QQuickView>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellix::screens::testing {

using namespace std::chrono_literals;

// Records the addresses the screens hand to the browser; answers as the test says.
class RecordingUrlOpener : public engine::UrlOpener {
public:
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return succeed;
    }
    std::vector<QUrl> opened;
    bool succeed = true;
};

// The window's part for the channel host, on the test's event loop; the PDF picker answers the
// path the test chose.
class TestHostWindow : public printing::HostWindow {
public:
    void post(std::function<void()> task) override;
    bool showPdfPicker(std::function<void(std::string path)> chosen) override;
    void requestClose() override {}
    // The next pick: a path, or empty for a cancelled dialog.
    std::string nextPdf;
};

// Collects what QML writes as warnings while the screens run.
class QmlWarnings {
public:
    QmlWarnings();
    ~QmlWarnings();
    QStringList take();

private:
    void* previous_;
};

struct StationOptions {
    QSize size{1280, 720};
    // The link the station was started with.
    QString initialLink;
    // The same, made once the simulator runs (a link naming its address and a token it issued);
    // replaces initialLink when set.
    std::function<QString(sim::Simulator&)> initialLinkFrom;
    // Keep the printer list empty (no virtual printer attached).
    bool noPrinter = false;
    // The virtual printer starts unplugged (its control file says so); the test plugs it in.
    bool printerUnplugged = false;
    // The relay state the station finds saved at its start (a document of
    // RelayState::encodeDocument), made once the simulator runs. Empty: nothing saved.
    std::function<QString(sim::Simulator&)> savedState;
    // Runs once the host's channels exist, before the application starts: a test may answer a
    // channel itself from here (the update channel, whose handler then replaces the host's).
    std::function<void(engine::Engine&)> beforeApplication;
};

class StationScreens {
public:
    explicit StationScreens(StationOptions options = {});
    ~StationScreens();
    StationScreens(const StationScreens&) = delete;
    StationScreens& operator=(const StationScreens&) = delete;

    // Why this machine cannot run the screens with a saved state (no Secret Service), or none.
    static std::optional<std::string> unavailable();

    QQuickView& view() { return *view_; }
    engine::Engine& engine() { return *engine_; }
    app::Application& application() { return *application_; }
    sim::Simulator& simulator() { return *simulator_; }
    RecordingUrlOpener& browser() { return *browser_; }
    TestHostWindow& host() { return host_; }
    const std::filesystem::path& printerFolder() const { return printerFolder_; }

    // The first visible item with this objectName, or null.
    QQuickItem* find(const QString& objectName) const;
    // Waits until a visible item with this objectName exists.
    QQuickItem* waitFor(const QString& objectName, std::chrono::milliseconds limit = 10s) const;
    // Waits until the view has drawn a frame begun after this call, so that what changed before
    // it is laid out (positions are final once polished for a frame).
    bool waitForFrame() const;
    // Waits until the item stays where it is from one drawn frame to the next (an opening sheet
    // or a scrolling view has come to rest).
    bool waitUntilStill(QQuickItem* item) const;
    // Every visible item with this objectName, in tree order.
    std::vector<QQuickItem*> findAll(const QString& objectName) const;

    // A left click in the middle of the item, as the mouse would.
    void click(QQuickItem* item);
    // Waits for the item, then clicks it; fails the test when it never shows.
    void click(const QString& objectName);
    void typeText(const QString& text);
    void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

    // Writes the window into PELLIX_SCREENSHOT_DIR (default: screenshots/ in the working
    // folder), for a person to look at.
    std::filesystem::path screenshot(const std::string& name);

    void resize(QSize size);

    // What QML warned about since the last call. The fixture fails a test that ends with any.
    QStringList qmlWarnings() { return warnings_.take(); }

private:
    QmlWarnings warnings_;
    test::TempDir temp_;
    std::filesystem::path printerFolder_;
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<QQuickView> view_;
    RecordingUrlOpener* browser_ = nullptr;
    std::unique_ptr<engine::Engine> engine_;
    TestHostWindow host_;
    std::unique_ptr<printing::ChannelHost> channelHost_;
    std::unique_ptr<app::Application> application_;
    QString storeService_;
};

// Text of a QML item's "text" property.
QString textOf(const QQuickItem* item);

} // namespace pellix::screens::testing
