pragma Singleton
import QtQuick

// What the station says to a screen reader without moving the keyboard: the outcome of an
// action, a change that arrives on its own, an error. Screens call polite() for progress and
// results, assertive() for errors; the Announcer of the root speaks them.
QtObject {
    signal announced(string text, bool assertive)

    function polite(text) {
        if (text !== "")
            announced(text, false)
    }
    function assertive(text) {
        if (text !== "")
            announced(text, true)
    }
}
