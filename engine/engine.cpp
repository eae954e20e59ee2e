/*
 * Builds the engine: binds the host's view and moves in the entry arguments, the initial deep link
 * and the URL opener.
 */
#include "engine/engine.h"

namespace pellix::engine {

Engine::Engine(QQuickView& view, QStringList entryArguments, QString initialLink,
               std::unique_ptr<UrlOpener> urlOpener)
    : view_(view)
    , entryArguments_(std::move(entryArguments))
    , deepLinks_(std::move(initialLink))
    , urlOpener_(std::move(urlOpener)) {}

} // namespace pellix::engine
