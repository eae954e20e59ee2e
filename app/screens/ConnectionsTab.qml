import QtQuick
import QtQuick.Layouts
import Pellix.App

// The "Connexions" tab: the paired instances, the active one marked; another can be made active
// or one removed from this station.
ColumnLayout {
    id: tab

    property RelayScreenModel screenModel

    spacing: PellixTheme.largeSpacing

    ColumnLayout {
        Layout.fillWidth: true
        spacing: PellixTheme.smallSpacing
        RowLayout {
            Layout.fillWidth: true
            spacing: PellixTheme.mediumSpacing
            Text {
                Layout.fillWidth: true
                text: "Instances et firmes mémorisées"
                font.pixelSize: PellixTheme.titleLarge
                font.weight: Font.DemiBold
                color: PellixTheme.ink
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ScreenButton {
                objectName: "addConnectionButton"
                kind: "filled"
                glyph: Icons.add
                text: "Ajouter"
                enabled: tab.screenModel.canAddConnection
                onClicked: tab.screenModel.connect(false)
            }
        }
        Text {
            Layout.fillWidth: true
            text: "Seule la connexion active reçoit des impressions sur ce poste. Le changement de firme suspend l’impression automatique."
            font.pixelSize: PellixTheme.bodyMedium
            color: Tone.neutral
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    EmptyPanel {
        objectName: "connectionsEmptyPanel"
        Layout.fillWidth: true
        visible: tab.screenModel.connectionRows.count === 0
        icon: Icons.business
        title: "Aucune connexion enregistrée"
        body: "Ajouter l’adresse de votre espace Pellix pour commencer."
        action: Component {
            ScreenButton {
                objectName: "connectionsConnectButton"
                kind: "outlined"
                text: "Connecter Pellix"
                onClicked: tab.screenModel.connect(false)
            }
        }
    }

    Repeater {
        model: tab.screenModel.connectionRows
        SectionCard {
            id: card
            required property var model
            objectName: "connectionCard"
            Layout.fillWidth: true

            ColumnLayout {
                width: parent.width
                spacing: PellixTheme.smallSpacing
                RowLayout {
                    Layout.fillWidth: true
                    spacing: PellixTheme.mediumSpacing
                    Text {
                        objectName: "connectionFirm"
                        Layout.fillWidth: true
                        text: card.model.firmName
                        font.pixelSize: PellixTheme.titleMedium
                        font.weight: Font.DemiBold
                        color: PellixTheme.ink
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    StatusBadge {
                        objectName: "activeConnectionBadge"
                        visible: card.model.active
                        label: "Connexion active"
                        color: Tone.accent
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: card.model.url
                    font.pixelSize: PellixTheme.bodyMedium
                    color: Tone.neutral
                    wrapMode: Text.WrapAnywhere
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    Layout.fillWidth: true
                    text: card.model.deviceName
                    font.pixelSize: PellixTheme.bodyMedium
                    color: PellixTheme.ink
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Flow {
                    Layout.fillWidth: true
                    Layout.topMargin: PellixTheme.spacing
                    spacing: PellixTheme.spacing
                    ScreenButton {
                        objectName: "useConnectionButton"
                        visible: !card.model.active
                        kind: "outlined"
                        text: "Utiliser cette connexion"
                        enabled: !tab.screenModel.busy
                        onClicked: tab.screenModel.useConnection(card.model.key)
                    }
                    ScreenButton {
                        objectName: "forgetConnectionButton"
                        kind: "text"
                        text: "Retirer de cet appareil"
                        enabled: !tab.screenModel.busy
                        onClicked: tab.screenModel.forget(card.model.key)
                    }
                }
            }
        }
    }
}
