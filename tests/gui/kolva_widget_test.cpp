// The widget classes over the fake peers: sizes, forwarding, neutral
// answers without peers, ownership, and the composite widgets (colour
// sliders, the window's url box, dialogs, the application).
#include "gui/kolva_widget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/kolva_guiapplication.h"
#include "tests/support/gui/kolva_fake_peers.h"
#include "tests/support/gui/kolva_recording_listener.h"

namespace {

using namespace KolvaCpp;
using KolvaTest::FakePeerFactory;
using KolvaTest::RecordingListener;

// Gives minimum, maximum and preferred width, then the same for height, so that one comparison
// checks the six sizes. The expected lists below follow this order.
std::vector<double> sizesOf(Component& c) {
  return {c.getMinimumWidth(),  c.getMaximumWidth(),  c.getPreferredWidth(),
          c.getMinimumHeight(), c.getMaximumHeight(), c.getPreferredHeight()};
}

// A factory whose every peer is missing, as when one cannot be made.
class NullPeerFactory : public PeerFactory {
 public:
  // Installing the factory returns the one it replaces, which is kept for the destructor. Widgets
  // ask for their peers when they are built, so a test creates this object before its widgets.
  NullPeerFactory() { previous = setPeerFactory(this); }
  // The toolkit's own factory is restored by passing null and another one by its pointer. Locals
  // go in reverse order, so widgets declared later in a test are destroyed while this factory is
  // still in place.
  ~NullPeerFactory() override { setPeerFactory(previous == getToolkitPeerFactory() ? nullptr : previous); }
  ComponentPeer* createLabelPeer(const std::string&, bool) override { return nullptr; }
  ComponentPeer* createSliderPeer(int, bool, bool) override { return nullptr; }
  ComponentPeer* createButtonPeer(const std::string&, int) override { return nullptr; }
  ComponentPeer* createCheckBoxPeer(const std::string&) override { return nullptr; }
  ComponentPeer* createComboBoxPeer() override { return nullptr; }
  ComponentPeer* createLayoutPeer(const std::string&, bool) override { return nullptr; }
  ComponentPeer* createDialogPeer(const std::string&, NativeComponent*, bool, bool, bool) override {
    return nullptr;
  }
  WindowPeer* createWindowPeer(Window*, const std::string&, int, int) override { return nullptr; }
  CanvasPeer* createCanvasPeer(Canvas*) override { return nullptr; }
  TimerPeer* createTimerPeer(Timer*) override { return nullptr; }
  FontPeer* createFontPeer(float, int) override { return nullptr; }
  GuiApplicationPeer* createGuiApplicationPeer(GuiApplication*) override { return nullptr; }
  int getKeyModifiers() override { return 0; }
  bool showConfirmBox(int, Window*, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
    return false;
  }

 private:
  PeerFactory* previous;
};

TEST(WidgetTest, FreshComponentsHaveDefaultSizesAndOwnedPeers) {
  FakePeerFactory fakes;
  Label label("Threshold", true);
  // Fresh sizes have a minimum of 0 and a maximum of -1, which a layout reads as no limit.
  EXPECT_EQ((std::vector<double>{0, -1, -1, 0, -1, -1}), sizesOf(label));
  EXPECT_EQ("Threshold", label.name);
  EXPECT_EQ(nullptr, label.eventListener);
  EXPECT_EQ(nullptr, label.labelListener);
  auto* peer = FakePeerFactory::peerOf<KolvaTest::FakeLabelPeer>(&label);
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(&label, peer->owner);
  EXPECT_TRUE(peer->outlined);
  EXPECT_EQ("Threshold", label.getText());

  label.setVisible(true);
  label.setEnabled(false);
  EXPECT_TRUE(label.isVisible());
  EXPECT_FALSE(label.isEnabled());
  // The size is changed on the peer, as the toolkit would do it, and the widget answers with the
  // peer's numbers.
  peer->resize(40, 18);
  EXPECT_EQ(40, label.getWidth());
  EXPECT_EQ(18, label.getHeight());
}

// The owner pointer is set before the widget's constructor makes its first
// virtual call: a Slider sets its range from its constructor.
TEST(WidgetTest, OwnerIsSetBeforeAnyVirtualCall) {
  FakePeerFactory fakes;
  Slider slider("s", Slider::SINGLE, false, true);
  auto* peer = FakePeerFactory::peerOf<KolvaTest::FakeSliderPeer>(&slider);
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(&slider, peer->owner);
  // The range of 0 to 1 and the step of 0.01 were sent by the constructor, so finding them in the
  // peer shows that it was already usable at that point.
  EXPECT_EQ(0, slider.getMinimum());
  EXPECT_EQ(1, slider.getMaximum());
  EXPECT_EQ(0.01, peer->interval);
  EXPECT_FALSE(peer->noTextBox);
  EXPECT_FALSE(peer->vertical);
}

// Without a peer, getters answer 0, false or an empty string and setters return quietly, so
// calling code needs no null checks. Fields of the widget itself, such as its listener and sizes,
// still work.
TEST(WidgetTest, WidgetsWithoutPeersAnswerNeutrally) {
  NullPeerFactory nulls;
  Component bare(nullptr, "bare");
  EXPECT_EQ(0, bare.getWidth());
  EXPECT_EQ(0, bare.getHeight());
  EXPECT_FALSE(bare.isVisible());
  EXPECT_FALSE(bare.isEnabled());
  bare.setVisible(true);
  RecordingListener listener;
  bare.setEventListener(&listener);
  EXPECT_EQ(&listener, bare.eventListener);

  Label label("l");
  EXPECT_EQ("", label.getText());
  label.setText("x", true);
  Slider slider("s", Slider::THREE_VALUES, true, false);
  slider.setValue(3, true);
  // The maximum is 0 here and not the usual 1, because the range lives in the peer and the
  // constructor had none to give it to.
  EXPECT_EQ(0, slider.getValue() + slider.getMinValue() + slider.getMaxValue() + slider.getMaximum());
  CheckBox box("c");
  box.setChecked(true, true);
  // The checked state is kept by the peer too, so what was set is lost.
  EXPECT_FALSE(box.isChecked());
  ComboBox combo("combo");
  combo.addItem("a");
  EXPECT_EQ(0, combo.getNumItems());
  EXPECT_EQ("", combo.getText());

  Layout layout("layout", true);
  layout.preferredHeight = 7;
  layout.addComponent(new Label("kept until the layout goes"), false);
  EXPECT_TRUE(layout.allChildrenHidden());
  // With no peer to measure the children, the layout answers with its own preferred height.
  EXPECT_EQ(7, layout.getPreferredHeight());

  // Dialogs are created on the heap because leaving one through its peer deletes it. In this case
  // the test has to do so itself.
  Dialog* dialog = new Dialog("d", nullptr, true, false, true);
  dialog->setContent(new Label("content"));
  EXPECT_EQ(0, dialog->runModal());
  dialog->exitModal(1);  // no peer: nothing deletes the dialog
  delete dialog;

  Timer timer;
  timer.start(16);
  EXPECT_EQ(0, timer.getInterval());
  Canvas canvas;
  EXPECT_EQ(0, canvas.getWidth() + canvas.getHeight());
  Window window("w", 100, 100);
  // The url box is not built when the window has no peer, so code that uses it must allow for
  // null.
  EXPECT_EQ(nullptr, window.urlBox);
  EXPECT_EQ("", window.browseFileToOpen("t", "*.idx"));
  window.setUrl("file://x.idx");
  window.addToPane(new Label("gone"), 0, true);
  window.refresh();
}

TEST(WidgetTest, ButtonKindsChooseTheirPeer) {
  FakePeerFactory fakes;
  Button text("OK");
  Button image("icon", Button::IMAGE);
  // A kind other than text or image gets no peer, and the button then behaves like the other
  // widgets without one.
  Button other("bad", 2);
  EXPECT_NE(nullptr, FakePeerFactory::peerOf<KolvaCpp::TextButtonPeer>(&text));
  EXPECT_NE(nullptr, FakePeerFactory::peerOf<KolvaCpp::ImageButtonPeer>(&image));
  EXPECT_EQ(nullptr, other.peer);
  other.setColor(1, 0, 0, 1);  // nothing without a peer

  // Components are multiplied by 255 and cut off, not rounded: 0.5 gives 127.5 and so 127, 0.25
  // gives 63.75 and so 63, and 0.999 gives 254.745 and so 254.
  text.setColor(1.0f, 0.5f, 0.25f, 0.999f);
  auto* peer = FakePeerFactory::peerOf<KolvaTest::FakeButtonPeer>(&text);
  EXPECT_EQ((std::vector<int>{255, 127, 63, 254}),
            (std::vector<int>{peer->color[0], peer->color[1], peer->color[2], peer->color[3]}));

  RecordingListener listener;
  text.buttonListener = &listener;
  image.buttonListener = &listener;
  peer->click();
  FakePeerFactory::peerOf<KolvaTest::FakeImageButtonPeer>(&image)->click();
  EXPECT_EQ((std::vector<std::string>{"button OK", "button icon"}), listener.calls);
}

TEST(WidgetTest, SliderTypesGuardTheirThumbs) {
  FakePeerFactory fakes;
  Slider single("one", Slider::SINGLE, false, false);
  single.setValue(0.42, false);
  // A slider with a single thumb ignores the setters for the minimum and maximum thumbs, and their
  // getters answer 0.
  single.setMinValue(0.1, false);
  single.setMaxValue(0.9, false);
  EXPECT_DOUBLE_EQ(0.42, single.getValue());
  EXPECT_EQ(0, single.getMinValue());
  EXPECT_EQ(0, single.getMaxValue());

  Slider two("two", Slider::TWO_VALUES, true, false);
  two.setMaxValue(0.8, false);
  two.setMinValue(0.2, false);
  two.setValue(0.5, false);
  EXPECT_EQ(0, two.getValue());
  EXPECT_DOUBLE_EQ(0.2, two.getMinValue());
  EXPECT_DOUBLE_EQ(0.8, two.getMaxValue());
  // The peer is read directly because the getter of a slider with two thumbs could answer 0 by
  // itself. This shows that the setter did not pass 0.5 on.
  EXPECT_EQ(0, FakePeerFactory::peerOf<KolvaTest::FakeSliderPeer>(&two)->value);
  // A minimum beyond the maximum pushes it.
  two.setMinValue(0.9, false);
  EXPECT_DOUBLE_EQ(0.9, two.getMaxValue());

  Slider three("three", Slider::THREE_VALUES, false, false);
  three.setMaxValue(0.7, false);
  three.setValue(0.9, false);  // held inside [min, max]
  // The middle thumb cannot leave the span of the outer two, so 0.9 is cut back to the maximum
  // thumb at 0.7 although the range goes further.
  EXPECT_DOUBLE_EQ(0.7, three.getValue());
}

TEST(WidgetTest, SliderRangeNeedsMaximumAboveMinimumAndValuesSnap) {
  FakePeerFactory fakes;
  Slider slider("s", Slider::SINGLE, false, true);
  slider.setValue(0.5, false);
  // An empty range and a reversed one are both refused and the old range of 0 to 1 stays. The
  // count of 2 in the peer shows that both calls got that far.
  slider.setRange(3, 3, 1);
  EXPECT_EQ(0, slider.getMinimum());
  EXPECT_EQ(1, slider.getMaximum());
  slider.setRange(10, 2, 1);
  EXPECT_EQ(1, slider.getMaximum());
  EXPECT_EQ(2, FakePeerFactory::peerOf<KolvaTest::FakeSliderPeer>(&slider)->refusedRanges);

  // A new range also moves the current value onto the new steps. The step is 0.99609375, and 0.5
  // is about 0.502 of it, so it rounds up to one whole step.
  slider.setRange(0, 255, 255.0 / 256);
  EXPECT_DOUBLE_EQ(0.99609375, slider.getValue());  // 0.5 snapped to the step
  slider.setValue(1000, false);
  // Values outside the range are held at its ends. The maximum is itself on a step, since 256
  // steps of 255/256 make exactly 255, so snapping does not pull it down.
  EXPECT_EQ(255, slider.getValue());
  slider.setValue(-4, false);
  EXPECT_EQ(0, slider.getValue());
}

TEST(WidgetTest, NotificationsComeAsTheToolkitSendsThem) {
  FakePeerFactory fakes;
  RecordingListener listener;
  Slider slider("s", Slider::SINGLE, false, true);
  slider.sliderListener = &listener;
  slider.setValue(0.3, false);
  fakes.deliverNotifications();
  EXPECT_TRUE(listener.calls.empty());
  slider.setValue(0.4, true);
  // Two changes before the loop turns are merged into one report, so a listener should read the
  // current value and not count calls.
  slider.setValue(0.6, true);
  EXPECT_TRUE(listener.calls.empty()) << "reported on a later turn of the loop";
  fakes.deliverNotifications();
  EXPECT_EQ((std::vector<std::string>{"slider s"}), listener.calls);

  listener.clear();
  ComboBox combo("c");
  combo.comboBoxListener = &listener;
  combo.addItem("a");
  combo.addItem("b");
  combo.addItem("c");
  auto* peer = FakePeerFactory::peerOf<KolvaTest::FakeComboBoxPeer>(&combo);
  // Items are numbered from 1 in the order they were added, so the item's index plus one is its
  // id.
  EXPECT_EQ(1, peer->items[0].id);
  EXPECT_EQ(3, peer->items[2].id);
  combo.setText("b", false);
  // Text equal to an item's selects that item, here the second.
  EXPECT_EQ(2, peer->selectedId);
  peer->clear(false);
  fakes.deliverNotifications();
  EXPECT_EQ(0, combo.getNumItems());
  EXPECT_TRUE(listener.calls.empty());
  // The list is empty by now, so the text matches no item, and the change is still reported.
  combo.setText("typed", true);
  fakes.deliverNotifications();
  EXPECT_EQ((std::vector<std::string>{"combo c"}), listener.calls);

  listener.clear();
  Label label("L");
  label.labelListener = &listener;
  label.setText("new", false);
  EXPECT_EQ("new", label.getText());
  EXPECT_TRUE(listener.calls.empty());
  label.setText("newer", true);
  // A label reports during the call itself, with no delivery in between, unlike the slider and the
  // combo box. A label listener may therefore run before setText returns.
  EXPECT_EQ((std::vector<std::string>{"label L"}), listener.calls);

  listener.clear();
  CheckBox box("C");
  box.checkBoxListener = &listener;
  box.setChecked(true, false);
  EXPECT_TRUE(box.isChecked());
  box.setChecked(false, true);
  box.setChecked(false, true);  // no change, no report
  // The check box also reports at once. Of the three calls, the first asked for no report and the
  // last changed nothing.
  EXPECT_EQ((std::vector<std::string>{"checkbox C"}), listener.calls);
}

// A notification that is still pending when its widget goes is dropped.
TEST(WidgetTest, PendingNotificationsDieWithTheirWidget) {
  FakePeerFactory fakes;
  RecordingListener listener;
  auto slider = std::make_unique<Slider>("s", Slider::SINGLE, false, true);
  slider->sliderListener = &listener;
  slider->setValue(0.7, true);
  slider.reset();
  // The count of 1 shows that the notification was still in the queue and was taken from it, so
  // the empty list below is due to the widget being gone and not to an empty queue.
  EXPECT_EQ(1, fakes.deliverNotifications());
  EXPECT_TRUE(listener.calls.empty());
}

// The four cases cover both directions with and without alpha. The listener is shared between them
// and cleared at the end of each round.
TEST(WidgetTest, ColorSlidersBuildRowsOfLabelAndSlider) {
  FakePeerFactory fakes;
  RecordingListener listener;
  struct Case {
    bool withAlpha, vertical;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.withAlpha) + " " + std::to_string(c.vertical));
    ColorSliders colors("colors", c.withAlpha, c.vertical);
    colors.colorSlidersListener = &listener;
    auto* layout = FakePeerFactory::peerOf<KolvaTest::FakeLayoutPeer>(&colors);
    ASSERT_NE(nullptr, layout);
    // The outer layout runs across the sliders: upright sliders stand side by side in a horizontal
    // layout, while each label and slider pair is stacked vertically.
    EXPECT_EQ(!c.vertical, layout->vertical);
    std::vector<Component*> rows = layout->children();
    ASSERT_EQ(c.withAlpha ? 4u : 3u, rows.size());
    EXPECT_EQ(0, layout->bars());
    const char* rowNames[] = {"redslider", "greenslider", "blueslider", "alphaslider"};
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(rowNames[i], rows[i]->name);
      auto* row = FakePeerFactory::peerOf<KolvaTest::FakeLayoutPeer>(rows[i]);
      EXPECT_EQ(c.vertical, row->vertical);
      EXPECT_TRUE(rows[i]->isVisible());
      ASSERT_EQ(2u, row->children().size());
      // The label comes first and the slider second, and the arrays in the widget point to the
      // same objects as the rows.
      EXPECT_EQ(colors.labels[i], row->children()[0]);
      EXPECT_EQ(colors.sliders[i], row->children()[1]);
    }
    Slider* red = colors.sliders[0];
    // Across its direction a slider is fixed at 18. Along it, it has a minimum of 50, no limit and
    // a preferred size of 100, so it takes up the spare room.
    EXPECT_EQ((c.vertical ? std::vector<double>{18, 18, 18, 50, -1, 100}
                          : std::vector<double>{50, -1, 100, 18, 18, 18}),
              sizesOf(*red));
    // The fourth label exists even when there is no alpha row, so index 3 can be used in both
    // cases.
    EXPECT_EQ((std::vector<double>{18, 18, 18, 18, 18, 18}), sizesOf(*colors.labels[3]));
    EXPECT_TRUE(FakePeerFactory::peerOf<KolvaTest::FakeSliderPeer>(red)->noTextBox);
    // The widget listens to its own sliders and passes their changes on as its own colour report.
    // Giving a slider another listener would cut that path.
    EXPECT_EQ(&colors, red->sliderListener);

    colors.setColor(0.25f, 0.5f, 0.75f, 0.5f, false);
    Color got = colors.getColor();
    EXPECT_EQ(Color(0.25f, 0.5f, 0.75f, 0.5f), got);  // alpha read even without its row
    fakes.deliverNotifications();
    EXPECT_TRUE(listener.calls.empty());
    // Only red differs from the colour set before, and one colour report is expected.
    colors.setColor(0.3f, 0.5f, 0.75f, 0.5f, true);
    fakes.deliverNotifications();
    EXPECT_EQ((std::vector<std::string>{"color colors"}), listener.calls);
    listener.clear();
  }
}

class UrlWindow : public Window {
 public:
  UrlWindow() : Window("Kolva viewer", 1024, 768) {}
  // Recording the url in place of opening it lets a test see what the window asked for.
  void openUrl(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

TEST(WidgetTest, WindowUrlBoxOpensTypedUrlsOnly) {
  FakePeerFactory fakes;
  UrlWindow window;
  auto* peer = FakePeerFactory::windowPeer(&window);
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ("Kolva viewer", peer->title);
  EXPECT_EQ(1024, peer->width);
  ASSERT_NE(nullptr, window.urlBox);
  EXPECT_EQ("url", window.urlBox->name);
  EXPECT_EQ((std::vector<double>{50, -1, -1, 26, 26, 26}), sizesOf(*window.urlBox));
  auto* box = FakePeerFactory::peerOf<KolvaTest::FakeComboBoxPeer>(window.urlBox);
  EXPECT_TRUE(box->editable);
  EXPECT_TRUE(box->visible);
  // Pane 2 holds the url box, which is the first child there and so has no bar.
  auto* top = FakePeerFactory::peerOf<KolvaTest::FakeLayoutPeer>(peer->pane(2));
  EXPECT_EQ((std::vector<Component*>{window.urlBox}), top->children());
  EXPECT_EQ(0, top->bars());

  // Text set by the program must not be taken for typing, or showing the url of a document would
  // open it again. The queue is delivered before the check because a combo box reports late.
  window.setUrl("file://a.idx");
  window.setUrl("file://a.idx");
  fakes.deliverNotifications();
  EXPECT_EQ("file://a.idx", window.urlBox->getText());
  EXPECT_TRUE(window.opened.empty());

  // Typing goes through the box, whose report reaches the window on delivery and ends in openUrl.
  box->type("file://b.idx");
  fakes.deliverNotifications();
  EXPECT_EQ((std::vector<std::string>{"file://b.idx"}), window.opened);

  window.addToPane(new Label("second"), 2, true);
  // The bar appears because the url box already comes before the new label.
  EXPECT_EQ(1, top->bars());
}

class AppWithWindow : public GuiApplication {
 public:
  AppWithWindow(bool buttons) : GuiApplication(buttons, "") {}
  void onInit() override {
    inits++;
    GuiApplication::onInit();  // re-enters the peer's initialise, which ignores it
    window = std::make_unique<UrlWindow>();
  }
  // The window is destroyed during shutdown, before run returns, and not with the application
  // object.
  void onShutdown() override { window.reset(); }
  int inits = 0;
  std::unique_ptr<UrlWindow> window;
};

// With window buttons, closing deletes the window's peer. Without them the window keeps its peer,
// but the application is asked to quit in both cases.
TEST(WidgetTest, WindowCloseDeletesThePeerOnlyWithWindowButtons) {
  for (bool buttons : {false, true}) {
    SCOPED_TRACE(buttons);
    FakePeerFactory fakes;
    KolvaTest::AppFolder folder;
    auto app = folder.make<AppWithWindow>(buttons);
    EXPECT_EQ(app.get(), GuiApplication::current);
    EXPECT_EQ(buttons, app->hasWindowButtons());
    // The result is noted inside the callback because the window no longer exists when run
    // returns.
    bool closedHere = false;
    // The callback stands in for the message loop. It runs after onInit, so the window is there,
    // and it returns nothing, which ASSERT_TRUE requires of the function it is used in.
    fakes.onRun = [&]() {
      ASSERT_TRUE(app->window);
      app->window->close();
      closedHere = app->window->peer == nullptr;
    };
    ASSERT_NE(nullptr, app->getPeer());
    EXPECT_EQ(0, app->run(0, nullptr));
    // The count stays at 1 although onInit calls its base version, which leads back into the peer.
    EXPECT_EQ(1, app->inits);
    EXPECT_EQ(buttons, closedHere);
    EXPECT_TRUE(fakes.quitRequested);
    // The peer is deleted at the end of the run, so the application has to drop its pointer or its
    // destructor would delete the peer again.
    EXPECT_EQ(nullptr, app->getPeer());
    EXPECT_TRUE(fakes.applications.empty()) << "the runner deleted the peer";
    app.reset();
    EXPECT_EQ(nullptr, GuiApplication::current);
  }
}

TEST(WidgetTest, ApplicationPeerThatNeverRanGoesWithTheApplication) {
  FakePeerFactory fakes;
  KolvaTest::AppFolder folder;
  auto app = folder.make<GuiApplication>(true, std::string());
  fakes.screenWidth = 1920;
  EXPECT_EQ(1920, app->getScreenWidth());
  EXPECT_EQ(1u, fakes.applications.size());
  // No runner took the peer over, so here the application deletes it.
  app.reset();
  EXPECT_TRUE(fakes.applications.empty());
}

class ResultDialog : public Dialog, public ButtonListener {
 public:
  // The flag belongs to the test and outlives the dialog, so the destructor can report through it
  // after nothing else of the dialog may be touched.
  ResultDialog(bool* deleted_) : Dialog("Range", nullptr, true, false, true), deleted(deleted_) {
    ok = new Button("OK");
    ok->buttonListener = this;
    ok->preferredWidth = 200;
    ok->preferredHeight = 100;
    setContent(ok);
  }
  ~ResultDialog() override { *deleted = true; }
  // The call comes from a button inside the dialog it ends, so the dialog and the button must
  // survive until the click has returned.
  void onButtonClicked(Button*) override { exitModal(1); }
  Button* ok;
  bool* deleted;
};

TEST(WidgetTest, ExitModalInAButtonCallbackAnswersAndDeletesTheDialog) {
  FakePeerFactory fakes;
  bool deleted = false;
  ResultDialog* dialog = new ResultDialog(&deleted);
  auto* peer = FakePeerFactory::peerOf<KolvaTest::FakeDialogPeer>(dialog);
  // The dialog adds 10 to the width and 30 to the height of its content: 200 by 100 becomes 210 by
  // 130.
  EXPECT_EQ(210, peer->centreWidth);
  EXPECT_EQ(130, peer->centreHeight);
  Button* ok = dialog->ok;
  // The callback replaces the modal loop and clicks the button while runModal is waiting.
  fakes.onModal = [&](KolvaTest::FakeDialogPeer&) {
    FakePeerFactory::peerOf<KolvaTest::FakeButtonPeer>(ok)->click();
  };
  // The answer given to exitModal comes back although the dialog has been deleted by then. After
  // this line the pointer must not be used.
  EXPECT_EQ(1, dialog->runModal());
  EXPECT_TRUE(deleted);

  deleted = false;
  dialog = new ResultDialog(&deleted);
  // The earlier callback held the button of the deleted dialog, so it is replaced before the new
  // one runs. The close button gives 0 and deletes the dialog too.
  fakes.onModal = [&](KolvaTest::FakeDialogPeer& p) { p.closeButtonPressed(); };
  EXPECT_EQ(0, dialog->runModal());
  EXPECT_TRUE(deleted);
}

TEST(WidgetTest, TimerTicksReachItsListenerWhileRunning) {
  FakePeerFactory fakes;
  RecordingListener listener;
  Timer timer;
  timer.eventListener = &listener;
  // Ticks are sent before the start, twice while running and once after the stop, so a count of
  // exactly 2 covers both idle periods.
  fakes.tickTimers();
  EXPECT_TRUE(listener.calls.empty());
  timer.start(16);
  EXPECT_EQ(16, timer.getInterval());
  fakes.tickTimers();
  fakes.tickTimers();
  timer.stop();
  EXPECT_EQ(0, timer.getInterval());
  fakes.tickTimers();
  EXPECT_EQ(2, listener.count("timer"));
}

TEST(WidgetTest, CanvasPeerBelongsToTheWindowThatShowsIt) {
  FakePeerFactory fakes;
  fakes.canvasWidth = 320;
  fakes.canvasHeight = 200;
  RecordingListener listener;
  {
    Canvas loose;  // never placed: its peer goes with it
    EXPECT_EQ(320, loose.getWidth());
  }
  auto window = std::make_unique<UrlWindow>();
  auto canvas = std::make_unique<Canvas>();
  canvas->eventListener = &listener;
  // Placing the canvas hands its peer to the window, which then decides how long the peer lives.
  window->setCanvas(canvas.get());
  auto* peer = FakePeerFactory::canvasPeer(canvas.get());
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(200, canvas->getHeight());

  peer->makeCurrent();
  peer->makeCurrent();  // nested: the context is made once
  peer->swapBuffers();
  // Each makeCurrent needs its own release. Two of each bring the depth back to 0, while the
  // listener hears of the new context once.
  peer->release();
  peer->release();
  EXPECT_EQ((std::vector<std::string>{"glcreated"}), listener.calls);
  EXPECT_EQ(0, peer->lockDepth);

  window.reset();  // the window peer deletes the canvas peer
  // The canvas outlives the window, so its pointer has to be cleared with the peer. It then
  // answers 0 like a widget that had none.
  EXPECT_EQ(nullptr, canvas->peer);
  EXPECT_EQ(0, canvas->getWidth());
}

TEST(WidgetTest, DetachedCanvasPeerDoesNothing) {
  FakePeerFactory fakes;
  RecordingListener listener;
  UrlWindow window;
  auto canvas = std::make_unique<Canvas>();
  canvas->eventListener = &listener;
  window.setCanvas(canvas.get());
  auto* peer = FakePeerFactory::canvasPeer(canvas.get());
  // This is the reverse order: the canvas goes first and the peer stays valid because the window
  // owns it.
  canvas.reset();
  peer->makeCurrent();
  // The call returns before it takes the lock, so no release is needed to match it, and painting
  // reports false because there is no canvas to draw.
  EXPECT_EQ(0, peer->lockDepth);
  EXPECT_EQ(0, peer->makeCurrentCalls);
  EXPECT_FALSE(peer->paint());
}

}  // namespace
