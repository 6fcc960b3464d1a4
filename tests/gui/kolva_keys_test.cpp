// Key codes and modifier flags from the toolkit.
#include "gui/kolva_keys.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <set>

namespace {

using namespace KolvaCpp;

// The codes are checked against literal numbers as well as toolkit constants. JUCE's codes depend
// on the platform, so the large literals hold for a platform that uses these values.
TEST(KeysTest, CodesComeFromTheToolkit) {
  EXPECT_EQ(0x20, KEY_SPACE);
  EXPECT_EQ(0x1b, KEY_ESCAPE);
  EXPECT_EQ(0x0d, KEY_RETURN);
  EXPECT_EQ(0x09, KEY_TAB);
  EXPECT_EQ(0x08, KEY_BACKSPACE);
  EXPECT_EQ(juce::KeyPress::deleteKey, KEY_DELETE);
  EXPECT_EQ(0x100000ff, KEY_DELETE);
  EXPECT_EQ(0x100000be, KEY_F1);
  // The two delete keys share one code, so a handler cannot tell them apart, and the numpad one is
  // left out of the list of distinct codes below.
  EXPECT_EQ(KEY_DELETE, KEY_NUMPAD_DELETE);
  const int f[] = {KEY_F1, KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
                   KEY_F9, KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16};
  // The function keys are consecutive from F1 to F16, so code may compute one from its number. F1
  // stands for the group in the list below.
  for (int i = 1; i < 16; i++) EXPECT_EQ(f[0] + i, f[i]);
  const int distinct[] = {KEY_SPACE,
                          KEY_ESCAPE,
                          KEY_RETURN,
                          KEY_TAB,
                          KEY_DELETE,
                          KEY_BACKSPACE,
                          KEY_INSERT,
                          KEY_UP,
                          KEY_DOWN,
                          KEY_LEFT,
                          KEY_RIGHT,
                          KEY_PAGE_UP,
                          KEY_PAGE_DOWN,
                          KEY_HOME,
                          KEY_END,
                          KEY_F1,
                          KEY_NUMPAD_0,
                          KEY_NUMPAD_9,
                          KEY_NUMPAD_ADD,
                          KEY_NUMPAD_SUBTRACT,
                          KEY_NUMPAD_MULTIPLY,
                          KEY_NUMPAD_DIVIDE,
                          KEY_NUMPAD_SEPARATOR,
                          KEY_NUMPAD_DECIMAL_POINT,
                          KEY_NUMPAD_EQUALS,
                          KEY_PLAY,
                          KEY_STOP,
                          KEY_FAST_FORWARD,
                          KEY_REWIND};
  // A set drops duplicates, so equal counts mean that no two of the listed keys share a code.
  EXPECT_EQ(sizeof distinct / sizeof distinct[0],
            std::set<int>(std::begin(distinct), std::end(distinct)).size());
  // InputRules::keyCode turns 'A' to 'Z' into lower case when its flag is false. A named key with
  // a code in that range would be changed into another key on the way to the listener.
  for (int code : distinct) EXPECT_TRUE(code < 'A' || code > 'Z') << code;
}

TEST(KeysTest, ModifiersFromTheToolkitState) {
  // The toolkit keeps its modifiers in one static that other tests see too. It is saved here and
  // put back at the end, and the loop uses EXPECT so that a failed case still reaches the restore.
  const juce::ModifierKeys saved = juce::ModifierKeys::currentModifiers;
  // Control sets two flags at once, giving 12, while shift is 1 and shift with alt is 3. With the
  // three together the result is 12 + 3 = 15. The mouse button bit in the fourth case is masked
  // out, leaving 1.
  struct Case {
    int toolkit;
    int flags;
  } cases[] = {
      {0, 0},
      {juce::ModifierKeys::ctrlModifier, 12},
      {juce::ModifierKeys::shiftModifier | juce::ModifierKeys::altModifier, 3},
      {juce::ModifierKeys::shiftModifier | juce::ModifierKeys::leftButtonModifier, 1},
      {juce::ModifierKeys::shiftModifier | juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::altModifier,
       15}};
  for (const Case& c : cases) {
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys(c.toolkit);
    EXPECT_EQ(c.flags, getKeyModifiers()) << c.toolkit;
  }
  juce::ModifierKeys::currentModifiers = saved;
}

}  // namespace
