import QtQuick
import Pellix.App

// One glyph of the Material icon font; a picture only, never read out by a screen reader.
Text {
    property string glyph
    property int size: 24

    text: glyph
    font.family: Icons.family
    font.pixelSize: size
    font.capitalization: Font.MixedCase
    color: Tone.neutral
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
    Accessible.ignored: true
}
