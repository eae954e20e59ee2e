/*
 * Sets the disposed flag before `stop` and observer removal, so `notify` stays silent from then
 * on, also after `endLife`.
 */
#include "app/providers/state_object.h"

namespace pellix::app {

void StateObject::dispose() {
    disposed_ = true;
    stop();
    disconnect(this, &Observable::changed, nullptr, nullptr);
}

void StateObject::notify() {
    if (!disposed_) {
        notifyListeners();
    }
}

void StateObject::endLife() {
    alive_.end();
    disposed_ = true;
}

} // namespace pellix::app
