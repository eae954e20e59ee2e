import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The root of the user interface: the frame around every screen.
Page {
    id: root

    Material.theme: Material.Light
    Material.primary: "#101827"
    Material.accent: "#3C82F5"
    Material.background: "#F7F8FC"

    background: Rectangle { color: "#F7F8FC" }

    header: ToolBar {
        Material.background: "white"
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            spacing: 12
            Image {
                source: "qrc:/app/assets/brand/pellix-mark.png"
                sourceSize.height: 28
                fillMode: Image.PreserveAspectFit
            }
            Label {
                text: "Pellix Print"
                color: "#101827"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: "#E5E7EB"
        }
    }

    // Read while the first frame is built: this creates the relay engine, which starts at once.
    readonly property var relay: appScope.relayState

    Pane {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 560)
        padding: 24
        background: Rectangle {
            color: "white"
            radius: 12
            border.color: "#E5E7EB"
        }
        ColumnLayout {
            anchors.fill: parent
            spacing: 8
            Label {
                text: "Station d’impression"
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: "#101827"
            }
            Label {
                text: root.relay.error !== ""
                      ? root.relay.error
                      : (root.relay.initialized ? "Station prête." : "Chargement…")
                color: root.relay.error !== "" ? "#DC2626" : "#4B5563"
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Label {
                visible: root.relay.initialized
                text: root.relay.queuedCount + " étiquette(s) en attente · "
                      + root.relay.reviewCount + " à vérifier"
                color: "#4B5563"
            }
        }
    }
}
