import QtQuick
import QtQuick.Layouts
import Pellix.App

// One job of the queue: its icon, title, detail line, state badge and, when a person must look,
// the reason; then "Imprimer" for a queued job and "Vérifier dans Pellix" for one to verify.
SectionCard {
    id: row

    // One row of RelayScreenModel.jobRows, by its roles.
    property var job
    property bool dispatchAllowed: false

    signal printRequested(string id)
    signal verifyRequested

    inset: 16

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
            objectName: "jobPrintButton"
            Layout.alignment: Qt.AlignTop
            visible: row.job.printable
            kind: "filled"
            glyph: Icons.print
            text: "Imprimer"
            enabled: row.dispatchAllowed
            onClicked: row.printRequested(row.job.id)
        }
        ScreenButton {
            objectName: "jobVerifyButton"
            Layout.alignment: Qt.AlignTop
            visible: row.job.needsAttention
            kind: "text"
            text: "Vérifier dans Pellix"
            onClicked: row.verifyRequested()
        }
    }
}
