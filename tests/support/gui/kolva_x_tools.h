// Tools for windowed tests under a private X server (scripts/with-xvfb):
// screenshots read by pixel, input through xdotool, and the window-manager
// messages a test plays without a window manager.
//
//   KolvaTest::internWindowManagerAtoms();     // before the toolkit starts
//   KolvaTest::xdotool({"mousemove", "--sync", "10", "20", "click", "1"});
//   KolvaTest::Screenshot shot = KolvaTest::takeScreenshot();
//   KolvaTest::Screenshot::Pixel p = shot.at(10, 20);  // screen pixels, y down
//
// The toolkit looks up the window-manager atoms only when they already
// exist: intern them before it starts (with-xvfb's server keeps them when
// clients leave), or it ignores a close request. Input that xdotool sends
// arrives at the next turns of the message loop: run it until the effect is
// seen (runToolkitUntil in kolva_juce_environment.h).
#ifndef KOLVA_TESTS_SUPPORT_GUI_X_TOOLS_H
#define KOLVA_TESTS_SUPPORT_GUI_X_TOOLS_H

#include <cstdint>
#include <string>
#include <vector>

namespace KolvaTest {

// The root window's pixels, 8-bit RGB, rows top first.
struct Screenshot {
  struct Pixel {
    int r = -1, g = -1, b = -1;
    bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b; }
  };
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  bool ok() const { return width > 0 && height > 0; }
  // (-1, -1, -1) outside the screen.
  Pixel at(int x, int y) const;
};

// Both tools below run as child processes while the toolkit's message loop
// keeps turning (the screenshot tool waits for events that the program's
// windows must answer); each is given at most 60 s.

// Screenshot of the whole screen (ImageMagick's import); !ok() on failure.
Screenshot takeScreenshot();

// Runs xdotool with args; true when it exits with 0.
bool xdotool(const std::vector<std::string>& args);

// Runs program (an absolute path) with argv while the toolkit's message
// loop turns; its exit status, or -1 when it could not run, died of a
// signal or was killed after timeoutMs.
int runWhileLooping(const std::string& program, const std::vector<std::string>& argv, int timeoutMs = 60000);

// Interns WM_PROTOCOLS, WM_DELETE_WINDOW, WM_TAKE_FOCUS and _NET_WM_PING on
// the display of $DISPLAY; false without a display.
bool internWindowManagerAtoms();

// Sends the window manager's close request (WM_DELETE_WINDOW) to window;
// false without a display.
bool sendCloseRequest(unsigned long window);

// While alive, sends a harmless event to every window of the toolkit every
// 100 ms from a connection of its own, as a window manager's traffic would.
// The toolkit waits for its X connection to become readable; events that
// its own calls read into Xlib's queue meanwhile (a close request, a key)
// would otherwise wait there until more arrive. Make it after the toolkit
// started, on the message thread.
class XTraffic {
 public:
  XTraffic();
  ~XTraffic();
  XTraffic(const XTraffic&) = delete;
  XTraffic& operator=(const XTraffic&) = delete;

 private:
  struct Impl;
  Impl* impl;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_GUI_X_TOOLS_H
