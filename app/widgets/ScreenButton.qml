import QtQuick
import QtQuick.Controls
import Pellix.App

// The one button of the screens. Its `kind` is what it stands for: "filled" (the main action),
// "outlined" (a thin border), "text" (no frame) or "icon" (a round button showing only its
// glyph, whose tooltip is its name). Its `look` is the family it is drawn in: "screen" (the relay
// screen), "sheet" (dialogs: a lighter weight, room above and below) or "tool" (the printer
// screen: taller, in the dark ink). Its accessible name is its text, or the tooltip without one;
// Enter and Return activate it like Space, except in the printer screen's look, where Space
// alone does.
Button {
    id: control

    property string kind: "filled"
    property string look: "screen"
    property string glyph
    property bool glyphAfter: false
    property string tip

    readonly property bool sheetLook: look === "sheet"
    readonly property bool toolLook: look === "tool"
    readonly property bool filledKind: kind === "filled"

    readonly property color foreground: {
        if (!enabled)
            return toolLook ? PellixTheme.materialDisabledInk
                            : sheetLook ? Tone.neutral : PellixTheme.disabledInk
        if (filledKind)
            return PellixTheme.onFilled
        if (toolLook)
            return PellixTheme.primary
        return kind === "icon" ? Tone.neutral : Tone.accent
    }

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    font.pixelSize: PellixTheme.bodyMedium
    font.weight: look === "screen" ? Font.DemiBold : Font.Medium
    font.capitalization: Font.MixedCase
    padding: look !== "screen" ? 12 : kind === "icon" ? 8 : 10
    leftPadding: sheetLook ? 16 : toolLook ? 20 : kind === "icon" ? 8 : kind === "text" ? 12 : 18
    rightPadding: leftPadding
    // The dialogs' buttons keep the style's room above and below their face.
    topInset: sheetLook ? 6 : 0
    bottomInset: topInset

    Accessible.role: Accessible.Button
    Accessible.name: text !== "" ? text : tip
    Accessible.description: text !== "" ? tip : ""

    ToolTip.text: tip
    ToolTip.visible: tip !== "" && hovered
    ToolTip.delay: 500

    Keys.enabled: !toolLook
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
                // In a dialog the glyph stands as high as the text line beside it.
                height: control.sheetLook ? label.height : implicitHeight
                visible: control.glyph !== ""
                glyph: control.glyph
                size: control.toolLook ? 20
                      : control.kind === "icon" ? PellixTheme.iconSize : PellixTheme.smallIconSize
                color: control.foreground
            }
            Text {
                id: label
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
        implicitWidth: control.toolLook ? 0 : control.kind === "icon" ? PellixTheme.controlHeight : 64
        implicitHeight: control.toolLook ? PellixTheme.fieldHeight : PellixTheme.controlHeight
        radius: height / 2
        color: {
            if (control.toolLook) {
                if (control.filledKind)
                    return control.enabled ? (control.down ? PellixTheme.primaryPressed
                                                           : PellixTheme.primary)
                                           : PellixTheme.materialDisabledFill
                return control.down ? Tone.faint(Tone.accent, 0.10) : "transparent"
            }
            if (control.filledKind) {
                if (!control.enabled)
                    return PellixTheme.border
                if (control.down)
                    return Qt.darker(Tone.accent, 1.15)
                return control.hovered && !control.sheetLook ? Qt.darker(Tone.accent, 1.07)
                                                             : Tone.accent
            }
            if (control.sheetLook)
                return control.down || control.hovered ? Tone.faint(Tone.accent, 0.10)
                                                       : "transparent"
            if (control.down)
                return Tone.faint(Tone.accent, 0.16)
            if (control.hovered && control.enabled)
                return Tone.faint(Tone.accent, 0.08)
            return "transparent"
        }
        border.width: control.visualFocus ? 2 : control.kind === "outlined" ? 1 : 0
        border.color: {
            if (control.toolLook)
                return control.visualFocus ? PellixTheme.focusOutline
                                           : control.enabled ? PellixTheme.strongOutline
                                                             : PellixTheme.materialDisabledFill
            if (control.visualFocus)
                return control.filledKind ? PellixTheme.ink : PellixTheme.focusOutline
            return control.enabled ? PellixTheme.outline : PellixTheme.border
        }
    }
}
