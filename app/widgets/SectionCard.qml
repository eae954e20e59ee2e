import QtQuick
import Pellix.App

// The framed block in which every section is laid out: a white card with a thin light border
// and `inset` of space around its content, which takes the card's full inner width.
Rectangle {
    id: card

    default property alias content: holder.data
    property int inset: 20

    implicitWidth: holder.childrenRect.width + inset * 2
    implicitHeight: holder.childrenRect.height + inset * 2
    color: PellixTheme.surface
    radius: PellixTheme.cardRadius
    border.color: PellixTheme.border
    border.width: 1

    Item {
        id: holder
        x: card.inset
        y: card.inset
        width: card.width - card.inset * 2
        height: childrenRect.height
    }
}
