import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// Pairs this station with a Pellix instance. Open it with open(); it ends with finished(added).
// Entry state while the holder is empty (address and code, a pasted link, or the instance's page
// in the browser); confirmation state while it holds an invitation.
ModalSheet {
    id: dialog

    // The relay screen's holder: a link that arrives while the dialog is open replaces what it
    // shows.
    property InvitationHolder invitation

    signal finished(bool added)

    // A field's label above it; the field itself carries the label as its accessible name.
    component FieldLabel: Text {
        Layout.fillWidth: true
        font.pixelSize: PellixTheme.bodyMedium
        font.weight: Font.Medium
        color: PellixTheme.ink
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }

    // A line of explanation in the neutral tone.
    component Note: Text {
        Layout.fillWidth: true
        font.pixelSize: PellixTheme.bodyMedium
        color: Tone.neutral
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // True in the confirmation state; the model notifies more often than the state changes.
    readonly property bool confirming: dialogModel.confirming

    title: dialogModel.title
    objectName: "connectionDialog"

    // What is being confirmed, read with the dialog and announced when the confirmation shows.
    readonly property string confirmationSummary: {
        if (!dialogModel.confirming || !dialog.invitation)
            return ""
        const parts = ["Instance\u00A0: " + dialog.invitation.instance]
        if (dialog.invitation.hasFirm)
            parts.push("Firme\u00A0: " + dialog.invitation.firm)
        if (dialogModel.deviceLine !== "")
            parts.push("Poste\u00A0: " + dialogModel.deviceLine)
        return parts.join(". ") + "."
    }
    Accessible.description: confirmationSummary
    onConfirmationSummaryChanged: if (visible) Announcements.polite(confirmationSummary)

    // Escape is "Annuler".
    Keys.onEscapePressed: event => {
        if (cancelButton.enabled)
            dialogModel.cancel()
        event.accepted = true
    }

    // The other state takes the keyboard once it is laid out.
    onConfirmingChanged: if (visible) Qt.callLater(focusFirst)

    onVisibleChanged: {
        if (visible) {
            // Every opening starts blank, whatever the holder shows.
            dialogModel.reset()
            addressField.text = ""
            codeField.text = ""
            linkField.text = ""
            otherWays.expanded = false
            dialog.focusFirst()
            Announcements.polite(confirmationSummary)
        }
    }

    // The first control of the state on display takes the keyboard.
    function focusFirst() {
        if (dialogModel.confirming) {
            (dialogModel.canConnect ? connectButton : cancelButton).forceActiveFocus()
        } else {
            addressField.forceActiveFocus()
        }
    }

    ConnectionDialogModel {
        id: dialogModel
        invitation: dialog.invitation
        relay: AppScope.relayState
        browser: AppScope.browser
        shown: dialog.visible
        onFinished: added => {
            dialog.close()
            dialog.finished(added)
        }
    }

    // --- Entry state

    ColumnLayout {
        objectName: "entryContent"
        Layout.fillWidth: true
        spacing: PellixTheme.mediumSpacing
        visible: !dialogModel.confirming

        Note {
            text: "Dans Pellix, sur cet appareil ou un autre : ouvrir Impressions → Associer un poste. Reporter ici l’adresse et le code affichés."
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: PellixTheme.compactSpacing
            FieldLabel { text: addressField.label }
            PellixTextField {
                id: addressField
                objectName: "addressField"
                Layout.fillWidth: true
                label: "Adresse de votre Pellix"
                placeholderText: dialogModel.addressHint
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                                  | Qt.ImhNoPredictiveText
                onTextChanged: dialogModel.address = text
                onAccepted: codeField.forceActiveFocus()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: PellixTheme.compactSpacing
            FieldLabel { text: codeField.label }
            PellixTextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                label: "Code de connexion"
                placeholderText: "XXXX-XXXX-XXXX"
                inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
                onTextChanged: dialogModel.code = text
                onAccepted: dialogModel.importCode()
            }
            Note {
                text: "Valable 10 minutes · utilisable une seule fois"
                font.pixelSize: PellixTheme.bodySmall
            }
        }

        ScreenButton {
            objectName: "continueWithCode"
            look: "sheet"
            kind: "filled"
            text: "Continuer avec ce code"
            onClicked: dialogModel.importCode()
        }

        // The other ways: the instance's page in the browser, or a link pasted by hand.
        ColumnLayout {
            id: otherWays
            property bool expanded: false
            // What opens comes into view once laid out.
            onHeightChanged: if (expanded && dialog.visible) Qt.callLater(dialog.reveal, otherWays)
            Layout.fillWidth: true
            spacing: PellixTheme.spacing

            ScreenButton {
                id: otherWaysToggle
                look: "sheet"
                kind: "text"
                objectName: "otherWaysToggle"
                Layout.fillWidth: true
                text: "Autres façons de se connecter"
                leftPadding: 0
                rightPadding: PellixTheme.smallSpacing
                // An expander: says whether the other ways show.
                readonly property bool expanded: otherWays.expanded
                Accessible.role: Accessible.Button
                onClicked: otherWays.expanded = !otherWays.expanded
                contentItem: RowLayout {
                    spacing: PellixTheme.spacing
                    Text {
                        Layout.fillWidth: true
                        text: otherWaysToggle.text
                        font: otherWaysToggle.font
                        color: PellixTheme.ink
                        verticalAlignment: Text.AlignVCenter
                    }
                    MaterialIcon {
                        glyph: otherWays.expanded ? Icons.expandLess : Icons.expandMore
                        color: Tone.neutral
                    }
                }
            }

            ColumnLayout {
                objectName: "otherWaysContent"
                Layout.fillWidth: true
                spacing: PellixTheme.spacing
                visible: otherWays.expanded

                ScreenButton {
                    look: "sheet"
                    kind: "text"
                    objectName: "openPellixHere"
                    text: "Ouvrir Pellix sur cet appareil"
                    glyph: Icons.openInBrowser
                    onClicked: dialogModel.openPellix()
                }
                Note {
                    objectName: "browserOpenedHint"
                    visible: dialogModel.browserOpened
                    // No line break inside the guillemets.
                    text: "Dans Pellix, nommer le poste puis choisir «\u00A0Ouvrir Pellix Print\u00A0»."
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: PellixTheme.compactSpacing
                    FieldLabel { text: linkField.label }
                    PellixTextField {
                        id: linkField
                        objectName: "linkField"
                        Layout.fillWidth: true
                        label: "Coller un lien de connexion"
                        // The link carries the pairing token: never shown in clear.
                        echoMode: TextInput.Password
                        passwordCharacter: "•"
                        passwordMaskDelay: 0
                        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase
                                          | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
                        onTextChanged: dialogModel.link = text
                        onAccepted: dialogModel.importLink()
                    }
                }
                ScreenButton {
                    look: "sheet"
                    kind: "text"
                    objectName: "useLink"
                    text: "Utiliser ce lien"
                    onClicked: dialogModel.importLink()
                }
            }
        }
    }

    // --- Confirmation state

    ColumnLayout {
        objectName: "confirmationContent"
        Layout.fillWidth: true
        spacing: PellixTheme.largeSpacing
        visible: dialogModel.confirming

        Note {
            text: "Vérifier l’instance et le poste avant d’autoriser leur association."
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: PellixTheme.mediumSpacing
            MaterialIcon {
                Layout.alignment: Qt.AlignTop
                glyph: Icons.globe
                color: Tone.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: PellixTheme.tinySpacing
                Text {
                    text: "Instance"
                    font.pixelSize: PellixTheme.titleMedium
                    font.weight: Font.DemiBold
                    color: PellixTheme.ink
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                TextEdit {
                    objectName: "instanceText"
                    Layout.fillWidth: true
                    text: dialog.invitation ? dialog.invitation.instance : ""
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.pixelSize: PellixTheme.bodyMedium
                    color: Tone.neutral
                    selectionColor: PellixTheme.secondary
                    activeFocusOnTab: false
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        RowLayout {
            objectName: "firmLine"
            Layout.fillWidth: true
            spacing: PellixTheme.mediumSpacing
            visible: dialog.invitation !== null && dialog.invitation.hasFirm
            MaterialIcon {
                Layout.alignment: Qt.AlignTop
                glyph: Icons.business
                color: Tone.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: PellixTheme.tinySpacing
                Text {
                    objectName: "firmText"
                    Layout.fillWidth: true
                    text: dialog.invitation ? dialog.invitation.firm : ""
                    font.pixelSize: PellixTheme.titleMedium
                    font.weight: Font.DemiBold
                    color: PellixTheme.ink
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "deviceText"
                    Layout.fillWidth: true
                    text: dialogModel.deviceLine
                    font.pixelSize: PellixTheme.bodyMedium
                    color: Tone.neutral
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Note {
            text: "Cette connexion donne accès aux impressions de cette firme. Elle pourra être révoquée dans Pellix."
        }
    }

    Text {
        id: errorLine
        objectName: "dialogError"
        Layout.fillWidth: true
        visible: dialogModel.errorLine !== ""
        text: dialogModel.errorLine
        font.pixelSize: PellixTheme.bodyMedium
        color: PellixTheme.error
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
        onTextChanged: Announcements.assertive(errorLine.text)
    }

    actions: [
        ScreenButton {
            id: cancelButton
            look: "sheet"
            kind: "text"
            objectName: "dialogCancel"
            text: "Annuler"
            enabled: dialogModel.canCancel
            onClicked: dialogModel.cancel()
        },
        ScreenButton {
            look: "sheet"
            kind: "text"
            objectName: "dialogEdit"
            text: "Modifier"
            visible: dialogModel.confirming
            enabled: dialogModel.canEdit
            onClicked: dialogModel.edit()
        },
        ScreenButton {
            id: connectButton
            look: "sheet"
            kind: "filled"
            objectName: "dialogConnect"
            text: dialogModel.connectLabel
            visible: dialogModel.confirming
            enabled: dialogModel.canConnect
            onClicked: dialogModel.connect()
        }
    ]
}
