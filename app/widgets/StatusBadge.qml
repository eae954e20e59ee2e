import QtQuick
import QtQuick.Layouts
import Pellix.App

// A short state label in the colour that tells the state: a pill on a faint background, a dot
// and the label, as wide as its content; a label too long for the space wraps.
Item {
    id: badge

    property string label
    property color color: Tone.neutral

    readonly property int horizontalPadding: 10
    readonly property int dotSize: 8
    readonly property int gap: 6

    // As wide as the dot and the label need, but never wider than what the parent offers.
    implicitWidth: horizontalPadding * 2 + dotSize + gap + Math.ceil(measure.advanceWidth)
    implicitHeight: Math.max(24, text.implicitHeight + 8)
    width: parent ? Math.min(implicitWidth, parent.width) : implicitWidth
    height: implicitHeight

    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Rectangle {
        anchors.fill: parent
        radius: Math.min(height / 2, 12)
        color: Tone.faint(badge.color, 0.12)
    }

    TextMetrics {
        id: measure
        font: text.font
        text: badge.label
    }

    Rectangle {
        id: dot
        x: badge.horizontalPadding
        y: (Math.min(badge.height, 24) - height) / 2
        width: badge.dotSize
        height: badge.dotSize
        radius: badge.dotSize / 2
        color: badge.color
    }

    Text {
        id: text
        x: dot.x + dot.width + badge.gap
        y: 4
        width: badge.width - x - badge.horizontalPadding
        text: badge.label
        color: badge.color
        font.pixelSize: PellixTheme.bodySmall
        font.bold: true
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
}
