import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// The "Imprimante" tab: the printer of the station and the paper confirmation, then the way to
// the verification tools.
ColumnLayout {
    id: tab

    property RelayScreenModel screenModel

    spacing: PellixTheme.largeSpacing

    SectionCard {
        objectName: "printerTabCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: PellixTheme.mediumSpacing

            ColumnLayout {
                Layout.fillWidth: true
                spacing: PellixTheme.smallSpacing
                Text {
                    Layout.fillWidth: true
                    text: "Imprimante du poste"
                    font.pixelSize: PellixTheme.titleLarge
                    font.weight: Font.DemiBold
                    color: PellixTheme.ink
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    Layout.fillWidth: true
                    text: "La MUNBYN 130B se connecte directement en USB, sans installation de pilote."
                    font.pixelSize: PellixTheme.bodyMedium
                    color: Tone.neutral
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            Text {
                objectName: "noPrinterLine"
                Layout.fillWidth: true
                visible: tab.screenModel.printerEntries.count === 0
                text: "Aucune imprimante détectée. Brancher le câble USB et allumer l’imprimante, puis relancer la recherche."
                font.pixelSize: PellixTheme.bodyMedium
                color: PellixTheme.ink
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: tab.screenModel.printerEntries.count > 0
                spacing: PellixTheme.compactSpacing
                Text {
                    text: "Imprimante sélectionnée"
                    font.pixelSize: PellixTheme.bodySmall
                    font.weight: Font.DemiBold
                    color: Tone.neutral
                    Accessible.ignored: true
                }
                // Bound to the list model, which changes its rows in place: the field stays the
                // same item, and keeps the focus, whatever the list or the choice becomes.
                ComboBox {
                    id: field
                    objectName: "printerField"
                    Layout.fillWidth: true
                    Layout.maximumWidth: 520
                    model: tab.screenModel.printerEntries
                    textRole: "text"
                    valueRole: "id"
                    currentIndex: tab.screenModel.printerIndex
                    enabled: !tab.screenModel.busy
                    focusPolicy: Qt.StrongFocus
                    font.pixelSize: PellixTheme.bodyLarge
                    // Its value is the printer shown; the entry under the keyboard is said as
                    // the list moves.
                    Accessible.role: Accessible.ComboBox
                    Accessible.name: "Imprimante sélectionnée"
                    onHighlightedIndexChanged: {
                        if (popup.visible && highlightedIndex >= 0)
                            Announcements.polite(textAt(highlightedIndex))
                    }
                    onActivated: index => {
                        // Taken: the field shows it until the engine announces it. Refused: the
                        // field shows the engine's choice again.
                        if (!tab.screenModel.choosePrinter(valueAt(index))) {
                            currentIndex = Qt.binding(() => tab.screenModel.printerIndex)
                        }
                    }
                    delegate: ItemDelegate {
                        required property var model
                        required property int index
                        objectName: "printerOption"
                        width: ListView.view ? ListView.view.width : implicitWidth
                        text: model.text
                        font.pixelSize: PellixTheme.bodyLarge
                        highlighted: field.highlightedIndex === index
                        Accessible.name: text
                    }
                    background: Rectangle {
                        implicitWidth: 240
                        implicitHeight: PellixTheme.fieldHeight
                        radius: PellixTheme.fieldRadius
                        color: PellixTheme.surface
                        border.width: field.activeFocus ? 2 : 1
                        border.color: field.activeFocus ? PellixTheme.focusOutline
                                                        : PellixTheme.border
                    }
                }
            }

            ScreenButton {
                objectName: "searchPrintersButton"
                kind: "outlined"
                glyph: Icons.refresh
                text: "Rechercher les imprimantes"
                enabled: !tab.screenModel.busy
                onClicked: tab.screenModel.refreshPrinters()
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: PellixTheme.smallSpacing
                height: 1
                color: PellixTheme.border
            }
            Text {
                Layout.fillWidth: true
                text: "Avant la première impression"
                font.pixelSize: PellixTheme.titleMedium
                font.weight: Font.DemiBold
                color: PellixTheme.ink
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            CheckBox {
                id: paperCheck
                objectName: "paperCheckBox"
                Layout.fillWidth: true
                text: "Papier 100 × 150 chargé et imprimante prête"
                checked: tab.screenModel.paperReady
                enabled: tab.screenModel.paperCheckEnabled
                focusPolicy: Qt.StrongFocus
                Accessible.name: text
                Accessible.description: paperHint.text
                Keys.onReturnPressed: toggle(), toggled()
                Keys.onEnterPressed: toggle(), toggled()
                onToggled: {
                    // An undecided state counts as not confirmed.
                    tab.screenModel.setPaperReady(checkState === Qt.Checked)
                    checked = Qt.binding(() => tab.screenModel.paperReady)
                }
                contentItem: Column {
                    leftPadding: paperCheck.indicator.width + paperCheck.spacing
                    spacing: PellixTheme.tinySpacing
                    Text {
                        width: parent.width - parent.leftPadding
                        text: paperCheck.text
                        font.pixelSize: PellixTheme.bodyLarge
                        color: paperCheck.enabled ? PellixTheme.ink : PellixTheme.disabledInk
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                    Text {
                        id: paperHint
                        width: parent.width - parent.leftPadding
                        text: "Cette confirmation est demandée à chaque ouverture de l’app."
                        font.pixelSize: PellixTheme.bodyMedium
                        color: Tone.neutral
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                }
            }

            ScreenButton {
                objectName: "showJobsButton"
                kind: "filled"
                glyph: Icons.arrowForward
                glyphAfter: true
                text: "Voir les impressions"
                enabled: tab.screenModel.showJobsEnabled
                onClicked: tab.screenModel.navigate(0)
            }
        }
    }

    SectionCard {
        objectName: "verificationCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: PellixTheme.mediumSpacing
            ColumnLayout {
                Layout.fillWidth: true
                spacing: PellixTheme.smallSpacing
                Text {
                    Layout.fillWidth: true
                    text: "Contrôler le rendu"
                    font.pixelSize: PellixTheme.titleLarge
                    font.weight: Font.DemiBold
                    color: PellixTheme.ink
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    Layout.fillWidth: true
                    text: "Imprimer une mire ou un PDF local pour vérifier le papier, la taille et la lisibilité. Aucun test n’est envoyé sans action explicite."
                    font.pixelSize: PellixTheme.bodyMedium
                    color: Tone.neutral
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            ScreenButton {
                objectName: "diagnosticButton"
                kind: "outlined"
                glyph: Icons.tune
                text: "Ouvrir les outils de vérification"
                enabled: !tab.screenModel.busy
                onClicked: tab.screenModel.diagnostic()
            }
        }
    }
}
