// Event records, the mouse state and the input rules as peers apply them.
#include "gui/kolva_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/kolva_input.h"
#include "gui/kolva_keys.h"

namespace {

using KolvaCpp::Event;
using KolvaCpp::InputRules;
using KolvaCpp::MouseState;
using KolvaCpp::Point3d;

// An exact comparison is enough because the coordinates are expected to be untouched defaults, not
// results of arithmetic.
bool isZero(const Point3d& p) { return p.x == 0 && p.y == 0 && p.z == 0; }

TEST(EventTest, MakersFillOnlyTheirGroup) {
  Event fresh(Event::MOUSE, Event::MOVE);
  EXPECT_EQ(Event::MOUSE, fresh.kind);
  EXPECT_EQ(Event::MOVE, fresh.phase);
  EXPECT_TRUE(isZero(fresh.tapPoint) && isZero(fresh.mousePosition) && isZero(fresh.pinchCentre) &&
              isZero(fresh.rotateCentre) && isZero(fresh.mouseDelta));
  EXPECT_EQ(0, fresh.tapCount + fresh.mouseButton);
  EXPECT_EQ(0,
            fresh.pinchScale + fresh.rotateAngle + fresh.mouseValue + fresh.pinchValue + fresh.rotateValue);

  Event tap = Event::createTap(Event::END, Point3d(3, 4, 0), 2);
  // Kinds and phases are compared as bare numbers here, which pins the enum values: tap is 1,
  // pinch 2, rotate 3, mouse 5, and BEGIN is 1. Reordering the enum would fail these lines.
  EXPECT_EQ(1, tap.kind);
  EXPECT_EQ(2, tap.tapCount);
  EXPECT_EQ(4, tap.tapPoint.y);
  EXPECT_EQ(0, tap.pinchScale);

  Event pinch = Event::createPinch(Event::BEGIN, Point3d(10, 20, 0), 1.0, 0);
  EXPECT_EQ(2, pinch.kind);
  EXPECT_EQ(1, pinch.phase);
  EXPECT_EQ(1.0, pinch.pinchScale);
  EXPECT_EQ(20, pinch.pinchCentre.y);
  EXPECT_TRUE(isZero(pinch.mousePosition));

  Event rotate = Event::createRotate(Event::MOVE, Point3d(1, 1, 0), 0.25, 0);
  EXPECT_EQ(3, rotate.kind);
  EXPECT_EQ(0.25, rotate.rotateAngle);

  Event mouse = Event::createMouse(Event::BEGIN, 3, Point3d(5, 6, 0), Point3d(1, -1, 0), 0);
  EXPECT_EQ(5, mouse.kind);
  EXPECT_EQ(3, mouse.mouseButton);
  EXPECT_EQ(-1, mouse.mouseDelta.y);
  EXPECT_EQ(0, mouse.tapCount);
}

TEST(MouseStateTest, PressAndReleaseRecordPositionsAndTimes) {
  MouseState state;
  for (int b = 0; b < MouseState::NUM_BUTTONS; b++) {
    EXPECT_FALSE(state.down[b]);
    EXPECT_EQ(0, state.pressTime[b] + state.releaseTime[b]);
    EXPECT_TRUE(isZero(state.current[b]) && isZero(state.last[b]));
  }
  // The time is read before the press to give a lower bound. Both readings may fall on the same
  // clock tick, hence "at least" and not "greater".
  const int64_t before = KolvaCpp::Clock::now();
  state.press(1, 10, 20);
  EXPECT_TRUE(state.down[1]);
  EXPECT_GE(state.pressTime[1], before);
  // A press writes its point to the press position and also to current and last, so movement
  // measured from last starts at zero.
  EXPECT_EQ(20, state.pressPosition[1].y);
  EXPECT_EQ(10, state.current[1].x);
  EXPECT_EQ(10, state.last[1].x);

  state.release(1, 30, 40);
  EXPECT_FALSE(state.down[1]);
  EXPECT_GE(state.releaseTime[1], state.pressTime[1]);
  EXPECT_EQ(40, state.releasePosition[1].y);
  // The release moves current to the new point but leaves the press position alone, so both ends
  // of a drag can still be read afterwards.
  EXPECT_EQ(20, state.pressPosition[1].y);
  EXPECT_EQ(30, state.current[1].x);
  EXPECT_FALSE(state.down[2]);

  // Buttons outside 0..10 change nothing.
  state.press(11, 1, 1);
  // The state is kept in arrays indexed by button, so a number such as -1 or 11 has to be rejected
  // before it is used as an index.
  state.press(-1, 1, 1);
  EXPECT_FALSE(state.down[0]);
}

TEST(InputRulesTest, ButtonsKeysAndFlips) {
  // With several buttons held, the lowest number wins: the first flag gives 1 whatever the others
  // are, the second gives 2 even with the third set, and no flag gives 0.
  EXPECT_EQ(1, InputRules::button(true, false, true));
  EXPECT_EQ(1, InputRules::button(true, true, true));
  EXPECT_EQ(2, InputRules::button(false, true, true));
  EXPECT_EQ(3, InputRules::button(false, false, true));
  EXPECT_EQ(0, InputRules::button(false, false, false));

  // The flip is height minus y, for doubles and integers alike. With a height of 100, row 0
  // becomes 100 and row 99 becomes 1, so rows 0 to 99 map to 100 down to 1 and not to 99 down to
  // 0.
  EXPECT_EQ(100, InputRules::flipY(100.0, 0.0));
  EXPECT_EQ(1, InputRules::flipY(100.0, 99.0));
  EXPECT_EQ(100, InputRules::flipY(100, 0));
  EXPECT_EQ(1, InputRules::flipY(100, 99));

  // Capitals become lower case unless the second argument is true. That argument does not raise a
  // letter, so 'a' stays 'a', and digits and function keys pass through unchanged.
  EXPECT_EQ('q', InputRules::keyCode('Q', false));
  EXPECT_EQ('Q', InputRules::keyCode('Q', true));
  EXPECT_EQ('z', InputRules::keyCode('Z', false));
  EXPECT_EQ('a', InputRules::keyCode('a', true));
  EXPECT_EQ('1', InputRules::keyCode('1', false));
  EXPECT_EQ(KolvaCpp::KEY_F1, InputRules::keyCode(KolvaCpp::KEY_F1, false));
  EXPECT_EQ(KolvaCpp::KEY_F1, InputRules::keyCode(KolvaCpp::KEY_F1, true));
}

}  // namespace
