import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// One of the three tabs of the relay screen, in the side rail (icon and label in one row) or in
// the bottom navigation bar (icon above label). The selected one is drawn in the accent tone on
// the information blue. A click asks to switch; the screen decides.
AbstractButton {
    id: entry

    property string glyph
    property bool selected: false
    property bool compact: false

    readonly property color tint: selected ? Tone.accent : PellixTheme.ink

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: compact ? 6 : 12
    leftPadding: compact ? 6 : 16

    readonly property int accessibleRole: Accessible.PageTab
    Accessible.role: Accessible.PageTab
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.selected: selected

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        implicitWidth: entry.compact ? column.implicitWidth : line.implicitWidth
        implicitHeight: entry.compact ? column.implicitHeight : line.implicitHeight
        RowLayout {
            id: line
            visible: !entry.compact
            anchors.fill: parent
            spacing: PellixTheme.mediumSpacing
            MaterialIcon {
                glyph: entry.glyph
                size: PellixTheme.iconSize
                color: entry.tint
            }
            Text {
                Layout.fillWidth: true
                text: entry.text
                font.pixelSize: PellixTheme.bodyLarge
                font.weight: entry.selected ? Font.DemiBold : Font.Normal
                color: entry.tint
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
        Column {
            id: column
            visible: entry.compact
            anchors.centerIn: parent
            spacing: PellixTheme.tinySpacing
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 56
                height: 30
                radius: 15
                color: entry.selected ? PellixTheme.infoSurface : "transparent"
                MaterialIcon {
                    anchors.centerIn: parent
                    glyph: entry.glyph
                    size: PellixTheme.iconSize
                    color: entry.tint
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: entry.text
                font.pixelSize: PellixTheme.bodySmall
                font.weight: entry.selected ? Font.DemiBold : Font.Normal
                color: entry.tint
                Accessible.ignored: true
            }
        }
    }

    background: Rectangle {
        implicitHeight: entry.compact ? 60 : 48
        radius: entry.compact ? 0 : 12
        color: !entry.compact && entry.selected ? PellixTheme.infoSurface
               : entry.hovered ? Tone.faint(Tone.accent, 0.05) : "transparent"
        border.width: entry.visualFocus ? 2 : 0
        border.color: PellixTheme.focusOutline
    }
}
