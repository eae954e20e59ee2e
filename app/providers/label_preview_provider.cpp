/*
 * Serves the manual print label's PNG preview to image requests: sourceFor builds the address, and
 * requestImage decodes the preview only when the asked id matches the label currently held by the
 * PrintState that the callback returns.
 */
#include "app/providers/label_preview_provider.h"

#include "app/providers/print_state.h"

namespace pellix::app {

LabelPreviewProvider::LabelPreviewProvider(std::function<const PrintState*()> printState)
    : QQuickImageProvider(QQmlImageProviderBase::Image)
    , printState_(std::move(printState)) {}

QUrl LabelPreviewProvider::sourceFor(const QString& labelId) {
    QUrl url;
    url.setScheme(QStringLiteral("image"));
    url.setHost(QString::fromLatin1(kName));
    url.setPath(QLatin1Char('/') + labelId);
    return url;
}

QImage LabelPreviewProvider::requestImage(const QString& id, QSize* size,
                                          const QSize& requestedSize) {
    QImage image;
    // An empty callback, a null state, no label or another id all give a null image.
    const PrintState* state = printState_ ? printState_() : nullptr;
    if (state && state->currentLabel() && state->currentLabel()->id == id) {
        image = QImage::fromData(state->currentLabel()->preview, "PNG");
    }
    // One image pixel per printer dot; the item scales it to the card.
    if (!image.isNull() && requestedSize.isValid() && !requestedSize.isEmpty()) {
        // Fits within the request, keeping proportions: 800x1200 asked at 200x200 gives 133x200.
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // Reports the final size, which is 0x0 when no image was found.
    if (size != nullptr) {
        *size = image.size();
    }
    return image;
}

} // namespace pellix::app
