// The widget classes: the only GUI vocabulary that panels and windows see.
//
// Every operation returns a value stored in the widget or forwards to the
// widget's peer (kolva_peer.h), which a factory function makes in the
// constructor. Without a peer, getters answer 0, false or an empty string
// and setters do nothing.
//
// Layout sizes: every Component carries six doubles, minimum, maximum and
// preferred width, then minimum, maximum and preferred height (defaults 0,
// -1, -1, 0, -1, -1). 0 or more is a size in pixels, a negative value a
// proportion of the space the enclosing layout shares out (-1 all of it).
// Panel builders set the fields directly after construction.
//
// Ownership: a widget owns its peer (the Canvas excepted: the window peer
// that shows it owns its peer); a Layout owns the components added to it, a
// Window its pane contents, a Dialog its content. A Dialog deletes itself
// when it ends through its close button or exitModal: make dialogs with new
// and do not delete them after such an ending. Listeners are never owned.
//
// Threading: message thread only; nothing here locks. The one lock of the
// layer is the canvas lock between CanvasPeer::makeCurrent and release.
#ifndef KOLVA_GUI_WIDGET_H
#define KOLVA_GUI_WIDGET_H

#include <memory>
#include <string>
#include <vector>

#include "gui/kolva_event.h"
#include "gui/kolva_menu.h"
#include "gui/kolva_peer.h"
#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class Widget {
 public:
  virtual ~Widget() = default;
  // Not owned; null when nothing listens. Storing it directly connects no
  // toolkit input: use Component::setEventListener.
  EventListener* eventListener = nullptr;
};

class Component : public Widget {
 public:
  // Keeps peer (may be null) and registers this component as its owner.
  Component(ComponentPeer* peer_, const std::string& name_) : name(name_), peer(peer_) {
    if (peer) peer->setOwner(this);
  }
  // Deletes the peer, which deletes whatever it took ownership of.
  ~Component() override {
    delete peer;
    peer = nullptr;
  }
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  virtual double getMinimumWidth() { return minimumWidth; }
  virtual double getMaximumWidth() { return maximumWidth; }
  virtual double getPreferredWidth() { return preferredWidth; }
  virtual double getMinimumHeight() { return minimumHeight; }
  virtual double getMaximumHeight() { return maximumHeight; }
  virtual double getPreferredHeight() { return preferredHeight; }
  virtual double getHeight() { return peer ? peer->getHeight() : 0; }
  virtual double getWidth() { return peer ? peer->getWidth() : 0; }
  virtual void setVisible(bool visible) {
    if (peer) peer->setVisible(visible);
  }
  virtual bool isVisible() { return peer ? peer->isVisible() : false; }
  virtual void setEnabled(bool enabled) {
    if (peer) peer->setEnabled(enabled);
  }
  virtual bool isEnabled() { return peer ? peer->isEnabled() : false; }

  // Stores the listener and, when there is a peer and a listener, connects
  // the toolkit's mouse, key and resize input to it.
  void setEventListener(EventListener* listener) {
    eventListener = listener;
    if (peer && listener) peer->enableEvents();
  }

  // Sets the six size hints (-1: no maximum, or no preference).
  void setSizes(double minW, double maxW, double prefW, double minH, double maxH, double prefH) {
    minimumWidth = minW;
    maximumWidth = maxW;
    preferredWidth = prefW;
    minimumHeight = minH;
    maximumHeight = maxH;
    preferredHeight = prefH;
  }

  double minimumWidth = 0;
  double maximumWidth = -1;
  double preferredWidth = -1;
  double minimumHeight = 0;
  double maximumHeight = -1;
  double preferredHeight = -1;
  std::string name;
  ComponentPeer* peer = nullptr;  // owned; may be null
};

class Label : public Component {
 public:
  // An outlined label draws a black outline (the look of an input field).
  explicit Label(const std::string& text, bool outlined = false)
      : Component(createLabelPeer(text, outlined), text) {
    if (peer) peer->setOwner(this);
  }

  void setText(const std::string& text, bool notify) {
    if (LabelPeer* p = labelPeer()) p->setText(text, notify);
  }
  std::string getText() {
    LabelPeer* p = labelPeer();
    return p ? p->getText() : std::string();
  }
  void setEditable(bool editOnSingleClick, bool editOnDoubleClick, bool lossOfFocusDiscardsChanges) {
    if (LabelPeer* p = labelPeer())
      p->setEditable(editOnSingleClick, editOnDoubleClick, lossOfFocusDiscardsChanges);
  }

  LabelListener* labelListener = nullptr;

 private:
  LabelPeer* labelPeer() { return dynamic_cast<LabelPeer*>(peer); }
};

class Slider : public Component {
 public:
  enum { SINGLE = 0, TWO_VALUES = 1, THREE_VALUES = 2 };

  // type: 0 a single value, 1 a minimum and a maximum thumb, 2 minimum,
  // value and maximum. The range starts as 0 to 1 with step 0.01.
  Slider(const std::string& name_, int type_, bool vertical, bool showTextBox)
      : Component(createSliderPeer(type_, !showTextBox, vertical), name_), type(type_) {
    if (peer) peer->setOwner(this);
    setRange(0, 1, 0.01);
  }

  // A range whose maximum is not above its minimum keeps the previous one.
  void setRange(double minimum, double maximum, double step) {
    if (SliderPeer* p = sliderPeer()) p->setRange(minimum, maximum, step);
  }
  // Nothing for a two-value slider.
  void setValue(double value, bool notify) {
    if (type == TWO_VALUES) return;
    if (SliderPeer* p = sliderPeer()) p->setValue(value, notify);
  }
  // Nothing for a single-value slider.
  void setMinValue(double value, bool notify) {
    if (type == SINGLE) return;
    if (SliderPeer* p = sliderPeer()) p->setMinValue(value, notify);
  }
  void setMaxValue(double value, bool notify) {
    if (type == SINGLE) return;
    if (SliderPeer* p = sliderPeer()) p->setMaxValue(value, notify);
  }
  // 0 for a two-value slider.
  double getValue() {
    SliderPeer* p = sliderPeer();
    return type != TWO_VALUES && p ? p->getValue() : 0;
  }
  // 0 for a single-value slider.
  double getMinValue() {
    SliderPeer* p = sliderPeer();
    return type != SINGLE && p ? p->getMinValue() : 0;
  }
  double getMaxValue() {
    SliderPeer* p = sliderPeer();
    return type != SINGLE && p ? p->getMaxValue() : 0;
  }
  // The ends of the range.
  double getMinimum() {
    SliderPeer* p = sliderPeer();
    return p ? p->getMinimum() : 0;
  }
  double getMaximum() {
    SliderPeer* p = sliderPeer();
    return p ? p->getMaximum() : 0;
  }

  SliderListener* sliderListener = nullptr;
  int type = SINGLE;

 private:
  SliderPeer* sliderPeer() { return dynamic_cast<SliderPeer*>(peer); }
};

class Button : public Component {
 public:
  enum { TEXT = 0, IMAGE = 1 };

  // kind 0 a text button, 1 an image button; any other kind gets no peer.
  explicit Button(const std::string& text, int kind = TEXT) : Component(createButtonPeer(text, kind), text) {
    if (peer) peer->setOwner(this);
  }

  // Channels 0 to 1; an image button ignores it.
  void setColor(float red, float green, float blue, float alpha) {
    if (ButtonPeer* p = dynamic_cast<ButtonPeer*>(peer)) p->setColor(red, green, blue, alpha);
  }

  ButtonListener* buttonListener = nullptr;
};

class CheckBox : public Component {
 public:
  explicit CheckBox(const std::string& text) : Component(createCheckBoxPeer(text), text) {
    if (peer) peer->setOwner(this);
  }

  virtual bool isChecked() {
    CheckBoxPeer* p = checkBoxPeer();
    return p ? p->isChecked() : false;
  }
  // With notify a change is reported like a click.
  virtual void setChecked(bool state, bool notify) {
    if (CheckBoxPeer* p = checkBoxPeer()) p->setChecked(state, notify);
  }

  CheckBoxListener* checkBoxListener = nullptr;

 private:
  CheckBoxPeer* checkBoxPeer() { return dynamic_cast<CheckBoxPeer*>(peer); }
};

class ComboBox : public Component {
 public:
  explicit ComboBox(const std::string& name_) : Component(createComboBoxPeer(), name_) {
    if (peer) peer->setOwner(this);
  }

  // Removes all items; the listener hears of it.
  virtual void clear() {
    if (ComboBoxPeer* p = comboBoxPeer()) p->clear(true);
  }
  // Appends an item with id getNumItems() + 1.
  virtual void addItem(const std::string& text) {
    if (ComboBoxPeer* p = comboBoxPeer()) p->addItem(text);
  }
  virtual void setText(const std::string& text, bool notify) {
    if (ComboBoxPeer* p = comboBoxPeer()) p->setText(text, notify);
  }
  virtual int getNumItems() {
    ComboBoxPeer* p = comboBoxPeer();
    return p ? p->getNumItems() : 0;
  }
  virtual std::string getText() {
    ComboBoxPeer* p = comboBoxPeer();
    return p ? p->getText() : std::string();
  }
  virtual void setEditable(bool editable) {
    if (ComboBoxPeer* p = comboBoxPeer()) p->setEditable(editable);
  }

  ComboBoxListener* comboBoxListener = nullptr;

 private:
  ComboBoxPeer* comboBoxPeer() { return dynamic_cast<ComboBoxPeer*>(peer); }
};

// A row (vertical false: left to right) or a column (top to bottom) of
// components. With a LayoutPeer the six sizes are computed from the visible
// children; the stored fields are answered otherwise.
class Layout : public Component {
 public:
  Layout(const std::string& name_, bool vertical) : Component(createLayoutPeer(name_, vertical), name_) {}

  double getMinimumWidth() override {
    LayoutPeer* p = layoutPeer();
    return p ? p->getMinimumWidth() : minimumWidth;
  }
  double getMaximumWidth() override {
    LayoutPeer* p = layoutPeer();
    return p ? p->getMaximumWidth() : maximumWidth;
  }
  double getPreferredWidth() override {
    LayoutPeer* p = layoutPeer();
    return p ? p->getPreferredWidth() : preferredWidth;
  }
  double getMinimumHeight() override {
    LayoutPeer* p = layoutPeer();
    return p ? p->getMinimumHeight() : minimumHeight;
  }
  double getMaximumHeight() override {
    LayoutPeer* p = layoutPeer();
    return p ? p->getMaximumHeight() : maximumHeight;
  }
  double getPreferredHeight() override {
    LayoutPeer* p = layoutPeer();
    return p ? p->getPreferredHeight() : preferredHeight;
  }
  // True when no child is visible; true without a LayoutPeer.
  virtual bool allChildrenHidden() {
    LayoutPeer* p = layoutPeer();
    return p ? p->allChildrenHidden() : true;
  }

  // Adds the child (after a resizer bar when asked and the layout is not
  // empty); the layout owns it from now on. Without a LayoutPeer the child
  // is kept, unshown, until the layout goes.
  void addComponent(Component* component, bool withResizerBar) {
    if (!component) return;
    if (LayoutPeer* p = layoutPeer())
      p->addComponent(component, withResizerBar);
    else
      unplaced.emplace_back(component);
  }

 private:
  LayoutPeer* layoutPeer() { return dynamic_cast<LayoutPeer*>(peer); }
  std::vector<std::unique_ptr<Component>> unplaced;
};

// Four sliders red, green, blue (and alpha) with their labels, one row each.
class ColorSliders : public Layout, public SliderListener {
 public:
  enum { RED = 0, GREEN = 1, BLUE = 2, ALPHA = 3 };

  // vertical: vertical sliders standing side by side; otherwise horizontal
  // sliders stacked. Without alpha the alpha row is built but not shown.
  // The owner shows and sizes the ColorSliders itself.
  ColorSliders(const std::string& name_, bool withAlpha, bool vertical) : Layout(name_, !vertical) {
    static const char* const kNames[4] = {"R", "G", "B", "A"};
    static const char* const kRowNames[4] = {"redslider", "greenslider", "blueslider", "alphaslider"};
    for (int i = 0; i < 4; i++) {
      Label* label = new Label(kNames[i], false);
      label->setSizes(18, 18, 18, 18, 18, 18);
      label->setVisible(true);
      labels[i] = label;

      Slider* slider = new Slider(kNames[i], Slider::SINGLE, vertical, false);
      if (vertical) {
        slider->setSizes(18, 18, 18, 50, -1, 100);
      } else {
        slider->setSizes(50, -1, 100, 18, 18, 18);
      }
      slider->sliderListener = this;
      slider->setVisible(true);
      sliders[i] = slider;

      Layout* row = new Layout(kRowNames[i], vertical);
      row->addComponent(label, false);
      row->addComponent(slider, false);
      row->setVisible(true);
      rows[i] = row;
    }
    for (int i = 0; i < 3; i++) addComponent(rows[i], false);
    if (withAlpha)
      addComponent(rows[ALPHA], false);
    else
      unaddedAlphaRow.reset(rows[ALPHA]);
  }

  // Each slider's value (notify as given), red, green, blue, alpha.
  void setColor(float red, float green, float blue, float alpha, bool notify) {
    sliders[RED]->setValue(red, notify);
    sliders[GREEN]->setValue(green, notify);
    sliders[BLUE]->setValue(blue, notify);
    sliders[ALPHA]->setValue(alpha, notify);
  }
  // The four slider values (alpha too when its row is not shown).
  Color getColor() {
    return Color(float(sliders[RED]->getValue()), float(sliders[GREEN]->getValue()),
                 float(sliders[BLUE]->getValue()), float(sliders[ALPHA]->getValue()));
  }

  // Any slider changed: tells colorSlidersListener.
  void onSliderChanged(Slider* /*slider*/) override {
    if (colorSlidersListener) colorSlidersListener->onColorChanged(this);
  }

  ColorSlidersListener* colorSlidersListener = nullptr;
  Layout* rows[4] = {};     // owned by this layout (the alpha row without alpha by unaddedAlphaRow)
  Slider* sliders[4] = {};  // owned by their rows
  Label* labels[4] = {};    // owned by their rows

 private:
  // The alpha row when it was not added: deleted with this object.
  std::unique_ptr<Layout> unaddedAlphaRow;
};

// The OpenGL drawing surface. Its peer is owned by the window peer that
// shows it (Window::setCanvas); the canvas only tells the peer to forget it.
// Users reach the peer directly for makeCurrent, swapBuffers and release.
class Canvas : public Widget {
 public:
  Canvas() { peer = createCanvasPeer(this); }
  // Detaches the peer (which then does nothing more); a peer that no window
  // took is deleted by that.
  ~Canvas() override {
    if (peer) peer->setOwner(nullptr);
    peer = nullptr;
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  virtual int getWidth() { return peer ? peer->getWidth() : 0; }
  virtual int getHeight() { return peer ? peer->getHeight() : 0; }

  CanvasPeer* peer = nullptr;  // not owned; cleared by the peer when it goes
};

// A periodic tick: each calls EventListener::onTimer with the timer.
class Timer {
 public:
  Timer() { peer = createTimerPeer(this); }
  virtual ~Timer() {
    if (peer) peer->setOwner(nullptr);
    delete peer;
    peer = nullptr;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  virtual void start(int milliseconds) {
    if (peer) peer->start(milliseconds);
  }
  virtual void stop() {
    if (peer) peer->stop();
  }
  // 0 when stopped or without a peer.
  virtual int getInterval() { return peer ? peer->getInterval() : 0; }

  EventListener* eventListener = nullptr;  // not owned
  TimerPeer* peer = nullptr;               // owned
};

// A top-level window: four docking panes (0 left, 1 right, 2 top, 3
// bottom) around the canvas, a menu bar from getMenu, and the url box at
// the start of the top pane. The peer may be deleted by the toolkit side
// (closing with window buttons); the window then does nothing more through
// it, and the url box, which lived in the top pane, is gone with it.
class Window : public Widget, public ComboBoxListener {
 public:
  // The toolkit window shows on screen, centred, at that size; the url box
  // (editable, 26 pixels high) goes into the top pane.
  Window(const std::string& title, int width, int height) {
    peer = createWindowPeer(this, title, width, height);
    if (!peer) return;
    urlBox = new ComboBox("url");
    urlBox->comboBoxListener = this;
    urlBox->setSizes(50, -1, -1, 26, 26, 26);
    urlBox->setEditable(true);
    urlBox->setVisible(true);
    peer->addToPane(urlBox, 2, true);
  }
  // Deletes the peer, which deletes the panes and their children.
  ~Window() override {
    delete peer;
    peer = nullptr;
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The window peer shows the canvas in the centre and owns its peer.
  virtual void setCanvas(Canvas* canvas) {
    if (peer) peer->setCanvas(canvas);
  }
  virtual void close() {
    if (peer) peer->close();
  }
  // Asks for a redraw; nothing here.
  virtual void redisplay(bool /*restart*/) {}
  // The menu tree: a submenu "menu" without children here.
  virtual MenuItem getMenu() { return MenuItem("menu"); }
  // The command of an id listed in the menu; must be valid for every such
  // id. An invalid command here.
  virtual MenuCommand getCommand(int /*id*/) { return MenuCommand(); }
  // Runs a command; answers whether it was done. False here.
  virtual bool performCommand(int /*id*/) { return false; }
  // Re-reads commands and menu bar.
  virtual void refreshMenu() {
    if (peer) peer->refreshMenu();
  }
  // Opens a data set by url; nothing here.
  virtual void openUrl(const std::string& /*url*/) {}

  // The url box reported a change: opens its text.
  void onComboBoxChanged(ComboBox* /*comboBox*/) override {
    if (peer && urlBox) openUrl(urlBox->getText());
  }

  // The chosen path, or an empty string (cancelled, or no peer).
  std::string browseFileToOpen(const std::string& title, const std::string& pattern) {
    return peer ? peer->browseFileToOpen(title, pattern) : std::string();
  }
  std::string browseFileToSave(const std::string& title, const std::string& pattern) {
    return peer ? peer->browseFileToSave(title, pattern) : std::string();
  }
  // Shows text in the url box without notification (openUrl is not
  // called); nothing when the box already shows it.
  void setUrl(const std::string& text) {
    if (peer && urlBox && urlBox->getText() != text) urlBox->setText(text, false);
  }
  // pane: 0 left, 1 right, 2 top, any other value bottom. The pane owns the
  // component.
  void addToPane(Component* component, int pane, bool withResizerBar) {
    if (peer)
      peer->addToPane(component, pane, withResizerBar);
    else
      delete component;
  }
  // Lays the panes out again, then asks for a redraw.
  void refresh() {
    if (!peer) return;
    peer->relayout();
    redisplay(true);
  }

  ComboBox* urlBox = nullptr;  // owned by the top pane; valid while peer is set
  WindowPeer* peer = nullptr;  // owned; cleared by the peer when it goes
};

// A dialog window holding one content component.
class Dialog : public Component {
 public:
  // parent: the window to centre on (may be null).
  Dialog(const std::string& name_, Window* parent, bool modal, bool resizable, bool escapeCloses)
      : Component(
            createDialogPeer(name_, parent && parent->peer ? parent->peer->getNativeComponent() : nullptr,
                             modal, resizable, escapeCloses),
            name_) {}

  // The dialog takes the content (without a DialogPeer it keeps it unshown
  // until it goes).
  virtual void setContent(Component* content) {
    if (!content) return;
    if (DialogPeer* p = dialogPeer())
      p->setContent(content);
    else
      unplaced.reset(content);
  }
  // Shows the dialog; a modal one answers the result of exitModal (0 when
  // it was closed otherwise), a non-modal one 0 at once. After a modal run
  // this Dialog may be deleted: callers touch it no more.
  virtual int runModal() {
    DialogPeer* p = dialogPeer();
    return p ? p->runModal() : 0;
  }
  // Ends a modal run with 0 and hides the dialog (it is not deleted).
  virtual void close() {
    if (DialogPeer* p = dialogPeer()) p->close();
  }
  // Ends a modal run with the result and deletes this Dialog.
  virtual void exitModal(int result) {
    if (DialogPeer* p = dialogPeer()) p->exitModal(result);
  }

 private:
  DialogPeer* dialogPeer() { return dynamic_cast<DialogPeer*>(peer); }
  std::unique_ptr<Component> unplaced;
};

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_WIDGET_H
