import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// The strip above every screen that shows the update workflow. Until the station checks for
// updates it shows its idle state.
Rectangle {
    id: banner

    implicitHeight: row.implicitHeight + 12
    color: PellixTheme.surface

    Behavior on color {
        ColorAnimation { duration: PellixTheme.animationDuration }
    }

    Flow {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8

        Label {
            objectName: "updateBannerText"
            height: Math.max(implicitHeight, 40)
            verticalAlignment: Text.AlignVCenter
            text: "Mises à jour"
            color: PellixTheme.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: PellixTheme.border
    }
}
