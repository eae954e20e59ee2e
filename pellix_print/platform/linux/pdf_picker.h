#pragma once

#include <functional>
#include <string>

class QWindow;

namespace pellix::platform {

// Opens the PDF picker, modal to `parent` (nullptr: to the whole application), and returns at
// once: `chosen` runs later on the calling thread with the chosen file's path in UTF-8, or the
// empty text when the user cancelled. One filter, "Étiquette PDF" (*.pdf), existing files only.
// Answers false, and never calls back, when the picker cannot be shown (no widget application).
bool showPdfPicker(QWindow* parent, std::function<void(std::string path)> chosen);

} // namespace pellix::platform
