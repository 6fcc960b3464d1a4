// Fake peers: a test double of the GUI toolkit for headless tests of
// widgets, panels, renders and windows.
//
// A FakePeerFactory installs itself as the peer factory while it lives
// (kolva_peer.h), so the unchanged widget and application code gets fake
// peers from the ordinary factory functions. The fakes keep what they are
// told and answer as the toolkit's peers would: slider ranges and values
// follow the toolkit's rules (a range needs maximum > minimum, values snap
// to the step and stay in the range, thumbs push each other), notifications
// the toolkit sends later (sliders, combo boxes set with notify) wait until
// the test runs deliverNotifications() (one turn of the message loop), the
// label, button and check-box notifications come at once, layouts compute
// their sizes by the layout rule, canvases have the size the factory gives
// them and translate input by the input rule.
//
// The test plays the toolkit's part with the verbs of the peers: press,
// drag, type, resize (FakeComponentPeer, FakeCanvasPeer), click
// (FakeButtonPeer, FakeCheckBoxPeer), edit (FakeLabelPeer, FakeComboBoxPeer),
// tick (FakeTimerPeer, FakePeerFactory::tickTimers), invoke a shortcut or a
// command (FakeWindowPeer), answer modal calls (fileAnswers,
// confirmAnswers, onModal).
//
//   KolvaTest::FakePeerFactory fakes;        // before any widget
//   KolvaCpp::Slider slider("s", 0, false, true);
//   slider.setValue(0.5, true);
//   fakes.deliverNotifications();            // the listener hears it now
//   auto* canvas = fakes.canvasPeer(&myCanvas);
//   canvas->press(KolvaTest::LEFT, 10, 20);  // toolkit coordinates, y down
//
// Ownership follows the real peers': widgets own their peers, windows own
// their canvas peer, the application peer deletes itself at the end of run.
// Peers the factory made that are still alive when it goes are not touched
// (they belong to their widgets), except application peers that never ran,
// which it deletes. Build and destroy all widgets while the factory lives.
//
// Threading: the test's thread only (it stands for the message thread).
#ifndef KOLVA_TESTS_SUPPORT_GUI_FAKE_PEERS_H
#define KOLVA_TESTS_SUPPORT_GUI_FAKE_PEERS_H

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gui/kolva_guiapplication.h"
#include "gui/kolva_layoutrules.h"
#include "gui/kolva_peer.h"
#include "gui/kolva_widget.h"
#include "kernel/image/kolva_image.h"
#include "tests/support/kolva_test_support.h"

namespace KolvaTest {

class FakePeerFactory;

// Mouse button bits for the input verbs.
enum FakeButtons { NO_BUTTON = 0, LEFT = 1, MIDDLE = 2, RIGHT = 4 };

// The state and the toolkit-side verbs every fake component peer shares.
// Toolkit defaults: invisible, enabled, size 0 x 0.
class FakeComponentState {
 public:
  explicit FakeComponentState(FakePeerFactory* factory_) : factory(factory_) {}
  virtual ~FakeComponentState() = default;

  // Gives the component a new size (as the toolkit's layout would); the
  // listener hears of it only when the size changed and events are on.
  void resize(double newWidth, double newHeight);

  // Input in toolkit coordinates (x from the left, y down from the top),
  // delivered to the owner's eventListener when events are enabled. buttons
  // is a set of FakeButtons bits.
  void press(int buttons, double x, double y);
  void releaseMouse(int buttons, double x, double y);
  void doubleClick(int buttons, double x, double y);
  void move(double x, double y);
  void drag(int buttons, double x, double y);
  void enter(double x, double y);
  void exitMouse(double x, double y);
  void wheel(double increment, double x, double y);
  // Answers whether the listener used the key.
  bool keyPress(int toolkitCode, bool shift);

  FakePeerFactory* factory;
  KolvaCpp::Component* owner = nullptr;
  bool visible = false;
  bool enabled = true;
  double width = 0;
  double height = 0;
  int enableEventsCalls = 0;
  bool eventsConnected = false;  // enableEvents found an owner with a listener

 protected:
  KolvaCpp::EventListener* listener() const;
  // Runs f on the factory's next deliverNotifications, unless this peer is
  // gone by then; a peer has at most one pending notification of a key.
  void post(int key, std::function<void()> f);

 private:
  std::shared_ptr<int> life = std::make_shared<int>(0);
  std::set<int> pending;
};

// The ComponentPeer slots over FakeComponentState, for any peer interface.
template <class Interface>
class FakeComponentPeer : public Interface, public FakeComponentState {
 public:
  explicit FakeComponentPeer(FakePeerFactory* factory_) : FakeComponentState(factory_) {}
  void setOwner(KolvaCpp::Component* newOwner) override { owner = newOwner; }
  KolvaCpp::NativeComponent* getNativeComponent() override { return nullptr; }
  void setVisible(bool v) override { visible = v; }
  bool isVisible() override { return visible; }
  void setEnabled(bool e) override { enabled = e; }
  bool isEnabled() override { return enabled; }
  void enableEvents() override {
    enableEventsCalls++;
    if (owner && owner->eventListener) eventsConnected = true;
  }
  double getHeight() override { return height; }
  double getWidth() override { return width; }
};

class FakeLabelPeer : public FakeComponentPeer<KolvaCpp::LabelPeer> {
 public:
  FakeLabelPeer(FakePeerFactory* f, const std::string& text_, bool outlined_)
      : FakeComponentPeer(f), text(text_), outlined(outlined_) {}
  void setText(const std::string& newText, bool notify) override;
  std::string getText() override { return text; }
  void setEditable(bool single, bool dbl, bool discard) override {
    editOnSingleClick = single;
    editOnDoubleClick = dbl;
    lossOfFocusDiscardsChanges = discard;
  }
  void showEditor() override { editorShown++; }
  // The user typed newText into the editor and confirmed it.
  void edit(const std::string& newText) { setText(newText, true); }

  std::string text;
  bool outlined;
  bool editOnSingleClick = false, editOnDoubleClick = false, lossOfFocusDiscardsChanges = false;
  int editorShown = 0;
};

class FakeSliderPeer : public FakeComponentPeer<KolvaCpp::SliderPeer> {
 public:
  FakeSliderPeer(FakePeerFactory* f, int type_, bool noTextBox_, bool vertical_)
      : FakeComponentPeer(f), type(type_), noTextBox(noTextBox_), vertical(vertical_) {}
  void setRange(double minimum, double maximum, double step) override;
  void setValue(double v, bool notify) override;
  void setMinValue(double v, bool notify) override { setMin(v, notify, true); }
  void setMaxValue(double v, bool notify) override { setMax(v, notify, true); }
  double getMinimum() override { return rangeStart; }
  double getMaximum() override { return rangeEnd; }
  double getValue() override { return value; }
  double getMinValue() override { return minValue; }
  double getMaxValue() override { return maxValue; }
  // The user drags a thumb: drag started, the value set (reported later),
  // drag ended. thumb: 0 the value, 1 the minimum, 2 the maximum.
  void userDrag(int thumb, double v);

  int type;
  bool noTextBox;
  bool vertical;
  // The toolkit's defaults: range 0 to 10, no step, values 0.
  double rangeStart = 0, rangeEnd = 10, interval = 0;
  double value = 0, minValue = 0, maxValue = 0;
  int refusedRanges = 0;  // setRange calls kept out for maximum <= minimum

 private:
  double snap(double v) const;
  void setMin(double v, bool notify, bool nudge);
  void setMax(double v, bool notify, bool nudge);
  void changed(bool notify);
};

class FakeButtonPeer : public FakeComponentPeer<KolvaCpp::TextButtonPeer> {
 public:
  FakeButtonPeer(FakePeerFactory* f, const std::string& text_) : FakeComponentPeer(f), text(text_) {}
  void setText(const std::string& t) override { text = t; }
  // Channels as bytes (each multiplied by 255 and truncated).
  void setColor(float r, float g, float b, float a) override;
  // The user clicked the button: the listener hears it at once.
  void click();

  std::string text;
  bool colorSet = false;
  unsigned char color[4] = {0, 0, 0, 0};
};

class FakeImageButtonPeer : public FakeComponentPeer<KolvaCpp::ImageButtonPeer> {
 public:
  FakeImageButtonPeer(FakePeerFactory* f, const std::string& name_) : FakeComponentPeer(f), name(name_) {}
  void setText(const std::string&) override {}
  void setColor(float, float, float, float) override {}
  void click();

  std::string name;
};

class FakeCheckBoxPeer : public FakeComponentPeer<KolvaCpp::CheckBoxPeer> {
 public:
  FakeCheckBoxPeer(FakePeerFactory* f, const std::string& text_) : FakeComponentPeer(f), text(text_) {}
  bool isChecked() override { return checked; }
  void setChecked(bool state, bool notify) override;
  // The user clicked the box: the state flips, the listener hears it.
  void click() { setChecked(!checked, true); }

  std::string text;
  bool checked = false;
};

class FakeComboBoxPeer : public FakeComponentPeer<KolvaCpp::ComboBoxPeer> {
 public:
  explicit FakeComboBoxPeer(FakePeerFactory* f) : FakeComponentPeer(f) {}
  std::string getText() override { return text; }
  void setText(const std::string& t, bool notify) override;
  void setEditable(bool e) override { editable = e; }
  void clear(bool notify) override;
  void addItem(const std::string& t) override;
  int getNumItems() override { return int(items.size()); }
  // The user typed a text and confirmed it (reported later).
  void type(const std::string& t) { setText(t, true); }
  // The user chose item index (reported later).
  void choose(int index);

  struct Item {
    int id;
    std::string text;
  };
  std::vector<Item> items;
  std::string text;
  int selectedId = 0;
  bool editable = false;

 private:
  void select(int id, const std::string& itemText, bool notify);
};

class FakeLayoutPeer : public FakeComponentPeer<KolvaCpp::LayoutPeer> {
 public:
  FakeLayoutPeer(FakePeerFactory* f, const std::string& name_, bool vertical_)
      : FakeComponentPeer(f), name(name_), vertical(vertical_) {}
  // Deletes the children in order of addition.
  ~FakeLayoutPeer() override;
  void addComponent(KolvaCpp::Component* component, bool withResizerBar) override;
  double getMinimumWidth() override { return computeSize(0); }
  double getMaximumWidth() override { return computeSize(1); }
  double getPreferredWidth() override { return computeSize(2); }
  double getMinimumHeight() override { return computeSize(3); }
  double getMaximumHeight() override { return computeSize(4); }
  double getPreferredHeight() override { return computeSize(5); }
  bool allChildrenHidden() override;

  // An entry of the list: a child (component set) or a resizer bar.
  struct Item {
    KolvaCpp::Component* component = nullptr;  // null for a bar
    double sizes[6] = {0, 0, 0, 0, 0, 0};
  };
  std::vector<Item> items;
  // The children, without bars.
  std::vector<KolvaCpp::Component*> children() const;
  // Number of resizer bars.
  int bars() const;
  // Whether item i is visible (a bar: the component after it is).
  bool itemVisible(size_t i) const;

  std::string name;
  bool vertical;

 private:
  double computeSize(int k) const;
};

class FakeDialogPeer : public FakeComponentPeer<KolvaCpp::DialogPeer> {
 public:
  FakeDialogPeer(FakePeerFactory* f, const std::string& name_, KolvaCpp::NativeComponent* parent_,
                 bool modal_, bool resizable_, bool escapeCloses_)
      : FakeComponentPeer(f),
        name(name_),
        parent(parent_),
        modal(modal_),
        resizable(resizable_),
        escapeCloses(escapeCloses_) {}
  ~FakeDialogPeer() override;
  void setContent(KolvaCpp::Component* c) override;
  void setColor(float r, float g, float b, float a) override { color = KolvaCpp::Color(r, g, b, a); }
  // Modal: runs the factory's onModal (the user's part) and answers the
  // result; the dialog may be gone afterwards. Non-modal: 0 at once.
  int runModal() override;
  void close() override;
  void exitModal(int result) override;
  // The close button (or escape when escapeCloses): deletes the Dialog.
  void closeButtonPressed();

  std::string name;
  KolvaCpp::NativeComponent* parent;
  bool modal, resizable, escapeCloses;
  KolvaCpp::Component* content = nullptr;  // owned
  int centreWidth = 100, centreHeight = 100;
  KolvaCpp::Color color;
  bool inModalLoop = false;

 private:
  struct ModalState {
    int result = 0;
  };
  std::shared_ptr<ModalState> modalState = std::make_shared<ModalState>();
};

class FakeCanvasPeer : public KolvaCpp::CanvasPeer {
 public:
  FakeCanvasPeer(FakePeerFactory* f, KolvaCpp::Canvas* owner_, int width_, int height_)
      : factory(f), owner(owner_), width(width_), height(height_) {}
  ~FakeCanvasPeer() override;
  // Null from a Canvas that goes away: a peer no window took deletes itself.
  void setOwner(KolvaCpp::Canvas* newOwner) override;
  void makeCurrent() override;
  void swapBuffers() override;
  void release() override;
  int getWidth() override { return width; }
  int getHeight() override { return height; }
  KolvaCpp::NativeComponent* getNativeComponent() override { return nullptr; }

  // The toolkit's paint request: onGLRender; answers whether a listener
  // took it.
  bool paint();
  // A new size; onResized when it changed.
  void resize(int newWidth, int newHeight);
  // Input in toolkit coordinates (y down), as FakeComponentState's.
  void press(int buttons, int x, int y);
  void releaseMouse(int buttons, int x, int y);
  void doubleClick(int buttons, int x, int y);
  void move(int x, int y);
  void drag(int buttons, int x, int y);
  void enter(int x, int y);
  void exitMouse(int x, int y);
  void wheel(double increment, int x, int y);
  bool keyPress(int toolkitCode, bool shift);

  FakePeerFactory* factory;
  KolvaCpp::Canvas* owner;
  int width, height;
  bool placed = false;  // a window took it
  bool contextCreated = false;
  int lockDepth = 0;  // makeCurrent minus release
  int makeCurrentCalls = 0;
  int swaps = 0;

 private:
  KolvaCpp::EventListener* listener() const;
};

class FakeTimerPeer : public KolvaCpp::TimerPeer {
 public:
  FakeTimerPeer(FakePeerFactory* f, KolvaCpp::Timer* owner_);
  ~FakeTimerPeer() override;
  void setOwner(KolvaCpp::Timer* newOwner) override { owner = newOwner; }
  // The toolkit's timers run at 1 ms at least.
  void start(int milliseconds) override { interval = milliseconds < 1 ? 1 : milliseconds; }
  void stop() override { interval = 0; }
  int getInterval() override { return interval; }
  juce::Timer* getNativeTimer() override { return nullptr; }
  // One tick of a running timer: EventListener::onTimer of the owner.
  void tick();

  FakePeerFactory* factory;
  KolvaCpp::Timer* owner;
  int interval = 0;
  int ticks = 0;
};

// Text as boxes: every character is a cell of charWidth x the font height,
// filled with the colour (premultiplied), in the lowest rows of the image.
class FakeFontPeer : public KolvaCpp::FontPeer {
 public:
  explicit FakeFontPeer(float height_) : height(height_) {}
  int getTextWidth(const std::string& text) override { return int(text.size()) * charWidth(); }
  int getHeight(const std::string&) override { return int(height); }
  std::shared_ptr<KolvaCpp::Image> renderText(const std::string& text, float r, float g, float b, float a,
                                              int width, int height) override;
  std::shared_ptr<KolvaCpp::Image> renderTexts(const std::vector<std::string>& texts, float r, float g,
                                               float b, float a,
                                               const std::vector<KolvaCpp::Point3d>& positions,
                                               int justification, int width, int height) override;
  int charWidth() const { return height >= 2 ? int(height / 2) : 1; }

  float height;
  int renders = 0;

 private:
  bool prepare(int width, int height);
  void fillCell(int x, int y, int w, int h, const unsigned char rgba[4]);
  std::shared_ptr<KolvaCpp::Image> image = std::make_shared<KolvaCpp::Image>();
};

class FakeWindowPeer : public KolvaCpp::WindowPeer {
 public:
  FakeWindowPeer(FakePeerFactory* f, KolvaCpp::Window* owner_, const std::string& title_, int width_,
                 int height_);
  // Clears the owner's peer, deletes the canvas peer and the four panes.
  ~FakeWindowPeer() override;
  void setOwner(KolvaCpp::Window*) override { owner = nullptr; }
  void setCanvas(KolvaCpp::Canvas* canvas) override;
  void addToPane(KolvaCpp::Component* component, int pane, bool withResizerBar) override;
  // Reads the menu and every command it lists (asserting each is valid).
  void refreshMenu() override;
  // With window buttons deletes this peer; always asks the loop to quit.
  void close() override;
  std::string browseFileToOpen(const std::string& title, const std::string& pattern) override;
  std::string browseFileToSave(const std::string& title, const std::string& pattern) override;
  void showMessage(const std::string& title, const std::string& message) override;
  KolvaCpp::NativeComponent* getNativeComponent() override { return nullptr; }
  void relayout() override { relayouts++; }

  // The user pressed a shortcut: the enabled command registered with it is
  // performed (as the toolkit's command manager does); false when none.
  bool pressShortcut(int key, int modifiers);
  // The user chose a command in the menu: performed when registered and
  // enabled; false otherwise.
  bool chooseCommand(int id);
  // The pane layout: 0 left, 1 right, 2 top, 3 bottom.
  KolvaCpp::Layout* pane(int index) const { return panes[index]; }

  FakePeerFactory* factory;
  KolvaCpp::Window* owner;
  std::string title;
  int width, height;
  KolvaCpp::Layout* panes[4] = {};              // owned
  FakeCanvasPeer* canvas = nullptr;             // owned
  KolvaCpp::MenuItem menu;                      // as read by the last refreshMenu
  std::vector<KolvaCpp::MenuCommand> commands;  // as registered then
  int refreshes = 0;
  int relayouts = 0;
};

class FakeGuiApplicationPeer : public KolvaCpp::GuiApplicationPeer {
 public:
  FakeGuiApplicationPeer(FakePeerFactory* f, KolvaCpp::GuiApplication* app);
  ~FakeGuiApplicationPeer() override;
  void initialise() override;
  void shutdown() override;
  // initialise, the factory's onRun (the loop's work), shutdown, then
  // deletes this peer; answers 0.
  int run(int argc, char** argv) override;
  int getScreenWidth() override;
  int getScreenHeight() override;
  void setApplication(KolvaCpp::GuiApplication* app) override { application = app; }
  juce::JUCEApplication* getNativeApplication() override { return nullptr; }

  FakePeerFactory* factory;
  KolvaCpp::GuiApplication* application;
  bool initialising = false;
  bool shuttingDown = false;
  int initialiseCalls = 0;  // calls that did the work
  int shutdownCalls = 0;
};

class FakePeerFactory : public KolvaCpp::PeerFactory {
 public:
  // Installs this factory; the one installed before comes back when it goes.
  FakePeerFactory();
  ~FakePeerFactory() override;
  FakePeerFactory(const FakePeerFactory&) = delete;
  FakePeerFactory& operator=(const FakePeerFactory&) = delete;

  KolvaCpp::ComponentPeer* createLabelPeer(const std::string& text, bool outlined) override;
  KolvaCpp::ComponentPeer* createSliderPeer(int type, bool noTextBox, bool vertical) override;
  KolvaCpp::ComponentPeer* createButtonPeer(const std::string& text, int kind) override;
  KolvaCpp::ComponentPeer* createCheckBoxPeer(const std::string& text) override;
  KolvaCpp::ComponentPeer* createComboBoxPeer() override;
  KolvaCpp::ComponentPeer* createLayoutPeer(const std::string& name, bool vertical) override;
  KolvaCpp::ComponentPeer* createDialogPeer(const std::string& name, KolvaCpp::NativeComponent* parent,
                                            bool modal, bool resizable, bool escapeCloses) override;
  KolvaCpp::WindowPeer* createWindowPeer(KolvaCpp::Window* owner, const std::string& title, int width,
                                         int height) override;
  KolvaCpp::CanvasPeer* createCanvasPeer(KolvaCpp::Canvas* owner) override;
  KolvaCpp::TimerPeer* createTimerPeer(KolvaCpp::Timer* owner) override;
  // A FakeFontPeer, or with realFonts the previous factory's font peer.
  KolvaCpp::FontPeer* createFontPeer(float height, int styleFlags) override;
  KolvaCpp::GuiApplicationPeer* createGuiApplicationPeer(KolvaCpp::GuiApplication* app) override;
  int getKeyModifiers() override { return modifiers; }
  // Pops the next of confirmAnswers (false when none) and records the box.
  bool showConfirmBox(int icon, KolvaCpp::Window* parent, const std::string& title,
                      const std::string& message, const std::string& button1,
                      const std::string& button2) override;

  // One turn of the message loop: runs the notifications posted so far
  // (and those they post, until none is left); answers how many ran.
  int deliverNotifications();
  // One tick of every running timer.
  void tickTimers();

  // The fake peer of a widget (null when it has another kind of peer).
  template <class Peer>
  static Peer* peerOf(KolvaCpp::Component* c) {
    return c ? dynamic_cast<Peer*>(c->peer) : nullptr;
  }
  static FakeCanvasPeer* canvasPeer(KolvaCpp::Canvas* c) {
    return c ? dynamic_cast<FakeCanvasPeer*>(c->peer) : nullptr;
  }
  static FakeTimerPeer* timerPeer(KolvaCpp::Timer* t) {
    return t ? dynamic_cast<FakeTimerPeer*>(t->peer) : nullptr;
  }
  static FakeWindowPeer* windowPeer(KolvaCpp::Window* w) {
    return w ? dynamic_cast<FakeWindowPeer*>(w->peer) : nullptr;
  }

  // ---- Settings and answers, set by the test.
  int canvasWidth = 640, canvasHeight = 480;  // size of new canvases
  int screenWidth = 1280, screenHeight = 1024;
  int modifiers = 0;                    // what getKeyModifiers answers
  bool realFonts = false;               // font peers from the factory installed before
  std::deque<std::string> fileAnswers;  // next answers of the file choosers ("" when empty)
  std::deque<bool> confirmAnswers;      // next answers of showConfirmBox (false when empty)
  // The user's part inside a modal dialog's run (may call exitModal, press
  // the close button...). Without it a modal run ends at once with 0.
  std::function<void(FakeDialogPeer&)> onModal;
  // What runs inside GuiApplicationPeer::run between initialise and shutdown.
  std::function<void()> onRun;
  // Called inside every canvas makeCurrent and swapBuffers (to make a test's
  // own GL context current, or to count frames).
  std::function<void(FakeCanvasPeer&)> onMakeCurrent;
  std::function<void(FakeCanvasPeer&)> onSwap;

  // ---- What happened.
  bool quitRequested = false;                      // a window's close asked the loop to quit
  std::vector<std::string> boxes;                  // "title|message" of message and confirm boxes
  std::vector<std::string> fileRequests;           // "open|title|pattern" or "save|..."
  std::set<FakeTimerPeer*> timers;                 // live timer peers
  std::set<FakeGuiApplicationPeer*> applications;  // live application peers

  // Used by the peers.
  void post(std::function<void()> f) { queue.push_back(std::move(f)); }

 private:
  KolvaCpp::PeerFactory* previous;
  std::deque<std::function<void()>> queue;
};

// A folder holding a "kolva.config" that sends the log to log(), in which an
// application can be constructed without touching anything else:
//   KolvaTest::AppFolder folder;
//   auto app = folder.make<MyGuiApplication>(true, "");
class AppFolder {
 public:
  explicit AppFolder(const std::string& extraConfig = std::string());
  std::string logPath() const { return dir.file("kolva.log"); }
  std::string logText() const;
  // Constructs App(args...) with the folder as the working folder.
  template <class App, class... Args>
  std::unique_ptr<App> make(Args&&... args) {
    std::string previous = enter();
    std::unique_ptr<App> app(new App(std::forward<Args>(args)...));
    leave(previous);
    return app;
  }

  TempDir dir;

 private:
  std::string enter();
  void leave(const std::string& previous);
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_GUI_FAKE_PEERS_H
