/*
 * Plays the GUI toolkit in memory, so that GUI code can be tested without a display.
 * FakePeerFactory installs itself as the peer factory and hands out peers that keep the toolkit's
 * state in plain fields. Tests act as the user through calls such as press, userDrag or click,
 * which reach the owner's listener directly or through InputRules. Slider and combo box changes
 * are instead queued in the factory until deliverNotifications runs them. Peers hold plain
 * pointers to the factory and use them unchecked, even in some destructors, so the factory has to
 * outlive them.
 */
#include "tests/support/gui/kolva_fake_peers.h"

#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "gui/kolva_input.h"

namespace KolvaTest {

using namespace KolvaCpp;

namespace {

// The argument is a bit mask; each button's bit is tested separately, and InputRules decides the
// result when several are held.
int buttonOf(int buttons) { return InputRules::button(buttons & LEFT, buttons & MIDDLE, buttons & RIGHT); }

// Truncates instead of rounding, so 0.5 gives 127 and 1 gives 255. Nothing is clamped, so channels
// have to lie between 0 and 1.
unsigned char toByte(float channel) { return (unsigned char)(int)(channel * 255); }

}  // namespace

// ---------------------------------------------------------------------------
// FakeComponentState

EventListener* FakeComponentState::listener() const {
  // Without connected events or an owner the result is null, and the input calls below hand that
  // null on to InputRules.
  return eventsConnected && owner ? owner->eventListener : nullptr;
}

void FakeComponentState::post(int key, std::function<void()> f) {
  // The key names a kind of change. While one is waiting, further posts with the same key are
  // dropped, and since the callback reads the state when it runs, three quick changes give one
  // call that sees the last value.
  if (!pending.insert(key).second) return;  // the toolkit coalesces repeated changes
  // The queue belongs to the factory and may outlive this peer. The weak pointer lets the queued
  // function notice that before it touches a member.
  std::weak_ptr<int> alive = life;
  factory->post([this, alive, key, f]() {
    if (alive.expired()) return;
    // The key is cleared before the callback, so that a change made by the listener can be queued
    // again.
    pending.erase(key);
    f();
  });
}

void FakeComponentState::resize(double newWidth, double newHeight) {
  // Has to be worked out before the fields are overwritten. It compares the exact doubles, so
  // going from 100.2 to 100.7 counts as a change although the listener gets 100 both times.
  const bool changed = newWidth != width || newHeight != height;
  width = newWidth;
  height = newHeight;
  InputRules::resize(listener(), owner, changed, int(width), int(height));
}

void FakeComponentState::press(int buttons, double x, double y) {
  // The owner's height is needed to flip y, so without an owner the event is dropped here; the
  // other mouse calls do the same.
  if (!owner) return;
  InputRules::press(listener(), owner, buttonOf(buttons), int(x), InputRules::flipY(owner->getHeight(), y));
}
void FakeComponentState::releaseMouse(int buttons, double x, double y) {
  if (!owner) return;
  InputRules::release(listener(), owner, buttonOf(buttons), int(x), InputRules::flipY(owner->getHeight(), y));
}
void FakeComponentState::doubleClick(int buttons, double x, double y) {
  if (!owner) return;
  InputRules::doubleClick(listener(), owner, buttonOf(buttons), int(x),
                          InputRules::flipY(owner->getHeight(), y));
}
void FakeComponentState::move(double x, double y) {
  if (!owner) return;
  InputRules::move(listener(), owner, int(x), InputRules::flipY(owner->getHeight(), y));
}
void FakeComponentState::drag(int buttons, double x, double y) {
  if (!owner) return;
  InputRules::drag(listener(), owner, buttonOf(buttons), int(x), InputRules::flipY(owner->getHeight(), y));
}
void FakeComponentState::enter(double x, double y) {
  if (!owner) return;
  InputRules::enter(listener(), owner, int(x), InputRules::flipY(owner->getHeight(), y));
}
void FakeComponentState::exitMouse(double x, double y) {
  if (!owner) return;
  InputRules::exit(listener(), owner, int(x), InputRules::flipY(owner->getHeight(), y));
}
void FakeComponentState::wheel(double increment, double x, double y) {
  if (!owner) return;
  InputRules::wheel(listener(), owner, increment, int(x), InputRules::flipY(owner->getHeight(), y));
}
bool FakeComponentState::keyPress(int toolkitCode, bool shift) {
  return owner ? InputRules::key(listener(), owner, toolkitCode, shift) : false;
}

// ---------------------------------------------------------------------------
// Controls

void FakeLabelPeer::setText(const std::string& newText, bool notify) {
  // Setting the same text again is silent even with notify. A real change calls the listener at
  // once, without the queue.
  if (newText == text) return;
  text = newText;
  if (!notify) return;
  if (Label* label = dynamic_cast<Label*>(owner))
    if (label->labelListener) label->labelListener->onLabelChanged(label);
}

double FakeSliderPeer::snap(double v) const {
  // Rounds to the nearest step counted from rangeStart, and an interval of 0 turns this off. The
  // limits come afterwards because rounding can overshoot: with a range of 0 to 10 and steps of 4,
  // the value 10 becomes 12 and is brought back to 10. An empty range gives rangeStart.
  if (interval > 0) v = rangeStart + interval * std::floor((v - rangeStart) / interval + 0.5);
  return (v <= rangeStart || rangeEnd <= rangeStart) ? rangeStart : (v >= rangeEnd ? rangeEnd : v);
}

void FakeSliderPeer::changed(bool notify) {
  if (!notify) return;
  // All thumbs share key 0, so a move that pushes a second thumb along still leads to a single
  // callback.
  post(0, [this]() {
    if (Slider* slider = dynamic_cast<Slider*>(owner))
      if (slider->sliderListener) slider->sliderListener->onSliderChanged(slider);
  });
}

void FakeSliderPeer::setRange(double minimum, double maximum, double step) {
  // Written as a negation so that a NaN end is refused too. The old range then stays, and the
  // count lets a test see the refusal.
  if (!(maximum > minimum)) {
    refusedRanges++;
    return;
  }
  rangeStart = minimum;
  rangeEnd = maximum;
  interval = step;
  // Current values pass through the setters again to meet the new range and step, with notify off,
  // so a range change alone calls no listener.
  if (type == Slider::TWO_VALUES) {
    setMin(minValue, false, false);
    setMax(maxValue, false, false);
  } else {
    setValue(value, false);
  }
}

void FakeSliderPeer::setValue(double v, bool notify) {
  v = snap(v);
  // On a three-value slider the middle thumb stays between the outer two: with 2 and 8 outside, a
  // request for 9 ends at 8.
  if (type == Slider::THREE_VALUES) v = v < minValue ? minValue : (v > maxValue ? maxValue : v);
  if (v == value) return;
  value = v;
  changed(notify);
}

// The lower thumb may not pass its neighbour, which is maxValue on a two-value slider and value
// otherwise. With nudge the neighbour is moved first: from 2 and 5, a request for 7 sets the
// maximum to 7 and then the minimum to 7; without nudge the minimum stops at 5.
void FakeSliderPeer::setMin(double v, bool notify, bool nudge) {
  v = snap(v);
  if (type == Slider::TWO_VALUES) {
    // The inner call passes nudge as false, so setMin and setMax cannot keep calling each other.
    if (nudge && v > maxValue) setMax(v, notify, false);
    v = v < maxValue ? v : maxValue;
  } else {
    // setValue itself stops at maxValue, and the next line then holds the minimum to the value
    // reached. From 2, 4 and 8, a request for 9 puts both value and minimum at 8.
    if (nudge && v > value) setValue(v, notify);
    v = v < value ? v : value;
  }
  if (v == minValue) return;
  minValue = v;
  changed(notify);
}

// Mirror image of setMin. From 2, 6 and 8 on a three-value slider, a nudged request for 1 brings
// value down to 2, and the maximum stops there as well.
void FakeSliderPeer::setMax(double v, bool notify, bool nudge) {
  v = snap(v);
  if (type == Slider::TWO_VALUES) {
    if (nudge && v < minValue) setMin(v, notify, false);
    v = v > minValue ? v : minValue;
  } else {
    if (nudge && v < value) setValue(v, notify);
    v = v > value ? v : value;
  }
  if (v == maxValue) return;
  maxValue = v;
  changed(notify);
}

// Thumb 1 is the minimum, 2 the maximum, and other numbers the main value. The drag callbacks are
// direct calls while a change from setValue is queued, so the listener normally hears of the
// drag's end before it hears of the change.
void FakeSliderPeer::userDrag(int thumb, double v) {
  Slider* slider = dynamic_cast<Slider*>(owner);
  if (slider && slider->sliderListener) slider->sliderListener->onSliderDragStarted(slider);
  if (thumb == 1)
    setMinValue(v, true);
  else if (thumb == 2)
    setMaxValue(v, true);
  else
    setValue(v, true);
  // The owner is looked up again because the listener called at the start may have detached it.
  slider = dynamic_cast<Slider*>(owner);
  if (slider && slider->sliderListener) slider->sliderListener->onSliderDragEnded(slider);
}

void FakeButtonPeer::setColor(float r, float g, float b, float a) {
  colorSet = true;
  color[0] = toByte(r);
  color[1] = toByte(g);
  color[2] = toByte(b);
  color[3] = toByte(a);
}

// The listener is called directly, and no member is touched afterwards, so it may delete the
// button and with it this peer.
void FakeButtonPeer::click() {
  if (Button* button = dynamic_cast<Button*>(owner))
    if (button->buttonListener) button->buttonListener->onButtonClicked(button);
}

void FakeImageButtonPeer::click() {
  if (Button* button = dynamic_cast<Button*>(owner))
    if (button->buttonListener) button->buttonListener->onButtonClicked(button);
}

void FakeCheckBoxPeer::setChecked(bool state, bool notify) {
  // Setting the present state again reports nothing; a test that wants a callback has to flip the
  // state.
  if (state == checked) return;
  checked = state;
  if (!notify) return;
  if (CheckBox* box = dynamic_cast<CheckBox*>(owner))
    if (box->checkBoxListener) box->checkBoxListener->onCheckBoxClicked(box);
}

// Id and text are compared together, so moving between two items with the same text still counts
// as a change.
void FakeComboBoxPeer::select(int id, const std::string& itemText, bool notify) {
  if (id == selectedId && itemText == text) return;
  selectedId = id;
  text = itemText;
  if (!notify) return;
  post(0, [this]() {
    if (ComboBox* box = dynamic_cast<ComboBox*>(owner))
      if (box->comboBoxListener) box->comboBoxListener->onComboBoxChanged(box);
  });
}

void FakeComboBoxPeer::setText(const std::string& t, bool notify) {
  // A text that matches an item selects the first such item with its id. Other text is kept with
  // id 0, and if that text was already showing, only the id is reset and no one is told.
  for (const Item& item : items)
    if (item.text == t) return select(item.id, item.text, notify);
  if (t == text) {
    selectedId = 0;
    return;
  }
  select(0, t, notify);
}

void FakeComboBoxPeer::clear(bool notify) {
  items.clear();
  // An editable box keeps its text, as the toolkit's does.
  if (!editable) select(0, std::string(), notify);
}

void FakeComboBoxPeer::addItem(const std::string& t) {
  if (t.empty()) return;  // the toolkit refuses empty items
  // Ids are positions counted from 1, which leaves 0 free for text that belongs to no item. After
  // clear the numbering starts over.
  items.push_back(Item{int(items.size()) + 1, t});
}

// Takes an index from 0, unlike the ids, and always notifies, since it plays the user's choice.
void FakeComboBoxPeer::choose(int index) {
  if (index < 0 || index >= int(items.size())) return;
  select(items[size_t(index)].id, items[size_t(index)].text, true);
}

// ---------------------------------------------------------------------------
// Layout

FakeLayoutPeer::~FakeLayoutPeer() {
  // The list is emptied before the components are deleted, so a destructor that calls back into
  // this layout finds no half-deleted items. Bars hold a null component, for which delete does
  // nothing.
  std::vector<Item> left;
  left.swap(items);
  for (Item& item : left) delete item.component;
}

void FakeLayoutPeer::addComponent(Component* component, bool withResizerBar) {
  if (!component) return;
  // The bar goes in front of the new component, so the first component gets none even when one is
  // asked for.
  if (withResizerBar && !items.empty()) {
    Item bar;
    for (double& s : bar.sizes) s = LayoutRules::kBarSize;
    items.push_back(bar);
  }
  // Sizes are copied now, in the order minimum, maximum, preferred for the width and then for the
  // height; later changes in the component are not picked up. The layout also takes ownership.
  Item item;
  item.component = component;
  item.sizes[0] = component->getMinimumWidth();
  item.sizes[1] = component->getMaximumWidth();
  item.sizes[2] = component->getPreferredWidth();
  item.sizes[3] = component->getMinimumHeight();
  item.sizes[4] = component->getMaximumHeight();
  item.sizes[5] = component->getPreferredHeight();
  items.push_back(item);
}

bool FakeLayoutPeer::itemVisible(size_t i) const {
  // A bar has no visibility of its own and follows the component right after it, so hiding that
  // component hides its bar as well.
  if (items[i].component) return items[i].component->isVisible();
  return i + 1 < items.size() && items[i + 1].component && items[i + 1].component->isVisible();
}

// Only gathers visibility and sizes; the arithmetic is left to LayoutRules. The index k is passed
// on unchanged.
double FakeLayoutPeer::computeSize(int k) const {
  std::vector<LayoutRules::Item> rule(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    rule[i].visible = itemVisible(i);
    for (int j = 0; j < 6; j++) rule[i].sizes[j] = items[i].sizes[j];
  }
  return LayoutRules::computeSize(rule, vertical, k);
}

// Also true for a layout without items.
bool FakeLayoutPeer::allChildrenHidden() {
  for (size_t i = 0; i < items.size(); i++)
    if (itemVisible(i)) return false;
  return true;
}

std::vector<Component*> FakeLayoutPeer::children() const {
  std::vector<Component*> result;
  for (const Item& item : items)
    if (item.component) result.push_back(item.component);
  return result;
}

int FakeLayoutPeer::bars() const {
  int n = 0;
  for (const Item& item : items) n += item.component ? 0 : 1;
  return n;
}

// ---------------------------------------------------------------------------
// Dialog

FakeDialogPeer::~FakeDialogPeer() {
  // The field is cleared before the delete, so that code run by the content's destructor does not
  // find a pointer to it here.
  Component* c = content;
  content = nullptr;
  delete c;
}

void FakeDialogPeer::setContent(Component* c) {
  // Passing the present content again must do nothing, because the delete below would destroy the
  // very component being set. The old content is otherwise deleted, as the dialog owns it.
  if (!c || c == content) return;
  delete content;
  content = c;
  // The margins are added before truncation: a preferred size of 200 by 100 gives 210 by 130.
  centreWidth = int(c->getPreferredWidth() + 10);
  centreHeight = int(c->getPreferredHeight() + 30);
  c->setVisible(true);
}

int FakeDialogPeer::runModal() {
  visible = true;
  // A dialog that is not modal returns 0 at once. For a modal one, the onModal hook takes the
  // place of the event loop, and without a hook the initial 0 comes back.
  if (!modal) return 0;
  // The state outlives this peer: the user's part may delete the dialog.
  std::shared_ptr<ModalState> state = modalState;
  state->result = 0;
  inModalLoop = true;
  FakePeerFactory* f = factory;
  if (f->onModal) f->onModal(*this);
  return state->result;
}

// Hides the dialog and keeps both it and its owner, in contrast to closeButtonPressed.
void FakeDialogPeer::close() {
  modalState->result = 0;
  inModalLoop = false;
  visible = false;
}

void FakeDialogPeer::exitModal(int result) {
  // The result must be stored first, because closeButtonPressed deletes this peer; runModal then
  // reads it from the shared state.
  modalState->result = result;
  inModalLoop = false;
  closeButtonPressed();
}

void FakeDialogPeer::closeButtonPressed() {
  inModalLoop = false;
  if (owner) delete owner;  // deletes this peer
}

// ---------------------------------------------------------------------------
// Canvas

FakeCanvasPeer::~FakeCanvasPeer() {
  // Clears the owner's pointer, so that a canvas outliving its peer does not keep a dangling one.
  if (owner) owner->peer = nullptr;
}

void FakeCanvasPeer::setOwner(Canvas* newOwner) {
  owner = newOwner;
  // Until a window has placed it, the peer belongs to its canvas and goes when the canvas lets go.
  // Once placed it is deleted by the window instead. No member may be used after this line.
  if (!owner && !placed) delete this;
}

EventListener* FakeCanvasPeer::listener() const { return owner ? owner->eventListener : nullptr; }

void FakeCanvasPeer::makeCurrent() {
  if (!owner) return;
  // Counts nested calls, which release undoes one at a time without going below 0.
  lockDepth++;
  makeCurrentCalls++;
  if (factory->onMakeCurrent) factory->onMakeCurrent(*this);
  if (!contextCreated) {
    // Set before the listener is called, so a makeCurrent from inside onGLContextCreated does not
    // announce the context twice. It is set without a listener too, so one attached later gets no
    // such call.
    contextCreated = true;
    if (EventListener* l = listener()) l->onGLContextCreated(owner);
  }
}

void FakeCanvasPeer::swapBuffers() {
  if (!owner) return;
  swaps++;
  if (factory->onSwap) factory->onSwap(*this);
}

void FakeCanvasPeer::release() {
  if (owner && lockDepth > 0) lockDepth--;
}

// Returns false when there is no one to draw. The context is not made current here; that is up to
// the render callback.
bool FakeCanvasPeer::paint() {
  EventListener* l = listener();
  if (!l) return false;
  l->onGLRender(owner);
  return true;
}

void FakeCanvasPeer::resize(int newWidth, int newHeight) {
  const bool changed = newWidth != width || newHeight != height;
  width = newWidth;
  height = newHeight;
  InputRules::resize(listener(), owner, changed, width, height);
}

// Unlike the component peers, the canvas flips y with its own height, so these calls need no owner
// check.
void FakeCanvasPeer::press(int buttons, int x, int y) {
  InputRules::press(listener(), owner, buttonOf(buttons), x, InputRules::flipY(height, y));
}
void FakeCanvasPeer::releaseMouse(int buttons, int x, int y) {
  InputRules::release(listener(), owner, buttonOf(buttons), x, InputRules::flipY(height, y));
}
void FakeCanvasPeer::doubleClick(int buttons, int x, int y) {
  InputRules::doubleClick(listener(), owner, buttonOf(buttons), x, InputRules::flipY(height, y));
}
void FakeCanvasPeer::move(int x, int y) {
  InputRules::move(listener(), owner, x, InputRules::flipY(height, y));
}
void FakeCanvasPeer::drag(int buttons, int x, int y) {
  InputRules::drag(listener(), owner, buttonOf(buttons), x, InputRules::flipY(height, y));
}
void FakeCanvasPeer::enter(int x, int y) {
  InputRules::enter(listener(), owner, x, InputRules::flipY(height, y));
}
void FakeCanvasPeer::exitMouse(int x, int y) {
  InputRules::exit(listener(), owner, x, InputRules::flipY(height, y));
}
void FakeCanvasPeer::wheel(double increment, int x, int y) {
  InputRules::wheel(listener(), owner, increment, x, InputRules::flipY(height, y));
}
bool FakeCanvasPeer::keyPress(int toolkitCode, bool shift) {
  return InputRules::key(listener(), owner, toolkitCode, shift);
}

// ---------------------------------------------------------------------------
// Timer

FakeTimerPeer::FakeTimerPeer(FakePeerFactory* f, Timer* owner_) : factory(f), owner(owner_) {
  // Registration is what lets tickTimers reach this timer.
  factory->timers.insert(this);
}

FakeTimerPeer::~FakeTimerPeer() {
  interval = 0;
  if (owner) owner->peer = nullptr;
  // Leaving the set is how tickTimers learns that a timer died in the middle of a round.
  factory->timers.erase(this);
}

void FakeTimerPeer::tick() {
  // An interval of 0 or less means stopped, so such a tick is not counted. Nothing is read after
  // the callback, which may therefore delete the timer.
  if (interval <= 0) return;
  ticks++;
  if (owner && owner->eventListener) owner->eventListener->onTimer(owner);
}

// ---------------------------------------------------------------------------
// Font

bool FakeFontPeer::prepare(int width, int height) {
  if (width < 0 || height < 0) return false;
  // The product is formed in 64 bits, where it can be compared with the limit without wrapping
  // first. At four bytes a pixel, 23170 x 23170 still passes and 23171 x 23171 is refused.
  const int64_t bytes = int64_t(width) * int64_t(height) * 4;
  if (bytes >= (int64_t(1) << 31)) return false;
  image->dtype = KOLVA_DTYPE_UINT8;
  image->ndtype = 4;
  image->rangeMin = 0;
  image->rangeMax = 255;
  image->dims = KolvaPointFill(1);
  // The first two dimensions stay 0 until the buffer has been resized, so a failed allocation
  // leaves an empty image and not a size without bytes.
  image->dims[0] = 0;
  image->dims[1] = 0;
  if (!image->buffer.resize(bytes, "tests/support/gui/kolva_fake_peers", __LINE__)) return false;
  image->dims[0] = width;
  image->dims[1] = height;
  // Needed on each render, because the same buffer is used again and fillCell writes only the text
  // cells.
  image->buffer.fill(0);
  return true;
}

void FakeFontPeer::fillCell(int x, int y, int w, int h, const unsigned char rgba[4]) {
  const int width = image->dims[0], height = image->dims[1];
  unsigned char* data = image->buffer.getData();
  for (int row = y; row < y + h; row++) {
    // Cells may lie partly or wholly outside the image, so rows and columns beyond it are skipped
    // instead of written.
    if (row < 0 || row >= height) continue;
    for (int col = x; col < x + w; col++) {
      if (col < 0 || col >= width) continue;
      // Rows are stored one after another with four bytes a pixel: in an image 10 wide, row 2 and
      // column 3 start at byte 92.
      unsigned char* p = data + (int64_t(row) * width + col) * 4;
      for (int c = 0; c < 4; c++) p[c] = rgba[c];
    }
  }
}

std::shared_ptr<Image> FakeFontPeer::renderText(const std::string& text, float r, float g, float b, float a,
                                                int width, int height_) {
  // The returned image is the peer's own and shared by all renders, so the next call overwrites
  // what an earlier caller still holds.
  if (!prepare(width, height_)) return nullptr;
  renders++;
  // Colours are multiplied by alpha: full red at alpha 0.5 is stored as 127, 0, 0, 127.
  const unsigned char rgba[4] = {toByte(r * a), toByte(g * a), toByte(b * a), toByte(a)};
  // Each byte of the text becomes one solid block charWidth wide, which lets a test predict the
  // pixels without a real font.
  for (size_t i = 0; i < text.size(); i++) fillCell(int(i) * charWidth(), 0, charWidth(), int(height), rgba);
  return image;
}

std::shared_ptr<Image> FakeFontPeer::renderTexts(const std::vector<std::string>& texts, float r, float g,
                                                 float b, float a, const std::vector<Point3d>& positions,
                                                 int /*justification*/, int width, int height_) {
  if (!prepare(width, height_)) return nullptr;
  renders++;
  const unsigned char rgba[4] = {toByte(r * a), toByte(g * a), toByte(b * a), toByte(a)};
  // Texts without a position, or positions without a text, are ignored.
  const size_t n = texts.size() < positions.size() ? texts.size() : positions.size();
  for (size_t t = 0; t < n; t++) {
    // The toolkit's box (x, y) counts y down from the top; rows here go up.
    const int x = int(positions[t].x), top = int(positions[t].y);
    // With an image 100 high, a top of 10 and a font height of 20, the bottom row is 70, so the
    // cell covers rows 70 to 89.
    const int bottomRow = height_ - top - int(height);
    for (size_t i = 0; i < texts[t].size(); i++)
      fillCell(x + int(i) * charWidth(), bottomRow, charWidth(), int(height), rgba);
  }
  return image;
}

// ---------------------------------------------------------------------------
// Window

FakeWindowPeer::FakeWindowPeer(FakePeerFactory* f, Window* owner_, const std::string& title_, int width_,
                               int height_)
    : factory(f), owner(owner_), title(title_), width(width_), height(height_) {
  // The order matters, as addToPane uses the pane number as an index into this array.
  static const char* const kNames[4] = {"LEFTPANE", "RIGHTPANE", "TOPPANE", "BOTPANE"};
  for (int i = 0; i < 4; i++) {
    panes[i] = new Layout(kNames[i], i < 2);
    panes[i]->setVisible(true);
  }
}

FakeWindowPeer::~FakeWindowPeer() {
  if (owner) owner->peer = nullptr;
  // Detaches the canvas peer before deleting it, so the window holds no pointer to it while its
  // destructor runs.
  FakeCanvasPeer* c = canvas;
  canvas = nullptr;
  delete c;
  for (Layout*& p : panes) {
    delete p;
    p = nullptr;
  }
}

void FakeWindowPeer::setCanvas(Canvas* c) {
  FakeCanvasPeer* peer = c ? dynamic_cast<FakeCanvasPeer*>(c->peer) : nullptr;
  // A null canvas or one with another kind of peer leaves the present canvas in place. The same
  // peer must be skipped too, or it would be deleted and then stored.
  if (!peer || peer == canvas) return;
  delete canvas;
  canvas = peer;
  // From here on the window owns the peer, and the canvas going away no longer deletes it.
  canvas->placed = true;
}

void FakeWindowPeer::addToPane(Component* component, int pane, bool withResizerBar) {
  // Numbers other than 0, 1 and 2 all end up in the last pane.
  const int index = pane == 0 ? 0 : pane == 1 ? 1 : pane == 2 ? 2 : 3;
  panes[index]->addComponent(component, withResizerBar);
}

void FakeWindowPeer::refreshMenu() {
  refreshes++;
  commands.clear();
  if (!owner) return;
  menu = owner->getMenu();
  // Walks the menu level by level, so commands of an upper level come before those of its
  // submenus. The queue points into the member menu, which therefore must not be replaced during
  // the loop.
  std::deque<const MenuItem*> queue{&menu};
  while (!queue.empty()) {
    const MenuItem* node = queue.front();
    queue.pop_front();
    if (node->isMenu()) {
      for (const MenuItem& child : node->children) queue.push_back(&child);
    } else if (node->isCommand()) {
      MenuCommand command = owner->getCommand(node->id);
      KOLVA_GUI_ASSERT("gui/juce/juce_windowpeer", command.isValid());
      commands.push_back(command);
    }
  }
}

void FakeWindowPeer::close() {
  // The factory pointer is copied because the peer may delete itself on the next line; the quit
  // request is recorded in either case.
  FakePeerFactory* f = factory;
  if (GuiApplication::current && GuiApplication::current->hasWindowButtons()) delete this;
  f->quitRequested = true;
}

std::string FakeWindowPeer::browseFileToOpen(const std::string& t, const std::string& pattern) {
  // Records the request and then replays the next prepared answer. Open and save draw from the
  // same list, so answers must be queued in the order of the dialogs, and an exhausted list gives
  // an empty string.
  factory->fileRequests.push_back("open|" + t + "|" + pattern);
  if (factory->fileAnswers.empty()) return std::string();
  std::string answer = factory->fileAnswers.front();
  factory->fileAnswers.pop_front();
  return answer;
}

std::string FakeWindowPeer::browseFileToSave(const std::string& t, const std::string& pattern) {
  factory->fileRequests.push_back("save|" + t + "|" + pattern);
  if (factory->fileAnswers.empty()) return std::string();
  std::string answer = factory->fileAnswers.front();
  factory->fileAnswers.pop_front();
  return answer;
}

void FakeWindowPeer::showMessage(const std::string& t, const std::string& message) {
  factory->boxes.push_back(t + "|" + message);
}

bool FakeWindowPeer::pressShortcut(int key, int modifiers) {
  for (const MenuCommand& command : commands) {
    // A key of 0 means that the command has no shortcut, so it must not match a press with key 0.
    if (command.key == 0 || command.key != key) continue;
    // The toolkit's key press: command and ctrl are the same key here.
    auto norm = [](int m) { return (m & MODIFIER_COMMAND) ? ((m & ~MODIFIER_COMMAND) | MODIFIER_CTRL) : m; };
    // Both sides are normalised, so a command declared with command and shift answers to ctrl and
    // shift as well.
    if (norm(command.modifiers) != norm(modifiers)) continue;
    return chooseCommand(command.id);
  }
  return false;
}

bool FakeWindowPeer::chooseCommand(int id) {
  for (const MenuCommand& command : commands) {
    if (command.id != id) continue;
    // The first command with this id decides; a disabled one ends the search with false.
    if (!command.enabled || !owner) return false;
    // If the command leads to refreshMenu, the list is cleared and the loop's reference dangles,
    // so the function returns without using it again.
    owner->performCommand(id);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Application

FakeGuiApplicationPeer::FakeGuiApplicationPeer(FakePeerFactory* f, GuiApplication* app)
    : factory(f), application(app) {
  factory->applications.insert(this);
}

FakeGuiApplicationPeer::~FakeGuiApplicationPeer() {
  // The application may have been given another peer in the meantime, and that one must stay.
  if (application && application->getPeer() == this) application->setPeer(nullptr);
  factory->applications.erase(this);
}

void FakeGuiApplicationPeer::initialise() {
  // Ignores a nested call made from onInit. The flag is reset at the end, so a later separate call
  // runs onInit again, and the counter shows it.
  if (initialising) return;
  initialising = true;
  initialiseCalls++;
  if (application) application->onInit();
  initialising = false;
}

void FakeGuiApplicationPeer::shutdown() {
  if (shuttingDown) return;
  shuttingDown = true;
  shutdownCalls++;
  if (application) {
    // onShutdown comes first so that the application still has its peer while it cleans up.
    application->onShutdown();
    application->setPeer(nullptr);
  }
  shuttingDown = false;
}

int FakeGuiApplicationPeer::run(int, char**) {
  FakePeerFactory* f = factory;
  initialise();
  if (f->onRun) f->onRun();
  shutdown();
  // run ends the peer's life, so it must have been created with new and callers may not use it
  // afterwards.
  delete this;
  return 0;
}

int FakeGuiApplicationPeer::getScreenWidth() { return factory->screenWidth; }
int FakeGuiApplicationPeer::getScreenHeight() { return factory->screenHeight; }

// ---------------------------------------------------------------------------
// Factory

FakePeerFactory::FakePeerFactory() { previous = setPeerFactory(this); }

FakePeerFactory::~FakePeerFactory() {
  // Works on a copy, because each peer erases itself from applications in its destructor.
  std::set<FakeGuiApplicationPeer*> left = applications;
  for (FakeGuiApplicationPeer* peer : left) delete peer;
  setPeerFactory(previous == getToolkitPeerFactory() ? nullptr : previous);
}

ComponentPeer* FakePeerFactory::createLabelPeer(const std::string& text, bool outlined) {
  return new FakeLabelPeer(this, text, outlined);
}
ComponentPeer* FakePeerFactory::createSliderPeer(int type, bool noTextBox, bool vertical) {
  return new FakeSliderPeer(this, type, noTextBox, vertical);
}
ComponentPeer* FakePeerFactory::createButtonPeer(const std::string& text, int kind) {
  if (kind == 0) return new FakeButtonPeer(this, text);
  if (kind == 1) return new FakeImageButtonPeer(this, text);
  return nullptr;
}
ComponentPeer* FakePeerFactory::createCheckBoxPeer(const std::string& text) {
  return new FakeCheckBoxPeer(this, text);
}
ComponentPeer* FakePeerFactory::createComboBoxPeer() { return new FakeComboBoxPeer(this); }
ComponentPeer* FakePeerFactory::createLayoutPeer(const std::string& name, bool vertical) {
  return new FakeLayoutPeer(this, name, vertical);
}
ComponentPeer* FakePeerFactory::createDialogPeer(const std::string& name, NativeComponent* parent, bool modal,
                                                 bool resizable, bool escapeCloses) {
  return new FakeDialogPeer(this, name, parent, modal, resizable, escapeCloses);
}
WindowPeer* FakePeerFactory::createWindowPeer(Window* owner, const std::string& title, int width,
                                              int height) {
  return new FakeWindowPeer(this, owner, title, width, height);
}
CanvasPeer* FakePeerFactory::createCanvasPeer(Canvas* owner) {
  // The size comes from the factory at this moment; changing it later does not affect canvases
  // that already exist.
  return new FakeCanvasPeer(this, owner, canvasWidth, canvasHeight);
}
TimerPeer* FakePeerFactory::createTimerPeer(Timer* owner) { return new FakeTimerPeer(this, owner); }
FontPeer* FakePeerFactory::createFontPeer(float height, int styleFlags) {
  // Real fonts come from the factory that was installed before. The test against this keeps the
  // call from recursing, and a null result falls through to the fake font.
  if (realFonts && previous && previous != this)
    if (FontPeer* real = previous->createFontPeer(height, styleFlags)) return real;
  return new FakeFontPeer(height);
}
GuiApplicationPeer* FakePeerFactory::createGuiApplicationPeer(GuiApplication* app) {
  return new FakeGuiApplicationPeer(this, app);
}

bool FakePeerFactory::showConfirmBox(int /*icon*/, Window* /*parent*/, const std::string& title,
                                     const std::string& message, const std::string& /*button1*/,
                                     const std::string& /*button2*/) {
  // The question is recorded even when no answer is prepared, in which case the box counts as
  // declined.
  boxes.push_back(title + "|" + message);
  if (confirmAnswers.empty()) return false;
  bool answer = confirmAnswers.front();
  confirmAnswers.pop_front();
  return answer;
}

int FakePeerFactory::deliverNotifications() {
  int n = 0;
  // Runs until the queue is empty, so changes posted by a listener are delivered in the same call.
  // Each entry is removed before it runs, so a nested call does not run it twice. The count
  // includes entries whose peer is already gone.
  while (!queue.empty()) {
    std::function<void()> f = std::move(queue.front());
    queue.pop_front();
    f();
    n++;
  }
  return n;
}

void FakePeerFactory::tickTimers() {
  // Iterates over a copy because a listener may create or delete timers. The lookup skips those
  // deleted during the round, and new ones wait for the next.
  std::vector<FakeTimerPeer*> running(timers.begin(), timers.end());
  for (FakeTimerPeer* t : running)
    if (timers.count(t)) t->tick();
}

// ---------------------------------------------------------------------------
// AppFolder

AppFolder::AppFolder(const std::string& extraConfig) {
  // Points the log file into the folder itself, which is where logText reads it back.
  writeFile(dir.file("kolva.config"),
            "<kolva>\n  <logfile url=\"file://" + logPath() + "\"/>\n" + extraConfig + "</kolva>\n");
}

std::string AppFolder::logText() const { return readFile(logPath()); }

// Changes the working directory of the whole process and returns the old one, which the caller has
// to pass to leave. The old path is read first, so a failure there throws before anything has
// changed.
std::string AppFolder::enter() {
  char previous[4096];
  if (!getcwd(previous, sizeof previous)) throw std::runtime_error("getcwd failed");
  if (chdir(dir.path().c_str()) != 0) throw std::runtime_error("chdir failed");
  return previous;
}

void AppFolder::leave(const std::string& previous) {
  if (chdir(previous.c_str()) != 0) throw std::runtime_error("chdir back failed");
}

}  // namespace KolvaTest
