pragma Singleton
import QtQuick

// The station's one visual theme: light, flat, Material style. Screens read their colours, spacing,
// radii, control sizes and type styles here; the colours that mark states are the tones of the
// shared elements.
QtObject {
    // Colour scheme
    readonly property color seed: "#3C82F5"
    readonly property color primary: "#101827"
    readonly property color secondary: "#3C82F5"
    readonly property color surface: "#FFFFFF"
    readonly property color error: "#DC2626"
    readonly property color page: "#F7F8FC"
    readonly property color ink: "#101827"
    // The thin light border of cards and fields, and a focused field's outline.
    readonly property color border: "#E2E8F0"
    readonly property color focusOutline: "#3C82F5"
    // Backgrounds of notices and of the selected navigation entry.
    readonly property color warningSurface: "#FFF7ED"
    readonly property color infoSurface: "#EFF6FF"
    // Text and glyphs on a filled control or on the ink-coloured snack message.
    readonly property color onFilled: "#FFFFFF"
    // The frame of an outlined control, an unselected chip and the track of a switch.
    readonly property color outline: "#CBD5E1"
    // The frame of the printer screen's outlined buttons.
    readonly property color strongOutline: "#94A3B8"
    // The text of a control that refuses input.
    readonly property color disabledInk: "#94A3B8"
    // The knob of a switch that refuses input.
    readonly property color disabledSurface: "#F8FAFC"
    // The printer screen's filled button while pressed.
    readonly property color primaryPressed: "#2A3447"
    // The Material style's own disabled text and fill, which the printer screen keeps.
    readonly property color materialDisabledInk: Qt.rgba(0, 0, 0, 0.38)
    readonly property color materialDisabledFill: Qt.rgba(0, 0, 0, 0.12)
    // The veil over the page behind an open dialog.
    readonly property color scrim: Qt.rgba(0.063, 0.094, 0.153, 0.45)
    // A theme change animates over this long.
    readonly property int animationDuration: 200

    // Spacing between and around elements, in logical pixels.
    readonly property int tinySpacing: 2
    readonly property int smallSpacing: 4
    readonly property int compactSpacing: 6
    readonly property int spacing: 8
    readonly property int mediumSpacing: 12
    // Between the icon box of a row and its text.
    readonly property int rowSpacing: 14
    readonly property int largeSpacing: 16
    // Around the content of a page, a card and a dialog.
    readonly property int pageMargin: 24

    // Corner radii.
    readonly property int cardRadius: 12
    readonly property int fieldRadius: 8
    readonly property int sheetRadius: 20
    // The rounded square behind a row's icon, and a filter chip.
    readonly property int iconBoxRadius: 10

    // Sizes of controls and glyphs.
    readonly property int controlHeight: 40
    readonly property int fieldHeight: 44
    readonly property int iconBoxSize: 40
    readonly property int iconSize: 22
    readonly property int smallIconSize: 18

    // A page this wide or wider (logical pixels) has a side rail; narrower, a bottom bar.
    readonly property int wideWidth: 920
    function isWide(width) {
        return width >= wideWidth
    }

    // Type styles (pixel sizes of the Material 3 scale).
    readonly property int headlineMedium: 28
    readonly property int headlineSmall: 24
    readonly property int titleLarge: 22
    readonly property int titleMedium: 16
    readonly property int bodyLarge: 16
    readonly property int bodyMedium: 14
    readonly property int bodySmall: 12
    readonly property int labelSmall: 11
}
