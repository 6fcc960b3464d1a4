// A window standing in for the viewer in a panel's tests: it records the
// redraws asked of it (the restart flag of every Window::redisplay, in
// order). Its peer is whatever the toolkit or the fake peers give a window.
#ifndef KOLVA_TESTS_SUPPORT_GUI_RECORDING_WINDOW_H
#define KOLVA_TESTS_SUPPORT_GUI_RECORDING_WINDOW_H

#include <string>
#include <vector>

#include "gui/kolva_widget.h"

namespace KolvaTest {

class RecordingWindow : public KolvaCpp::Window {
 public:
  RecordingWindow(const std::string& title, int width, int height) : Window(title, width, height) {}
  void redisplay(bool restart) override { redisplays.push_back(restart); }
  std::vector<bool> redisplays;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_GUI_RECORDING_WINDOW_H
