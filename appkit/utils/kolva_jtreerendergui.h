// JTreeRenderGui: the one property panel of every join-tree render: seven
// widgets in the viewer window's bottom pane that edit the attached
// render's JTree (automatic range, threshold range, persistence, noise
// reduction) and its colouring mode. A double click on the "Threshold"
// label (while "auto" is clear) opens RangeDialog, whose minimum and
// maximum become the data range of the threshold slider.
//
// The scene item whose panel is shown attaches its render (setRender, then
// setEnabled(true)) and detaches it again (an empty render, then
// setEnabled(false)); the widgets keep their last values while detached. A
// panel attached to no join-tree render ignores all input and asks for no
// redraw.
//
// The panel reaches the viewer only through its window: Window::addToPane,
// Window::refresh and the virtual Window::redisplay (the viewer overrides
// it to ask for a frame); any window stands in for the viewer. The panel
// keeps that window in `window`; the base's `viewer` stays null.
//
// Sliders never get an empty range: a data range without width (constant
// data) is shown as one unit wide around its value, a persistence range
// without width as 0 to 1.
//
// Ownership: one instance for the program (getInstance), never deleted by
// the program itself. The widgets belong to the window's bottom pane once
// added (the panel deletes them itself only when the window had no peer to
// take them); the panel shares the render it edits and does not own the
// window. Threading: message thread only.
#ifndef KOLVA_APPKIT_UTILS_JTREERENDERGUI_H
#define KOLVA_APPKIT_UTILS_JTREERENDERGUI_H

#include <array>
#include <memory>

#include "appkit/render/kolva_render.h"
#include "gui/kolva_event.h"
#include "gui/kolva_widget.h"

namespace KolvaCpp {

class JTreeRender;

class JTreeRenderGui : public Gui, public SliderListener, public CheckBoxListener, public EventListener {
 public:
  // The program-wide panel, built with the viewer window on the first call
  // (later calls return it whatever window they name).
  static JTreeRenderGui* getInstance(Window* window);

  // Builds the seven widgets, hidden ("Threshold" label and threshold
  // slider also disabled, the three check boxes checked), and adds them to
  // the window's bottom pane when the window has a peer.
  explicit JTreeRenderGui(Window* window);
  // Releases the render; the widgets stay with the window.
  ~JTreeRenderGui() override;

  // Attaches the render; a join-tree render's values are loaded into the
  // widgets ("auto" and "color by component" with notification, so a change
  // of their state runs the click handler; the rest without).
  void setRender(std::shared_ptr<Render> r) override;
  // Shows or hides the widgets and has the window laid out and redrawn,
  // only when the flag changes. Enablement is not touched.
  void setEnabled(bool on) override;

  // Threshold slider: the JTree's threshold range; persistence slider: its
  // persistence. Then a redraw from a cleared frame.
  void onSliderChanged(Slider* slider) override;
  // "auto": automatic range, the widgets reloaded, the threshold label and
  // slider enabled while it is clear; "Reduce Noise": noise reduction;
  // "color by component": the colouring mode (a change restarts the
  // drawing). Then a redraw from a cleared frame.
  void onCheckBoxClicked(CheckBox* checkBox) override;
  // A double click on the "Threshold" label with "auto" clear: the range
  // dialog, starting from the threshold slider's range; Ok with finite
  // values and minimum <= maximum sets the JTree's data range and reloads
  // the widgets.
  void onMouseDoubleClicked(Widget* source, int button, int x, int y) override;

  Window* window;                      // the viewer window; not owned
  CheckBox* autoCheckBox;              // "auto"
  Slider* thresholdSlider;             // "jtreethreshold_slider", two thumbs
  Label* thresholdLabel;               // "Threshold"
  CheckBox* reduceNoiseCheckBox;       // "Reduce Noise"
  Slider* persistenceSlider;           // "jtreepersistence_slider"
  Label* persistenceLabel;             // "Persistence"
  CheckBox* colorByComponentCheckBox;  // "color by component"

  static JTreeRenderGui* instance;

 private:
  JTreeRender* jtreeRender() const;
  bool widgetsOwned = false;  // no window peer took the widgets
};

// The modal dialog asking for a minimum and a maximum ("Min", "Max", Ok,
// Cancel). It deletes itself when it ends (Ok, Cancel, its close button or
// the escape key).
class RangeDialog : public Dialog, public ButtonListener, public LabelListener {
 public:
  // Runs the dialog showing *min and *max; true when it ended with Ok,
  // and only then are *min and *max given the values typed (text that is
  // not a number reads as 0). The dialog never writes through min and max
  // itself, so nothing changes them after this returns, whenever the
  // toolkit deletes the dialog. False without a dialog peer.
  static bool run(Window* parent, double* min, double* max);

  // The dialog showing *min and *max, whose fields write the values typed
  // into *min and *max as they change.
  RangeDialog(Window* parent, double* min, double* max);

  // Ok ends the run with 1, Cancel with 0.
  void onButtonClicked(Button* button) override;
  // A field changed: its value (atof of the text) goes to its variable.
  void onLabelChanged(Label* label) override;

  double* minValue;
  double* maxValue;
  Button* okButton;
  Button* cancelButton;
  Label* minText;  // "MinText"
  Label* maxText;  // "MaxText"

 private:
  // The values a run() dialog writes into (shared with run(), so they
  // outlive whichever of the two ends last).
  std::shared_ptr<std::array<double, 2>> values;
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_JTREERENDERGUI_H
