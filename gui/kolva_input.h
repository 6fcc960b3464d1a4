// The rules by which toolkit input becomes EventListener calls, shared by
// every peer that carries input (the event bridge of component peers, the
// canvas peer, test doubles), so all of them translate alike:
//   - x is the toolkit's x from the widget's left edge; y is flipped to
//     count upward from the bottom edge (height minus the toolkit's y);
//   - the button number of an event is 1 when the left button is down, else
//     2 for the middle, else 3 for the right, else 0; a press, release,
//     double click or drag without a button is dropped;
//   - a move without a button reports button 0;
//   - only wheel increments of 0.001 or more (in absolute value) count, as
//     one step of +1.0 or -1.0;
//   - key codes 'A' to 'Z' are lower-cased unless shift is held;
//   - a resize is reported only when the size changed.
// Every call is dropped when the listener is null (a key then answers
// false). Message thread only.
#ifndef KOLVA_GUI_INPUT_H
#define KOLVA_GUI_INPUT_H

#include <cmath>

#include "gui/kolva_event.h"

namespace KolvaCpp {

struct InputRules {
  // The button number of a toolkit button state: left wins over middle,
  // middle over right; 0 when none is down.
  static int button(bool left, bool middle, bool right) { return left ? 1 : middle ? 2 : right ? 3 : 0; }

  // y of a component: the height (a double) minus the toolkit's y,
  // truncated.
  static int flipY(double height, double toolkitY) { return int(height - toolkitY); }
  // y of the canvas, in integers.
  static int flipY(int height, int toolkitY) { return height - toolkitY; }

  // The key code as listeners receive it.
  static int keyCode(int toolkitCode, bool shift) {
    return (!shift && toolkitCode >= 'A' && toolkitCode <= 'Z') ? toolkitCode - 'A' + 'a' : toolkitCode;
  }

  static void press(EventListener* listener, Widget* source, int button, int x, int y) {
    if (listener && button) listener->onMousePressed(source, button, x, y);
  }
  static void release(EventListener* listener, Widget* source, int button, int x, int y) {
    if (listener && button) listener->onMouseReleased(source, button, x, y);
  }
  static void doubleClick(EventListener* listener, Widget* source, int button, int x, int y) {
    if (listener && button) listener->onMouseDoubleClicked(source, button, x, y);
  }
  static void move(EventListener* listener, Widget* source, int x, int y) {
    if (listener) listener->onMouseMoved(source, 0, x, y);
  }
  static void drag(EventListener* listener, Widget* source, int button, int x, int y) {
    if (listener && button) listener->onMouseMoved(source, button, x, y);
  }
  static void enter(EventListener* listener, Widget* source, int x, int y) {
    if (listener) listener->onMouseEnter(source, x, y);
  }
  static void exit(EventListener* listener, Widget* source, int x, int y) {
    if (listener) listener->onMouseExit(source, x, y);
  }
  // increment: the toolkit's vertical wheel increment.
  static void wheel(EventListener* listener, Widget* source, double increment, int x, int y) {
    if (!listener || !(std::fabs(increment) >= 0.001)) return;
    listener->onMouseWheel(source, increment > 0 ? 1.0 : -1.0, x, y);
  }
  // Answers whether the listener used the key.
  static bool key(EventListener* listener, Widget* source, int toolkitCode, bool shift) {
    return listener ? listener->onKeyPressed(source, keyCode(toolkitCode, shift)) : false;
  }
  static void resize(EventListener* listener, Widget* source, bool sizeChanged, int width, int height) {
    if (listener && sizeChanged) listener->onResized(source, width, height);
  }
};

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_INPUT_H
