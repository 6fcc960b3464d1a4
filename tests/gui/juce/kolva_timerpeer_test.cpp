// The toolkit's timer peer on the message loop.
#include <gtest/gtest.h>

#include "gui/kolva_widget.h"
#include "tests/support/gui/kolva_juce_environment.h"
#include "tests/support/gui/kolva_recording_listener.h"

namespace {

using namespace KolvaCpp;

// The interval reads 0 both before start and after stop, so it also tells whether the timer runs.
// Waiting for two ticks rather than one shows that the timer repeats.
TEST(TimerPeerTest, TicksUntilStopped) {
  KolvaTest::RecordingListener listener;
  Timer timer;
  ASSERT_NE(nullptr, timer.peer);
  EXPECT_NE(nullptr, timer.peer->getNativeTimer());
  EXPECT_EQ(0, timer.getInterval());
  timer.eventListener = &listener;
  timer.start(5);
  EXPECT_EQ(5, timer.getInterval());
  ASSERT_TRUE(KolvaTest::runToolkitUntil([&] { return listener.count("timer") >= 2; }));
  timer.stop();
  EXPECT_EQ(0, timer.getInterval());
  // Ticks from before the stop are cleared first, so a call found after the messages are delivered
  // could come only from the stopped timer.
  listener.clear();
  ASSERT_TRUE(KolvaTest::deliverToolkitMessages());
  EXPECT_TRUE(listener.calls.empty());
}

TEST(TimerPeerTest, ARunningTimerGoesQuietly) {
  KolvaTest::RecordingListener listener;
  auto timer = std::make_unique<Timer>();
  timer->eventListener = &listener;
  timer->start(1);
  // The timer is destroyed without a stop, and a tick already due must not reach the listener.
  timer.reset();
  ASSERT_TRUE(KolvaTest::deliverToolkitMessages());
  EXPECT_TRUE(listener.calls.empty());
}

}  // namespace
