#pragma once

#include <QString>

namespace pellix::host {

// Makes a later start's activation token the one that this process's next activation request
// carries, so that the desktop lets the station's window come forward for it.
//
// On Wayland a compositor raises a window only for a request with a token of the start that
// asked. Qt's Wayland plug-in (6.4) takes XDG_ACTIVATION_TOKEN from the environment when a window
// asks to be activated, and removes it there: the token is put in the environment right before
// the request. On X11 the startup identifier (DESKTOP_STARTUP_ID) comes along too, but Qt's
// public interface has no way to hand it to a window that is already shown; the request then
// goes out with Qt's own time stamp. Answers whether the token will be used.
bool useActivationToken(const QString& token, const QString& platformName);

} // namespace pellix::host
