import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// The strip above every screen that shows the update workflow and offers its actions: a text,
// then "Vérifier", "Vérification…", "Mettre à jour" or "Plus tard" as the workflow allows, in
// one row that wraps when the window is narrow.
Rectangle {
    id: banner

    // The update workflow shown; the shell gives the station's.
    property alias updateState: decisions.updateState

    // One height for the text line and the buttons, whether buttons show or not, so the screens
    // below do not move as the workflow changes.
    readonly property int lineHeight: 40

    implicitHeight: row.implicitHeight + 12
    color: PellixTheme.surface

    Behavior on color {
        ColorAnimation { duration: PellixTheme.animationDuration }
    }

    UpdateBannerModel {
        id: decisions
    }

    Flow {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: PellixTheme.largeSpacing
        anchors.rightMargin: PellixTheme.largeSpacing
        spacing: PellixTheme.spacing

        Label {
            objectName: "updateBannerText"
            width: Math.min(implicitWidth, row.width)
            height: Math.max(implicitHeight, banner.lineHeight)
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            text: decisions.text
            color: PellixTheme.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Button {
            objectName: "updateBannerAction"
            visible: decisions.hasAction
            text: decisions.actionLabel
            enabled: decisions.actionEnabled
            // Text buttons in the accent colour, so they read as actions beside the text.
            flat: true
            highlighted: true
            // No room kept for a shadow: the banner stays as low as its content.
            topInset: 0
            bottomInset: 0
            implicitHeight: banner.lineHeight
            Accessible.name: text
            onClicked: decisions.activate()
        }

        Button {
            objectName: "updateBannerLater"
            visible: decisions.hasLater
            text: "Plus tard"
            flat: true
            highlighted: true
            topInset: 0
            bottomInset: 0
            implicitHeight: banner.lineHeight
            Accessible.name: text
            onClicked: decisions.postpone()
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: PellixTheme.border
    }
}
