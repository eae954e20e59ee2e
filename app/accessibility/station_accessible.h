#pragma once

// What assistive technologies (screen readers, switch access, voice control, over AT-SPI) get
// from the station's controls. Qt Quick 6.4 leaves three gaps that this closes in one place:
// a disabled control is announced as enabled, the Press and Toggle actions of its buttons reach
// nothing, and a masked text field hands its clear text to any client of the accessibility bus.

namespace pellix::app {

// Puts the station's accessible interfaces in front of Qt Quick's own for every control (the
// Qt Quick Controls and the text fields); call it before the screens load. Calling it again
// does nothing.
void installStationAccessibility();

} // namespace pellix::app
