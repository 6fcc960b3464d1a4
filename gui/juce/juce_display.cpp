// Whether the toolkit can reach an X server: without one it cannot show
// windows (it would crash on the first). Kept apart from the toolkit's
// headers, which the X headers' macros would spoil.
#include <X11/Xlib.h>

namespace KolvaCpp {

bool juceDisplayAvailable() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace KolvaCpp
