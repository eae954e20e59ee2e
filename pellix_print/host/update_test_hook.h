#pragma once

#include "engine/messenger.h"

namespace pellix::host {

// Test builds only: when PELLIX_TEST_INSTALL_UPDATE holds "path<TAB>sha256<TAB>size<TAB>version
// <TAB>build", the station hands that installer to its own update channel shortly after it
// starts, as the application module does once an update is downloaded and printing is idle,
// and writes a refusal to standard error. Does nothing in other builds.
void installUpdateForTests(engine::Messenger& messenger);

} // namespace pellix::host
