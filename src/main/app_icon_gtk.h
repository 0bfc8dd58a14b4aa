// The program's icon for the GTK window (the taskbar and the window switcher
// show it), decoded from the PNG compiled into the program.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tervane::window {

// A new reference, or null when the image cannot be decoded.
GdkPixbuf* appIcon();

}  // namespace tervane::window
