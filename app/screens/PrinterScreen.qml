import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellix.App

// The verification tool for the label printer, pushed over the relay screen. Emits closed()
// when it leaves the navigator.
Page {
    id: page

    signal closed

    StackView.onRemoved: page.closed()

    background: Rectangle { color: PellixTheme.page }

    header: ToolBar {
        Material.background: PellixTheme.surface
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "printerScreenBack"
                text: Icons.arrowBack
                font.family: Icons.family
                font.pixelSize: 24
                ToolTip.text: "Retour"
                ToolTip.visible: hovered
                Accessible.name: "Retour"
                onClicked: page.StackView.view.pop()
            }
            Label {
                text: "Imprimante"
                font.pixelSize: PellixTheme.titleLarge
                Layout.fillWidth: true
            }
        }
    }
}
