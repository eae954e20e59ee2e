pragma Singleton
import QtQuick

// The station's one visual theme: light, flat, Material style. Screens read their colours and
// type styles here; the colours that mark states are the tones of the shared elements.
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
    // A theme change animates over this long.
    readonly property int animationDuration: 200

    readonly property int cardRadius: 12
    readonly property int fieldRadius: 8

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
