import QtQuick
import QtQuick.Controls
import Pellix.App

// Pairs this station with a Pellix instance. Open it with open(); it ends with finished(added).
ModalSheet {
    id: dialog

    // The relay screen's holder: a link that arrives while the dialog is open replaces what it
    // shows.
    property InvitationHolder invitation

    signal finished(bool added)

    title: invitation && invitation.hasInvitation ? "Confirmer la connexion" : "Connecter Pellix"

    actions: [
        Button {
            objectName: "dialogCancel"
            text: "Annuler"
            flat: true
            onClicked: {
                dialog.close()
                dialog.finished(false)
            }
        }
    ]
}
