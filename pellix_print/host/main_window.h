#pragma once

#include "app/main.h"
#include "engine/engine.h"
#include "pellix_print/host/station_options.h"
#include "pellix_print/printing/channel_host.h"

#include <QQuickView>
#include <memory>

namespace pellix::host {

// The station's one window: it hosts the application module's screens, owns the channel host
// that serves the native printing and update operations, and is shown once its first frame is
// drawn.
class MainWindow : public QQuickView, public printing::HostWindow {
    Q_OBJECT
public:
    explicit MainWindow(const StationOptions& options);
    // Waits for a running native operation, then ends the application module.
    ~MainWindow() override;

    // Builds the engine, the channel host and the application module. Answers false when the
    // window cannot host them.
    bool create(app::AppSetup setup, std::vector<std::unique_ptr<printing::OperationGroup>> groups);

    // Comes forward (restored when minimised), with the activation token of the start that
    // asked when there is one, and hands the link to the deep-link listener.
    void activate(const QString& link, const QString& activationToken);

    engine::Engine& engine() { return *engine_; }

    // HostWindow
    void post(std::function<void()> task) override;
    bool showPdfPicker(std::function<void(std::string path)> chosen) override;
    void requestClose() override;

private:
    void firstFrameSwapped();

    StationOptions options_;
    std::unique_ptr<engine::Engine> engine_;
    std::unique_ptr<app::Application> application_;
    std::unique_ptr<printing::ChannelHost> host_;
    bool shown_ = false;
};

} // namespace pellix::host
