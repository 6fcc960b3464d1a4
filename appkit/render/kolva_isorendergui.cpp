/*
 * Keeps one set of widgets in step with whichever iso-surface is attached. Values go from the
 * render to the widgets in setRender, and back from the widgets to the render in the two listener
 * callbacks, which then ask the window for a redraw.
 */
#include "appkit/render/kolva_isorendergui.h"

#include "appkit/render/kolva_isorender.h"

namespace KolvaCpp {

IsoRenderGui* IsoRenderGui::instance = nullptr;

IsoRenderGui* IsoRenderGui::getInstance(Window* window) {
  if (!instance) instance = new IsoRenderGui(window);
  return instance;
}

void IsoRenderGui::releaseInstance() {
  delete instance;
  // Without this, getInstance would hand out the deleted panel.
  instance = nullptr;
}

IsoRenderGui::IsoRenderGui(Window* window_) : window(window_) {
  slider = new Slider("isothreshold_slider", Slider::SINGLE, false, true);
  slider->setSizes(50, -1, 100, 30, 30, 30);
  slider->sliderListener = this;

  label = new Label("Threshold", false);
  label->setSizes(52, 72, 62, 30, 30, 30);

  colorSliders = new ColorSliders("IsoColorSliders", false, true);
  colorSliders->setSizes(60, 60, 60, 65, -1, 115);
  colorSliders->colorSlidersListener = this;

  // Matches the base's enabled flag, which starts false; setEnabled acts only on a change of that
  // flag.
  slider->setVisible(false);
  label->setVisible(false);
  colorSliders->setVisible(false);

  if (window && window->peer) {
    window->addToPane(label, 3, false);
    window->addToPane(slider, 3, false);
    window->addToPane(colorSliders, 1, true);
  } else {
    widgetsOwned = true;
  }
}

IsoRenderGui::~IsoRenderGui() {
  render.reset();
  viewer = nullptr;
  if (widgetsOwned) {
    delete colorSliders;
    delete slider;
    delete label;
  }
  window = nullptr;
}

// Null for an empty render and for one of another kind, so callers test the result.
IsoRender* IsoRenderGui::isoRender() const { return dynamic_cast<IsoRender*>(render.get()); }

void IsoRenderGui::setRender(std::shared_ptr<Render> r) {
  // Must come first, since isoRender looks at the stored pointer.
  Gui::setRender(std::move(r));
  IsoRender* iso = isoRender();
  if (!iso) return;
  double minimum = 0, maximum = 0;
  iso->getRange(minimum, maximum);
  slider->setRange(minimum, maximum, (maximum - minimum) / 256);
  // A notification here would reach setIsoValue and mark the value as given, so merely opening the
  // panel would end the default per data version.
  slider->setValue(iso->getIsoValue(), false);
  const Color& c = iso->getFrontMaterial().diffuse;
  colorSliders->setColor(c.r, c.g, c.b, c.a, false);
}

void IsoRenderGui::setEnabled(bool on) {
  if (on == enabled) return;
  enabled = on;
  slider->setVisible(on);
  label->setVisible(on);
  colorSliders->setVisible(on);
  if (window && window->peer) window->refresh();
}

void IsoRenderGui::onSliderChanged(Slider* s) {
  IsoRender* iso = isoRender();
  if (!iso) return;
  iso->setIsoValue(s->getValue());
  if (window) window->redisplay(true);
}

void IsoRenderGui::onColorChanged(ColorSliders* sliders) {
  IsoRender* iso = isoRender();
  if (!iso) return;
  const Color c = sliders->getColor();
  // Changes materials only, so the extracted triangles are kept; the full redraw replaces batches
  // already drawn in the old colour.
  iso->setColor(c.r, c.g, c.b, c.a);
  if (window) window->redisplay(true);
}

}  // namespace KolvaCpp
