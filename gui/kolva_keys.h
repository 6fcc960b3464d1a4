// Key codes and modifier flags of the GUI layer.
//
// The application compares the key codes that EventListener::onKeyPressed
// receives, and the shortcuts of its MenuCommands, with these constants
// instead of the toolkit's own. The KEY_ constants are process-wide ints
// that take the toolkit's key codes at start-up (static initialisation of
// the toolkit layer), so they are only valid to read once main has begun.
// Keys without a constant arrive as their character code; letters are
// lower-cased unless shift is held (see kolva_event.h).
//
// Threading: the constants never change after start-up; getKeyModifiers is
// for the message thread.
#ifndef KOLVA_GUI_KEYS_H
#define KOLVA_GUI_KEYS_H

namespace KolvaCpp {

// Modifier flags, as answered by getKeyModifiers and stored in shortcuts.
enum {
  MODIFIER_SHIFT = 1,
  MODIFIER_ALT = 2,
  MODIFIER_CTRL = 4,
  // The platform's command key: ctrl here, so it is set whenever ctrl is.
  MODIFIER_COMMAND = 8
};

// The modifier flags of the keys the toolkit recorded with its latest input
// event: shift gives MODIFIER_SHIFT, alt MODIFIER_ALT, ctrl MODIFIER_CTRL
// together with MODIFIER_COMMAND. Reads the installed peer factory
// (kolva_peer.h), by default the toolkit's state.
int getKeyModifiers();

extern const int KEY_SPACE;
extern const int KEY_ESCAPE;
extern const int KEY_RETURN;
extern const int KEY_TAB;
extern const int KEY_DELETE;
extern const int KEY_BACKSPACE;
extern const int KEY_INSERT;
extern const int KEY_UP;
extern const int KEY_DOWN;
extern const int KEY_LEFT;
extern const int KEY_RIGHT;
extern const int KEY_PAGE_UP;
extern const int KEY_PAGE_DOWN;
extern const int KEY_HOME;
extern const int KEY_END;
extern const int KEY_F1;
extern const int KEY_F2;
extern const int KEY_F3;
extern const int KEY_F4;
extern const int KEY_F5;
extern const int KEY_F6;
extern const int KEY_F7;
extern const int KEY_F8;
extern const int KEY_F9;
extern const int KEY_F10;
extern const int KEY_F11;
extern const int KEY_F12;
extern const int KEY_F13;
extern const int KEY_F14;
extern const int KEY_F15;
extern const int KEY_F16;
extern const int KEY_NUMPAD_0;
extern const int KEY_NUMPAD_1;
extern const int KEY_NUMPAD_2;
extern const int KEY_NUMPAD_3;
extern const int KEY_NUMPAD_4;
extern const int KEY_NUMPAD_5;
extern const int KEY_NUMPAD_6;
extern const int KEY_NUMPAD_7;
extern const int KEY_NUMPAD_8;
extern const int KEY_NUMPAD_9;
extern const int KEY_NUMPAD_ADD;
extern const int KEY_NUMPAD_SUBTRACT;
extern const int KEY_NUMPAD_MULTIPLY;
extern const int KEY_NUMPAD_DIVIDE;
extern const int KEY_NUMPAD_SEPARATOR;
extern const int KEY_NUMPAD_DECIMAL_POINT;
extern const int KEY_NUMPAD_EQUALS;
// The same code as KEY_DELETE.
extern const int KEY_NUMPAD_DELETE;
extern const int KEY_PLAY;
extern const int KEY_STOP;
extern const int KEY_FAST_FORWARD;
extern const int KEY_REWIND;

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_KEYS_H
