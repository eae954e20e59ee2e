pragma Singleton
import QtQuick

// Glyphs of the Material icon font used by the screens, by the kind of picture they show.
QtObject {
    readonly property string family: "Material Icons"

    readonly property string receipt: "\ue8b0"
    readonly property string receiptLong: "\uef6e"
    readonly property string business: "\ue0af"
    readonly property string print: "\ue8ad"
    readonly property string printDisabled: "\ue9cf"
    readonly property string link: "\ue157"
    readonly property string add: "\ue145"
    readonly property string desktop: "\ue30c"
    readonly property string inbox: "\ue156"
    readonly property string taskDone: "\ue2e6"
    readonly property string refresh: "\ue5d5"
    readonly property string openInNew: "\ue89e"
    readonly property string wifiOff: "\ue648"
    readonly property string checkCircle: "\ue86c"
    readonly property string close: "\ue5cd"
    readonly property string checklist: "\ue6b1"
    readonly property string arrowForward: "\ue5c8"
    readonly property string arrowBack: "\ue5c4"
    readonly property string tune: "\ue429"
    readonly property string usb: "\ue1e0"
    readonly property string ruler: "\ue41c"
    readonly property string pdf: "\ue415"
    readonly property string globe: "\ue894"
    readonly property string browser: "\ue80b"
    readonly property string exclamation: "\ue645"
    readonly property string document: "\ue873"
    readonly property string expandMore: "\ue5cf"
    readonly property string expandLess: "\ue5ce"
    readonly property string update: "\ue923"
}
