import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellix.App

// A text field of the theme: white, a thin light border, outlined in the seed blue when focused,
// its label above it (and read out as its name).
TextField {
    id: field

    property string label

    Accessible.name: label
    Accessible.description: placeholderText
    leftPadding: PellixTheme.mediumSpacing
    rightPadding: PellixTheme.mediumSpacing
    topPadding: 10
    bottomPadding: 10
    font.pixelSize: PellixTheme.bodyLarge
    color: PellixTheme.ink
    placeholderTextColor: Tone.neutral
    selectByMouse: true

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: PellixTheme.fieldHeight
        radius: PellixTheme.fieldRadius
        color: PellixTheme.surface
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? PellixTheme.focusOutline : PellixTheme.border
    }
}
