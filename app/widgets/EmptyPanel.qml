import QtQuick
import QtQuick.Layouts
import Pellix.App

// Shown where a list or a screen has nothing yet: an icon on a faint accent square, a title,
// a body in a column of limited width, and an optional button (absent: no gap is left).
SectionCard {
    id: panel

    property string icon
    property string title
    property string body
    property Component action: null

    inset: 32

    ColumnLayout {
        width: parent.width
        spacing: PellixTheme.mediumSpacing

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 56
            height: 56
            radius: 16
            color: Tone.faint(Tone.accent, 0.12)
            MaterialIcon {
                anchors.centerIn: parent
                glyph: panel.icon
                size: 28
                color: Tone.accent
            }
        }
        Text {
            Layout.fillWidth: true
            text: panel.title
            font.pixelSize: PellixTheme.titleLarge
            font.weight: Font.DemiBold
            color: PellixTheme.ink
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(panel.width - panel.inset * 2, 460)
            text: panel.body
            font.pixelSize: PellixTheme.bodyMedium
            color: Tone.neutral
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: PellixTheme.smallSpacing
            active: panel.action !== null
            visible: active
            sourceComponent: panel.action
        }
    }
}
