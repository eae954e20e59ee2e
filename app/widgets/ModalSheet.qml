import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// A dialog drawn inside the page that opens it, so it stays below the update banner and under
// the shell's pointer blocker. A click outside it does nothing unless `closeOnOutsideClick`,
// in which case it emits `outsideClicked` (a refusal, for confirmations).
FocusScope {
    id: sheet

    property string title
    default property alias content: body.data
    property alias actions: actionRow.data
    property bool closeOnOutsideClick: false
    property int contentWidth: 440

    signal outsideClicked

    function open() {
        visible = true
        forceActiveFocus()
    }
    function close() {
        visible = false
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
        function onActiveFocusItemChanged() { sheet.revealFocused() }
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
