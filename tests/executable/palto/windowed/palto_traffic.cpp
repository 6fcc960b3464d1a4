/*
 * Sends one window a client message about every 100 ms over a private X connection, from a thread
 * that runs until the destructor raises the stop flag and joins it.
 */
#include "tests/executable/palto/windowed/palto_traffic.h"

#include <X11/Xlib.h>

#include <chrono>

namespace KolvaTest {

namespace {

// The window may be gone by the time a message reaches the server.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

// The thread is the last member declared, so the window id and stop flag are initialised before
// run() reads them.
WindowTraffic::WindowTraffic(unsigned long window_) : window(window_), thread([this] { run(); }) {}

WindowTraffic::~WindowTraffic() {
  stopping = true;
  thread.join();
}

void WindowTraffic::run() {
  Display* display = XOpenDisplay(nullptr);
  // Without a display the thread just ends, and the destructor's join still succeeds.
  if (!display) return;
  XSetErrorHandler(ignoreXError);
  const Atom traffic = XInternAtom(display, "KOLVA_TEST_TRAFFIC", False);
  while (!stopping) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = traffic;
    event.xclient.format = 32;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  XCloseDisplay(display);
}

}  // namespace KolvaTest
