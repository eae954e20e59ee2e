pragma Singleton
import QtQuick

// The five tones with which every screen marks states.
QtObject {
    // Secondary and muted text, a connection to check, an ordinary job's icon.
    readonly property color neutral: "#64748B"
    // A working connection, a job handed to the printer.
    readonly property color success: "#16A34A"
    // Other job states, the active connection, information, the selected entry.
    readonly property color accent: "#3C82F5"
    // Something a person must look at.
    readonly property color warning: "#F59E0B"
    // Error text on the printer screen.
    readonly property color danger: "#DC2626"

    // The faint background of a badge or an icon box in the given tone.
    function faint(tone, alpha) {
        return Qt.rgba(tone.r, tone.g, tone.b, alpha === undefined ? 0.12 : alpha)
    }
}
