// A whole application run under Xvfb: the toolkit's main loop with the
// application peer, its start-up report, a window with a canvas, and the
// shutdown when the window is closed.
#include <sstream>

#include "gui/kolva_guiapplication.h"
#include "tests/gui/windowed/kolva_window_fixture.h"
#include "tests/support/gui/kolva_fake_peers.h"

namespace {

using namespace KolvaCpp;

// Drives one complete run of an application and then checks what it left behind. ProbeApp hooks
// the two callbacks: onInit builds a window with a canvas and arms a timer that closes the window
// from inside the loop, and onShutdown notes the state of the window peer before releasing both
// objects. Once run returns, the test reads those counters, then filters the log with linesWith
// and compares the surviving lines by position. The order in which the lines are logged is
// therefore part of what is tested.
class ProbeApp : public GuiApplication {
 public:
  ProbeApp() : GuiApplication(true, "") {}
  void onInit() override {
    inits++;
    GuiApplication::onInit();  // re-enters the peer's initialise: ignored
    window = std::make_unique<KolvaTest::MenuWindow>(320, 240);
    canvas = std::make_unique<Canvas>();
    window->setCanvas(canvas.get());
    screenWidth = getScreenWidth();
    // The close has to come from the running loop, so it is delayed until after onInit has
    // returned. The lambda holds a bare this, so the application must outlive the 100 ms.
    juce::Timer::callAfterDelay(100, [this] { window->close(); });
  }
  void onShutdown() override {
    shutdowns++;
    // Read before the resets below, because window is null after them.
    hadPeerAtShutdown = window->peer != nullptr;
    canvas.reset();
    window.reset();
  }
  int inits = 0, shutdowns = 0, screenWidth = 0;
  // Starts as true so that the test's EXPECT_FALSE also fails when onShutdown never ran.
  bool hadPeerAtShutdown = true;
  std::unique_ptr<KolvaTest::MenuWindow> window;
  std::unique_ptr<Canvas> canvas;
};

// The lines of the log that contain any of the markers, in order.
std::vector<std::string> linesWith(const std::string& log, const std::vector<std::string>& markers) {
  std::vector<std::string> found;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    for (const std::string& m : markers)
      if (line.find(m) != std::string::npos) {
        found.push_back(line);
        // A line that matches several markers is taken once; a second copy would shift the
        // positions the test relies on.
        break;
      }
  return found;
}

TEST(ApplicationTest, RunsTheLoopReportsAndShutsDown) {
  KolvaTest::AppFolder folder;
  auto app = folder.make<ProbeApp>();
  ASSERT_NE(nullptr, app->getPeer());
  EXPECT_NE(nullptr, app->getPeer()->getNativeApplication());
  char name[] = "kolva";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(0, app->run(1, argv));
  EXPECT_EQ(1, app->inits);
  EXPECT_EQ(1, app->shutdowns);
  EXPECT_FALSE(app->hadPeerAtShutdown) << "closing with window buttons deleted the window peer";
  EXPECT_EQ(nullptr, app->getPeer()) << "the runner deleted the peer";
  EXPECT_EQ(1280, app->screenWidth);

  const std::vector<std::string> startup{"Desktop area ",   "Time and date ",    "User logon name ",
                                         "Full user name ", "Operating system ", "CPU speed ",
                                         "Number of CPUs ", "CPU has MMX ",      "CPU has SSE ",
                                         "CPU has SSE2 ",   "CPU has 3DNOW ",    "Memory size "};
  const std::vector<std::string> canvasLines{"Creating canvas...", "Creation of canvas done",
                                             "Destroying canvas...", "Canvas destroyed",
                                             "Shutting down application..."};
  std::vector<std::string> markers = startup;
  markers.insert(markers.end(), canvasLines.begin(), canvasLines.end());
  const std::string log = folder.logText();
  std::vector<std::string> lines = linesWith(log, markers);
  // Must stop the test on a mismatch, since the checks below use fixed indexes: 12 start-up lines
  // at 0 to 11, four canvas lines at 12 to 15 and the shutdown line at 16, 17 in all.
  ASSERT_EQ(markers.size(), lines.size()) << log;
  for (size_t i = 0; i < startup.size(); i++) {
    EXPECT_NE(std::string::npos, lines[i].find("JUCEAPPL  INFO " + startup[i])) << lines[i];
  }
  EXPECT_NE(std::string::npos, lines[0].find("Desktop area 0 0 1280 1024"));
  EXPECT_NE(std::string::npos, lines[11].find("mb ")) << "the memory line ends with a blank";
  EXPECT_EQ(' ', lines[11].back());
  for (size_t i = 0; i < 4; i++)
    EXPECT_NE(std::string::npos, lines[12 + i].find("JUCE  INFO " + canvasLines[i]));
  EXPECT_NE(std::string::npos, lines[16].find("JUCEAPPL  JUCE Shutting down application..."));
  EXPECT_EQ(std::string::npos, lines[15].find("file(")) << "no source position at INFO";
}

}  // namespace
