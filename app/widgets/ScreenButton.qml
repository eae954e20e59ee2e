import QtQuick
import QtQuick.Controls
import Pellix.App

// A button of the screens, drawn as the theme wants it: "filled" (the accent colour), "outlined"
// (a thin border), "text" (no frame) or "icon" (a round button showing only its glyph, whose
// tooltip is its name). Its accessible name is its text, or the tooltip without one; Enter and
// Return activate it like Space.
Button {
    id: control

    property string kind: "filled"
    property string glyph
    property bool glyphAfter: false
    property string tip

    readonly property color foreground: !enabled ? PellixTheme.disabledInk
                                        : kind === "filled" ? PellixTheme.onFilled
                                        : kind === "icon" ? Tone.neutral
                                        : Tone.accent

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    font.pixelSize: PellixTheme.bodyMedium
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase
    padding: kind === "icon" ? 8 : 10
    leftPadding: kind === "icon" ? 8 : kind === "text" ? 12 : 18
    rightPadding: leftPadding
    topInset: 0
    bottomInset: 0

    Accessible.role: Accessible.Button
    Accessible.name: text !== "" ? text : tip
    Accessible.description: text !== "" ? tip : ""

    ToolTip.text: tip
    ToolTip.visible: tip !== "" && hovered
    ToolTip.delay: 500

    Keys.onReturnPressed: event => {
        if (enabled)
            clicked()
        event.accepted = true
    }
    Keys.onEnterPressed: event => {
        if (enabled)
            clicked()
        event.accepted = true
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: Math.max(row.implicitHeight, 20)
        Row {
            id: row
            anchors.centerIn: parent
            spacing: PellixTheme.spacing
            layoutDirection: control.glyphAfter ? Qt.RightToLeft : Qt.LeftToRight
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.glyph !== ""
                glyph: control.glyph
                size: control.kind === "icon" ? PellixTheme.iconSize : PellixTheme.smallIconSize
                color: control.foreground
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.text !== ""
                text: control.text
                font: control.font
                color: control.foreground
                Accessible.ignored: true
            }
        }
    }

    background: Rectangle {
        implicitWidth: control.kind === "icon" ? PellixTheme.controlHeight : 64
        implicitHeight: PellixTheme.controlHeight
        radius: height / 2
        color: {
            if (control.kind === "filled")
                return control.enabled ? (control.down ? Qt.darker(Tone.accent, 1.15)
                                                       : control.hovered ? Qt.darker(Tone.accent, 1.07)
                                                                         : Tone.accent)
                                       : PellixTheme.border
            if (control.down)
                return Tone.faint(Tone.accent, 0.16)
            if (control.hovered && control.enabled)
                return Tone.faint(Tone.accent, 0.08)
            return "transparent"
        }
        border.width: control.visualFocus ? 2 : control.kind === "outlined" ? 1 : 0
        border.color: control.visualFocus ? (control.kind === "filled" ? PellixTheme.ink
                                                                       : PellixTheme.focusOutline)
                      : control.enabled ? PellixTheme.outline : PellixTheme.border
    }
}
