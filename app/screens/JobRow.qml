import QtQuick
import QtQuick.Layouts
import Pellix.App

// One job of the queue: its icon, title, detail line, state badge and, when a person must look,
// the reason; then "Imprimer" for a queued job and "Vérifier dans Pellix" for one to verify.
// The row itself takes the keyboard, so that a screen reader reads the job as one line; its
// buttons say which job they act on.
SectionCard {
    id: row

    // One row of RelayScreenModel.jobRows, by its roles.
    property var job
    property bool dispatchAllowed: false

    // The buttons of the row, for the screen that moves the keyboard to the next job.
    readonly property Item printButton: printControl
    readonly property Item verifyButton: verifyControl

    signal printRequested(string id)
    signal verifyRequested

    inset: 16
    activeFocusOnTab: true
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? PellixTheme.focusOutline : PellixTheme.border

    Accessible.role: Accessible.ListItem
    // The parts joined by pauses: the detail's middle dots would be read as "point médian".
    Accessible.name: [row.job.title, row.job.detail.split(" · ").join(", "), row.job.badge]
                     .concat(row.job.needsAttention ? [row.job.attention] : []).join(", ")

    RowLayout {
        width: parent.width
        spacing: PellixTheme.rowSpacing

        Rectangle {
            Layout.alignment: Qt.AlignTop
            width: PellixTheme.iconBoxSize
            height: PellixTheme.iconBoxSize
            radius: PellixTheme.iconBoxRadius
            color: Tone.faint(row.job.needsAttention ? Tone.warning : Tone.neutral, 0.12)
            MaterialIcon {
                anchors.centerIn: parent
                glyph: row.job.needsAttention ? Icons.exclamation : Icons.document
                size: PellixTheme.iconSize
                color: row.job.needsAttention ? Tone.warning : Tone.neutral
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: PellixTheme.smallSpacing

            Text {
                objectName: "jobTitle"
                Layout.fillWidth: true
                text: row.job.title
                font.pixelSize: PellixTheme.titleMedium
                font.weight: Font.DemiBold
                color: PellixTheme.ink
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "jobDetail"
                Layout.fillWidth: true
                text: row.job.detail
                font.pixelSize: PellixTheme.bodyMedium
                color: Tone.neutral
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            StatusBadge {
                objectName: "jobBadge"
                Layout.topMargin: PellixTheme.tinySpacing
                label: row.job.badge
                color: Tone[row.job.tone]
            }
            Text {
                objectName: "jobAttention"
                Layout.fillWidth: true
                Layout.topMargin: PellixTheme.tinySpacing
                visible: row.job.needsAttention
                text: row.job.attention
                font.pixelSize: PellixTheme.bodyMedium
                color: Tone.neutral
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        ScreenButton {
            id: printControl
            objectName: "jobPrintButton"
            Layout.alignment: Qt.AlignTop
            visible: row.job.printable
            kind: "filled"
            glyph: Icons.print
            text: "Imprimer"
            enabled: row.dispatchAllowed
            Accessible.description: row.job.title
            onClicked: row.printRequested(row.job.id)
        }
        ScreenButton {
            id: verifyControl
            objectName: "jobVerifyButton"
            Layout.alignment: Qt.AlignTop
            visible: row.job.needsAttention
            kind: "text"
            text: "Vérifier dans Pellix"
            Accessible.description: row.job.title
            onClicked: row.verifyRequested()
        }
    }
}
