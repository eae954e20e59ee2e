import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// The main screen: the relay engine's state and the person's actions on it.
Page {
    id: screen

    // Read while the first frame is built: this creates the relay engine, which starts at once.
    readonly property var relay: appScope.relayState

    background: Rectangle { color: PellixTheme.page }

    SectionCard {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 560)
        ColumnLayout {
            width: parent.width
            spacing: 8
            Label {
                text: "Station d’impression"
                font.pixelSize: PellixTheme.titleLarge
                font.weight: Font.DemiBold
                color: PellixTheme.ink
            }
            Label {
                Layout.fillWidth: true
                text: screen.relay.error !== ""
                      ? screen.relay.error
                      : (screen.relay.initialized ? "Station prête." : "Chargement…")
                color: screen.relay.error !== "" ? Tone.danger : Tone.neutral
                wrapMode: Text.WordWrap
            }
            StatusBadge {
                visible: screen.relay.initialized
                label: screen.relay.queuedCount + " en cours · " + screen.relay.reviewCount + " à vérifier"
                color: Tone.accent
            }
        }
    }
}
