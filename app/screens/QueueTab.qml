import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// The "Impressions" tab: without a connection, how to start; with one, the station and its mode,
// the filter chips, the jobs of the chosen filter and the synchronisation line.
ColumnLayout {
    id: tab

    property RelayScreenModel screenModel
    // The row whose "Imprimer" was pressed last, -1 before any.
    property int printedRow: -1

    spacing: PellixTheme.largeSpacing

    // Where the keyboard goes when the control that had it went away: after a print, the
    // button of the job that now stands at the printed one's place (or its row while printing
    // is not allowed); otherwise, or with no job left, the chosen filter.
    function nextStep() {
        if (tab.printedRow >= 0) {
            const from = Math.min(tab.printedRow, jobs.count - 1)
            for (let i = from; i >= 0 && i < jobs.count; ++i) {
                const row = jobs.itemAt(i)
                if (row && row.printButton.visible && row.printButton.enabled)
                    return row.printButton
            }
            const row = from >= 0 ? jobs.itemAt(from) : null
            if (row && row.visible)
                return row
        }
        return null
    }
    // The filter chip on display.
    function chosenFilter() {
        return filters.itemAt(tab.screenModel.queueFilter)
    }

    // --- no connection yet
    EmptyPanel {
        objectName: "queueWelcomePanel"
        Layout.fillWidth: true
        visible: !tab.screenModel.hasActiveConnection
        icon: Icons.link
        title: "Relier ce poste à Pellix"
        body: "Connecter une instance, choisir l’imprimante et recevoir les étiquettes envoyées par l’équipe. La connexion sera mémorisée sur cet appareil."
        action: Component {
            ScreenButton {
                objectName: "connectPellixButton"
                kind: "filled"
                glyph: Icons.add
                text: "Connecter Pellix"
                enabled: tab.screenModel.initialized
                onClicked: tab.screenModel.connect(false)
            }
        }
    }
    Text {
        objectName: "startSteps"
        Layout.fillWidth: true
        visible: !tab.screenModel.hasActiveConnection
        text: "1. Connecter Pellix     2. Choisir l’imprimante     3. Recevoir les étiquettes"
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: PellixTheme.bodyMedium
        color: Tone.neutral
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // --- the station and its mode
    SectionCard {
        objectName: "stationCard"
        Layout.fillWidth: true
        visible: tab.screenModel.hasActiveConnection

        ColumnLayout {
            width: parent.width
            spacing: PellixTheme.rowSpacing

            RowLayout {
                Layout.fillWidth: true
                spacing: PellixTheme.rowSpacing
                Rectangle {
                    width: PellixTheme.iconBoxSize
                    height: PellixTheme.iconBoxSize
                    radius: PellixTheme.iconBoxRadius
                    color: Tone.faint(Tone.accent, 0.12)
                    MaterialIcon {
                        anchors.centerIn: parent
                        glyph: Icons.desktop
                        size: PellixTheme.iconSize
                        color: Tone.accent
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: PellixTheme.tinySpacing
                    Text {
                        objectName: "stationDevice"
                        Layout.fillWidth: true
                        text: tab.screenModel.deviceName
                        font.pixelSize: PellixTheme.titleMedium
                        font.weight: Font.DemiBold
                        color: PellixTheme.ink
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        objectName: "stationPrinter"
                        Layout.fillWidth: true
                        text: tab.screenModel.stationPrinterLine
                        font.pixelSize: PellixTheme.bodyMedium
                        color: Tone.neutral
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                ScreenButton {
                    objectName: "configureButton"
                    kind: "text"
                    text: "Configurer"
                    enabled: !tab.screenModel.busy
                    onClicked: tab.screenModel.navigate(2)
                }
            }

            Rectangle {
                Layout.fillWidth: true
                height: 1
                color: PellixTheme.border
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: PellixTheme.rowSpacing
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: PellixTheme.tinySpacing
                    Text {
                        objectName: "modeTitle"
                        Layout.fillWidth: true
                        text: tab.screenModel.modeTitle
                        font.pixelSize: PellixTheme.titleMedium
                        font.weight: Font.DemiBold
                        color: PellixTheme.ink
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        objectName: "modeSubtitle"
                        Layout.fillWidth: true
                        text: tab.screenModel.modeSubtitle
                        font.pixelSize: PellixTheme.bodyMedium
                        color: Tone.neutral
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Switch {
                    id: automaticSwitch
                    objectName: "automaticSwitch"
                    checked: tab.screenModel.automatic
                    enabled: tab.screenModel.dispatchAllowed
                    focusPolicy: Qt.StrongFocus
                    // Named by what it turns on, so that "checked" reads the right way round;
                    // the mode line beside it says the same in full.
                    readonly property int accessibleRole: Accessible.CheckBox
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: "Impression automatique"
                    Accessible.description: tab.screenModel.modeSubtitle
                    Accessible.checkable: true
                    Accessible.checked: checked
                    Keys.onReturnPressed: toggle(), toggled()
                    Keys.onEnterPressed: toggle(), toggled()
                    // A track and a round handle that show on the white card, on or off.
                    indicator: Rectangle {
                        implicitWidth: 46
                        implicitHeight: 26
                        x: automaticSwitch.leftPadding
                        y: (automaticSwitch.height - height) / 2
                        radius: height / 2
                        color: automaticSwitch.checked
                               ? (automaticSwitch.enabled ? Tone.accent : Tone.faint(Tone.accent, 0.35))
                               : (automaticSwitch.enabled ? PellixTheme.outline : PellixTheme.border)
                        border.width: automaticSwitch.visualFocus ? 2 : 0
                        border.color: PellixTheme.ink
                        Rectangle {
                            width: 20
                            height: 20
                            radius: 10
                            y: 3
                            x: automaticSwitch.checked ? parent.width - width - 3 : 3
                            color: automaticSwitch.enabled ? PellixTheme.surface : PellixTheme.disabledSurface
                            Behavior on x { NumberAnimation { duration: 120 } }
                        }
                    }
                    onToggled: {
                        tab.screenModel.setAutomatic(checked)
                        // The engine decides; the switch shows its answer.
                        checked = Qt.binding(() => tab.screenModel.automatic)
                    }
                }
            }
        }
    }

    // --- filters
    RowLayout {
        Layout.fillWidth: true
        visible: tab.screenModel.hasActiveConnection
        spacing: PellixTheme.spacing
        Flow {
            Layout.fillWidth: true
            spacing: PellixTheme.spacing
            Repeater {
                id: filters
                model: tab.screenModel.filterLabels
                FilterChip {
                    required property int index
                    required property string modelData
                    objectName: "filterChip" + index
                    text: modelData
                    selected: tab.screenModel.queueFilter === index
                    onClicked: tab.screenModel.queueFilter = index
                }
            }
        }
        ScreenButton {
            objectName: "refreshJobsButton"
            Layout.alignment: Qt.AlignTop
            kind: "icon"
            glyph: Icons.refresh
            tip: "Actualiser les impressions"
            enabled: !tab.screenModel.busy
            onClicked: tab.screenModel.refresh()
        }
    }

    // --- jobs of the filter
    EmptyPanel {
        objectName: "queueEmptyPanel"
        Layout.fillWidth: true
        visible: tab.screenModel.hasActiveConnection && tab.screenModel.jobRows.count === 0
        icon: tab.screenModel.queueFilter === 1 ? Icons.taskDone : Icons.inbox
        title: ["La file est à jour", "Aucune intervention nécessaire",
                "Aucune impression terminée"][tab.screenModel.queueFilter]
        body: tab.screenModel.queueFilter === 0
              ? "Les étiquettes envoyées à ce poste depuis Pellix apparaîtront ici automatiquement."
              : "Les impressions de cette connexion sont regroupées ici."
    }
    Repeater {
        id: jobs
        model: tab.screenModel.hasActiveConnection ? tab.screenModel.jobRows : []
        JobRow {
            required property var model
            required property int index
            objectName: "jobRow"
            Layout.fillWidth: true
            job: model
            dispatchAllowed: tab.screenModel.dispatchAllowed
            onPrintRequested: id => {
                tab.printedRow = index
                tab.screenModel.print(id)
            }
            onVerifyRequested: tab.screenModel.openPellix()
        }
    }

    Text {
        objectName: "syncLine"
        Layout.fillWidth: true
        visible: tab.screenModel.hasActiveConnection
        text: tab.screenModel.syncLine
        font.pixelSize: PellixTheme.bodySmall
        color: Tone.neutral
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
