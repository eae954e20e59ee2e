import QtQuick
import QtQuick.Controls
import Pellix.App

// A choice chip of the queue filters: selected, it is drawn in the accent tone with a check mark.
AbstractButton {
    id: chip

    property bool selected: false

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    leftPadding: selected ? 10 : 14
    rightPadding: PellixTheme.rowSpacing
    topPadding: PellixTheme.compactSpacing
    bottomPadding: PellixTheme.compactSpacing
    font.pixelSize: PellixTheme.bodyMedium
    font.weight: Font.Medium

    // One of three exclusive choices; checked is the filter on display.
    readonly property int accessibleRole: Accessible.RadioButton
    Accessible.role: Accessible.RadioButton
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: selected

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Row {
        spacing: PellixTheme.compactSpacing
        MaterialIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: chip.selected
            glyph: Icons.check
            size: PellixTheme.smallIconSize
            color: Tone.accent
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.text
            font: chip.font
            color: chip.selected ? Tone.accent : PellixTheme.ink
            Accessible.ignored: true
        }
    }

    background: Rectangle {
        implicitHeight: 34
        radius: PellixTheme.iconBoxRadius
        color: chip.selected ? PellixTheme.infoSurface
               : chip.hovered ? Tone.faint(Tone.accent, 0.05) : PellixTheme.surface
        border.width: chip.visualFocus ? 2 : 1
        border.color: chip.visualFocus ? PellixTheme.focusOutline
                      : chip.selected ? Tone.faint(Tone.accent, 0.45) : PellixTheme.outline
    }
}
