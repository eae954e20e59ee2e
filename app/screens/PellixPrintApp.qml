import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellix.App

// The root of the user interface: the update banner on top of every screen and dialog, and
// below it the navigator with the current screen, behind a pointer blocker that swallows every
// mouse and touch event while an update installs.
Page {
    id: root

    // Read while the first frame is built: this creates the update workflow, with the print
    // state and the relay engine before it, and its first check starts at once.
    readonly property var update: AppScope.updateState
    // True while an update's installation is starting; nothing below the banner takes input.
    readonly property bool installing: root.update.installing

    Material.theme: Material.Light
    Material.primary: PellixTheme.primary
    Material.accent: PellixTheme.secondary
    Material.background: PellixTheme.page
    Material.foreground: PellixTheme.ink
    Material.elevation: 0
    // Every text shows exactly as written (the style would upper-case button labels).
    font.capitalization: Font.MixedCase

    background: Rectangle { color: PellixTheme.page }

    // The application's title is the window's.
    Binding {
        target: root.Window.window
        when: root.Window.window !== null
        property: "title"
        value: "Pellix Print"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        UpdateBanner {
            objectName: "updateBanner"
            Layout.fillWidth: true
            updateState: root.update
        }

        Item {
            id: contentArea
            objectName: "contentArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            StackView {
                id: navigator
                objectName: "navigator"
                anchors.fill: parent
                // A frame of no meaning to the ear: a screen reader would name it ("layered
                // pane") each time the keyboard enters a screen.
                Accessible.ignored: true
                initialItem: RelayScreen {}
            }

            MouseArea {
                id: pointerBlocker
                objectName: "pointerBlocker"
                anchors.fill: parent
                z: 10000
                enabled: root.installing
                visible: root.installing
                acceptedButtons: Qt.AllButtons
                hoverEnabled: true
                preventStealing: true
                onWheel: wheel => wheel.accepted = true
            }
        }
    }

    // Outcomes and errors, spoken to a screen reader wherever the keyboard is.
    Announcer {
        objectName: "announcer"
    }
}
