// A window manager's share of X traffic for a program under test: without
// one, a toolkit that waits for its X connection to become readable may
// leave events that its own calls read into Xlib's queue (a key, a click)
// waiting there until more arrive. While alive, a WindowTraffic sends a
// harmless client message to one window every 100 ms from a connection of
// its own (on a thread of its own), as a window manager's traffic would.
#ifndef KOLVA_TESTS_EXECUTABLE_PALTO_WINDOWED_TRAFFIC_H
#define KOLVA_TESTS_EXECUTABLE_PALTO_WINDOWED_TRAFFIC_H

#include <atomic>
#include <thread>

namespace KolvaTest {

class WindowTraffic {
 public:
  // window: an X window id (of another process; it may go away meanwhile).
  explicit WindowTraffic(unsigned long window);
  ~WindowTraffic();
  WindowTraffic(const WindowTraffic&) = delete;
  WindowTraffic& operator=(const WindowTraffic&) = delete;

 private:
  void run();

  unsigned long window;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_EXECUTABLE_PALTO_WINDOWED_TRAFFIC_H
