import QtQuick
import QtQuick.Layouts
import Pellix.App

// One notice above the content of the relay screen: a warning (orange background, the icon in
// the warning tone) or an information (blue background, the icon in the accent tone), its text
// taking the free width, then its control.
Rectangle {
    id: notice

    property string text
    property string glyph
    property bool warning: false
    default property alias trailing: trailingRow.data

    implicitHeight: row.implicitHeight + 24
    radius: PellixTheme.cardRadius
    color: warning ? PellixTheme.warningSurface : PellixTheme.infoSurface

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: PellixTheme.largeSpacing
        anchors.rightMargin: PellixTheme.mediumSpacing
        anchors.topMargin: PellixTheme.mediumSpacing
        anchors.bottomMargin: PellixTheme.mediumSpacing
        spacing: PellixTheme.mediumSpacing

        MaterialIcon {
            Layout.alignment: Qt.AlignVCenter
            glyph: notice.glyph
            size: PellixTheme.iconSize
            color: notice.warning ? Tone.warning : Tone.accent
        }
        Text {
            objectName: "noticeText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: notice.text
            wrapMode: Text.Wrap
            font.pixelSize: PellixTheme.bodyMedium
            color: PellixTheme.ink
            Accessible.ignored: true
        }
        Row {
            id: trailingRow
            Layout.alignment: Qt.AlignVCenter
            spacing: PellixTheme.spacing
        }
    }
}
