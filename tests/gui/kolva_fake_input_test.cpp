// Input through the fake peers: the same rules the toolkit peers follow, as
// headless tests of panels and windows will see them.
#include <gtest/gtest.h>

#include "gui/kolva_keys.h"
#include "gui/kolva_widget.h"
#include "tests/support/gui/kolva_fake_peers.h"
#include "tests/support/gui/kolva_recording_listener.h"

namespace {

using namespace KolvaCpp;
using KolvaTest::FakePeerFactory;
using KolvaTest::RecordingListener;
using Calls = std::vector<std::string>;

// The peer is driven as a toolkit would drive it, and the one list at the end checks which calls
// got through, in what order and with which numbers. With a height of 100, y is reported as 100 -
// y.
TEST(FakeInputTest, ComponentInputFollowsTheRules) {
  FakePeerFactory fakes;
  RecordingListener listener;
  Label label("l");
  auto* peer = FakePeerFactory::peerOf<KolvaTest::FakeComponentState>(&label);
  peer->resize(50, 100);

  label.eventListener = &listener;  // stored directly: nothing connected
  peer->press(KolvaTest::LEFT, 1, 1);
  EXPECT_TRUE(listener.calls.empty());

  label.setEventListener(&listener);
  label.setEventListener(&listener);  // twice: still one connection
  // Left wins over right, so this is reported as button 1 at y 100. The press without a button
  // that follows leaves no entry in the list.
  peer->press(KolvaTest::LEFT | KolvaTest::RIGHT, 10, 0);
  peer->press(KolvaTest::NO_BUTTON, 10, 0);
  peer->releaseMouse(KolvaTest::RIGHT, 10, 99);
  peer->doubleClick(KolvaTest::MIDDLE | KolvaTest::RIGHT, 3, 50);
  // A plain move is reported with button 0, while a drag without a button is dropped. The drag
  // with the right button is reported as a move with button 3.
  peer->move(4, 60);
  peer->drag(KolvaTest::NO_BUTTON, 5, 60);
  peer->drag(KolvaTest::RIGHT, 5, 60);
  // A turn of 0.0005 is too small to be reported. Larger turns keep only their sign, so 0.3
  // becomes +1 and -0.3 becomes -1.
  peer->wheel(0.0005, 1, 1);
  peer->wheel(0.3, 1, 1);
  peer->wheel(-0.3, 1, 1);
  peer->enter(0, 0);
  peer->exitMouse(0, 100);
  EXPECT_TRUE(peer->keyPress('Q', false));
  listener.keyAnswer = false;
  // The listener's answer is what the peer returns. A refused key is still recorded, which is why
  // 81 follows 113 in the list.
  EXPECT_FALSE(peer->keyPress('Q', true));
  peer->keyPress(KEY_F1, false);
  // The component already has this size, so only the change to 60 is reported.
  peer->resize(50, 100);
  peer->resize(60, 100);
  EXPECT_EQ((Calls{"pressed 1 10 100", "released 3 10 1", "double 2 3 50", "moved 0 4 40", "moved 3 5 40",
                   "wheel +1 1 99", "wheel -1 1 99", "enter 0 100", "exit 0 0", "key 113", "key 81",
                   "key " + std::to_string(KEY_F1), "resized 60 100"}),
            listener.calls)
      << listener.dump();
}

// Unlike a component, a canvas needs no connection: storing the listener in its field is enough
// for the next event to arrive.
TEST(FakeInputTest, CanvasInputFlipsAgainstItsIntegerHeight) {
  FakePeerFactory fakes;
  fakes.canvasHeight = 100;
  RecordingListener listener;
  Window window("w", 200, 200);
  Canvas canvas;
  window.setCanvas(&canvas);
  auto* peer = FakePeerFactory::canvasPeer(&canvas);
  peer->press(KolvaTest::LEFT, 5, 0);  // no listener yet: dropped
  canvas.eventListener = &listener;
  peer->press(KolvaTest::RIGHT, 5, 0);
  peer->releaseMouse(KolvaTest::RIGHT, 5, 99);
  peer->wheel(0.3, 5, 50);
  EXPECT_TRUE(peer->keyPress('Q', false));
  EXPECT_TRUE(peer->paint());
  peer->resize(640, 100);  // the size it has: nothing
  peer->resize(320, 100);
  EXPECT_EQ(
      (Calls{"pressed 3 5 100", "released 3 5 1", "wheel +1 5 50", "key 113", "glrender", "resized 320 100"}),
      listener.calls)
      << listener.dump();
}

}  // namespace
