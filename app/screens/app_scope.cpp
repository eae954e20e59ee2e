/*
 * Publishes one `StateLookup` per QML engine as a dynamic property of that engine, and answers the
 * QML singleton AppScope by reading it back. Each state getter returns the object that the
 * application scope holds for that type. Every publish also replaces the label preview image
 * provider, so the preview follows the current lookup.
 */
#include "app/screens/app_scope.h"

#include "app/providers/label_preview_provider.h"
#include "app/providers/print_state.h"
#include "app/providers/relay_state.h"
#include "app/providers/update_state.h"
#include "engine/deep_links.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <QVariant>

namespace pellix::app {

namespace {

// The QML engine's dynamic property that holds its published lookup.
constexpr char kLookupProperty[] = "pellixStateLookup";

} // namespace

StateLookup::StateLookup(engine::AppScope& scope, engine::Engine* engine)
    : scope_(scope)
    , engine_(engine)
    , browser_(engine ? std::make_unique<Browser>(engine->urlOpener()) : nullptr) {}

void StateLookup::publish(QQmlEngine& qml, StateLookup* lookup) {
    if (lookup) {
        // The application owns it; the QML engine never deletes it.
        QJSEngine::setObjectOwnership(lookup, QJSEngine::CppOwnership);
    }
    // A null lookup is stored as a null `QObject`, so `of` answers null from then on.
    qml.setProperty(kLookupProperty, QVariant::fromValue(static_cast<QObject*>(lookup)));
    // The printer screen's preview comes from the lookup's print state; the engine owns the
    // provider.
    const QString previews = QString::fromLatin1(LabelPreviewProvider::kName);
    // The old provider is removed even when withdrawing, so at most one provider answers under
    // this name and it belongs to the current lookup.
    if (qml.imageProvider(previews) != nullptr) {
        qml.removeImageProvider(previews);
    }
    if (lookup) {
        qml.addImageProvider(previews,
                             new LabelPreviewProvider([states = QPointer<StateLookup>(lookup)] {
                                 return states ? states->printState() : nullptr;
                             }));
    }
}

StateLookup* StateLookup::of(QQmlEngine& qml) {
    // `qobject_cast` gives null when nothing was published or the property holds another kind of
    // object.
    return qobject_cast<StateLookup*>(qml.property(kLookupProperty).value<QObject*>());
}

StateLookup* StateLookup::create(QQmlEngine* qml, QJSEngine*) {
    // The JS engine is not used; without a QML engine there is no lookup.
    return qml ? of(*qml) : nullptr;
}

PrintState* StateLookup::printState() const {
    return &scope_.read<PrintState>();
}

RelayState* StateLookup::relayState() const {
    return &scope_.read<RelayState>();
}

engine::DeepLinks* StateLookup::deepLinks() const {
    // Without an engine there is no deep-link listener, and `openUrl` answers false.
    return engine_ ? &engine_->deepLinks() : nullptr;
}

bool StateLookup::openUrl(const QUrl& url) const {
    return engine_ && engine_->urlOpener().open(url);
}

UpdateState* StateLookup::updateState() const {
    return &scope_.read<UpdateState>();
}

} // namespace pellix::app
