import QtQuick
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

    anchors.fill: parent
    visible: false
    z: 1000

    Accessible.role: Accessible.Dialog
    Accessible.name: title

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0.063, 0.094, 0.153, 0.45)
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
        radius: 20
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
            anchors.margins: 24
            spacing: 16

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
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: body.implicitHeight
                contentWidth: availableWidth
                clip: true
                ColumnLayout {
                    id: body
                    width: scroller.availableWidth
                    spacing: 12
                }
            }
            RowLayout {
                id: actionRow
                Layout.alignment: Qt.AlignRight
                spacing: 8
            }
        }
    }
}
