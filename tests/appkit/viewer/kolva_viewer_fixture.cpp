/*
 * Builds a viewer over fake window, canvas and timer peers and drives its frames by hand. start()
 * must come first: it sets up the application, the offscreen context and then the viewer, and the
 * tick helpers work on that viewer. The two hooks set in the constructor tie the fakes to the
 * fixture, making the context current when the viewer asks and counting swaps in frames.
 */
#include "tests/appkit/viewer/kolva_viewer_fixture.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace KolvaTest {

ViewerFixture::ViewerFixture() {
  fakes.onMakeCurrent = [this](FakeCanvasPeer&) {
    // The context is null before start() and while it is being replaced.
    if (context) context->makeCurrent();
  };
  fakes.onSwap = [this](FakeCanvasPeer&) { ++frames; };
}

ViewerFixture::~ViewerFixture() {
  // The viewer goes first, as it may still make its canvas current, which uses the context.
  viewer.reset();
  context.reset();
  app.reset();
}

void ViewerFixture::start(const std::string& viewerXml, bool inset, int width, int height,
                          int64_t peerTimeoutMs) {
  viewer.reset();
  context.reset();
  if (!app) {
    app.reset(new TestApplication(viewerXml));
  } else {
    // The application stays (whatever it allocated stays its own); the
    // "viewer" node of its configuration is replaced in memory.
    KolvaCpp::StringTree::Ptr root = app->app().getConfig();
    auto& children = root->children;
    children.erase(
        std::remove_if(children.begin(), children.end(),
                       [](const KolvaCpp::StringTree::Ptr& c) { return c->getName() == "viewer"; }),
        children.end());
    if (!viewerXml.empty()) {
      KolvaCpp::StringTree::Ptr node = KolvaCpp::StringTree::fromXml(viewerXml);
      ASSERT_TRUE(node) << viewerXml;
      root->addChild(node);
    }
  }
  context.reset(new OffscreenGL(width, height));
  ASSERT_TRUE(context->ok()) << context->error();
  // Set before the viewer is built, so its canvas can have this size from the start.
  fakes.canvasWidth = width;
  fakes.canvasHeight = height;
  viewer.reset(makeViewer(inset, peerTimeoutMs));
}

KolvaCpp::Viewer* ViewerFixture::makeViewer(bool inset, int64_t peerTimeoutMs) {
  return new KolvaCpp::Viewer("Kolva viewer", 1024, 768, inset, peerTimeoutMs);
}

void ViewerFixture::tick() { timerPeer()->tick(); }

bool ViewerFixture::tickUntil(const std::function<bool()>& done, int maxTicks) {
  for (int i = 0; i < maxTicks; ++i) {
    if (done()) return true;
    tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last tick may have been the one that finished the work.
  return done();
}

bool ViewerFixture::tickUntilFinished(int maxTicks) {
  return tickUntil(
      [this] {
        for (auto& entry : viewer->queries) {
          if (!entry.first->finished) return false;
          KolvaCpp::Query::Ptr twin = viewer->shownInsetQuery(entry.first);
          if (twin && !twin->finished) return false;
        }
        return true;
      },
      maxTicks);
}

std::vector<std::string> ViewerFixture::lines(const std::string& category) const {
  return logLines(app->logText(), category);
}

std::vector<KolvaCpp::Query::Ptr> ViewerFixture::sceneQueries() const {
  std::vector<KolvaCpp::Query::Ptr> out;
  for (auto& entry : viewer->queries) out.push_back(entry.first);
  return out;
}

}  // namespace KolvaTest
