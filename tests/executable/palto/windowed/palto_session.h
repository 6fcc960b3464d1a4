// The firm's viewer as the user runs it, for the end-to-end tests: the
// program started in a folder of its own with its "kolva.config" (one 2-D
// data set "img" of 512 x 256 samples made by the converter, and a labels
// file with a text and a picture label), driven with xdotool on the test's
// private X server, watched through its standard output and screenshots.
//
// Taps are aimed at world points through a calibration: two clicks whose
// "Tap on point (%f %f)" lines give the linear map from screen pixels to
// the (orthographic) view's world coordinates. Input and screenshots go
// through the windowed tests' X tools (kolva_x_tools.h); a WindowTraffic
// stands in for a window manager's traffic.
#ifndef KOLVA_TESTS_EXECUTABLE_PALTO_WINDOWED_SESSION_H
#define KOLVA_TESTS_EXECUTABLE_PALTO_WINDOWED_SESSION_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/appkit/viewer/kolva_viewer_test_support.h"
#include "tests/executable/palto/windowed/palto_traffic.h"
#include "tests/support/gui/kolva_x_tools.h"

namespace KolvaTest {

// A rectangle of the screen in pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class PaltoSession {
 public:
  // The data set, the labels file with its picture and the configuration.
  PaltoSession();
  // Kills the program when it still runs.
  ~PaltoSession();
  PaltoSession(const PaltoSession&) = delete;
  PaltoSession& operator=(const PaltoSession&) = delete;

  // Starts the program (environment changes as runProcess takes them),
  // waits for its window and both openings of the data set, and gives it
  // the keyboard. False when any of it failed.
  bool start(const std::vector<std::pair<std::string, const char*>>& env = {});

  // Runs the program to its end in its folder (environment changes as
  // runProcess takes them), without driving it.
  ProcessResult run(const std::vector<std::pair<std::string, const char*>>& env, int timeoutMs = 60000);

  // The program's standard output so far.
  std::string output() const;
  // Waits until the output holds text count times; false after timeoutMs
  // (a test failure unless quiet).
  bool waitForOutput(const std::string& text, int count = 1, int timeoutMs = 30000, bool quiet = false) const;
  // Lines of the output of a category ("LEVEL message").
  std::vector<std::string> lines(const std::string& category) const { return logLines(output(), category); }
  // Waits for the program to end; its exit status (-1: killed at the end
  // of timeoutMs, or died of a signal).
  int waitForExit(int timeoutMs = 30000);

  // xdotool key names ("g", "apostrophe", "bracketright", "Up", ...), each
  // sent after the previous one.
  bool keys(const std::vector<std::string>& names);
  // A left click at a screen pixel.
  bool click(int x, int y);
  // A click whose tap the program logs: waits for the new "Tap on point"
  // line and answers its world point.
  bool tap(int x, int y, double* worldX = nullptr, double* worldY = nullptr);
  // Once the keys sent before are handled (the help that h prints after
  // them is out; attempts: how often h is sent while none arrives), the
  // window's and the canvas's places are read again (side widgets may have
  // moved the canvas).
  bool settle(int attempts = 1);
  // Two taps inside the canvas, once settled, give the screen-to-world map.
  bool calibrate();
  // The screen pixel nearest to a world point (after calibrate).
  std::array<int, 2> screenOf(double x, double y) const;
  // A tap there.
  bool tapWorld(double x, double y);

  // Polls condition until it holds (false after timeoutMs).
  static bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 15000);
  // Screenshots until check holds for one (false after timeoutMs).
  bool waitForScreen(const std::function<bool(const Screenshot&)>& check, int timeoutMs = 15000) const;

  std::string file(const std::string& name) const { return work.file(name); }

  ScreenRect window;  // the top-level window
  ScreenRect canvas;  // the canvas, absolute
  std::string windowId;

 private:
  bool findWindows();
  // h, sent until its help shows (attempts times at most).
  bool help(int attempts);
  // The "Tap on point" lines of the output so far.
  std::vector<std::string> tapLines() const;

  ConvertedDatasets sets;
  TempDir work;
  std::unique_ptr<WindowTraffic> traffic;  // while the window lives
  pid_t pid = -1;
  int exitStatus = -1;
  // world = offset + scale * screen, per axis.
  double offsetX = 0, scaleX = 0, offsetY = 0, scaleY = 0;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_EXECUTABLE_PALTO_WINDOWED_SESSION_H
