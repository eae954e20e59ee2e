import QtQuick
import Pellix.App

// Speaks the announcements over the accessibility bus. Qt 6.4 has no announcement event, and
// Orca reads a notification the moment it shows: each announcement is a notification that shows
// again with the text as its name. An error is said at once; a result waits for a short moment,
// so that what the person's own key press made the screen reader say comes first, and a burst
// of results is said as one.
Item {
    id: announcer

    // The last text said, for tests and for a review by hand.
    readonly property string lastText: region.text
    readonly property bool lastAssertive: region.assertive

    width: 1
    height: 1

    function say(text, assertive) {
        if (assertive) {
            announcer.show(text, true)
            // Results that wait come after the error.
            if (pending.running)
                pending.restart()
        } else {
            pending.add(text)
        }
    }

    function show(text, assertive) {
        region.visible = false
        region.text = text
        region.assertive = assertive
        region.visible = true
    }

    Connections {
        target: Announcements
        function onAnnounced(text, assertive) { announcer.say(text, assertive) }
    }

    Timer {
        id: pending
        property var texts: []
        interval: 400
        function add(text) {
            if (texts.indexOf(text) < 0)
                texts = texts.concat([text])
            restart()
        }
        onTriggered: {
            const text = texts.join(" ")
            texts = []
            announcer.show(text, false)
        }
    }

    Item {
        id: region
        objectName: "announcement"
        property string text
        property bool assertive: false
        anchors.fill: parent
        visible: false
        Accessible.role: Accessible.Notification
        Accessible.name: text
    }
}
