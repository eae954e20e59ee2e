/*
 * Turns the update workflow's state into what the banner shows, and routes the banner's buttons
 * back to the workflow. UpdateBannerView::of maps an Input snapshot to a text, at most one action
 * button and the "Plus tard" flag, and inputOf copies that snapshot out of an UpdateState.
 * UpdateBannerModel watches one state through a guarded pointer, rebuilds its view on each of the
 * state's changed signals and then emits its own. activate and postpone act on the last built
 * view, so a press follows what the banner was showing.
 */
#include "app/widgets/update_banner_model.h"

#include "app/providers/update_state.h"

namespace pellix::app {

UpdateBannerView UpdateBannerView::of(const Input& input) {
    UpdateBannerView view;
    // Any of these three states leaves the action None in the button chain below, and this flag
    // alone decides that.
    const bool running = input.installing || input.downloading || input.waiting;
    // The text: the first rule that applies.
    if (input.installing) {
        // Installing outranks every other text, a pending restart included, and prefers the host's
        // status text when there is one.
        view.text = !input.statusText.isEmpty()
                        ? input.statusText
                        : QStringLiteral("Installation en cours… Pellix Print va redémarrer.");
    } else if (input.downloading) {
        view.text = QStringLiteral("Téléchargement de la mise à jour…");
    } else if (input.waiting && input.restartWaiting) {
        view.text = QStringLiteral(
            "Redémarrage en attente de la fin des impressions et de leur synchronisation.");
    } else if (input.waiting) {
        view.text = QStringLiteral(
            "Mise à jour prête. En attente de la fin des impressions et de leur synchronisation.");
    } else if (input.restartNeeded) {
        // The program file was replaced underneath the running station.
        view.text = !input.message.isEmpty()
                        ? input.message
                        : QStringLiteral("Pellix Print a été mis à jour. Redémarrez-le pour "
                                         "utiliser la nouvelle version.");
    } else if (input.systemUpdates && !input.systemVersion.isEmpty()) {
        view.text = !input.message.isEmpty()
                        ? input.message
                        : QStringLiteral("Pellix Print ") + input.systemVersion +
                              QStringLiteral(" est disponible.");
    } else if (input.systemUpdates) {
        // A packaged station: the package manager brings its updates, so nothing to offer here.
        view.text = UpdateState::systemUpdatesText();
    } else if (!input.message.isEmpty()) {
        view.text = input.message;
    } else if (!input.releaseVersion.isEmpty()) {
        view.text = QStringLiteral("Pellix Print ") + input.releaseVersion +
                    QStringLiteral(" est disponible.");
    } else {
        view.text = QStringLiteral("Mises à jour");
    }
    // The buttons: none while downloading or installing, only "Plus tard" while waiting.
    if (!running && input.restartNeeded) {
        // restartNeeded outranks systemUpdates and checking when nothing runs: with both
        // restartNeeded and checking set, the button is an enabled "Redémarrer".
        view.action = Action::Restart;
        view.actionLabel = QStringLiteral("Redémarrer");
        view.actionEnabled = true;
    } else if (!running && input.systemUpdates) {
        // The package manager's version, when it holds one; nothing to look for otherwise.
        if (!input.systemVersion.isEmpty()) {
            // With systemUpdates set but an empty systemVersion, no branch sets the action, so it
            // stays None and hasAction is false.
            view.action = Action::Start;
            view.actionLabel = QStringLiteral("Mettre à jour");
            // A running check greys the button out instead of hiding it.
            view.actionEnabled = !input.checking;
        }
    } else if (!running && input.checking) {
        view.action = Action::Check;
        view.actionLabel = QStringLiteral("Vérification…");
        view.actionEnabled = false;
    } else if (!running && input.releaseVersion.isEmpty()) {
        // A check is offered only when no release is known.
        view.action = Action::Check;
        view.actionLabel = QStringLiteral("Vérifier");
        view.actionEnabled = true;
    } else if (!running) {
        // Reached only when a release version is known and no check runs.
        view.action = Action::Start;
        view.actionLabel = QStringLiteral("Mettre à jour");
        view.actionEnabled = true;
    }
    // Set from waiting alone, so while waiting the banner offers "Plus tard" and no action button.
    view.later = input.waiting;
    return view;
}

UpdateBannerView::Input UpdateBannerView::inputOf(const UpdateState& state) {
    Input input;
    input.installing = state.installing();
    input.downloading = state.downloading();
    input.waiting = state.waiting();
    input.checking = state.checking();
    input.statusText = state.statusDisplayText();
    input.message = state.messageText();
    input.releaseVersion = state.releaseVersion();
    input.systemUpdates = state.systemUpdates();
    input.systemVersion = state.systemVersion();
    input.restartNeeded = state.restartNeeded();
    input.restartWaiting = state.restartWaiting();
    return input;
}

UpdateBannerModel::UpdateBannerModel(QObject* parent) : QObject(parent) {
    // Without a state, the view still has the text "Mises à jour" and an enabled "Vérifier".
    // activate ignores that button because state_ is null.
    view_ = UpdateBannerView::of({});
}

UpdateState* UpdateBannerModel::updateState() const {
    return state_.data();
}

void UpdateBannerModel::setUpdateState(UpdateState* update) {
    // Same pointer: no reconnection, no rebuild and no signal.
    if (update == state_) {
        return;
    }
    if (state_) {
        // Drops every connection from the old state to this model, so its later changes stop
        // rebuilding this view.
        disconnect(state_, nullptr, this, nullptr);
    }
    state_ = update;
    if (state_) {
        connect(state_, &UpdateState::changed, this, &UpdateBannerModel::rebuild);
    }
    // Runs even when the state is cleared, returning the view to its empty-Input default. The
    // emitted changed also notifies the updateState property.
    rebuild();
}

void UpdateBannerModel::rebuild() {
    // The QPointer turns null once the UpdateState is destroyed, and the next rebuild then uses
    // the empty Input.
    view_ = UpdateBannerView::of(state_ ? UpdateBannerView::inputOf(*state_)
                                        : UpdateBannerView::Input{});
    Q_EMIT changed();
}

void UpdateBannerModel::activate() {
    // Ignores presses while the button is disabled, such as "Vérification…", or when there is no
    // state.
    if (!state_ || !view_.actionEnabled) {
        return;
    }
    // Started without waiting: the outcome shows through the workflow's changes.
    if (view_.action == UpdateBannerView::Action::Check) {
        state_->check();
    } else if (view_.action == UpdateBannerView::Action::Start) {
        state_->start();
    } else if (view_.action == UpdateBannerView::Action::Restart) {
        state_->restart();
    }
}

void UpdateBannerModel::postpone() {
    // Does nothing unless the last view offered "Plus tard", that is, unless the workflow was
    // waiting.
    if (state_ && view_.later) {
        state_->cancelWaiting();
    }
}

} // namespace pellix::app
