import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellix.App

// The verification tool for the label printer, pushed over the relay screen: choose the printer,
// prepare the calibration label or pick a PDF, look at its preview, confirm the paper and print
// one copy. It draws the manual print state and keeps nothing itself; every decision is made by
// PrinterScreenLogic. Emits closed() when it leaves the navigator.
Page {
    id: page
    objectName: "printerScreen"

    signal closed

    StackView.onRemoved: page.closed()

    background: Rectangle { color: PellixTheme.page }

    PrinterScreenLogic {
        id: logic
        state: AppScope.printState
    }

    // A text that can be selected and copied, but not edited.
    component SelectableText: TextEdit {
        readOnly: true
        selectByMouse: true
        selectByKeyboard: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        font.pixelSize: PellixTheme.bodyMedium
        color: PellixTheme.ink
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    header: ToolBar {
        Material.foreground: PellixTheme.ink
        background: Rectangle {
            implicitHeight: 56
            color: PellixTheme.surface
        }
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: PellixTheme.largeSpacing
            spacing: PellixTheme.smallSpacing
            ToolButton {
                objectName: "printerScreenBack"
                text: Icons.arrowBack
                font.family: Icons.family
                font.pixelSize: PellixTheme.headlineSmall
                focusPolicy: Qt.StrongFocus
                ToolTip.text: "Retour"
                ToolTip.visible: hovered || visualFocus
                Accessible.role: Accessible.Button
                Accessible.name: "Retour"
                onClicked: page.StackView.view.pop()
            }
            Label {
                text: "Imprimante"
                font.pixelSize: PellixTheme.titleLarge
                color: PellixTheme.ink
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                text: "Vérification du rendu"
                font.pixelSize: PellixTheme.bodyMedium
                color: PellixTheme.ink
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: PellixTheme.border
        }
    }

    Flickable {
        id: scroller
        objectName: "printerScreenScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: body.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            objectName: "printerScreenBody"
            readonly property int margin: PellixTheme.pageMargin
            // Both blocks side by side only when each keeps a comfortable width.
            readonly property bool wide: width >= 420 + 24 + 380

            width: Math.min(scroller.width - margin * 2, 1180)
            x: Math.round((scroller.width - width) / 2)
            spacing: PellixTheme.largeSpacing

            Item { Layout.preferredHeight: 8 }

            Label {
                text: "Votre imprimante, directement"
                font.pixelSize: PellixTheme.headlineMedium
                color: PellixTheme.ink
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                text: "Préparer une étiquette et vérifier l’impression sur la MUNBYN RealWriter 130B."
                font.pixelSize: PellixTheme.bodyLarge
                color: PellixTheme.ink
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.topMargin: -8
            }

            GridLayout {
                columns: body.wide ? 2 : 1
                columnSpacing: PellixTheme.pageMargin
                rowSpacing: PellixTheme.largeSpacing
                Layout.fillWidth: true

                ColumnLayout {
                    spacing: PellixTheme.largeSpacing
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop

                    // --- printer card
                    SectionCard {
                        objectName: "printerCard"
                        Layout.fillWidth: true

                        ColumnLayout {
                            width: parent.width
                            spacing: PellixTheme.smallSpacing

                            RowLayout {
                                spacing: PellixTheme.mediumSpacing
                                Layout.fillWidth: true
                                MaterialIcon { glyph: Icons.usb; color: PellixTheme.ink }
                                Label {
                                    text: "Connexion USB"
                                    font.pixelSize: PellixTheme.titleMedium
                                    font.weight: Font.DemiBold
                                    color: PellixTheme.ink
                                    Layout.fillWidth: true
                                }
                                ToolButton {
                                    objectName: "refreshPrinters"
                                    text: Icons.refresh
                                    font.family: Icons.family
                                    font.pixelSize: PellixTheme.titleLarge
                                    focusPolicy: Qt.StrongFocus
                                    enabled: logic.controlsEnabled
                                    ToolTip.text: "Actualiser"
                                    ToolTip.visible: hovered || visualFocus
                                    Accessible.role: Accessible.Button
                                    Accessible.name: "Actualiser"
                                    onClicked: logic.refresh()
                                }
                            }

                            Label {
                                objectName: "noPrinterHint"
                                visible: logic.noPrinter
                                text: "Aucune 130B détectée. Brancher le câble USB et allumer l’imprimante."
                                color: Tone.neutral
                                font.pixelSize: PellixTheme.bodyMedium
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }

                            // The lines stay in place while their printers stay listed, so a click or
                            // the keyboard focus is never lost to a change of the state.
                            Repeater {
                                model: logic.printers
                                // A choice among the listed printers; the chosen one carries the mark.
                                delegate: RadioDelegate {
                                    id: line
                                    required property var model
                                    readonly property var entry: model
                                    readonly property string subtitle: entry.subtitle || ""
                                    objectName: "printerLine"
                                    enabled: logic.controlsEnabled
                                    focusPolicy: Qt.StrongFocus
                                    checkable: false
                                    checked: entry.chosen === true
                                    text: entry.title || ""
                                    Layout.fillWidth: true
                                    Layout.leftMargin: -8
                                    Layout.rightMargin: -8
                                    leftPadding: PellixTheme.spacing
                                    rightPadding: PellixTheme.spacing
                                    Accessible.name: text
                                    Accessible.description: subtitle
                                    onClicked: logic.selectPrinter(entry.id)
                                    indicator: null
                                    contentItem: RowLayout {
                                        spacing: PellixTheme.mediumSpacing
                                        ColumnLayout {
                                            spacing: PellixTheme.tinySpacing
                                            Layout.fillWidth: true
                                            Label {
                                                text: line.text
                                                font.pixelSize: PellixTheme.bodyLarge
                                                color: PellixTheme.ink
                                                wrapMode: Text.Wrap
                                                Layout.fillWidth: true
                                            }
                                            Label {
                                                objectName: "printerSubtitle"
                                                text: line.subtitle
                                                font.pixelSize: PellixTheme.bodyMedium
                                                color: Tone.neutral
                                                wrapMode: Text.Wrap
                                                Layout.fillWidth: true
                                            }
                                        }
                                        MaterialIcon {
                                            objectName: "chosenPrinterMark"
                                            visible: line.checked
                                            glyph: Icons.checkCircle
                                            color: Tone.accent
                                        }
                                    }
                                }
                            }
                        }
                    }

                    // --- preparation card
                    SectionCard {
                        objectName: "preparationCard"
                        Layout.fillWidth: true

                        ColumnLayout {
                            width: parent.width
                            spacing: PellixTheme.mediumSpacing

                            Label {
                                text: "Préparer l’étiquette"
                                font.pixelSize: PellixTheme.titleMedium
                                font.weight: Font.DemiBold
                                color: PellixTheme.ink
                                Layout.fillWidth: true
                            }

                            ColumnLayout {
                                spacing: PellixTheme.smallSpacing
                                Layout.fillWidth: true
                                Label {
                                    text: "Papier de calibration"
                                    font.pixelSize: PellixTheme.bodySmall
                                    color: Tone.neutral
                                    Accessible.ignored: true
                                }
                                ComboBox {
                                    id: paperField
                                    objectName: "paperField"
                                    model: logic.paperTexts
                                    currentIndex: logic.paperIndex
                                    enabled: logic.controlsEnabled
                                    font.pixelSize: PellixTheme.bodyLarge
                                    Accessible.name: "Papier de calibration"
                                    Layout.fillWidth: true
                                    topInset: 0
                                    bottomInset: 0
                                    background: Rectangle {
                                        implicitWidth: 200
                                        implicitHeight: PellixTheme.fieldHeight
                                        radius: PellixTheme.fieldRadius
                                        color: PellixTheme.surface
                                        border.width: paperField.activeFocus ? 2 : 1
                                        border.color: paperField.activeFocus ? PellixTheme.focusOutline
                                                                            : PellixTheme.border
                                    }
                                    onActivated: index => {
                                        logic.choosePaper(index)
                                        currentIndex = Qt.binding(() => logic.paperIndex)
                                    }
                                }
                            }

                            ScreenButton {
                                look: "tool"
                                kind: "outlined"
                                objectName: "prepareTest"
                                text: "Préparer une étiquette de test"
                                glyph: Icons.ruler
                                enabled: logic.controlsEnabled
                                Layout.fillWidth: true
                                onClicked: logic.prepareTest()
                            }
                            ScreenButton {
                                look: "tool"
                                kind: "outlined"
                                objectName: "choosePdf"
                                text: "Choisir un PDF"
                                glyph: Icons.pdf
                                enabled: logic.controlsEnabled
                                Layout.fillWidth: true
                                onClicked: logic.selectPdf()
                            }

                            Label {
                                text: "Le PDF conserve sa taille réelle. Une seule page, un seul exemplaire."
                                color: Tone.neutral
                                font.pixelSize: PellixTheme.bodyMedium
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }

                            CheckBox {
                                id: paperCheck
                                objectName: "paperConfirmed"
                                text: "Papier chargé au format du PDF et capot fermé"
                                checked: logic.confirmChecked
                                enabled: logic.confirmEnabled
                                Accessible.name: text
                                Layout.fillWidth: true
                                Layout.leftMargin: -8
                                onToggled: {
                                    logic.confirmPaper(checkState)
                                    checked = Qt.binding(() => logic.confirmChecked)
                                }
                                contentItem: Label {
                                    leftPadding: paperCheck.indicator.width + paperCheck.spacing
                                    text: paperCheck.text
                                    font.pixelSize: PellixTheme.bodyMedium
                                    color: paperCheck.enabled ? PellixTheme.ink : PellixTheme.materialDisabledInk
                                    wrapMode: Text.Wrap
                                    verticalAlignment: Text.AlignVCenter
                                }
                            }

                            ScreenButton {
                                look: "tool"
                                kind: "filled"
                                objectName: "printOne"
                                text: "Imprimer un exemplaire"
                                glyph: Icons.print
                                enabled: logic.printEnabled
                                Layout.fillWidth: true
                                onClicked: logic.print()
                            }
                        }
                    }
                }

                // --- preview card
                SectionCard {
                    objectName: "previewCard"
                    Layout.fillWidth: !body.wide
                    Layout.preferredWidth: body.wide ? 380 : -1
                    Layout.alignment: Qt.AlignTop

                    ColumnLayout {
                        width: parent.width
                        spacing: PellixTheme.spacing

                        Label {
                            text: "Aperçu"
                            font.pixelSize: PellixTheme.titleMedium
                            font.weight: Font.DemiBold
                            color: PellixTheme.ink
                            Layout.fillWidth: true
                        }

                        Rectangle {
                            objectName: "previewPlaceholder"
                            visible: !logic.hasLabel
                            color: PellixTheme.page
                            radius: PellixTheme.fieldRadius
                            border.color: PellixTheme.border
                            Layout.fillWidth: true
                            Layout.preferredHeight: 220
                            Label {
                                anchors.centerIn: parent
                                width: parent.width - 32
                                text: "Préparer un test ou choisir un PDF."
                                horizontalAlignment: Text.AlignHCenter
                                color: Tone.neutral
                                font.pixelSize: PellixTheme.bodyMedium
                                wrapMode: Text.Wrap
                            }
                        }

                        Label {
                            objectName: "labelName"
                            visible: logic.hasLabel
                            text: logic.labelName
                            font.pixelSize: PellixTheme.bodyLarge
                            font.weight: Font.Medium
                            color: PellixTheme.ink
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Label {
                            objectName: "labelSize"
                            visible: logic.hasLabel
                            text: logic.labelSize
                            font.pixelSize: PellixTheme.bodyMedium
                            color: Tone.neutral
                            Layout.fillWidth: true
                        }
                        Image {
                            objectName: "labelPreview"
                            visible: logic.hasLabel
                            source: logic.previewSource
                            fillMode: Image.PreserveAspectFit
                            smooth: true
                            mipmap: true
                            asynchronous: false
                            Accessible.role: Accessible.Graphic
                            Accessible.name: "Aperçu de " + logic.labelName
                            Layout.fillWidth: true
                            Layout.preferredHeight: width * logic.previewRatio
                            Rectangle {
                                anchors.fill: parent
                                color: "transparent"
                                border.color: PellixTheme.border
                            }
                        }
                    }
                }
            }

            ProgressBar {
                objectName: "printerProgress"
                visible: logic.busy
                indeterminate: true
                Accessible.name: "Opération en cours"
                Layout.fillWidth: true
            }

            SelectableText {
                objectName: "printOutcome"
                visible: logic.hasOutcome
                text: logic.outcome
                font.pixelSize: PellixTheme.bodyLarge
                Layout.fillWidth: true
                onTextChanged: Announcements.polite(text)
            }

            SelectableText {
                objectName: "printError"
                visible: logic.hasError
                text: logic.error
                color: Tone.danger
                Layout.fillWidth: true
                onTextChanged: Announcements.assertive(text)
            }

            Label {
                text: "Outil de vérification · Un seul exemplaire par action"
                color: Tone.neutral
                font.pixelSize: PellixTheme.bodySmall
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.bottomMargin: PellixTheme.pageMargin
            }
        }
    }
}
