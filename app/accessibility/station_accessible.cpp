#include "app/accessibility/station_accessible.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace pellix::app {

namespace {

// A text field whose echo mode hides what was typed (anything but TextInput.Normal).
bool masked(const QObject* object) {
    return object && object->inherits("QQuickTextInput") &&
           object->property("echoMode").toInt() != 0;
}

// What a masked field shows in place of `text`: one mask character for each character, as it
// draws them, so that offsets, caret and selection keep their meaning.
QString maskOf(const QObject* field, const QString& text) {
    const QString character = field->property("passwordCharacter").toString();
    return QString(text.size(), character.isEmpty() ? QChar(u'•') : character.at(0));
}

bool isButton(const QObject* object) {
    return object->inherits("QQuickAbstractButton");
}

// A control of Qt Quick Controls, or a text field.
bool isControl(const QObject* object) {
    return object->inherits("QQuickControl") || object->inherits("QQuickTextInput");
}

// A property the screens declare on an item, when they declare it.
QVariant declared(const QObject* object, const char* name) {
    return object->metaObject()->indexOfProperty(name) >= 0 ? object->property(name) : QVariant();
}

// The middle dot that joins the parts of a line on screen is read "point médian", an arrow
// between two steps "flèche vers la droite": to the ear, a pause and "puis" say them.
QString spoken(QString text) {
    text.replace(QStringLiteral(" · "), QStringLiteral(", "));
    text.replace(QStringLiteral(" → "), QStringLiteral(", puis "));
    text.replace(QChar(u'·'), QChar(u','));
    return text;
}

// Announces a change of the selected and expanded states the screens draw themselves, which Qt
// Quick knows nothing of.
class StateEvents : public QObject {
    Q_OBJECT
public:
    explicit StateEvents(QQuickItem* item) : QObject(item), item_(item) {
        follow("selected", "selectedChanged()");
        follow("expanded", "expandedChanged()");
    }

public Q_SLOTS:
    void selectedChanged() {
        QAccessible::State changed;
        changed.checked = true;
        changed.selected = true;
        announce(changed);
    }
    void expandedChanged() {
        QAccessible::State changed;
        changed.expanded = true;
        changed.collapsed = true;
        announce(changed);
    }

private:
    void follow(const char* property, const char* slot) {
        const QMetaObject* meta = item_->metaObject();
        const int index = meta->indexOfProperty(property);
        if (index < 0 || !meta->property(index).hasNotifySignal()) {
            return;
        }
        QObject::connect(item_, meta->property(index).notifySignal(), this,
                         staticMetaObject.method(staticMetaObject.indexOfSlot(slot)));
    }
    void announce(QAccessible::State changed) {
        QAccessibleStateChangeEvent event(item_, changed);
        QAccessible::updateAccessibility(&event);
    }

    QQuickItem* item_;
};

// The click a button takes from the keyboard (Space pressed and released on it).
void keyClick(QQuickItem* button) {
    const QPointer<QQuickItem> alive(button);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(button, &press);
    // The press may have closed what holds the button.
    if (alive) {
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(alive, &release);
    }
}

// Qt Quick's interface of an item, with the control's real enabled state, actions that do what
// a click does, and a masked field's mask in place of its text.
class StationControl : public QAccessibleQuickItem {
public:
    explicit StationControl(QQuickItem* item) : QAccessibleQuickItem(item) {
        if (!isControl(item)) {
            return;
        }
        // Announced again whenever the control starts or stops refusing input, also when an
        // enclosing item does.
        QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            QAccessible::State changed;
            changed.disabled = true;
            QAccessibleStateChangeEvent event(item, changed);
            QAccessible::updateAccessibility(&event);
        });
        new StateEvents(item);
    }

    // Qt Quick Controls 6.4 put back the role of their kind (a button) over the one the screen
    // gives, as soon as assistive technologies are on; the screens declare the role they mean as
    // `accessibleRole` too.
    QAccessible::Role role() const override {
        const QVariant meant = declared(item(), "accessibleRole");
        return meant.isValid() ? static_cast<QAccessible::Role>(meant.toInt())
                               : QAccessibleQuickItem::role();
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleQuickItem::state();
        if (!isControl(item())) {
            return state;
        }
        state.disabled = !item()->isEnabled();
        if (masked(item())) {
            state.passwordEdit = true;
        }
        // A page tab is selected, a filter or a switch checked: what the screen draws as chosen.
        const QVariant selected = declared(item(), "selected");
        if (selected.isValid()) {
            state.checkable = true;
            state.checked = selected.toBool();
            if (role() == QAccessible::PageTab) {
                state.selectable = true;
                state.selected = selected.toBool();
            }
        }
        const QVariant expanded = declared(item(), "expanded");
        if (expanded.isValid()) {
            state.expandable = true;
            state.expanded = expanded.toBool();
            state.collapsed = !expanded.toBool();
            // An expander says expanded or collapsed, not checked.
            state.checkable = false;
            state.checked = false;
        }
        // A drop-down list that only offers its entries takes no typing, nor does the read-only
        // text that shows its value (a screen reader would call the list "editable").
        const QQuickItem* holder = item()->parentItem();
        const bool listValue = item()->inherits("QQuickTextInput") && holder &&
                               holder->inherits("QQuickComboBox") &&
                               !holder->property("editable").toBool();
        if ((role() == QAccessible::ComboBox && !item()->property("editable").toBool()) ||
            listValue ||
            (item()->inherits("QQuickTextInput") && item()->property("readOnly").toBool())) {
            state.editable = false;
            state.readOnly = true;
        }
        return state;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleQuickItem::actionNames();
        if (isButton(item())) {
            if (!names.contains(pressAction())) {
                names.prepend(pressAction());
            }
            // An expander toggles too: switch access and voice control know that action.
            const bool checkable = item()->property("checkable").toBool() || state().checkable ||
                                   declared(item(), "expanded").isValid();
            if (checkable && !names.contains(toggleAction())) {
                names.append(toggleAction());
            }
        }
        return names;
    }

    void doAction(const QString& name) override {
        // A button's press and toggle are a click: the control goes through its own key click
        // (pressed, released, the next check state, clicked), so the screen's handlers decide
        // exactly as for a person; nothing at all while it refuses input. Qt Quick's own press
        // reaches no button of Qt Quick Controls 6.4, and its toggle writes `checked` behind
        // the handlers' back.
        if (isButton(item()) && (name == pressAction() || name == toggleAction())) {
            if (item()->isEnabled() && item()->isVisible()) {
                keyClick(item());
            }
            return;
        }
        QAccessibleQuickItem::doAction(name);
    }

    QString text(QAccessible::Text kind) const override {
        if (masked(item())) {
            if (kind == QAccessible::Value) {
                return shown();
            }
            // Qt Quick 6.4 withholds the name of every password field; the station's field
            // names itself by its label (what a person reads above it).
            if (kind == QAccessible::Name) {
                const QString name = QAccessibleQuickItem::text(kind);
                return name.isEmpty() ? item()->property("label").toString() : name;
            }
        }
        // A filled field says what it holds; its hint is for an empty one.
        if (kind == QAccessible::Description && item()->inherits("QQuickTextInput") &&
            !item()->property("text").toString().isEmpty()) {
            return QString();
        }
        if (kind == QAccessible::Name || kind == QAccessible::Description) {
            return spoken(QAccessibleQuickItem::text(kind));
        }
        return QAccessibleQuickItem::text(kind);
    }

    // The text interface of a field reads what it draws (a masked field its mask): Qt Quick 6.4
    // counts no characters in a one-line field.
    QString text(int start, int end) const override {
        if (item()->inherits("QQuickTextInput")) {
            return shown().mid(start, end - start);
        }
        return QAccessibleQuickItem::text(start, end);
    }
    int characterCount() const override {
        return item()->inherits("QQuickTextInput") ? int(shown().size())
                                                   : QAccessibleQuickItem::characterCount();
    }
    // A field's text is one run of attributes. Qt Quick 6.4 answers runs of no length, and a
    // screen reader that reads a line run by run then reads nothing of it.
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        if (item()->inherits("QQuickTextInput")) {
            *startOffset = 0;
            *endOffset = characterCount();
            return QString();
        }
        return QAccessibleQuickItem::attributes(offset, startOffset, endOffset);
    }

    // A mask has no words, sentences or lines: any piece but a character is the whole field.
    // (Qt's own boundary search never ends on a run of mask characters.)
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                             int* end) const override {
        if (!masked(item())) {
            return QAccessibleQuickItem::textBeforeOffset(offset, boundary, start, end);
        }
        const bool character = boundary == QAccessible::CharBoundary;
        return piece(character ? offset - 1 : -1, character, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                            int* end) const override {
        if (!masked(item())) {
            return QAccessibleQuickItem::textAfterOffset(offset, boundary, start, end);
        }
        const bool character = boundary == QAccessible::CharBoundary;
        return piece(character ? offset + 1 : characterCount(), character, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                         int* end) const override {
        if (!masked(item())) {
            // A one-line field is its own line: Qt Quick 6.4 answers nothing, and a screen
            // reader then says nothing of what the field holds.
            if (item()->inherits("QQuickTextInput") &&
                (boundary == QAccessible::LineBoundary ||
                 boundary == QAccessible::ParagraphBoundary ||
                 boundary == QAccessible::NoBoundary)) {
                *start = 0;
                *end = characterCount();
                return text(0, *end);
            }
            return QAccessibleQuickItem::textAtOffset(offset, boundary, start, end);
        }
        return piece(offset, boundary == QAccessible::CharBoundary, start, end);
    }

private:
    static QString pressAction() { return QAccessibleActionInterface::pressAction(); }
    static QString toggleAction() { return QAccessibleActionInterface::toggleAction(); }

    QString shown() const { return item()->property("displayText").toString(); }

    // The character at `offset`, or the whole mask; nothing outside the field.
    QString piece(int offset, bool character, int* start, int* end) const {
        const int count = characterCount();
        if (offset < 0 || offset >= count) {
            *start = *end = offset < 0 ? 0 : count;
            return QString();
        }
        *start = character ? offset : 0;
        *end = character ? offset + 1 : count;
        return text(*start, *end);
    }
};

QAccessibleInterface* stationInterface(const QString& className, QObject* object) {
    const bool control = className == QLatin1String("QQuickControl") ||
                         className == QLatin1String("QQuickTextInput");
    // Any other item that speaks (a text, a heading, a notice) is mended for its words only.
    if (!control && className != QLatin1String("QQuickItem")) {
        return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(object);
    // Only what Qt Quick itself would expose (an item that uses the Accessible properties).
    if (!item || !QQuickItemPrivate::get(item)->isAccessible) {
        return nullptr;
    }
    if (!control) {
        // Qt Quick's own interface for what carries a value (progress, sliders).
        switch (QAccessibleQuickItem(item).role()) {
        case QAccessible::StaticText:
        case QAccessible::Heading:
        case QAccessible::AlertMessage:
        case QAccessible::Notification:
        case QAccessible::ListItem:
        case QAccessible::Dialog:
            break;
        default:
            return nullptr;
        }
    }
    return new StationControl(item);
}

QAccessible::UpdateHandler previousHandler = nullptr;

// A masked field's text changes travel with the text they insert and remove; they leave the
// process with the mask in its place.
void forward(QAccessibleEvent* event) {
    if (previousHandler) {
        previousHandler(event);
    } else if (QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration()) {
        if (QPlatformAccessibility* accessibility = platform->accessibility()) {
            accessibility->notifyAccessibilityUpdate(event);
        }
    }
}

void maskTextEvents(QAccessibleEvent* event) {
    QObject* field = event->object();
    if (!masked(field)) {
        forward(event);
        return;
    }
    switch (event->type()) {
    case QAccessible::TextInserted: {
        auto* change = static_cast<QAccessibleTextInsertEvent*>(event);
        QAccessibleTextInsertEvent hidden(field, change->changePosition(),
                                          maskOf(field, change->textInserted()));
        hidden.setCursorPosition(change->cursorPosition());
        forward(&hidden);
        return;
    }
    case QAccessible::TextRemoved: {
        auto* change = static_cast<QAccessibleTextRemoveEvent*>(event);
        QAccessibleTextRemoveEvent hidden(field, change->changePosition(),
                                          maskOf(field, change->textRemoved()));
        hidden.setCursorPosition(change->cursorPosition());
        forward(&hidden);
        return;
    }
    case QAccessible::TextUpdated: {
        auto* change = static_cast<QAccessibleTextUpdateEvent*>(event);
        QAccessibleTextUpdateEvent hidden(field, change->changePosition(),
                                          maskOf(field, change->textRemoved()),
                                          maskOf(field, change->textInserted()));
        hidden.setCursorPosition(change->cursorPosition());
        forward(&hidden);
        return;
    }
    case QAccessible::ValueChanged: {
        auto* change = static_cast<QAccessibleValueChangeEvent*>(event);
        if (change->value().typeId() == QMetaType::QString) {
            QAccessibleValueChangeEvent hidden(field, maskOf(field, change->value().toString()));
            forward(&hidden);
            return;
        }
        forward(event);
        return;
    }
    default:
        forward(event);
        return;
    }
}

} // namespace

void installStationAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(stationInterface);
        previousHandler = QAccessible::installUpdateHandler(maskTextEvents);
        return true;
    }();
    (void)installed;
}

} // namespace pellix::app

#include "station_accessible.moc"
