/*
 * Plays the outside world for a windowed test: it runs helper programs, reads the screen into
 * memory and sends X client messages. Screenshots and xdotool both go through runWhileLooping,
 * which polls the child between short turns of the message loop, so the test program can still
 * answer X events while it waits. The message senders use X connections of their own, not the
 * toolkit's, and ignore X errors while sending.
 */
#include "tests/support/gui/kolva_x_tools.h"

#include <X11/Xlib.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

namespace KolvaTest {

namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Runs f with X errors ignored (a window may be gone by the time an event
// reaches the server) and waits for the server's answers before the
// previous handler comes back.
template <class F>
void withoutXErrors(Display* display, F f) {
  // Xlib has one error handler for the whole process, not one per connection, so the toolkit's is
  // replaced too while f runs and must be put back.
  XErrorHandler previous = XSetErrorHandler(ignoreXError);
  f();
  XSync(display, False);
  XSetErrorHandler(previous);
}

}  // namespace

Screenshot::Pixel Screenshot::at(int x, int y) const {
  Pixel p;
  if (x < 0 || y < 0 || x >= width || y >= height) return p;
  // Three bytes per pixel, row after row: with width 100, pixel (10, 20) starts at byte (20 * 100
  // + 10) * 3 = 6030.
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
  p.r = rgb[i];
  p.g = rgb[i + 1];
  p.b = rgb[i + 2];
  return p;
}

int runWhileLooping(const std::string& program, const std::vector<std::string>& argv, int timeoutMs) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) != 0) return -1;
  const juce::uint32 end = juce::Time::getMillisecondCounter() + juce::uint32(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (juce::Time::getMillisecondCounter() >= end) {
      kill(pid, SIGKILL);
      // Waits for the killed child so that it does not stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
      mm->runDispatchLoopUntil(2);
    else
      usleep(2000);
  }
}

Screenshot takeScreenshot() {
  Screenshot shot;
  TempDir dir;
  const std::string path = dir.file("shot.ppm");
  if (runWhileLooping("/usr/bin/import", {"import", "-window", "root", "-depth", "8", "ppm:" + path}) != 0)
    return shot;
  std::vector<unsigned char> bytes = readFileBytes(path);
  // P6 <width> <height> <max>, single white space after each field.
  size_t pos = 0;
  auto field = [&]() -> long {
    while (pos < bytes.size() &&
           (bytes[pos] == ' ' || bytes[pos] == '\n' || bytes[pos] == '\r' || bytes[pos] == '\t'))
      pos++;
    long value = 0;
    bool any = false;
    while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
      value = value * 10 + (bytes[pos++] - '0');
      any = true;
    }
    return any ? value : -1;
  };
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return shot;
  pos = 2;
  // Initialised from left to right, so the calls read the fields in file order; a field without
  // digits gives -1 and is rejected below.
  const long width = field(), height = field(), max = field();
  // Skips exactly one byte: the pixels follow, and their first bytes may happen to equal white
  // space, which another skipping loop would swallow.
  pos++;
  if (width <= 0 || height <= 0 || max != 255 || bytes.size() - pos < size_t(width * height * 3)) return shot;
  shot.width = int(width);
  shot.height = int(height);
  shot.rgb.assign(bytes.begin() + long(pos), bytes.begin() + long(pos) + width * height * 3);
  return shot;
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runWhileLooping("/usr/bin/xdotool", argv) == 0;
}

bool internWindowManagerAtoms() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  for (const char* name : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING"})
    XInternAtom(display, name, False);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

bool sendCloseRequest(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = Window(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server hands the event to the client that created the window. A
  // window that is already gone still gives true, as the error is ignored.
  withoutXErrors(display, [&] { XSendEvent(display, Window(window), False, NoEventMask, &event); });
  XCloseDisplay(display);
  return true;
}

// The timer calls back on the message thread, where the desktop's components may be walked.
// Without a display it still ticks but sends nothing.
struct XTraffic::Impl : public juce::Timer {
  Impl() : display(XOpenDisplay(nullptr)) {
    if (display) wake = XInternAtom(display, "KOLVA_TEST_TRAFFIC", False);
    startTimer(100);
  }
  ~Impl() override {
    // Stopped first, so that no callback runs on a closed connection.
    stopTimer();
    if (display) XCloseDisplay(display);
  }
  void timerCallback() override {
    if (!display) return;
    withoutXErrors(display, [this] {
      for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); i++) {
        juce::ComponentPeer* peer = juce::Desktop::getInstance().getComponent(i)->getPeer();
        if (!peer) continue;
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = Window((juce::pointer_sized_uint)peer->getNativeHandle());
        event.xclient.message_type = wake;
        event.xclient.format = 32;
        XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
      }
    });
  }
  Display* display;
  Atom wake = 0;
};

XTraffic::XTraffic() : impl(new Impl) {}
XTraffic::~XTraffic() { delete impl; }

}  // namespace KolvaTest
