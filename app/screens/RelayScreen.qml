import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellix.App

// The main screen: the relay engine's state and the person's actions on it, in three tabs. Wide
// (920 logical pixels or more) it has a side rail; narrow, a bottom navigation bar. What shows
// and what is allowed is decided by RelayScreenModel; this file lays it out.
Page {
    id: screen
    objectName: "relayScreen"

    readonly property bool wide: PellixTheme.isWide(width)
    readonly property bool sheetOpen: connectionDialog.visible || confirmationSheet.visible

    background: Rectangle { color: PellixTheme.page }

    RelayScreenModel {
        id: screenModel
        // Reading it creates the relay engine, which starts at once.
        scope: AppScope
        onConnectionDialogRequested: connectionDialog.open()
        onPrinterScreenRequested: {
            const page = screen.StackView.view.push(printerScreen)
            page.closed.connect(screenModel.printerScreenClosed)
        }
        // The snack messages tell of a refusal; each is said once, also when it repeats.
        onSnackTextChanged: Announcements.assertive(snackText)
        onJobsArrived: text => Announcements.polite(text)
        onConfirmationChanged: {
            if (confirmation === RelayScreenModel.NoConfirmation)
                confirmationSheet.close()
            else
                confirmationSheet.open()
        }
    }

    Component.onCompleted: screenModel.start()

    // A control reached with Tab scrolls into view.
    function revealFocus() {
        const item = screen.Window.activeFocusItem
        let ancestor = item
        while (ancestor && ancestor !== content)
            ancestor = ancestor.parent
        if (!ancestor)
            return
        const flick = scroller.contentItem
        const top = item.mapToItem(content, 0, 0).y - 16
        const bottom = top + item.height + 32
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.max(0, Math.min(bottom - flick.height,
                                                  flick.contentHeight - flick.height))
    }
    Connections {
        target: screen.Window.window
        function onActiveFocusItemChanged() {
            screen.revealFocus()
            screen.focusMoved()
        }
    }

    // Keyboard focus after an action. When the control that had the keyboard goes away (its tab
    // closes, its job leaves the list, it turns disabled, its dialog closes), the keyboard goes
    // to the person's next step instead of nowhere: the next job's button after "Imprimer", else
    // the first control of the tab on display. A step not ready yet (disabled while the engine
    // works) is taken as soon as it is.
    property Item lastFocus: null
    property bool lastFocusPrinted: false
    property bool focusLost: false
    // Where the keyboard was put while the next step was not ready.
    property Item focusStandIn: null

    function isControl(item) {
        return item !== null && item.activeFocusOnTab && item.visible && item.enabled
    }
    function holds(container, item) {
        let inside = item
        while (inside && inside !== container)
            inside = inside.parent
        return inside === container
    }
    function focusMoved() {
        const item = screen.Window.activeFocusItem
        if (isControl(item)) {
            if (item !== screen.focusStandIn)
                screen.focusStandIn = null
            screen.focusLost = false
            screen.lastFocus = holds(screen, item) ? item : null
            screen.lastFocusPrinted = screen.lastFocus !== null
                                      && screen.lastFocus.objectName === "jobPrintButton"
            return
        }
        // Taken by something outside the screen (an open drop-down list, the banner): the
        // person moved on.
        if (item !== null && !holds(screen, item)) {
            screen.lastFocus = null
            screen.focusLost = false
            return
        }
        if (screen.lastFocus !== null) {
            screen.focusLost = true
            Qt.callLater(screen.restoreFocus)
        }
    }
    // The first control of the container in the order of Tab.
    function firstControlIn(container) {
        let item = container
        for (let step = 0; step < 500; ++step) {
            item = item.nextItemInFocusChain(true)
            if (!item || item === container)
                return null
            if (isControl(item) && holds(container, item))
                return item
        }
        return null
    }
    function currentTab() {
        return [queueTab, connectionsTab, printerTab][screenModel.tab]
    }
    function restoreFocus() {
        if (screen.sheetOpen || !screen.visible || screen.StackView.status !== StackView.Active)
            return
        const focused = screen.Window.activeFocusItem
        const standingIn = screen.focusStandIn !== null && focused === screen.focusStandIn
        // Qt Quick leaves the keyboard on a control that a closed tab hides.
        const hidden = screen.lastFocus !== null && focused === screen.lastFocus
                       && !isControl(focused)
        if (!screen.focusLost && !standingIn && !hidden)
            return
        let target = screen.lastFocusPrinted && screenModel.tab === 0 ? queueTab.nextStep() : null
        if (target === null)
            target = firstControlIn(currentTab())
        if (target === null && screenModel.tab === 0)
            target = queueTab.chosenFilter()
        if (target === null || !isControl(target) || target === focused)
            return
        // A job's row stands in for its button while printing is not allowed.
        const standIn = screen.lastFocusPrinted && target.objectName === "jobRow"
        const printed = screen.lastFocusPrinted
        target.forceActiveFocus(Qt.OtherFocusReason)
        screen.lastFocusPrinted = target.objectName === "jobPrintButton" || (printed && standIn)
        screen.focusStandIn = standIn ? target : null
        screen.focusLost = false
    }
    Connections {
        target: screenModel
        function onTabChanged() { Qt.callLater(screen.restoreFocus) }
        function onFrameChanged() { Qt.callLater(screen.restoreFocus) }
        function onQueueChanged() { Qt.callLater(screen.restoreFocus) }
        function onPrinterTabChanged() { Qt.callLater(screen.restoreFocus) }
    }

    Component {
        id: printerScreen
        PrinterScreen {}
    }

    // Everything behind the dialogs; disabled while one is open, so Tab stays in the dialog.
    RowLayout {
        id: frame
        anchors.fill: parent
        spacing: 0
        enabled: !screen.sheetOpen

        // --- side rail (wide)
        Rectangle {
            id: rail
            objectName: "rail"
            visible: screen.wide
            Layout.fillHeight: true
            Layout.preferredWidth: 248
            color: PellixTheme.surface

            Rectangle {
                anchors.right: parent.right
                width: 1
                height: parent.height
                color: PellixTheme.border
            }

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: PellixTheme.largeSpacing
                anchors.topMargin: 20
                spacing: PellixTheme.compactSpacing

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: PellixTheme.smallSpacing
                    Layout.bottomMargin: 18
                    spacing: 10
                    Image {
                        source: "../assets/brand/pellix-mark.png"
                        sourceSize: Qt.size(36, 36)
                        Layout.preferredWidth: 36
                        Layout.preferredHeight: 36
                        Accessible.ignored: true
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "Pellix Print"
                        font.pixelSize: PellixTheme.titleLarge
                        font.weight: Font.Bold
                        color: PellixTheme.ink
                        elide: Text.ElideRight
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                }

                Repeater {
                    model: [Icons.receiptLong, Icons.business, Icons.print]
                    NavigationEntry {
                        required property int index
                        required property string modelData
                        objectName: "railEntry" + index
                        Layout.fillWidth: true
                        glyph: modelData
                        text: screenModel.tabLabelOf(index)
                        selected: screenModel.tab === index
                        // While busy navigate ignores it.
                        onClicked: screenModel.navigate(index)
                    }
                }

                Item { Layout.fillHeight: true }

                StatusBadge {
                    objectName: "connectionBadge"
                    Layout.maximumWidth: parent.width
                    label: screenModel.connectionBadgeLabel
                    color: Tone[screenModel.connectionBadgeTone]
                }
                Text {
                    Layout.fillWidth: true
                    text: "Vos impressions, sur ce poste."
                    font.pixelSize: PellixTheme.bodySmall
                    color: Tone.neutral
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        // --- content column
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // Header strip
            Rectangle {
                objectName: "header"
                Layout.fillWidth: true
                implicitHeight: headerRow.implicitHeight + 28
                color: PellixTheme.surface

                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: PellixTheme.border
                }

                RowLayout {
                    id: headerRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.leftMargin: PellixTheme.pageMargin
                    anchors.rightMargin: PellixTheme.pageMargin
                    spacing: PellixTheme.largeSpacing

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: PellixTheme.tinySpacing
                        Text {
                            objectName: "headerTitle"
                            Layout.fillWidth: true
                            text: screenModel.tabLabel
                            font.pixelSize: PellixTheme.headlineSmall
                            font.weight: Font.DemiBold
                            color: PellixTheme.ink
                            elide: Text.ElideRight
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        Text {
                            objectName: "headerSubtitle"
                            Layout.fillWidth: true
                            text: screenModel.headerSubtitle
                            font.pixelSize: PellixTheme.bodyMedium
                            color: Tone.neutral
                            elide: Text.ElideRight
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    ScreenButton {
                        objectName: "openPellixButton"
                        visible: screenModel.hasActiveConnection
                        kind: "outlined"
                        glyph: Icons.openInNew
                        text: "Ouvrir Pellix"
                        tip: screenModel.activeUrl
                        onClicked: screenModel.openPellix()
                    }
                }
            }

            // The notices and the selected tab, scrolling.
            ScrollView {
                id: scroller
                objectName: "contentScroller"
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentWidth: availableWidth
                clip: true
                // Never sideways: the style's transparent horizontal bar would take the clicks on
                // the lowest 16 pixels of the view.
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                ColumnLayout {
                    id: content
                    x: Math.max(0, (scroller.availableWidth - width) / 2)
                    width: Math.min(scroller.availableWidth, 1000)
                    spacing: PellixTheme.largeSpacing

                    Item { Layout.preferredHeight: 8 }

                    ProgressBar {
                        objectName: "initProgress"
                        Layout.fillWidth: true
                        Layout.leftMargin: PellixTheme.pageMargin
                        Layout.rightMargin: PellixTheme.pageMargin
                        // Only while an initialisation runs; hidden, it stops animating.
                        visible: screenModel.showProgress
                        indeterminate: visible
                        Accessible.role: Accessible.ProgressBar
                        Accessible.name: "Chargement"
                    }

                    RelayNotice {
                        objectName: "printerNotice"
                        Layout.fillWidth: true
                        Layout.leftMargin: PellixTheme.pageMargin
                        Layout.rightMargin: PellixTheme.pageMargin
                        visible: screenModel.printerNotice !== ""
                        warning: true
                        glyph: Icons.printDisabled
                        text: screenModel.printerNotice
                        hint: "Vérifier que l’imprimante est allumée et reliée en USB, puis choisir «\u00A0Vérifier l’imprimante\u00A0»."
                        ScreenButton {
                            objectName: "checkPrinterButton"
                            kind: "text"
                            text: "Vérifier l’imprimante"
                            enabled: !screenModel.busy
                            onClicked: screenModel.refreshPrinters()
                        }
                    }

                    RelayNotice {
                        objectName: "errorNotice"
                        Layout.fillWidth: true
                        Layout.leftMargin: PellixTheme.pageMargin
                        Layout.rightMargin: PellixTheme.pageMargin
                        visible: screenModel.errorNotice !== ""
                        warning: true
                        glyph: Icons.wifiOff
                        text: screenModel.errorNotice
                        hint: "Choisir «\u00A0Réessayer\u00A0». Si l’erreur revient, vérifier la connexion Internet du poste, puis l’état de Pellix."
                        ScreenButton {
                            objectName: "retryButton"
                            kind: "text"
                            text: "Réessayer"
                            enabled: !screenModel.busy
                            onClicked: screenModel.retry()
                        }
                    }

                    RelayNotice {
                        objectName: "messageNotice"
                        Layout.fillWidth: true
                        Layout.leftMargin: PellixTheme.pageMargin
                        Layout.rightMargin: PellixTheme.pageMargin
                        visible: screenModel.messageNotice !== ""
                        glyph: Icons.checkCircle
                        text: screenModel.messageNotice
                        ScreenButton {
                            objectName: "dismissMessageButton"
                            kind: "icon"
                            glyph: Icons.close
                            tip: "Masquer"
                            onClicked: screenModel.dismissMessage()
                        }
                    }

                    RelayNotice {
                        objectName: "pendingNotice"
                        Layout.fillWidth: true
                        Layout.leftMargin: PellixTheme.pageMargin
                        Layout.rightMargin: PellixTheme.pageMargin
                        visible: screenModel.showPendingNotice
                        warning: true
                        glyph: Icons.checklist
                        text: "Un résultat attend sa confirmation dans Pellix. Les envois sont suspendus pour éviter un doublon."
                        ScreenButton {
                            objectName: "pendingVerifyButton"
                            kind: "text"
                            text: "Vérifier"
                            enabled: !screenModel.busy
                            onClicked: screenModel.archivePending()
                        }
                    }

                    QueueTab {
                        id: queueTab
                        objectName: "queueTab"
                        Layout.fillWidth: true
                        Layout.leftMargin: PellixTheme.pageMargin
                        Layout.rightMargin: PellixTheme.pageMargin
                        visible: screenModel.tab === 0
                        screenModel: screenModel
                    }
                    ConnectionsTab {
                        id: connectionsTab
                        objectName: "connectionsTab"
                        Layout.fillWidth: true
                        Layout.leftMargin: PellixTheme.pageMargin
                        Layout.rightMargin: PellixTheme.pageMargin
                        visible: screenModel.tab === 1
                        screenModel: screenModel
                    }
                    PrinterTab {
                        id: printerTab
                        objectName: "printerTab"
                        Layout.fillWidth: true
                        Layout.leftMargin: PellixTheme.pageMargin
                        Layout.rightMargin: PellixTheme.pageMargin
                        visible: screenModel.tab === 2
                        screenModel: screenModel
                    }

                    Item { Layout.preferredHeight: 16 }
                }
            }

            // --- bottom navigation bar (narrow)
            Rectangle {
                objectName: "bottomBar"
                visible: !screen.wide
                Layout.fillWidth: true
                implicitHeight: 68
                color: PellixTheme.surface

                Rectangle {
                    width: parent.width
                    height: 1
                    color: PellixTheme.border
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.topMargin: PellixTheme.smallSpacing
                    spacing: 0
                    Repeater {
                        model: [Icons.receiptLong, Icons.business, Icons.print]
                        NavigationEntry {
                            required property int index
                            required property string modelData
                            objectName: "bottomEntry" + index
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            compact: true
                            glyph: modelData
                            text: screenModel.tabLabelOf(index)
                            selected: screenModel.tab === index
                            onClicked: screenModel.navigate(index)
                        }
                    }
                }
            }
        }
    }

    // --- snack message
    Rectangle {
        objectName: "snackMessage"
        visible: screenModel.snackText !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: screen.wide ? 24 : 84
        width: Math.min(snackText.implicitWidth + 40, screen.width - 32)
        height: snackText.implicitHeight + 24
        radius: 8
        color: PellixTheme.ink
        z: 500
        Accessible.role: Accessible.AlertMessage
        Accessible.name: screenModel.snackText
        Text {
            id: snackText
            objectName: "snackText"
            anchors.fill: parent
            anchors.margins: PellixTheme.mediumSpacing
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            text: screenModel.snackText
            color: PellixTheme.onFilled
            font.pixelSize: PellixTheme.bodyMedium
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
            Accessible.ignored: true
        }
    }

    // --- dialogs, drawn inside this screen
    ConnectionDialog {
        id: connectionDialog
        objectName: "connectionDialog"
        invitation: screenModel.invitation
        onFinished: added => screenModel.connectionDialogFinished(added)
    }

    // The confirmation the model asks for: one sheet, whose texts and names are those of the
    // question on display.
    ModalSheet {
        id: confirmationSheet
        readonly property var question: confirmationQuestions[screenModel.confirmation]
                                        || confirmationQuestions[RelayScreenModel.ForgetConfirmation]
        readonly property var confirmationQuestions: ({
            [RelayScreenModel.ForgetConfirmation]: {
                name: "forget",
                title: "Retirer cette connexion ?",
                keep: "Conserver",
                keepName: "forgetKeepButton",
                confirm: "Retirer"
            },
            [RelayScreenModel.ArchiveConfirmation]: {
                name: "archive",
                title: "Confirmer la vérification",
                keep: "Annuler",
                keepName: "archiveCancelButton",
                confirm: "Résultat vérifié"
            }
        })
        objectName: question.name + "Sheet"
        title: question.title
        closeOnOutsideClick: true
        onOutsideClicked: screenModel.answerConfirmation(false)
        Keys.onEscapePressed: screenModel.answerConfirmation(false)

        Text {
            Layout.fillWidth: true
            text: screenModel.confirmation !== RelayScreenModel.NoConfirmation
                  ? screenModel.confirmationText : ""
            font.pixelSize: PellixTheme.bodyLarge
            color: PellixTheme.ink
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        actions: [
            ScreenButton {
                objectName: confirmationSheet.question.keepName
                kind: "text"
                text: confirmationSheet.question.keep
                onClicked: screenModel.answerConfirmation(false)
            },
            ScreenButton {
                objectName: confirmationSheet.question.name + "ConfirmButton"
                kind: "filled"
                text: confirmationSheet.question.confirm
                onClicked: screenModel.answerConfirmation(true)
            }
        ]
    }
}
