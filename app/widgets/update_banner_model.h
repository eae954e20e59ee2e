#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

Q_MOC_INCLUDE("app/providers/update_state.h")

namespace pellix::app {

class UpdateState;

// What the update banner shows for a state of the update workflow: its text, its one action
// button (if any) and whether "Plus tard" is offered.
struct UpdateBannerView {
    // The workflow's state as the banner reads it.
    struct Input {
        bool installing = false;
        bool downloading = false;
        bool waiting = false;
        bool checking = false;
        QString statusText;     // empty: none
        QString message;        // empty: none
        QString releaseVersion; // empty: no offer
        bool systemUpdates = false;
        QString systemVersion; // empty: the system holds no newer version
        bool restartNeeded = false;
        bool restartWaiting = false;
    };

    enum class Action { None, Check, Start, Restart };

    QString text;
    // The button after the text: its label, what it does, and whether it can be pressed.
    Action action = Action::None;
    QString actionLabel;
    bool actionEnabled = false;
    bool later = false;

    static UpdateBannerView of(const Input& input);
    static Input inputOf(const UpdateState& state);

    bool operator==(const UpdateBannerView&) const = default;
};

// The banner's decisions for its QML page: rebuilt from the update workflow at each of its
// changes; the buttons call the workflow's operations.
class UpdateBannerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        pellix::app::UpdateState* updateState READ updateState WRITE setUpdateState NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool hasAction READ hasAction NOTIFY changed)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
    Q_PROPERTY(bool actionEnabled READ actionEnabled NOTIFY changed)
    Q_PROPERTY(bool hasLater READ hasLater NOTIFY changed)

public:
    explicit UpdateBannerModel(QObject* parent = nullptr);

    UpdateState* updateState() const;
    void setUpdateState(UpdateState* state);

    const UpdateBannerView& view() const { return view_; }
    QString text() const { return view_.text; }
    bool hasAction() const { return view_.action != UpdateBannerView::Action::None; }
    QString actionLabel() const { return view_.actionLabel; }
    bool actionEnabled() const { return view_.actionEnabled; }
    bool hasLater() const { return view_.later; }

    // The action button: "Vérifier" checks, "Mettre à jour" starts, "Redémarrer" restarts.
    Q_INVOKABLE void activate();
    // "Plus tard".
    Q_INVOKABLE void postpone();

Q_SIGNALS:
    void changed();

private:
    void rebuild();

    QPointer<UpdateState> state_;
    UpdateBannerView view_;
};

} // namespace pellix::app
