// The input contract between the toolkit side and the application: the
// listener interfaces through which widgets report input, the composed
// input record Event and the per-button record MouseState.
//
// Coordinates given to listeners are pixels with x from the widget's left
// edge and y counted upward from its bottom edge; mouse buttons are 1 left,
// 2 middle, 3 right (0: no button, a plain move); key codes are those of
// kolva_keys.h or character codes, letters lower-cased unless shift is held.
// The rules that turn toolkit input into these calls are in kolva_input.h.
//
// Ownership: a listener is never owned by the widget that calls it; whoever
// installs a listener keeps it alive as long as the widget may call it.
// Threading: every call happens on the message thread. Event and MouseState
// are plain values without locks.
#ifndef KOLVA_GUI_EVENT_H
#define KOLVA_GUI_EVENT_H

#include <cstdint>

#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class Widget;
class Canvas;
class Timer;
class Label;
class Slider;
class Button;
class CheckBox;
class ComboBox;
class ColorSliders;
class Event;

// Raw input of a widget, a canvas or a timer. Every operation has an empty
// default; onKeyPressed answers false (key not used) by default. source is
// the object that produced the input: the Timer for onTimer, the Canvas for
// the two GL calls, otherwise the widget (a Component, or the Canvas).
class EventListener {
 public:
  virtual ~EventListener() = default;
  // A Timer fired.
  virtual void onTimer(Timer* /*source*/) {}
  // The canvas's OpenGL context was just created and is current.
  virtual void onGLContextCreated(Canvas* /*source*/) {}
  // The toolkit asks the canvas to paint (nothing is current, nothing drawn).
  virtual void onGLRender(Canvas* /*source*/) {}
  // The widget's size changed (a pure move is not reported).
  virtual void onResized(Widget* /*source*/, int /*width*/, int /*height*/) {}
  // A key was pressed; answer true when it was used.
  virtual bool onKeyPressed(Widget* /*source*/, int /*key*/) { return false; }
  virtual void onMouseEnter(Widget* /*source*/, int /*x*/, int /*y*/) {}
  virtual void onMouseExit(Widget* /*source*/, int /*x*/, int /*y*/) {}
  virtual void onMousePressed(Widget* /*source*/, int /*button*/, int /*x*/, int /*y*/) {}
  virtual void onMouseReleased(Widget* /*source*/, int /*button*/, int /*x*/, int /*y*/) {}
  virtual void onMouseDoubleClicked(Widget* /*source*/, int /*button*/, int /*x*/, int /*y*/) {}
  // A move (button 0) or a drag with that button.
  virtual void onMouseMoved(Widget* /*source*/, int /*button*/, int /*x*/, int /*y*/) {}
  // One wheel step: delta is +1.0 or -1.0.
  virtual void onMouseWheel(Widget* /*source*/, double /*delta*/, int /*x*/, int /*y*/) {}
  // A composed event; never called by the toolkit side (the viewer feeds
  // its own composed events to itself).
  virtual void onEvent(Widget* /*source*/, Event* /*event*/) {}
};

// The typed listeners: the single argument is the widget that reports.
class LabelListener {
 public:
  virtual ~LabelListener() = default;
  // The label's text changed (edited, or set with notification).
  virtual void onLabelChanged(Label* /*label*/) {}
};

class SliderListener {
 public:
  virtual ~SliderListener() = default;
  // A value changed.
  virtual void onSliderChanged(Slider* /*slider*/) {}
  // The user starts dragging a thumb.
  virtual void onSliderDragStarted(Slider* /*slider*/) {}
  // The user released the thumb.
  virtual void onSliderDragEnded(Slider* /*slider*/) {}
};

class ButtonListener {
 public:
  virtual ~ButtonListener() = default;
  virtual void onButtonClicked(Button* /*button*/) {}
};

class CheckBoxListener {
 public:
  virtual ~CheckBoxListener() = default;
  virtual void onCheckBoxClicked(CheckBox* /*checkBox*/) {}
};

class ComboBoxListener {
 public:
  virtual ~ComboBoxListener() = default;
  // The selection or the text changed.
  virtual void onComboBoxChanged(ComboBox* /*comboBox*/) {}
};

class ColorSlidersListener {
 public:
  virtual ~ColorSlidersListener() = default;
  // Any of the four sliders changed.
  virtual void onColorChanged(ColorSliders* /*sliders*/) {}
};

// A composed input record: window pixels, y upward, z 0. Only the group of
// the event's kind is meaningful; the others stay zero. mouseValue,
// pinchValue and rotateValue are carried but every producer sets them to 0.
class Event {
 public:
  enum { TAP = 1, PINCH = 2, ROTATE = 3, MOUSE = 5 };
  enum { BEGIN = 1, MOVE = 2, END = 3 };

  // Every group zero, then the two given fields.
  Event(int kind_ = 0, int phase_ = 0) : kind(kind_), phase(phase_) {}

  static Event createTap(int phase, Point3d point, int count) {
    Event e(TAP, phase);
    e.tapPoint = point;
    e.tapCount = count;
    return e;
  }
  static Event createMouse(int phase, int button, Point3d position, Point3d delta, double value) {
    Event e(MOUSE, phase);
    e.mouseButton = button;
    e.mousePosition = position;
    e.mouseDelta = delta;
    e.mouseValue = value;
    return e;
  }
  // scale: distance between the two points now over their distance at the
  // previous move of the gesture (1.0 at the start).
  static Event createPinch(int phase, Point3d centre, double scale, double value) {
    Event e(PINCH, phase);
    e.pinchCentre = centre;
    e.pinchScale = scale;
    e.pinchValue = value;
    return e;
  }
  // angle: turn in radians since the previous move of the gesture (0 at the
  // start).
  static Event createRotate(int phase, Point3d centre, double angle, double value) {
    Event e(ROTATE, phase);
    e.rotateCentre = centre;
    e.rotateAngle = angle;
    e.rotateValue = value;
    return e;
  }

  int kind = 0;
  int phase = 0;

  Point3d tapPoint;
  int tapCount = 0;

  int mouseButton = 0;
  Point3d mousePosition;
  Point3d mouseDelta;  // motion since the previous position
  double mouseValue = 0;

  Point3d pinchCentre;
  double pinchScale = 0;
  double pinchValue = 0;

  Point3d rotateCentre;
  double rotateAngle = 0;
  double rotateValue = 0;
};

// Per-button state of buttons 0 to 10, kept by the viewer and the cameras.
// Times are Clock milliseconds. Button numbers outside 0..10 are ignored.
class MouseState {
 public:
  enum { NUM_BUTTONS = 11 };

  MouseState() {
    for (int i = 0; i < NUM_BUTTONS; i++) {
      down[i] = false;
      pressTime[i] = releaseTime[i] = 0;
    }
  }

  // pressTime = now; last, pressPosition and current = (x, y, 0); down.
  void press(int button, int x, int y) {
    if (button < 0 || button >= NUM_BUTTONS) return;
    pressTime[button] = Clock::now();
    last[button] = pressPosition[button] = current[button] = Point3d(x, y, 0);
    down[button] = true;
  }

  // releaseTime = now; last, releasePosition and current = (x, y, 0); up.
  void release(int button, int x, int y) {
    if (button < 0 || button >= NUM_BUTTONS) return;
    releaseTime[button] = Clock::now();
    last[button] = releasePosition[button] = current[button] = Point3d(x, y, 0);
    down[button] = false;
  }

  bool down[NUM_BUTTONS];
  Point3d current[NUM_BUTTONS];  // the latest position
  Point3d pressPosition[NUM_BUTTONS];
  int64_t pressTime[NUM_BUTTONS];
  Point3d releasePosition[NUM_BUTTONS];
  int64_t releaseTime[NUM_BUTTONS];
  Point3d last[NUM_BUTTONS];  // the previous position
};

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_EVENT_H
