// The canvas in a real window under Xvfb: its context, its lock, what it
// draws as seen on the screen, and real input.
#include <GL/gl.h>

#include <atomic>
#include <thread>

#include "gui/juce/juce_peers.h"
#include "tests/gui/windowed/kolva_window_fixture.h"

namespace {

using namespace KolvaCpp;
using KolvaTest::runToolkitUntil;
using KolvaTest::Screenshot;
using KolvaTest::takeScreenshot;
using KolvaTest::xdotool;
using Calls = std::vector<std::string>;

// Exercises the canvas peer inside the shown window that the fixture prepares. Drawing tests
// bracket their GL calls with makeCurrent and release, swap the buffers, and then read pixels back
// from a screenshot of the whole screen. Input tests send real events with xdotool and pump the
// toolkit until the recording listener has the expected text, because the events arrive
// asynchronously. Canvas positions pass through onScreen, which counts y downwards, while the
// listener reports y counted upwards from the bottom edge.
class CanvasTest : public KolvaTest::WindowTest {};

// Tries the lock from a second thread because a juce::CriticalSection is re-entrant: tryEnter on
// the thread that already holds it would succeed and prove nothing. A successful try is undone at
// once, so the probe leaves the lock as it found it.
bool lockFreeForAnotherThread(CanvasPeer* peer) {
  juce::CriticalSection* lock = canvasLockOf(peer);
  std::atomic<bool> free{false};
  std::thread other([&] {
    if (lock->tryEnter()) {
      free = true;
      lock->exit();
    }
  });
  // The thread uses locals by reference, so it has to end before the result is read and the
  // function returns.
  other.join();
  return free;
}

TEST_F(CanvasTest, ContextIsMadeInsideTheFirstMakeCurrent) {
  CanvasPeer* peer = canvas->peer;
  peer->makeCurrent();
  EXPECT_EQ((Calls{"glcreated"}), listener.calls);
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  ASSERT_NE(nullptr, version);
  EXPECT_NE(std::string::npos, std::string(version).find("Mesa")) << version;
  // The start values all fail the checks below, so a query that writes nothing cannot pass;
  // stencil starts at -1 because 0 is its expected result.
  GLint depth = 0, stencil = -1, red = 0, alpha = 0;
  glGetIntegerv(GL_DEPTH_BITS, &depth);
  glGetIntegerv(GL_STENCIL_BITS, &stencil);
  glGetIntegerv(GL_RED_BITS, &red);
  glGetIntegerv(GL_ALPHA_BITS, &alpha);
  EXPECT_GE(depth, 16);
  EXPECT_EQ(0, stencil);
  EXPECT_EQ(8, red);
  EXPECT_EQ(8, alpha);

  peer->makeCurrent();  // nested on the same thread: no block, no new context
  EXPECT_FALSE(lockFreeForAnotherThread(peer));
  peer->release();
  // Two makeCurrent calls need two releases: after the first one the lock is still held once.
  EXPECT_FALSE(lockFreeForAnotherThread(peer));
  peer->release();
  EXPECT_TRUE(lockFreeForAnotherThread(peer));
  EXPECT_EQ((Calls{"glcreated"}), listener.calls);
}

TEST_F(CanvasTest, PixelsShowAsDrawnAndFramesWithoutClearAccumulate) {
  CanvasPeer* peer = canvas->peer;
  const int width = canvas->getWidth(), height = canvas->getHeight();
  peer->makeCurrent();
  glViewport(0, 0, width, height);
  // glClear is limited by the scissor box, so the test must be off for the blue to cover the whole
  // canvas.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  peer->swapBuffers();
  // Ten frames, each adding one stripe and clearing nothing else.
  glEnable(GL_SCISSOR_TEST);
  glClearColor(1, 0, 0, 1);
  // Stripe i covers x from i * 30 to i * 30 + 19, followed by a gap of 10 pixels. For i = 3 that
  // is 90 to 109, so the checks below sample red at 100 and blue at 115. The last gap ends at 299,
  // within the window's width of 400.
  for (int i = 0; i < 10; i++) {
    glScissor(i * 30, 0, 20, height);
    glClear(GL_COLOR_BUFFER_BIT);
    peer->swapBuffers();
  }
  glDisable(GL_SCISSOR_TEST);
  // Waits until the GL commands have completed, so that the screenshot does not catch a half-drawn
  // frame.
  glFinish();
  peer->release();

  Screenshot shot = takeScreenshot();
  ASSERT_TRUE(shot.ok());
  const Screenshot::Pixel red{255, 0, 0}, blue{0, 0, 255};
  for (int i = 0; i < 10; i++) {
    juce::Point<int> stripe = onScreen(i * 30 + 10, height / 2), gap = onScreen(i * 30 + 25, height / 2);
    EXPECT_EQ(red, shot.at(stripe.x, stripe.y)) << "stripe " << i;
    EXPECT_EQ(blue, shot.at(gap.x, gap.y)) << "gap " << i;
  }
  juce::Point<int> outside = onScreen(width / 2, -40);  // above the canvas: the url box
  EXPECT_FALSE(shot.at(outside.x, outside.y) == blue);
}

TEST_F(CanvasTest, DetachedPeerTakesNoLock) {
  // Fetched first, since the peer cannot be reached through canvas after the reset.
  CanvasPeer* peer = canvas->peer;
  canvas.reset();  // the window keeps the peer
  peer->makeCurrent();
  EXPECT_TRUE(lockFreeForAnotherThread(peer));
  peer->swapBuffers();
  peer->release();
  EXPECT_TRUE(listener.calls.empty());
}

TEST_F(CanvasTest, RealInputReachesTheListener) {
  const int width = canvas->getWidth(), height = canvas->getHeight();
  // Keys go to the window that has the X focus. The toolkit learns of the focus later through its
  // own messages, hence the second wait for the canvas component.
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(windowHandle())}));
  ASSERT_TRUE(runToolkitUntil([&] { return canvasComponent()->hasKeyboardFocus(false); }))
      << "focused: "
      << (juce::Component::getCurrentlyFocusedComponent()
              ? typeid(*juce::Component::getCurrentlyFocusedComponent()).name()
              : "none")
      << " peer focused " << windowComponent()->getPeer()->isFocused();
  auto moveTo = [&](int x, int y) {
    juce::Point<int> p = onScreen(x, y);
    return xdotool({"mousemove", "--sync", std::to_string(p.x), std::to_string(p.y)});
  };
  // The listener's y is height minus the toolkit's y: the top row 0 is reported as height, and the
  // bottom row height - 1, used for the next click, as 1.
  ASSERT_TRUE(moveTo(10, 0));
  ASSERT_TRUE(xdotool({"click", "1"}));
  // The release follows the press, so once it has been recorded the press can be checked without
  // another wait.
  ASSERT_TRUE(runToolkitUntil([&] { return listener.count("released 1 10 " + std::to_string(height)) == 1; }))
      << listener.dump();
  EXPECT_EQ(1, listener.count("pressed 1 10 " + std::to_string(height)));

  ASSERT_TRUE(moveTo(width - 1, height - 1));
  ASSERT_TRUE(xdotool({"click", "3"}));
  ASSERT_TRUE(runToolkitUntil([&] {
    return listener.count("released 3 " + std::to_string(width - 1) + " 1") == 1;
  })) << listener.dump();
  EXPECT_EQ(1, listener.count("pressed 3 " + std::to_string(width - 1) + " 1"));

  ASSERT_TRUE(moveTo(20, height / 2));
  // Not simply height / 2, which differs for odd heights: 255 - 127 gives 128.
  const std::string y = std::to_string(height - height / 2);
  // X reports wheel steps as clicks of button 4 (up) and button 5 (down).
  ASSERT_TRUE(xdotool({"click", "4"}));
  ASSERT_TRUE(runToolkitUntil([&] { return listener.count("wheel +1 20 " + y) == 1; })) << listener.dump();
  ASSERT_TRUE(xdotool({"click", "5"}));
  ASSERT_TRUE(runToolkitUntil([&] { return listener.count("wheel -1 20 " + y) == 1; })) << listener.dump();

  ASSERT_TRUE(xdotool({"key", "q", "shift+q", "F1", "Delete"}));
  // 113 and 81 are the character codes of q and Q. The whole sequence is compared, so a separate
  // report for the shift key itself would fail the test.
  const Calls keys{"key 113", "key 81", "key " + std::to_string(KEY_F1), "key " + std::to_string(KEY_DELETE)};
  ASSERT_TRUE(runToolkitUntil([&] {
    Calls got;
    for (const std::string& c : listener.calls)
      if (c.rfind("key ", 0) == 0) got.push_back(c);
    return got == keys;
  })) << listener.dump();
  EXPECT_TRUE(window->performed.empty()) << "keys the canvas used do not reach the menu";
}

TEST_F(CanvasTest, PaintOnlyReportsAndResizesAreReported) {
  canvasComponent()->repaint();
  ASSERT_TRUE(runToolkitUntil([&] { return listener.count("glrender") >= 1; }));
  // Drops the reports made so far, so that the count of 1 below can only come from the new size.
  listener.clear();
  windowComponent()->setSize(500, 300);
  ASSERT_TRUE(runToolkitUntil([&] {
    return listener.count("resized 500 " + std::to_string(canvas->getHeight())) == 1;
  })) << listener.dump();
  // The context follows the canvas: drawing at the new size shows.
  canvas->peer->makeCurrent();
  glViewport(0, 0, canvas->getWidth(), canvas->getHeight());
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  canvas->peer->swapBuffers();
  glFinish();
  canvas->peer->release();
  Screenshot shot = takeScreenshot();
  // Two pixels in from the far corner lies beyond the old width of 400, so it turns green only if
  // the drawing surface grew with the canvas.
  juce::Point<int> corner = onScreen(canvas->getWidth() - 2, canvas->getHeight() - 2);
  EXPECT_EQ((Screenshot::Pixel{0, 255, 0}), shot.at(corner.x, corner.y));
}

}  // namespace
