#pragma once

#include <QQuickImageProvider>
#include <QString>
#include <QUrl>
#include <functional>

namespace pellix::app {

class PrintState;

// Serves the prepared label's preview to the screens' Image items as
// "image://labelpreview/<label id>": the PNG that came over the printer channel is decoded once,
// straight into the image the screen draws, with no data: address in between. An id that is not
// the label prepared now gives no image.
class LabelPreviewProvider : public QQuickImageProvider {
public:
    static constexpr const char* kName = "labelpreview";

    // `printState` gives the manual print state whose label is shown, or none.
    explicit LabelPreviewProvider(std::function<const PrintState*()> printState);

    // The address of the preview of the label with this id.
    static QUrl sourceFor(const QString& labelId);

    // Runs where the Image item asks: the screens' preview is loaded synchronously, on the UI
    // thread, where the manual print state lives.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    std::function<const PrintState*()> printState_;
};

} // namespace pellix::app
