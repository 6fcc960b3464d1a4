// IsoRenderGui: the one property panel of every iso-surface render: a
// "Threshold" label and slider for the iso value in the viewer window's
// bottom pane, and three colour sliders for the surface colour in its right
// pane. The scene item whose panel is shown attaches its render
// (setRender, then setEnabled(true)) and detaches it again (an empty
// render, then setEnabled(false)).
//
// The panel reaches the viewer only through its window: Window::addToPane
// and Window::refresh, and the virtual Window::redisplay (the viewer
// overrides it to ask for a frame); any window stands in for the viewer.
// The panel keeps that window in `window`; the base's `viewer` stays null.
//
// Ownership: one instance for the program (getInstance, releaseInstance).
// The widgets belong to the window's panes once added there (the panel
// deletes them itself only when the window had no peer to take them); the
// panel shares the render it edits and does not own the window.
// Threading: message thread only.
#ifndef KOLVA_APPKIT_RENDER_ISORENDERGUI_H
#define KOLVA_APPKIT_RENDER_ISORENDERGUI_H

#include <memory>

#include "appkit/render/kolva_render.h"
#include "gui/kolva_event.h"
#include "gui/kolva_widget.h"

namespace KolvaCpp {

class IsoRender;

class IsoRenderGui : public Gui, public SliderListener, public ColorSlidersListener {
 public:
  // The program-wide panel, built with the viewer window on the first call
  // (later calls return it whatever window they name).
  static IsoRenderGui* getInstance(Window* window);
  // Deletes the panel; the next getInstance builds a new one.
  static void releaseInstance();

  // Builds the label, the slider and the colour sliders, hidden, and adds
  // them to the window's panes when the window has a peer: label and
  // slider to the bottom pane, the colour sliders to the right pane after a
  // resizer bar.
  explicit IsoRenderGui(Window* window);
  // Releases the render; the widgets stay in the window's panes.
  ~IsoRenderGui() override;

  // Attaches the render; an IsoRender loads its range, iso value and colour
  // into the widgets without notification (an empty render or another kind
  // leaves them as they are).
  void setRender(std::shared_ptr<Render> r) override;
  // Shows or hides the widgets and has the window laid out and redrawn,
  // only when the flag changes.
  void setEnabled(bool on) override;

  // The slider moved: the attached iso-surface takes the value and the
  // window is redrawn from a cleared frame.
  void onSliderChanged(Slider* slider) override;
  // The colour changed: the attached iso-surface takes it, likewise.
  void onColorChanged(ColorSliders* sliders) override;

  Window* window;              // the viewer window; not owned
  Slider* slider;              // "isothreshold_slider"
  Label* label;                // "Threshold"
  ColorSliders* colorSliders;  // "IsoColorSliders"

  static IsoRenderGui* instance;

 private:
  IsoRender* isoRender() const;
  bool widgetsOwned = false;  // no window peer took the widgets
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_RENDER_ISORENDERGUI_H
