/*
 * Keeps a panel of widgets and the JTree of the attached render in step, in both directions.
 * setRender copies the tree's state into the widgets; the listener methods push a user's change
 * back through the JTree setters, store the result in the render's workPending and ask the window
 * for a redraw. Two of the copies notify, so setRender and onCheckBoxClicked can call each other;
 * the nesting ends because the inner pass finds the box already in the tree's state. RangeDialog
 * edits its own pair of numbers in a modal run and hands them over only on Ok.
 */
#include "appkit/utils/kolva_jtreerendergui.h"

#include <cmath>
#include <cstdlib>

#include "appkit/utils/kolva_jtreerender.h"
#include "gui/kolva_peer.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

// ---------------------------------------------------------------------------
// JTreeRenderGui

JTreeRenderGui* JTreeRenderGui::instance = nullptr;

JTreeRenderGui* JTreeRenderGui::getInstance(Window* window) {
  if (!instance) instance = new JTreeRenderGui(window);
  return instance;
}

JTreeRenderGui::JTreeRenderGui(Window* window_) : window(window_) {
  autoCheckBox = new CheckBox("auto");
  autoCheckBox->setSizes(50, 50, 50, 15, 30, 20);
  autoCheckBox->checkBoxListener = this;
  autoCheckBox->setChecked(true, false);
  autoCheckBox->setVisible(false);

  thresholdLabel = new Label("Threshold", false);
  thresholdLabel->setSizes(52, 72, 62, 30, 30, 30);
  thresholdLabel->setVisible(false);
  thresholdLabel->setEventListener(this);
  // Starts disabled because "auto" starts checked; onCheckBoxClicked keeps the same pairing later,
  // enabling the label and the slider only while the box is clear.
  thresholdLabel->setEnabled(false);

  thresholdSlider = new Slider("jtreethreshold_slider", Slider::TWO_VALUES, false, false);
  thresholdSlider->setSizes(50, -1, 100, 30, 30, 30);
  thresholdSlider->sliderListener = this;
  thresholdSlider->setVisible(false);
  thresholdSlider->setEnabled(false);

  persistenceLabel = new Label("Persistence", false);
  persistenceLabel->setSizes(52, 72, 62, 30, 30, 30);
  persistenceLabel->setVisible(false);

  persistenceSlider = new Slider("jtreepersistence_slider", Slider::SINGLE, false, true);
  persistenceSlider->setSizes(50, -1, 100, 30, 30, 30);
  persistenceSlider->sliderListener = this;
  persistenceSlider->setVisible(false);

  reduceNoiseCheckBox = new CheckBox("Reduce Noise");
  reduceNoiseCheckBox->setSizes(60, 60, 60, 15, 30, 20);
  reduceNoiseCheckBox->checkBoxListener = this;
  reduceNoiseCheckBox->setChecked(true, false);
  reduceNoiseCheckBox->setVisible(false);

  colorByComponentCheckBox = new CheckBox("color by component");
  colorByComponentCheckBox->setSizes(20, 30, 25, 15, 30, 20);
  colorByComponentCheckBox->checkBoxListener = this;
  colorByComponentCheckBox->setChecked(true, false);
  colorByComponentCheckBox->setVisible(false);

  if (window && window->peer) {
    window->addToPane(autoCheckBox, 3, false);
    window->addToPane(thresholdLabel, 3, false);
    window->addToPane(thresholdSlider, 3, true);
    window->addToPane(persistenceLabel, 3, false);
    window->addToPane(persistenceSlider, 3, false);
    window->addToPane(reduceNoiseCheckBox, 3, true);
    window->addToPane(colorByComponentCheckBox, 3, false);
  } else {
    widgetsOwned = true;
  }
}

JTreeRenderGui::~JTreeRenderGui() {
  render.reset();
  viewer = nullptr;
  if (widgetsOwned) {
    delete colorByComponentCheckBox;
    delete reduceNoiseCheckBox;
    delete persistenceSlider;
    delete persistenceLabel;
    delete thresholdSlider;
    delete thresholdLabel;
    delete autoCheckBox;
  }
  window = nullptr;
}

// Null both when no render is attached and when the render is of another type, so one test in a
// caller covers the two cases. The pointer is borrowed: it lasts only as long as some shared_ptr
// holds the render.
JTreeRender* JTreeRenderGui::jtreeRender() const { return dynamic_cast<JTreeRender*>(render.get()); }

void JTreeRenderGui::setRender(std::shared_ptr<Render> r) {
  Gui::setRender(std::move(r));
  JTreeRender* jr = jtreeRender();
  if (!jr) return;
  // Hold the render: a handler run from here may attach another one.
  std::shared_ptr<Render> hold = render;
  // Dereferenced without a test, so a join-tree render must have its JTree before it is attached
  // here.
  JTree& j = *jr->jtree;
  // Notifies because onCheckBoxClicked is where the threshold label and slider are enabled or
  // disabled. With the box checked and a tree whose autoRange is false, the box clears, the
  // handler reloads the widgets through a nested setRender and then enables both.
  autoCheckBox->setChecked(j.autoRange, true);

  double dmin, dmax;
  j.getDataRange(dmin, dmax);
  double width = dmax - dmin;
  // Written as a negated comparison so that a NaN width is caught as well as zero and negative
  // ones. Constant data of 7 gives 6.5 to 7.5 and a width of 1.
  if (!(width > 0) || !std::isfinite(width)) {
    // Constant data: a range of one unit about the value.
    const double centre = std::isfinite(dmin) ? dmin : 0;
    dmin = centre - 0.5;
    dmax = centre + 0.5;
    width = 1;
  }
  // A width of exactly 255, as for data from 0 to 255, moves in whole units; other widths are cut
  // into a thousand steps, so a width of 50 steps by 0.05.
  thresholdSlider->setRange(dmin, dmax, width == 255 ? 1 : width / 1000);
  double rmin, rmax;
  j.getRange(rmin, rmax);
  // Set without notification: onSliderChanged would otherwise write the values just read back into
  // the JTree and overwrite workPending.
  thresholdSlider->setMinValue(rmin, false);
  thresholdSlider->setMaxValue(rmax, false);

  double pmin, pmax;
  j.getPersistenceRange(pmin, pmax);
  if (!(pmax - pmin > 0) || !std::isfinite(pmax - pmin)) {
    pmin = 0;
    pmax = 1;
  }
  persistenceSlider->setRange(pmin, pmax, (pmax - pmin) / 1000);
  persistenceSlider->setValue(j.persistence, false);

  reduceNoiseCheckBox->setChecked(j.reduceNoise, false);
  // The handler this may run finds the box equal to the render's colorByComponent, so loading a
  // render asks for a redraw but does not restart the drawing.
  colorByComponentCheckBox->setChecked(jr->colorByComponent, true);
}

void JTreeRenderGui::setEnabled(bool on) {
  if (on == enabled) return;
  enabled = on;
  autoCheckBox->setVisible(on);
  colorByComponentCheckBox->setVisible(on);
  thresholdSlider->setVisible(on);
  thresholdLabel->setVisible(on);
  persistenceSlider->setVisible(on);
  persistenceLabel->setVisible(on);
  reduceNoiseCheckBox->setVisible(on);
  if (window) window->refresh();
}

void JTreeRenderGui::onSliderChanged(Slider* slider) {
  JTreeRender* jr = jtreeRender();
  if (!jr) return;
  if (slider == thresholdSlider) {
    // Both thumbs are sent whichever one moved, since the JTree takes its range as a pair.
    jr->workPending = jr->jtree->setRange(thresholdSlider->getMinValue(), thresholdSlider->getMaxValue());
  } else if (slider == persistenceSlider) {
    jr->workPending = jr->jtree->setPersistence(persistenceSlider->getValue());
  }
  if (window) window->redisplay(true);
}

void JTreeRenderGui::onCheckBoxClicked(CheckBox* box) {
  JTreeRender* jr = jtreeRender();
  if (!jr) return;
  // jr is a raw pointer and setRender below can replace the member render, so this copy keeps the
  // object alive until the handler returns.
  std::shared_ptr<Render> hold = render;
  // Read once, before setRender reloads the boxes, so that the enabling below follows the state
  // that was clicked.
  const bool checked = box->isChecked();
  if (box == autoCheckBox) {
    jr->workPending = jr->jtree->setAutoRange(checked);
    // Switching the automatic range can change the range the JTree reports, so the sliders are
    // reloaded from it. The box already matches the tree by then, which stops the recursion.
    setRender(render);
    thresholdLabel->setEnabled(!checked);
    thresholdSlider->setEnabled(!checked);
  } else if (box == reduceNoiseCheckBox) {
    jr->workPending = jr->jtree->setReduceNoise(checked);
  } else if (box == colorByComponentCheckBox) {
    // Skipping an equal value matters because setRender also reaches this branch; only a real
    // change is worth restarting the drawing.
    if (checked != jr->colorByComponent) {
      jr->colorByComponent = checked;
      jr->restartDraw();
    }
  }
  if (window) window->redisplay(true);
}

void JTreeRenderGui::onMouseDoubleClicked(Widget* source, int /*button*/, int /*x*/, int /*y*/) {
  if (source != thresholdLabel || !jtreeRender()) return;
  if (autoCheckBox->isChecked()) return;
  // The dialog starts from the slider's limits, not from its two thumbs: it edits the data range,
  // and the threshold range lies within that.
  double min = thresholdSlider->getMinimum();
  double max = thresholdSlider->getMaximum();
  if (!RangeDialog::run(window, &min, &max)) return;
  // The fields are parsed with atof, which accepts texts such as "inf" and "nan", and the dialog
  // does not compare its two values, so both checks are made here. Equal values pass; setRender
  // widens a range without width for display.
  if (!std::isfinite(min) || !std::isfinite(max) || max < min) return;
  // The modal run may have attached another render.
  JTreeRender* jr = jtreeRender();
  if (!jr) return;
  std::shared_ptr<Render> hold = render;
  jr->setDataRange(min, max);
  // Attaches the same render again just to reload the widgets, which gives the slider its new
  // limits.
  setRender(render);
}

// ---------------------------------------------------------------------------
// RangeDialog

bool RangeDialog::run(Window* parent, double* min, double* max) {
  // The dialog writes into this shared pair instead of the caller's variables. Starting from 0 and
  // 100, typing 20 and then Cancel changes the pair, but the caller still has 0 and 100.
  auto values = std::make_shared<std::array<double, 2>>();
  (*values)[0] = *min;
  (*values)[1] = *max;
  RangeDialog* dialog = new RangeDialog(parent, &(*values)[0], &(*values)[1]);
  dialog->values = values;
  // Without a dialog peer there is no modal run at whose end the dialog would delete itself, so it
  // is deleted here.
  if (!dynamic_cast<DialogPeer*>(dialog->peer)) {
    delete dialog;
    return false;
  }
  // The dialog may be gone once the run ends: it is not touched again.
  const int result = dialog->runModal();
  if (result == 0) return false;
  *min = (*values)[0];
  *max = (*values)[1];
  return true;
}

RangeDialog::RangeDialog(Window* parent, double* min, double* max)
    : Dialog("Range", parent, true, false, true), minValue(min), maxValue(max) {
  Label* minLabel = new Label("Min", false);
  Label* maxLabel = new Label("Max", false);
  minText = new Label("MinText", true);
  maxText = new Label("MaxText", true);
  for (Label* l : {minLabel, maxLabel, minText, maxText}) l->setSizes(50, 50, 50, 30, 30, 30);

  // The text is filled in before the listener is attached and without notification, so showing the
  // values does not write their parsed text back through minValue and maxValue.
  minText->setText(Utils::toString(*min), false);
  maxText->setText(Utils::toString(*max), false);
  for (Label* l : {minText, maxText}) {
    l->setEditable(true, false, false);
    l->labelListener = this;
    l->setVisible(true);
  }
  minLabel->setVisible(true);
  maxLabel->setVisible(true);

  Layout* minLayout = new Layout("minThreshLayout", false);
  minLayout->addComponent(minLabel, false);
  minLayout->addComponent(minText, false);
  minLayout->setVisible(true);
  Layout* maxLayout = new Layout("maxThreshLayout", false);
  maxLayout->addComponent(maxLabel, false);
  maxLayout->addComponent(maxText, false);
  maxLayout->setVisible(true);

  okButton = new Button("Ok", Button::TEXT);
  cancelButton = new Button("Cancel", Button::TEXT);
  for (Button* b : {okButton, cancelButton}) {
    b->setSizes(50, 50, 50, 30, 30, 30);
    b->buttonListener = this;
    b->setVisible(true);
  }
  Layout* buttons = new Layout("okCancel", false);
  buttons->addComponent(okButton, false);
  buttons->addComponent(cancelButton, false);
  buttons->setVisible(true);

  Layout* content = new Layout("setThreshLayout", true);
  content->addComponent(minLayout, false);
  content->addComponent(maxLayout, false);
  content->addComponent(buttons, false);
  setContent(content);
}

// The code given to exitModal is what runModal returns to run(), where 0 means that the typed
// values are dropped.
void RangeDialog::onButtonClicked(Button* button) {
  if (button == okButton) {
    exitModal(1);
  } else if (button == cancelButton) {
    exitModal(0);
  }
}

// Each change is written at once and on its own, so the pair may be out of order while the user is
// typing; the order is tested after the run by the caller.
void RangeDialog::onLabelChanged(Label* label) {
  if (label == minText) {
    *minValue = std::atof(minText->getText().c_str());
  } else if (label == maxText) {
    *maxValue = std::atof(maxText->getText().c_str());
  }
}

}  // namespace KolvaCpp
