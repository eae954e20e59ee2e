import QtQuick
import QtQuick.Layouts
import Pellix.App

// One notice above the content of the relay screen: a warning (orange background, the icon in
// the warning tone) or an information (blue background, the icon in the accent tone), its text
// taking the free width, then its control. Each new text is announced once to a screen reader,
// with `hint` (what the person can do) after it: a warning interrupts, an information waits.
Rectangle {
    id: notice

    property string text
    // Read after the text, and announced with it; not shown.
    property string hint
    property string glyph
    property bool warning: false
    default property alias trailing: trailingRow.data

    onTextChanged: {
        const spoken = hint !== "" ? text + " " + hint : text
        if (text === "")
            return
        if (warning)
            Announcements.assertive(spoken)
        else
            Announcements.polite(spoken)
    }

    implicitHeight: row.implicitHeight + 24
    radius: PellixTheme.cardRadius
    color: warning ? PellixTheme.warningSurface : PellixTheme.infoSurface

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    Accessible.description: hint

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
