// The fixture of the viewer tests: a Viewer built over fake peers (a canvas
// of a set size, a timer the test ticks, a window whose panes and menus
// the test reads) with an offscreen OpenGL context made current whenever the
// viewer makes its canvas current, an application whose "kolva.config" the
// test writes, and data sets made by the converter.
#ifndef KOLVA_TESTS_APPKIT_VIEWER_VIEWER_FIXTURE_H
#define KOLVA_TESTS_APPKIT_VIEWER_VIEWER_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/viewer/kolva_viewer.h"
#include "tests/appkit/viewer/kolva_viewer_test_support.h"
#include "tests/support/gui/kolva_fake_peers.h"
#include "tests/support/kolva_test_gl.h"

namespace KolvaTest {

class ViewerFixture : public ::testing::Test {
 protected:
  ViewerFixture();
  ~ViewerFixture() override;

  // Starts the application with viewerXml (an element placed in the root
  // of "kolva.config"; empty for none), then the viewer (title "Kolva
  // viewer", 1024 x 768, inset support as given, made by makeViewer) on a
  // canvas of width x height pixels. Every wait on a peer ends after
  // peerTimeoutMs. A second start keeps the application and puts viewerXml
  // in place of its configuration's "viewer" node, in memory.
  void start(const std::string& viewerXml, bool inset = true, int width = 320, int height = 240,
             int64_t peerTimeoutMs = 3000);
  // The viewer start() builds; a test may build a subclass.
  virtual KolvaCpp::Viewer* makeViewer(bool inset, int64_t peerTimeoutMs);

  // One timer tick (the viewer's Timer, through its fake peer).
  void tick();
  // Ticks until done() holds or maxTicks ticks have passed (waiting a
  // millisecond between ticks so the query threads can work); answers
  // whether done() held.
  bool tickUntil(const std::function<bool()>& done, int maxTicks = 5000);
  // Ticks until every query of the scene (and every twin query) is
  // finished.
  bool tickUntilFinished(int maxTicks = 5000);

  // The log lines of a category since the last clearLog, "LEVEL message".
  std::vector<std::string> lines(const std::string& category) const;
  void clearLog() const { app->clearLog(); }

  // The fakes of the window, its canvas and timer.
  FakeWindowPeer* window() const { return FakePeerFactory::windowPeer(viewer.get()); }
  FakeCanvasPeer* canvasPeer() const { return FakePeerFactory::canvasPeer(viewer->canvas); }
  FakeTimerPeer* timerPeer() const { return FakePeerFactory::timerPeer(viewer->timer); }

  // Pixel (x, y) of the canvas (y from the bottom) after the last frame.
  std::array<uint8_t, 4> pixel(int x, int y) const { return context->pixel(x, y); }

  // The scene's queries, as a list.
  std::vector<KolvaCpp::Query::Ptr> sceneQueries() const;

  FakePeerFactory fakes;
  ConvertedDatasets sets;
  std::unique_ptr<TestApplication> app;
  std::unique_ptr<OffscreenGL> context;
  std::unique_ptr<KolvaCpp::Viewer> viewer;
  int frames = 0;  // swaps so far
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_APPKIT_VIEWER_VIEWER_FIXTURE_H
