#pragma once

#include <QQuickView>

namespace pellix::host {

// Test builds only: when PELLIX_TEST_OPERATOR names a folder, the station takes the desk
// person's actions from it, for soaks that drive a running station from outside. A file
// "confirm" put there confirms the paper and switches automatic printing on (as the paper tick
// and the automatic switch do); "archive" archives the result held for verification (as the
// notice's confirmed check action does); "select", holding a connection key, makes that paired
// connection the active one (as choosing it in the connection list does); "print", holding a
// job id, is the print button of that job in the queue screen. Each is taken (and
// removed) once the relay engine is not busy, as a person waits for the screen to allow it; what
// the engine then refuses it refuses silently, as on screen. After every change of the engine,
// "state.json" there tells what the screen would show. Does nothing in other builds.
void startOperatorForTests(QQuickView& view);

} // namespace pellix::host
