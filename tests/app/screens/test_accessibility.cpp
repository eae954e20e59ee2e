// The screens as assistive technologies work them: every control kind driven through Qt's
// accessibility interfaces (the ones the AT-SPI bridge serves to screen readers, switch access
// and voice control), and the connection dialog clicked with a real mouse in every way it opens.

#include "app/providers/relay_state.h"
#include "engine/deep_links.h"
#include "tests/app/screens/screen_fixture.h"

#include <QAccessible>
#include <QFile>
#include <QTest>
#include <QUrl>
#include <functional>
#include <gtest/gtest.h>

namespace pellix::screens::testing {
namespace {

using app::RelayState;

#define SKIP_WITHOUT_SECRET_SERVICE()                                                              \
    if (auto reason = StationScreens::unavailable()) {                                             \
        GTEST_SKIP() << *reason;                                                                   \
    }

const QString kPress = QAccessibleActionInterface::pressAction();
const QString kToggle = QAccessibleActionInterface::toggleAction();

RelayState& started(StationScreens& screens) {
    RelayState& relay = screens.application().scope().read<RelayState>();
    EXPECT_TRUE(test::waitUntil([&] { return relay.initialized() && !relay.busy(); }));
    return relay;
}

void pair(StationScreens& screens) {
    RelayState& relay = started(screens);
    test::run(
        relay.pair(screens.simulator().address(), screens.simulator().printApi().newPairingCode()));
    ASSERT_FALSE(relay.error()) << relay.error()->toStdString();
    // The queue shows the station, laid out.
    ASSERT_TRUE(screens.waitFor(QStringLiteral("stationCard")));
    ASSERT_TRUE(screens.waitForFrame());
}

QString headerOf(StationScreens& screens) {
    return textOf(screens.find(QStringLiteral("headerTitle")));
}

// What an assistive technology finds for the item, or a test failure.
QAccessibleInterface* faceOf(StationScreens& screens, const QString& name) {
    QQuickItem* item = screens.waitFor(name);
    EXPECT_NE(item, nullptr) << "no visible item " << name.toStdString();
    QAccessibleInterface* face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    EXPECT_NE(face, nullptr) << name.toStdString() << " is not exposed";
    return face;
}

// Runs the named action of the item, as the AT-SPI bridge does for a client.
void act(StationScreens& screens, const QString& name, const QString& action) {
    QAccessibleInterface* face = faceOf(screens, name);
    ASSERT_TRUE(face && face->actionInterface()) << name.toStdString() << " has no actions";
    EXPECT_TRUE(face->actionInterface()->actionNames().contains(action))
        << name.toStdString() << " offers "
        << face->actionInterface()->actionNames().join(u',').toStdString();
    face->actionInterface()->doAction(action);
    // Kept as a time, as for a click: an action can start a change of tab whose layout moves on
    // for a while, and what follows may read positions.
    test::processEvents(50ms);
}

// Whether the item is announced as refusing input (no ENABLED / SENSITIVE over AT-SPI).
bool announcedDisabled(StationScreens& screens, const QString& name) {
    QAccessibleInterface* face = faceOf(screens, name);
    return face && face->state().disabled;
}

// Records the accessibility events the screens send, passing them on. Qt delivers them only
// while a platform bridge listens (AT-SPI under X11 or Wayland, none offscreen): the test program
// runs once more under Xvfb with the bridge on, where these are checked.
class AccessibleEvents {
public:
    struct Event {
        QObject* object;
        QAccessible::Event type;
        QAccessible::State changes;
        QString text;
    };

    AccessibleEvents() {
        current = this;
        previous_ = QAccessible::installUpdateHandler(record);
    }
    ~AccessibleEvents() {
        QAccessible::installUpdateHandler(previous_);
        current = nullptr;
    }

    // Whether the object's disabled state was announced as changed.
    bool stateChangeOf(QObject* object) const {
        return std::any_of(events.begin(), events.end(), [&](const Event& event) {
            return event.object == object && event.type == QAccessible::StateChanged &&
                   event.changes.disabled;
        });
    }

    std::vector<Event> events;

private:
    static void record(QAccessibleEvent* event) {
        if (current) {
            Event seen{event->object(), event->type(), {}, {}};
            if (event->type() == QAccessible::StateChanged) {
                seen.changes = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates();
            } else if (event->type() == QAccessible::TextInserted) {
                seen.text = static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
            } else if (event->type() == QAccessible::TextRemoved) {
                seen.text = static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved();
            } else if (event->type() == QAccessible::TextUpdated) {
                auto* update = static_cast<QAccessibleTextUpdateEvent*>(event);
                seen.text = update->textRemoved() + u'|' + update->textInserted();
            } else if (event->type() == QAccessible::ValueChanged) {
                seen.text = static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
            }
            current->events.push_back(seen);
            if (current->previous_) {
                current->previous_(event);
            }
        }
    }

    static inline AccessibleEvents* current = nullptr;
    QAccessible::UpdateHandler previous_ = nullptr;
};

// Turns the accessibility on for one test, as a screen reader's presence does.
struct AccessibilityOn {
    AccessibilityOn() { QAccessible::setActive(true); }
    ~AccessibilityOn() { QAccessible::setActive(false); }
};

TEST(AccessibilityTest, PressDoesWhatAClickDoesOnEveryButtonKind) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    AccessibilityOn on;
    ASSERT_TRUE(screens.waitFor(QStringLiteral("messageNotice")));

    // A navigation entry opens its tab.
    act(screens, QStringLiteral("railEntry1"), kPress);
    EXPECT_EQ(headerOf(screens), QStringLiteral("Connexions"));
    act(screens, QStringLiteral("railEntry0"), kPress);
    EXPECT_EQ(headerOf(screens), QStringLiteral("Impressions"));

    // A filter chip chooses its filter.
    act(screens, QStringLiteral("filterChip1"), kPress);
    EXPECT_TRUE(screens.find(QStringLiteral("filterChip1"))->property("selected").toBool());
    EXPECT_FALSE(screens.find(QStringLiteral("filterChip0"))->property("selected").toBool());

    // An icon button (named by its tooltip) does its work.
    act(screens, QStringLiteral("dismissMessageButton"), kPress);
    EXPECT_TRUE(test::waitUntil([&] { return !screens.find(QStringLiteral("messageNotice")); }));

    // A button of the screen: "Configurer" opens the printer tab.
    act(screens, QStringLiteral("configureButton"), kPress);
    EXPECT_EQ(headerOf(screens), QStringLiteral("Imprimante"));

    // The narrow layout's entries too.
    screens.resize({800, 720});
    act(screens, QStringLiteral("bottomEntry1"), kPress);
    EXPECT_EQ(headerOf(screens), QStringLiteral("Connexions"));
}

TEST(AccessibilityTest, PressConfirmsThePairingInTheConnectionDialog) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationOptions options;
    options.initialLinkFrom = [](sim::Simulator& simulator) {
        const QString device = QStringLiteral("Poste d’étiquettes");
        return simulator.pairingLink(simulator.printApi().newPairingToken(device), device);
    };
    StationScreens screens(options);
    RelayState& relay = started(screens);
    AccessibilityOn on;
    ASSERT_TRUE(screens.waitFor(QStringLiteral("connectionDialog")));
    ASSERT_TRUE(test::waitUntil([&] {
        QQuickItem* connect = screens.find(QStringLiteral("dialogConnect"));
        return connect && connect->isEnabled();
    }));
    act(screens, QStringLiteral("dialogConnect"), kPress);
    EXPECT_TRUE(test::waitUntil([&] { return relay.activeConnection().has_value(); }));
    EXPECT_TRUE(test::waitUntil([&] { return !screens.find(QStringLiteral("connectionDialog")); }));
}

TEST(AccessibilityTest, DisabledControlsSaySoAndSayItAgainWhenTheyChange) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    RelayState& relay = started(screens);
    AccessibilityOn on;
    AccessibleEvents events;

    // Before the paper is confirmed, automatic printing cannot be switched on.
    EXPECT_TRUE(announcedDisabled(screens, QStringLiteral("automaticSwitch")));
    EXPECT_FALSE(announcedDisabled(screens, QStringLiteral("configureButton")));
    act(screens, QStringLiteral("configureButton"), kPress);
    EXPECT_TRUE(announcedDisabled(screens, QStringLiteral("showJobsButton")));
    // Pressing a refusing control does nothing.
    act(screens, QStringLiteral("showJobsButton"), kPress);
    EXPECT_EQ(headerOf(screens), QStringLiteral("Imprimante"));

    QQuickItem* showJobs = screens.find(QStringLiteral("showJobsButton"));
    relay.setPaperReady(true);
    ASSERT_TRUE(test::waitUntil([&] { return showJobs->isEnabled(); }));
    EXPECT_FALSE(announcedDisabled(screens, QStringLiteral("showJobsButton")));
    if (QAccessible::isActive()) {
        EXPECT_TRUE(events.stateChangeOf(showJobs)) << "the change is announced";
    }

    act(screens, QStringLiteral("showJobsButton"), kPress);
    EXPECT_EQ(headerOf(screens), QStringLiteral("Impressions"));
    EXPECT_FALSE(announcedDisabled(screens, QStringLiteral("automaticSwitch")));
    if (QAccessible::isActive()) {
        EXPECT_TRUE(events.stateChangeOf(screens.find(QStringLiteral("automaticSwitch"))));
    }

    // Everything behind an open dialog refuses input, and says so.
    act(screens, QStringLiteral("railEntry1"), kPress);
    act(screens, QStringLiteral("addConnectionButton"), kPress);
    ASSERT_TRUE(screens.waitFor(QStringLiteral("connectionDialog")));
    EXPECT_TRUE(announcedDisabled(screens, QStringLiteral("railEntry0")));
    if (QAccessible::isActive()) {
        EXPECT_TRUE(events.stateChangeOf(screens.find(QStringLiteral("railEntry0"))));
    }
    EXPECT_FALSE(announcedDisabled(screens, QStringLiteral("dialogCancel")));
}

// Every check box and switch: its Toggle action reaches the station's state exactly as a click.
TEST(AccessibilityTest, ToggleReachesTheStateLikeAClick) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    RelayState& relay = started(screens);
    AccessibilityOn on;

    struct Toggle {
        const char* name;
        int tab;
        std::function<bool()> state;
    };
    const std::vector<Toggle> toggles = {
        {"paperCheckBox", 2, [&] { return relay.paperReady(); }},
        {"automaticSwitch", 0, [&] { return relay.automatic(); }},
    };
    for (const Toggle& toggle : toggles) {
        const QString name = QString::fromLatin1(toggle.name);
        act(screens, QStringLiteral("railEntry%1").arg(toggle.tab), kPress);
        for (const bool expected : {true, false, true}) {
            act(screens, name, kToggle);
            EXPECT_TRUE(test::waitUntil([&] { return toggle.state() == expected; }))
                << toggle.name << " should be " << expected;
            QQuickItem* item = screens.find(name);
            ASSERT_NE(item, nullptr);
            EXPECT_TRUE(test::waitUntil([&] {
                return item->property("checked").toBool() == expected;
            })) << toggle.name
                << " shows the state";
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
            EXPECT_EQ(face->state().checked, expected) << toggle.name;
        }
    }
    // The state still follows the station afterwards (the toggle kept its binding).
    relay.setAutomatic(false);
    test::settle();
    act(screens, QStringLiteral("railEntry0"), kPress);
    EXPECT_FALSE(screens.find(QStringLiteral("automaticSwitch"))->property("checked").toBool());
}

// The link pasted into the dialog carries the pairing token: assistive technologies get its
// name and the mask, never the link.
TEST(AccessibilityTest, MaskedLinkFieldIsNamedAndExposesOnlyTheMask) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    started(screens);
    AccessibilityOn on;
    screens.click(QStringLiteral("connectPellixButton"));
    ASSERT_TRUE(screens.waitFor(QStringLiteral("connectionDialog")));

    // The section's own toggle opens it.
    act(screens, QStringLiteral("otherWaysToggle"), kToggle);
    ASSERT_TRUE(screens.waitFor(QStringLiteral("linkField"), 2s));

    AccessibleEvents events;
    const QString token = screens.simulator().printApi().newPairingToken();
    const QString link = screens.simulator().pairingLink(token, QStringLiteral("Poste quai 2"));
    screens.click(QStringLiteral("linkField"));
    screens.typeText(link);
    QQuickItem* field = screens.find(QStringLiteral("linkField"));
    ASSERT_EQ(field->property("text").toString(), link);
    const QString mask(link.size(), QChar(0x2022));

    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(field);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Coller un lien de connexion"));
    EXPECT_EQ(face->role(), QAccessible::EditableText);
    EXPECT_TRUE(face->state().passwordEdit);
    EXPECT_EQ(face->text(QAccessible::Value), mask);

    QAccessibleTextInterface* text = face->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), link.size());
    EXPECT_EQ(text->text(0, text->characterCount()), mask);
    EXPECT_EQ(text->cursorPosition(), link.size());
    int start = -1;
    int end = -1;
    for (const auto boundary :
         {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::SentenceBoundary,
          QAccessible::LineBoundary, QAccessible::ParagraphBoundary, QAccessible::NoBoundary}) {
        for (const int offset : {0, 10, int(link.size()) - 1}) {
            for (const QString& piece : {text->textAtOffset(offset, boundary, &start, &end),
                                         text->textBeforeOffset(offset, boundary, &start, &end),
                                         text->textAfterOffset(offset, boundary, &start, &end)}) {
                EXPECT_TRUE(mask.startsWith(piece)) << piece.toStdString();
            }
        }
    }
    // The whole field selected, as before a copy: the selection covers the mask.
    screens.pressKey(Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    EXPECT_EQ(text->text(start, end), mask);

    // What the field announced while the link was typed carries the mask only.
    bool announced = false;
    for (const AccessibleEvents::Event& event : events.events) {
        if (event.object == field) {
            announced = announced || !event.text.isEmpty();
            EXPECT_FALSE(event.text.contains(QStringLiteral("pellixprint")) ||
                         event.text.contains(token))
                << "announced in clear: " << event.text.toStdString();
        }
    }
    if (QAccessible::isActive()) {
        EXPECT_TRUE(announced) << "typing is announced";
    }

    // Nothing of the dialog exposes the link, whatever role it has.
    std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* node) {
        for (const auto kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value}) {
            EXPECT_FALSE(node->text(kind).contains(token))
                << node->text(QAccessible::Name).toStdString();
        }
        for (int i = 0; i < node->childCount(); ++i) {
            if (QAccessibleInterface* child = node->child(i)) {
                visit(child);
            }
        }
    };
    visit(QAccessible::queryAccessibleInterface(&screens.view()));
}

// The ways the connection dialog opens, each from a station set up for it.
struct Opening {
    const char* name;
    // Makes the station ready (pairs it when the way needs a saved connection).
    bool paired;
    std::function<void(StationScreens&)> open;
};

QString linkFor(StationScreens& screens) {
    const QString device = QStringLiteral("Poste quai 2");
    return screens.simulator().pairingLink(screens.simulator().printApi().newPairingToken(device),
                                           device);
}

const std::vector<Opening>& openings() {
    static const std::vector<Opening> all = {
        {"the empty queue panel", false,
         [](StationScreens& screens) { screens.click(QStringLiteral("connectPellixButton")); }},
        {"Connecter Pellix of the empty Connexions tab", false,
         [](StationScreens& screens) {
             screens.click(QStringLiteral("railEntry1"));
             screens.click(QStringLiteral("connectionsConnectButton"));
         }},
        {"Ajouter with a saved connection", true,
         [](StationScreens& screens) {
             screens.click(QStringLiteral("railEntry1"));
             screens.click(QStringLiteral("addConnectionButton"));
         }},
        {"a link from outside, then Modifier", true,
         [](StationScreens& screens) {
             screens.engine().deepLinks().deliver(linkFor(screens));
             ASSERT_TRUE(test::waitUntil([&] {
                 QQuickItem* edit = screens.find(QStringLiteral("dialogEdit"));
                 return edit && edit->isEnabled();
             }));
             // Once laid out, where a person sees it.
             ASSERT_TRUE(screens.waitUntilStill(screens.find(QStringLiteral("dialogEdit"))));
             screens.click(QStringLiteral("dialogEdit"));
         }},
    };
    return all;
}

// A person's click on the part of a control's face that they see nearest its lower edge (the
// face is its background; a scroll view clips what lies below its bottom): the mouse
// comes over it, presses, the event loop runs, then it releases, as a real mouse gives them.
// Fails the test unless the control itself took the press.
void clickNearLowerEdge(StationScreens& screens, const QString& name) {
    QQuickItem* item = screens.waitFor(name);
    ASSERT_NE(item, nullptr) << "no visible item " << name.toStdString();
    const auto* face = item->property("background").value<QQuickItem*>();
    QRectF seen = item->mapRectToScene(face ? QRectF(face->position(), face->size())
                                            : QRectF(QPointF(), item->size()));
    for (QQuickItem* above = item->parentItem(); above; above = above->parentItem()) {
        if (above->clip()) {
            seen &= above->mapRectToScene(QRectF(QPointF(), above->size()));
        }
    }
    ASSERT_GT(seen.height(), 8) << name.toStdString() << " is hidden";
    const QPoint point = QPointF(seen.center().x(), seen.bottom() - 4).toPoint();
    // The pauses are kept as times: they are those of a person's hand, between the mouse's
    // events, and no state marks their end.
    QTest::mouseMove(&screens.view(), point);
    test::processEvents(20ms);
    QTest::mousePress(&screens.view(), Qt::LeftButton, Qt::NoModifier, point);
    test::processEvents(30ms);
    QQuickItem* grabber = screens.view().mouseGrabberItem();
    QTest::mouseRelease(&screens.view(), Qt::LeftButton, Qt::NoModifier, point);
    test::processEvents(20ms);
    EXPECT_TRUE(grabber == item || (grabber && item->isAncestorOf(grabber)))
        << name.toStdString() << ": the press at " << point.x() << "," << point.y() << " went to "
        << (grabber ? grabber->metaObject()->className() : "nothing");
}

// The mouse reaches every control of the dialog, whichever way it was opened, down to the lower
// edge of each control's face.
TEST(AccessibilityTest, TheMouseReachesEveryControlOfTheConnectionDialog) {
    SKIP_WITHOUT_SECRET_SERVICE();
    for (const Opening& opening : openings()) {
        SCOPED_TRACE(opening.name);
        StationScreens screens;
        if (opening.paired) {
            pair(screens);
        } else {
            started(screens);
        }
        opening.open(screens);
        ASSERT_TRUE(screens.waitFor(QStringLiteral("connectionDialog")));
        ASSERT_TRUE(screens.waitUntilStill(screens.waitFor(QStringLiteral("addressField"))));

        clickNearLowerEdge(screens, QStringLiteral("otherWaysToggle"));
        EXPECT_TRUE(test::waitUntil([&] { return screens.find(QStringLiteral("linkField")); }, 2s))
            << "the section opens with a click";
        screens.screenshot(std::string("connection-dialog-other-ways-") +
                           (opening.paired ? "paired-" : "") +
                           std::to_string(&opening - openings().data()));
        if (!screens.find(QStringLiteral("linkField"))) {
            continue;
        }
        clickNearLowerEdge(screens, QStringLiteral("linkField"));
        EXPECT_TRUE(screens.find(QStringLiteral("linkField"))->hasActiveFocus());
        clickNearLowerEdge(screens, QStringLiteral("codeField"));
        EXPECT_TRUE(screens.find(QStringLiteral("codeField"))->hasActiveFocus());
        clickNearLowerEdge(screens, QStringLiteral("addressField"));
        EXPECT_TRUE(screens.find(QStringLiteral("addressField"))->hasActiveFocus());
        screens.typeText(QStringLiteral("127.0.0.1:") +
                         QString::number(screens.simulator().port()));
        clickNearLowerEdge(screens, QStringLiteral("openPellixHere"));
        EXPECT_TRUE(test::waitUntil([&] { return !screens.browser().opened.empty(); }))
            << "Ouvrir Pellix sur cet appareil";
        clickNearLowerEdge(screens, QStringLiteral("otherWaysToggle"));
        EXPECT_TRUE(test::waitUntil([&] { return !screens.find(QStringLiteral("linkField")); }, 2s))
            << "the section closes with a click";
        clickNearLowerEdge(screens, QStringLiteral("dialogCancel"));
        EXPECT_TRUE(
            test::waitUntil([&] { return !screens.find(QStringLiteral("connectionDialog")); }));
    }
}

// The same on the main screen: a button that the scrolling content shows only in part, along the
// lower edge of the view, takes the click there.
TEST(AccessibilityTest, TheMouseReachesAControlAtTheLowerEdgeOfTheScreensContent) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationOptions options;
    options.size = {1280, 420};
    StationScreens screens(options);
    pair(screens);
    screens.click(QStringLiteral("railEntry1"));
    QQuickItem* button = screens.waitFor(QStringLiteral("forgetConnectionButton"));
    QQuickItem* scroller = screens.find(QStringLiteral("contentScroller"));
    ASSERT_TRUE(button && scroller);
    auto* flickable = scroller->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flickable, nullptr);
    // Its face's top 12 pixels above the view's bottom.
    const auto* face = button->property("background").value<QQuickItem*>();
    const qreal faceTop = button->mapToScene(face ? face->position() : QPointF()).y();
    const qreal viewBottom = scroller->mapToScene(QPointF(0, scroller->height())).y();
    flickable->setProperty("contentY",
                           flickable->property("contentY").toReal() + faceTop - (viewBottom - 12));
    ASSERT_TRUE(screens.waitUntilStill(button));
    ASSERT_NEAR(button->mapToScene(face ? face->position() : QPointF()).y(), viewBottom - 12, 1)
        << "the content does not scroll that far";

    clickNearLowerEdge(screens, QStringLiteral("forgetConnectionButton"));
    EXPECT_TRUE(screens.waitFor(QStringLiteral("forgetSheet"), 2s)) << "Retirer de cet appareil";
}

QByteArray labelPdf() {
    QFile file(QString::fromStdString(
        (test::dataDir() / "labels" / "accept" / "DanRVP_php-zpl-to-pdf_test.pdf").string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

bool enabled(const QQuickItem* item) {
    return item && item->isEnabled();
}

// What has the keyboard in the station's window.
QQuickItem* focused(StationScreens& screens) {
    return screens.view().activeFocusItem();
}

bool within(const QQuickItem* item, const QQuickItem* container) {
    for (; item; item = item->parentItem()) {
        if (item == container) {
            return true;
        }
    }
    return false;
}

// The announcement a screen reader was last given, and whether it interrupts.
QString lastAnnouncement(StationScreens& screens) {
    QQuickItem* region = screens.find(QStringLiteral("announcement"));
    return region ? QAccessible::queryAccessibleInterface(region)->text(QAccessible::Name)
                  : QString();
}

// A screen reader reads the role and the chosen state of every choice the screens draw
// themselves, also when it starts after the screens (Qt Quick Controls then put back their own
// role over the screens').
TEST(AccessibilityTest, ChoicesSayTheirRoleAndWhatIsChosen) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    AccessibilityOn on;
    AccessibleEvents events;

    struct Choice {
        const char* name;
        QAccessible::Role role;
        bool chosen;
    };
    const std::vector<Choice> choices = {
        {"railEntry0", QAccessible::PageTab, true},
        {"railEntry1", QAccessible::PageTab, false},
        {"filterChip0", QAccessible::RadioButton, true},
        {"filterChip2", QAccessible::RadioButton, false},
    };
    for (const Choice& choice : choices) {
        QAccessibleInterface* face = faceOf(screens, QString::fromLatin1(choice.name));
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), choice.role) << choice.name;
        EXPECT_TRUE(face->state().checkable) << choice.name;
        EXPECT_EQ(face->state().checked, choice.chosen) << choice.name;
    }
    EXPECT_TRUE(faceOf(screens, QStringLiteral("railEntry0"))->state().selected);

    // The filter's name reads its count after a pause, not a middle dot.
    EXPECT_EQ(faceOf(screens, QStringLiteral("filterChip0"))->text(QAccessible::Name),
              QStringLiteral("En cours, 0"));
    act(screens, QStringLiteral("filterChip2"), kPress);
    EXPECT_TRUE(faceOf(screens, QStringLiteral("filterChip2"))->state().checked);
    EXPECT_FALSE(faceOf(screens, QStringLiteral("filterChip0"))->state().checked);
    if (QAccessible::isActive()) {
        QObject* chip = screens.find(QStringLiteral("filterChip2"));
        test::processEvents(50ms);
        EXPECT_TRUE(std::any_of(events.events.begin(), events.events.end(), [&](auto& event) {
            return event.object == chip && event.type == QAccessible::StateChanged &&
                   event.changes.checked;
        })) << "the newly chosen filter says so";
    }

    // The switch is named by what it turns on, so that "not checked" reads the right way.
    QAccessibleInterface* automatic = faceOf(screens, QStringLiteral("automaticSwitch"));
    EXPECT_EQ(automatic->role(), QAccessible::CheckBox);
    EXPECT_EQ(automatic->text(QAccessible::Name), QStringLiteral("Impression automatique"));
    EXPECT_FALSE(automatic->state().checked);

    // The printer list only offers its entries, and says its value once.
    act(screens, QStringLiteral("railEntry2"), kPress);
    QAccessibleInterface* printers = faceOf(screens, QStringLiteral("printerField"));
    EXPECT_EQ(printers->role(), QAccessible::ComboBox);
    EXPECT_FALSE(printers->state().editable);
    EXPECT_TRUE(printers->text(QAccessible::Description).isEmpty());

    // The expander of the connection dialog says whether it is open.
    act(screens, QStringLiteral("railEntry1"), kPress);
    act(screens, QStringLiteral("addConnectionButton"), kPress);
    QAccessibleInterface* others = faceOf(screens, QStringLiteral("otherWaysToggle"));
    EXPECT_TRUE(others->state().expandable);
    EXPECT_TRUE(others->state().collapsed);
    EXPECT_FALSE(others->state().checked);
    act(screens, QStringLiteral("otherWaysToggle"), kPress);
    EXPECT_TRUE(others->state().expanded);
    EXPECT_FALSE(others->state().collapsed);

    // A filled field says what it holds, not its hint.
    screens.find(QStringLiteral("codeField"))->forceActiveFocus();
    QAccessibleInterface* code = faceOf(screens, QStringLiteral("codeField"));
    EXPECT_EQ(code->text(QAccessible::Description), QStringLiteral("XXXX-XXXX-XXXX"));
    screens.typeText(QStringLiteral("AB12"));
    EXPECT_EQ(code->text(QAccessible::Value), QStringLiteral("AB12"));
    ASSERT_NE(code->textInterface(), nullptr);
    int start = -1;
    int end = -1;
    EXPECT_EQ(code->textInterface()->textAtOffset(4, QAccessible::LineBoundary, &start, &end),
              QStringLiteral("AB12"));
    // One run of attributes over the whole text, as a screen reader reads a line by its runs.
    code->textInterface()->attributes(2, &start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 4);
    EXPECT_TRUE(code->text(QAccessible::Description).isEmpty());
}

// Outcomes and errors reach a screen reader as announcements, once each, with what the person
// can do; the pairing confirmation says what is being confirmed.
TEST(AccessibilityTest, OutcomesAndErrorsAreAnnounced) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationOptions options;
    options.initialLinkFrom = [](sim::Simulator& simulator) {
        const QString device = QStringLiteral("Poste d’étiquettes");
        return simulator.pairingLink(simulator.printApi().newPairingToken(device), device);
    };
    StationScreens screens(options);
    RelayState& relay = started(screens);
    AccessibilityOn on;

    // The confirmation's description holds the instance, the firm and the station, and is
    // announced when it shows.
    QAccessibleInterface* dialog = faceOf(screens, QStringLiteral("connectionDialog"));
    ASSERT_TRUE(test::waitUntil([&] {
        return dialog->text(QAccessible::Description).contains(QStringLiteral("Instance"));
    }));
    const QString summary = dialog->text(QAccessible::Description);
    EXPECT_TRUE(summary.contains(QUrl(screens.simulator().address()).host()))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("Poste d’étiquettes"))) << summary.toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return lastAnnouncement(screens) == summary; }));
    QQuickItem* region = screens.find(QStringLiteral("announcement"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(region)->role(), QAccessible::Notification);

    // The pairing's outcome.
    ASSERT_TRUE(
        test::waitUntil([&] { return enabled(screens.find(QStringLiteral("dialogConnect"))); }));
    act(screens, QStringLiteral("dialogConnect"), kPress);
    ASSERT_TRUE(test::waitUntil([&] { return relay.activeConnection().has_value(); }));
    ASSERT_TRUE(test::waitUntil([&] { return screens.find(QStringLiteral("messageNotice")); }));
    const QString message = textOf(screens.find(QStringLiteral("messageNotice"))
                                       ->findChild<QQuickItem*>(QStringLiteral("noticeText")));
    EXPECT_TRUE(test::waitUntil([&] { return lastAnnouncement(screens) == message; }))
        << message.toStdString() << " / " << lastAnnouncement(screens).toStdString();

    // An error of the instance, with what to do, said at once and only once.
    int shown = 0;
    QObject::connect(region, &QQuickItem::visibleChanged, region, [&] {
        if (region->isVisible() && lastAnnouncement(screens).contains(QStringLiteral("(503)"))) {
            ++shown;
        }
    });
    sim::Fault unavailable;
    unavailable.status = 503;
    screens.simulator().printApi().setFault(QStringLiteral("jobs"), unavailable);
    test::run(relay.refresh());
    test::run(relay.refresh());
    ASSERT_TRUE(test::waitUntil([&] {
        return lastAnnouncement(screens).startsWith(
            QStringLiteral("Exception: Pellix indisponible (503)."));
    })) << lastAnnouncement(screens).toStdString();
    EXPECT_TRUE(lastAnnouncement(screens).contains(QStringLiteral("Réessayer")));
    EXPECT_TRUE(region->property("assertive").toBool());
    EXPECT_EQ(shown, 1) << "the same error, twice over, is said once";
    // What is said is the notice's text, then its description.
    QAccessibleInterface* notice = faceOf(screens, QStringLiteral("errorNotice"));
    EXPECT_EQ(lastAnnouncement(screens),
              notice->text(QAccessible::Name) + u' ' + notice->text(QAccessible::Description));
}

// After an action the keyboard goes to the person's next step; a dialog keeps Tab inside and
// closes on Escape, giving the keyboard back to the control that opened it; a job row is
// reached with Tab and its button names the job.
TEST(AccessibilityTest, TheKeyboardGoesToTheNextStep) {
    SKIP_WITHOUT_SECRET_SERVICE();
    StationScreens screens;
    pair(screens);
    RelayState& relay = started(screens);
    relay.setPaperReady(true);
    test::settle();

    // "Voir les impressions" from the keyboard: the queue's first control takes it.
    screens.click(QStringLiteral("railEntry2"));
    QQuickItem* showJobs = screens.waitFor(QStringLiteral("showJobsButton"));
    ASSERT_TRUE(test::waitUntil([&] { return enabled(showJobs); }));
    showJobs->forceActiveFocus(Qt::TabFocusReason);
    screens.pressKey(Qt::Key_Return);
    EXPECT_EQ(headerOf(screens), QStringLiteral("Impressions"));
    ASSERT_TRUE(test::waitUntil([&] { return focused(screens) != nullptr; }));
    EXPECT_TRUE(test::waitUntil([&] {
        return focused(screens)->objectName() == QStringLiteral("configureButton");
    })) << "focus on "
        << focused(screens)->objectName().toStdString();

    // "Ajouter", Tab round the dialog, Escape.
    screens.click(QStringLiteral("railEntry1"));
    QQuickItem* add = screens.waitFor(QStringLiteral("addConnectionButton"));
    add->forceActiveFocus(Qt::TabFocusReason);
    screens.pressKey(Qt::Key_Return);
    QQuickItem* dialog = screens.waitFor(QStringLiteral("connectionDialog"));
    ASSERT_TRUE(dialog);
    for (int press = 0; press < 14; ++press) {
        screens.pressKey(press % 5 == 4 ? Qt::Key_Backtab : Qt::Key_Tab);
        test::processEvents(20ms);
        EXPECT_TRUE(within(focused(screens), dialog))
            << "Tab " << press << " left the dialog for "
            << (focused(screens) ? focused(screens)->objectName().toStdString() : "nothing");
    }
    screens.screenshot("connection-dialog-keyboard");
    screens.pressKey(Qt::Key_Escape);
    EXPECT_TRUE(test::waitUntil([&] { return !screens.find(QStringLiteral("connectionDialog")); }));
    EXPECT_EQ(focused(screens), add) << "back on Ajouter";

    // A job: its row is reached with Tab and reads the job; "Imprimer" names it.
    screens.simulator().printApi().addJob(labelPdf(), QStringLiteral("colis-42.pdf"),
                                          QStringLiteral("42"), QStringLiteral("Colissimo"));
    screens.simulator().printApi().addJob(labelPdf(), QStringLiteral("colis-43.pdf"),
                                          QStringLiteral("43"), QStringLiteral("Colissimo"));
    screens.click(QStringLiteral("railEntry0"));
    test::run(relay.refresh());
    ASSERT_TRUE(
        test::waitUntil([&] { return screens.findAll(QStringLiteral("jobRow")).size() == 2; }));
    screens.find(QStringLiteral("refreshJobsButton"))->forceActiveFocus(Qt::TabFocusReason);
    screens.pressKey(Qt::Key_Tab);
    QQuickItem* first = focused(screens);
    ASSERT_TRUE(first && first->objectName() == QStringLiteral("jobRow"))
        << "the row after the filters, not "
        << (first ? first->objectName().toStdString() : "nothing");
    const QString row = QAccessible::queryAccessibleInterface(first)->text(QAccessible::Name);
    EXPECT_TRUE(row.startsWith(QStringLiteral("Commande 4"))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral(", Colissimo, "))) << row.toStdString();
    EXPECT_FALSE(row.contains(QChar(u'·')));
    const QString title = row.section(u',', 0, 0);
    screens.screenshot("queue-job-row-keyboard");
    QQuickItem* print = first->findChild<QQuickItem*>(QStringLiteral("jobPrintButton"));
    ASSERT_TRUE(print);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(print)->text(QAccessible::Description), title);

    // "Imprimer" from the keyboard: the keyboard goes on to the next job, not to nowhere.
    ASSERT_TRUE(test::waitUntil([&] { return enabled(print); }));
    screens.pressKey(Qt::Key_Tab);
    ASSERT_EQ(focused(screens), print);
    screens.pressKey(Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return !relay.busy() && !relay.jobs().empty(); }));
    EXPECT_TRUE(test::waitUntil([&] {
        QQuickItem* now = focused(screens);
        return now && now->objectName() == QStringLiteral("jobPrintButton") &&
               QAccessible::queryAccessibleInterface(now)->text(QAccessible::Description) != title;
    })) << "focus on "
        << (focused(screens) ? focused(screens)->objectName().toStdString() : "");
}

} // namespace
} // namespace pellix::screens::testing
