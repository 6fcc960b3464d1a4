// The key-code constants of kolva_keys.h, taken from the toolkit's KeyPress
// codes at start-up. On this platform those are X11 key symbols (delete
// 0x100000ff, F1 0x100000be; space, escape, return, tab and backspace their
// ASCII codes). The toolkit's own codes are constant-initialised, so reading
// them during static initialisation is safe.
#include <juce_gui_basics/juce_gui_basics.h>

#include "gui/kolva_keys.h"

namespace KolvaCpp {

using juce::KeyPress;

const int KEY_SPACE = KeyPress::spaceKey;
const int KEY_ESCAPE = KeyPress::escapeKey;
const int KEY_RETURN = KeyPress::returnKey;
const int KEY_TAB = KeyPress::tabKey;
const int KEY_DELETE = KeyPress::deleteKey;
const int KEY_BACKSPACE = KeyPress::backspaceKey;
const int KEY_INSERT = KeyPress::insertKey;
const int KEY_UP = KeyPress::upKey;
const int KEY_DOWN = KeyPress::downKey;
const int KEY_LEFT = KeyPress::leftKey;
const int KEY_RIGHT = KeyPress::rightKey;
const int KEY_PAGE_UP = KeyPress::pageUpKey;
const int KEY_PAGE_DOWN = KeyPress::pageDownKey;
const int KEY_HOME = KeyPress::homeKey;
const int KEY_END = KeyPress::endKey;
const int KEY_F1 = KeyPress::F1Key;
const int KEY_F2 = KeyPress::F2Key;
const int KEY_F3 = KeyPress::F3Key;
const int KEY_F4 = KeyPress::F4Key;
const int KEY_F5 = KeyPress::F5Key;
const int KEY_F6 = KeyPress::F6Key;
const int KEY_F7 = KeyPress::F7Key;
const int KEY_F8 = KeyPress::F8Key;
const int KEY_F9 = KeyPress::F9Key;
const int KEY_F10 = KeyPress::F10Key;
const int KEY_F11 = KeyPress::F11Key;
const int KEY_F12 = KeyPress::F12Key;
const int KEY_F13 = KeyPress::F13Key;
const int KEY_F14 = KeyPress::F14Key;
const int KEY_F15 = KeyPress::F15Key;
const int KEY_F16 = KeyPress::F16Key;
const int KEY_NUMPAD_0 = KeyPress::numberPad0;
const int KEY_NUMPAD_1 = KeyPress::numberPad1;
const int KEY_NUMPAD_2 = KeyPress::numberPad2;
const int KEY_NUMPAD_3 = KeyPress::numberPad3;
const int KEY_NUMPAD_4 = KeyPress::numberPad4;
const int KEY_NUMPAD_5 = KeyPress::numberPad5;
const int KEY_NUMPAD_6 = KeyPress::numberPad6;
const int KEY_NUMPAD_7 = KeyPress::numberPad7;
const int KEY_NUMPAD_8 = KeyPress::numberPad8;
const int KEY_NUMPAD_9 = KeyPress::numberPad9;
const int KEY_NUMPAD_ADD = KeyPress::numberPadAdd;
const int KEY_NUMPAD_SUBTRACT = KeyPress::numberPadSubtract;
const int KEY_NUMPAD_MULTIPLY = KeyPress::numberPadMultiply;
const int KEY_NUMPAD_DIVIDE = KeyPress::numberPadDivide;
const int KEY_NUMPAD_SEPARATOR = KeyPress::numberPadSeparator;
const int KEY_NUMPAD_DECIMAL_POINT = KeyPress::numberPadDecimalPoint;
const int KEY_NUMPAD_EQUALS = KeyPress::numberPadEquals;
// X11 delivers the keypad's Delete as the main Delete key, so the keypad
// constant is the delete code (as it is on other platforms).
const int KEY_NUMPAD_DELETE = KeyPress::deleteKey;
const int KEY_PLAY = KeyPress::playKey;
const int KEY_STOP = KeyPress::stopKey;
const int KEY_FAST_FORWARD = KeyPress::fastForwardKey;
const int KEY_REWIND = KeyPress::rewindKey;

}  // namespace KolvaCpp
