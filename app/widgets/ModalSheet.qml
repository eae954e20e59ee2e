import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// A dialog drawn inside the page that opens it, so it stays below the update banner and under
// the shell's pointer blocker. A click outside it does nothing unless `closeOnOutsideClick`,
// in which case it emits `outsideClicked` (a refusal, for confirmations). While it shows, Tab and
// Shift+Tab go round its own controls; when it closes, the keyboard goes back to the control
// that opened it, when that control is still there.
FocusScope {
    id: sheet

    property string title
    default property alias content: body.data
    property alias actions: actionRow.data
    property bool closeOnOutsideClick: false
    property int contentWidth: 440

    // The control that had the keyboard when the sheet opened.
    property Item returnFocus: null
    // The last control of the sheet that had the keyboard.
    property Item focusInside: null

    signal outsideClicked

    function open() {
        const before = sheet.Window.activeFocusItem
        if (!sheet.visible)
            sheet.returnFocus = before && !sheet.holds(before) ? before : null
        visible = true
        forceActiveFocus()
    }
    function close() {
        if (!visible)
            return
        visible = false
        const back = sheet.returnFocus
        sheet.returnFocus = null
        sheet.focusInside = null
        if (back && back.visible && back.enabled)
            back.forceActiveFocus(Qt.OtherFocusReason)
    }

    // Whether the item lies inside the sheet's frame.
    function holds(item) {
        let inside = item
        while (inside && inside !== frame)
            inside = inside.parent
        return inside === frame
    }

    // The keyboard left the sheet (Tab past its last control, Shift+Tab before its first): it
    // comes back in on the other side.
    function keepFocus() {
        const item = sheet.Window.activeFocusItem
        if (!item)
            return
        if (sheet.holds(item)) {
            sheet.focusInside = item
            return
        }
        if (!sheet.focusInside || !item.activeFocusOnTab)
            return
        // Once the move that took it out is over: a change of focus inside that move's
        // notification is undone by the move itself.
        Qt.callLater(sheet.bringBack, item, sheet.focusInside.nextItemInFocusChain(true) === item)
    }
    function bringBack(item, forward) {
        if (!sheet.visible || sheet.Window.activeFocusItem !== item)
            return
        let next = item
        for (let step = 0; step < 1000; ++step) {
            next = next.nextItemInFocusChain(forward)
            if (!next || next === item)
                return
            if (sheet.holds(next)) {
                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                return
            }
        }
    }

    // Scrolls the content so that `item` (inside it) is in view; an item taller than the view
    // shows from its top.
    function reveal(item) {
        let inside = item
        while (inside && inside !== body) {
            inside = inside.parent
        }
        if (!inside) {
            return
        }
        const flickable = scroller.contentItem
        const top = item.mapToItem(body, 0, 0).y
        const bottom = top + item.height
        let y = flickable.contentY
        if (top < y) {
            y = top
        } else if (bottom > y + flickable.height) {
            y = Math.min(top, bottom - flickable.height)
        }
        flickable.contentY = Math.max(0, Math.min(y, body.height - flickable.height))
    }

    // Scrolls the content so that the control with the keyboard is in view.
    function revealFocused() {
        if (sheet.Window.activeFocusItem) {
            reveal(sheet.Window.activeFocusItem)
        }
    }

    anchors.fill: parent
    visible: false
    z: 1000

    Connections {
        target: sheet.Window.window
        enabled: sheet.visible
        function onActiveFocusItemChanged() {
            sheet.keepFocus()
            sheet.revealFocused()
        }
    }

    Accessible.role: Accessible.Dialog
    Accessible.name: title

    Rectangle {
        anchors.fill: parent
        color: PellixTheme.scrim
    }
    // Swallows every pointer event aimed at the page behind.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onClicked: if (sheet.closeOnOutsideClick) sheet.outsideClicked()
        onWheel: wheel => wheel.accepted = true
    }

    Rectangle {
        id: frame
        anchors.centerIn: parent
        width: Math.min(sheet.contentWidth + 48, sheet.width - 32)
        height: Math.min(column.implicitHeight + 48, sheet.height - 32)
        radius: PellixTheme.sheetRadius
        color: PellixTheme.surface
        border.color: PellixTheme.border

        // Clicks on the dialog itself never count as outside.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: PellixTheme.pageMargin
            spacing: PellixTheme.largeSpacing

            Text {
                Layout.fillWidth: true
                text: sheet.title
                font.pixelSize: PellixTheme.headlineSmall
                color: PellixTheme.ink
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ScrollView {
                id: scroller
                objectName: "sheetScroller"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: body.implicitHeight
                contentWidth: availableWidth
                clip: true
                // The content never scrolls sideways; the style's horizontal bar, transparent but
                // there, would take every click on the lowest 16 pixels of the content.
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                readonly property bool overflowing: body.implicitHeight > height + 1
                // A thin bar, shown whenever the content is taller than the view so a person
                // sees that there is more below; the content leaves it room.
                ScrollBar.vertical: ScrollBar {
                    parent: scroller
                    x: scroller.width - width
                    height: scroller.height
                    policy: scroller.overflowing ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    padding: 0
                    contentItem: Rectangle {
                        implicitWidth: 6
                        radius: 3
                        color: Tone.faint(Tone.neutral, 0.45)
                    }
                    background: Rectangle {
                        implicitWidth: 6
                        radius: 3
                        color: Tone.faint(Tone.neutral, 0.10)
                    }
                }
                ColumnLayout {
                    id: body
                    width: scroller.availableWidth
                           - (scroller.overflowing ? scroller.ScrollBar.vertical.width + 10 : 0)
                    spacing: PellixTheme.mediumSpacing
                }
            }
            RowLayout {
                id: actionRow
                Layout.alignment: Qt.AlignRight
                spacing: PellixTheme.spacing
            }
        }
    }
}
