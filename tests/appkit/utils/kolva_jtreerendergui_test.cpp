// JTreeRenderGui and RangeDialog over fake toolkit peers, with a test
// window standing in for the viewer: the widgets in the bottom pane, the
// slider steps and ranges loaded from a render's JTree, the "auto" box and
// the enablement it drives, the range dialog (Ok, a maximum below the
// minimum, text that is no number, Cancel, the close button), the sliders
// and boxes driving the JTree and the render, and a detached panel.
#include "appkit/utils/kolva_jtreerendergui.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appkit/utils/kolva_jtreerender.h"
#include "tests/appkit/utils/kolva_jtree_testing.h"
#include "tests/support/gui/kolva_fake_peers.h"
#include "tests/support/gui/kolva_recording_window.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaJTreeTesting::Dims;
using KolvaJTreeTesting::makeData;
using KolvaJTreeTesting::waitIdle;
using KolvaTest::FakeButtonPeer;
using KolvaTest::FakeCheckBoxPeer;
using KolvaTest::FakeComponentState;
using KolvaTest::FakeDialogPeer;
using KolvaTest::FakeLabelPeer;
using KolvaTest::FakeLayoutPeer;
using KolvaTest::FakePeerFactory;
using KolvaTest::FakeSliderPeer;
using KolvaTest::FakeWindowPeer;

namespace {

// Fixture with one panel in a recording window. The members are declared so that the application
// and the fake peers exist before the window and the panel and are destroyed after them, since the
// widgets get their peers from that factory.
class JTreeRenderGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.reset(new KolvaTest::RecordingWindow("join-tree panel", 400, 300));
    panel.reset(new JTreeRenderGui(window.get()));
  }
  void TearDown() override {
    // The panel goes first because its widgets sit in the window's bottom pane.
    panel.reset();
    window.reset();
  }

  // A render whose JTree has taken the data and is idle.
  template <class T>
  std::shared_ptr<JTreeRender> renderWith(Dims dims, const std::vector<T>& values, bool minima = false) {
    // The render gets no GL state, so it may take data and settings here but must not draw.
    auto r = std::make_shared<JTreeRender>(nullptr, minima);
    EXPECT_TRUE(r->setData(makeData(dims, values, 1)));
    // Waiting makes the ranges and thresholds settled before a panel loads them, so the expected
    // numbers do not depend on the worker's timing.
    EXPECT_TRUE(waitIdle(*r->jtree));
    return r;
  }

  FakeSliderPeer* slider(Slider* s) { return FakePeerFactory::peerOf<FakeSliderPeer>(s); }
  FakeCheckBoxPeer* box(CheckBox* c) { return FakePeerFactory::peerOf<FakeCheckBoxPeer>(c); }
  // The cast goes across from the component's peer to the state the fakes record. It gives null
  // when the peer is not such a fake.
  FakeComponentState* state(Component* c) { return dynamic_cast<FakeComponentState*>(c->peer); }
  FakeLabelPeer* thresholdLabel() { return FakePeerFactory::peerOf<FakeLabelPeer>(panel->thresholdLabel); }

  // Double-clicks "Threshold"; the user's part runs inside the dialog.
  void doubleClickThreshold(std::function<void(FakeDialogPeer&)> user) {
    // The dialog runs inside the double click, so the user's part has to be in place before it. It
    // is taken out afterwards so that a later dialog does not run it again.
    fakes.onModal = std::move(user);
    thresholdLabel()->doubleClick(KolvaTest::LEFT, 5, 5);
    fakes.onModal = nullptr;
  }
  // The user's part: type into the fields, then press a button by text.
  static std::function<void(FakeDialogPeer&)> typeAndPress(std::string min, std::string max,
                                                           std::string button) {
    // The strings are captured by value because the function runs later, when the arguments of
    // typeAndPress are gone. The fields are edited before the button is pressed, as the dialog
    // reads them on Ok.
    return [=](FakeDialogPeer& dialog) {
      auto* d = dynamic_cast<RangeDialog*>(dialog.owner);
      ASSERT_NE(nullptr, d);
      FakePeerFactory::peerOf<FakeLabelPeer>(d->minText)->edit(min);
      FakePeerFactory::peerOf<FakeLabelPeer>(d->maxText)->edit(max);
      // "close" stands for the dialog window's own close button. Any other text except "Ok"
      // presses Cancel.
      if (button == "close") {
        dialog.closeButtonPressed();
      } else {
        FakePeerFactory::peerOf<FakeButtonPeer>(button == "Ok" ? d->okButton : d->cancelButton)->click();
      }
    };
  }

  KolvaTest::TestApplication app;
  FakePeerFactory fakes;
  std::unique_ptr<KolvaTest::RecordingWindow> window;
  std::unique_ptr<JTreeRenderGui> panel;
};

TEST_F(JTreeRenderGuiTest, TheWidgetsGoHiddenIntoTheBottomPane) {
  auto* bottom = FakePeerFactory::peerOf<FakeLayoutPeer>(FakePeerFactory::windowPeer(window.get())->pane(3));
  ASSERT_NE(nullptr, bottom);
  std::vector<std::string> items;
  // Layout items without a component are listed as "|", so the expected list pins the gaps as well
  // as the order of the widgets.
  for (const FakeLayoutPeer::Item& item : bottom->items)
    items.push_back(item.component ? item.component->name : "|");
  EXPECT_EQ((std::vector<std::string>{"auto", "Threshold", "|", "jtreethreshold_slider", "Persistence",
                                      "jtreepersistence_slider", "|", "Reduce Noise", "color by component"}),
            items);
  struct Sizes {
    Component* c;
    // The order is minimum, maximum and preferred width, then minimum, maximum and preferred
    // height.
    double s[6];
  };
  for (const Sizes& e : {Sizes{panel->autoCheckBox, {50, 50, 50, 15, 30, 20}},
                         Sizes{panel->thresholdLabel, {52, 72, 62, 30, 30, 30}},
                         Sizes{panel->thresholdSlider, {50, -1, 100, 30, 30, 30}},
                         Sizes{panel->persistenceLabel, {52, 72, 62, 30, 30, 30}},
                         Sizes{panel->persistenceSlider, {50, -1, 100, 30, 30, 30}},
                         Sizes{panel->reduceNoiseCheckBox, {60, 60, 60, 15, 30, 20}},
                         Sizes{panel->colorByComponentCheckBox, {20, 30, 25, 15, 30, 20}}}) {
    SCOPED_TRACE(e.c->name);
    EXPECT_EQ(e.s[0], e.c->minimumWidth);
    EXPECT_EQ(e.s[1], e.c->maximumWidth);
    EXPECT_EQ(e.s[2], e.c->preferredWidth);
    EXPECT_EQ(e.s[3], e.c->minimumHeight);
    EXPECT_EQ(e.s[4], e.c->maximumHeight);
    EXPECT_EQ(e.s[5], e.c->preferredHeight);
    EXPECT_FALSE(state(e.c)->visible);
    // The threshold label and slider start disabled because the "auto" box starts checked. The
    // other widgets are enabled though still hidden.
    EXPECT_EQ(e.c != panel->thresholdLabel && e.c != panel->thresholdSlider, state(e.c)->enabled);
  }
  for (CheckBox* c : {panel->autoCheckBox, panel->reduceNoiseCheckBox, panel->colorByComponentCheckBox})
    EXPECT_TRUE(box(c)->checked) << c->name;
  EXPECT_EQ(Slider::TWO_VALUES, slider(panel->thresholdSlider)->type);
  EXPECT_TRUE(slider(panel->thresholdSlider)->noTextBox);
  EXPECT_FALSE(slider(panel->persistenceSlider)->noTextBox);
  EXPECT_TRUE(thresholdLabel()->eventsConnected);
  EXPECT_EQ(nullptr, panel->viewer);

  // A window without a peer takes nothing; the panel keeps its widgets.
  Window none("none", 1, 1);
  // Deleting the peer leaves the window with a null one, as the next line checks. The panel then
  // finds no pane to fill but must still build widgets that can be shown.
  delete none.peer;
  ASSERT_EQ(nullptr, none.peer);
  JTreeRenderGui orphan(&none);
  orphan.setEnabled(true);
  EXPECT_TRUE(state(orphan.autoCheckBox)->visible);
}

TEST_F(JTreeRenderGuiTest, SliderStepsFollowTheDataRange) {
  struct Case {
    const char* name;
    std::shared_ptr<JTreeRender> render;
    double min, max, step;
  };
  // The 8-bit types take the whole range of the type with a step of 1, whatever the values are.
  // Floats take the range of the data in a thousand steps: 0 to 2 gives 0.002. Constant 4 is
  // widened by a half on each side to 3.5 and 4.5, a width of 1 and a step of 0.001.
  const std::vector<Case> cases = {
      {"uint8", renderWith<uint8_t>({3, 1, 1}, {1, 9, 4}), 0, 255, 1},
      {"int8", renderWith<int8_t>({3, 1, 1}, {1, 9, 4}), -128, 127, 1},
      {"float from 0 to 2", renderWith<float>({3, 1, 1}, {0, 2, 1}), 0, 2, 0.002},
      // Constant data: one unit about the value, never an empty range.
      {"constant float", renderWith<float>({3, 1, 1}, {4, 4, 4}), 3.5, 4.5, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel->setRender(c.render);
    FakeSliderPeer* t = slider(panel->thresholdSlider);
    EXPECT_EQ(c.min, t->rangeStart);
    EXPECT_EQ(c.max, t->rangeEnd);
    EXPECT_DOUBLE_EQ(c.step, t->interval);
    // The thumbs at the threshold range, as near as the step allows.
    double lo, hi;
    c.render->jtree->getRange(lo, hi);
    EXPECT_NEAR(lo, t->minValue, c.step);
    EXPECT_NEAR(hi, t->maxValue, c.step);
    // Persistence from 0 to the width of the data range, in thousandths.
    FakeSliderPeer* p = slider(panel->persistenceSlider);
    // The persistence step is a thousandth of the width even for integer data: both 8-bit cases
    // have a width of 255 and so a step of 0.255.
    const double width = c.max - c.min;
    EXPECT_EQ(0, p->rangeStart);
    EXPECT_DOUBLE_EQ(width, p->rangeEnd);
    EXPECT_DOUBLE_EQ(width / 1000, p->interval);
    // Neither slider may have been given a range it had to refuse, which the constant data would
    // cause without the widening.
    EXPECT_EQ(0, t->refusedRanges + p->refusedRanges);
  }
  // A notification from loading would come back to the panel as if the user had moved the slider
  // and write the rounded value into the JTree.
  EXPECT_EQ(0, fakes.deliverNotifications());  // loading notified no slider
  panel->setRender(nullptr);
}

TEST_F(JTreeRenderGuiTest, TheAutoBoxDrivesTheRangeAndTheThresholdsEnablement) {
  auto r = renderWith<float>({4, 1, 1}, {0, 8, 2, 6});
  panel->setRender(r);
  panel->setEnabled(true);
  FakeCheckBoxPeer* autoBox = box(panel->autoCheckBox);
  // The box was checked when the render was loaded, so this click clears it and hands the
  // threshold over to the user.
  autoBox->click();  // clear
  EXPECT_FALSE(r->jtree->autoRange);
  EXPECT_TRUE(state(panel->thresholdLabel)->enabled);
  EXPECT_TRUE(state(panel->thresholdSlider)->enabled);
  EXPECT_TRUE(r->workPending);
  ASSERT_FALSE(window->redisplays.empty());
  EXPECT_TRUE(window->redisplays.back());

  // A typed data range, then "auto" again: the ranges come from the data.
  doubleClickThreshold(typeAndPress("10", "50", "Ok"));
  // The typed range reaches beyond the data's 0 to 8, which shows below that checking "auto"
  // discards it.
  EXPECT_EQ(10, slider(panel->thresholdSlider)->rangeStart);
  autoBox->click();  // check
  EXPECT_TRUE(r->jtree->autoRange);
  EXPECT_FALSE(state(panel->thresholdLabel)->enabled);
  EXPECT_FALSE(state(panel->thresholdSlider)->enabled);
  EXPECT_EQ(0, slider(panel->thresholdSlider)->rangeStart);
  EXPECT_EQ(8, slider(panel->thresholdSlider)->rangeEnd);
  // The automatic threshold of this maxima tree is the upper half of the data range: from the
  // midpoint (0 + 8) / 2 = 4 up to 8.
  EXPECT_EQ(4, slider(panel->thresholdSlider)->minValue);
  EXPECT_EQ(8, slider(panel->thresholdSlider)->maxValue);

  // While "auto" is checked a double click opens no dialog.
  int dialogs = 0;
  doubleClickThreshold([&](FakeDialogPeer&) { ++dialogs; });
  EXPECT_EQ(0, dialogs);
  panel->setRender(nullptr);
}

// Each row opens the dialog on a fresh render with data from 0 to 8 and compares the JTree's data
// range and the slider with what should be left. Ok counts only for a finite pair in order. The
// other rows must leave 0 and 8.
TEST_F(JTreeRenderGuiTest, TheRangeDialogSetsTheDataRangeOnlyForOkWithAnOrderedPair) {
  struct Case {
    const char* name;
    std::string min, max, button;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"Ok 10 50", "10", "50", "Ok", true},
      {"max below min", "50", "10", "Ok", false},
      {"nan", "nan", "50", "Ok", false},
      {"infinite", "10", "inf", "Ok", false},
      {"Cancel", "10", "50", "Cancel", false},
      {"close button", "10", "50", "close", false},
      {"not a number reads 0", "x", "5", "Ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = renderWith<float>({4, 1, 1}, {0, 8, 2, 6});
    panel->setRender(r);
    // Loading a new render checks the box again, since its JTree starts with the automatic range.
    // Each row therefore has to clear it before the label reacts to a double click.
    box(panel->autoCheckBox)->click();  // clear
    std::string shown;
    doubleClickThreshold([&](FakeDialogPeer& d) {
      auto* dialog = dynamic_cast<RangeDialog*>(d.owner);
      // The fields are read before anything is typed, so they show the data range the dialog was
      // opened with.
      shown = dialog->minText->getText() + " " + dialog->maxText->getText();
      EXPECT_TRUE(d.modal);
      EXPECT_FALSE(d.resizable);
      EXPECT_TRUE(d.escapeCloses);
      typeAndPress(c.min, c.max, c.button)(d);
    });
    EXPECT_EQ("0 8", shown);
    double lo, hi;
    r->jtree->getDataRange(lo, hi);
    // A row that is not taken keeps 0 and 8. Among the taken ones, "x" reads as 0 and leaves 0 to
    // 5, and the plain row leaves 10 to 50.
    const double expectLo = c.taken ? (c.min == "x" ? 0 : 10) : 0;
    const double expectHi = c.taken ? (c.min == "x" ? 5 : 50) : 8;
    EXPECT_EQ(expectLo, lo);
    EXPECT_EQ(expectHi, hi);
    EXPECT_EQ(expectLo, slider(panel->thresholdSlider)->rangeStart);
    EXPECT_EQ(expectHi, slider(panel->thresholdSlider)->rangeEnd);
    panel->setRender(nullptr);
  }
}

// The result tells whether Ok was taken, and the two doubles are written only then. The second run
// presses Ok without typing, so 1 and 2 must survive the way into text and back.
TEST_F(JTreeRenderGuiTest, TheDialogLeavesTheCallersValuesAloneUnlessOk) {
  double min = 1, max = 2;
  fakes.onModal = typeAndPress("10", "50", "Cancel");
  EXPECT_FALSE(RangeDialog::run(window.get(), &min, &max));
  EXPECT_EQ(1, min);
  EXPECT_EQ(2, max);
  fakes.onModal = [](FakeDialogPeer& d) {
    auto* dialog = dynamic_cast<RangeDialog*>(d.owner);
    auto* content = FakePeerFactory::peerOf<FakeLayoutPeer>(d.content);
    ASSERT_NE(nullptr, content);
    EXPECT_EQ("setThreshLayout", content->name);
    EXPECT_TRUE(content->vertical);
    std::vector<std::string> rows;
    // Each row becomes its layout's name followed by the names of its children, so one comparison
    // covers the rows, their order and their contents.
    for (Component* row : content->children()) {
      auto* layout = FakePeerFactory::peerOf<FakeLayoutPeer>(row);
      std::string text = layout->name + ":";
      for (Component* child : layout->children()) text += " " + child->name;
      rows.push_back(text);
    }
    EXPECT_EQ((std::vector<std::string>{"minThreshLayout: Min MinText", "maxThreshLayout: Max MaxText",
                                        "okCancel: Ok Cancel"}),
              rows);
    auto* field = FakePeerFactory::peerOf<FakeLabelPeer>(dialog->minText);
    EXPECT_TRUE(field->outlined);
    EXPECT_TRUE(field->editOnSingleClick);
    EXPECT_FALSE(field->editOnDoubleClick);
    FakePeerFactory::peerOf<FakeButtonPeer>(dialog->okButton)->click();
  };
  EXPECT_TRUE(RangeDialog::run(window.get(), &min, &max));
  EXPECT_EQ(1, min);
  EXPECT_EQ(2, max);
  // A negative number and a fraction show that the fields take more than whole positive numbers.
  fakes.onModal = typeAndPress("-3", "7.5", "Ok");
  EXPECT_TRUE(RangeDialog::run(window.get(), &min, &max));
  EXPECT_EQ(-3, min);
  EXPECT_EQ(7.5, max);
  fakes.onModal = nullptr;
}

TEST_F(JTreeRenderGuiTest, SlidersAndBoxesDriveTheJTreeAndTheRender) {
  auto r = renderWith<float>({4, 1, 1}, {0, 8, 2, 6});
  panel->setRender(r);
  box(panel->autoCheckBox)->click();
  // Clearing "auto" has already asked for a redisplay. Dropping it lets the count below cover just
  // the three changes that follow.
  window->redisplays.clear();

  // The first argument picks the thumb and the second is its new value. Thumb 1 is the lower one
  // of the two-value slider, so only the lower bound changes and the upper one stays at 8.
  slider(panel->thresholdSlider)->userDrag(1, 1);
  // Slider changes are queued, so the JTree sees the new value only once they are delivered.
  fakes.deliverNotifications();
  double lo, hi;
  r->jtree->getRange(lo, hi);
  EXPECT_EQ(1, lo);
  EXPECT_EQ(8, hi);
  EXPECT_TRUE(r->workPending);

  slider(panel->persistenceSlider)->userDrag(0, 3);
  fakes.deliverNotifications();
  EXPECT_EQ(3, r->jtree->persistence);

  box(panel->reduceNoiseCheckBox)->click();  // the JTree's default is off: on now
  EXPECT_TRUE(r->jtree->reduceNoise);
  EXPECT_TRUE(r->workPending);
  EXPECT_EQ((std::vector<bool>{true, true, true}), window->redisplays);

  // Colouring off and on: two restarts, the colours kept.
  r->componentColors[0] = Color(0.25f, 0.5f, 0.75f, 1);
  for (bool expected : {false, true}) {
    // The 7 makes the reset visible: without it the count could be 0 already and the check would
    // prove nothing.
    r->nodesDrawn = 7;
    box(panel->colorByComponentCheckBox)->click();
    EXPECT_EQ(expected, r->colorByComponent);
    EXPECT_EQ(0, r->nodesDrawn);
  }
  EXPECT_EQ(Color(0.25f, 0.5f, 0.75f, 1), r->componentColors.at(0));
  // The changes above gave the JTree new work, so the test waits for it to end before the render
  // is let go.
  ASSERT_TRUE(waitIdle(*r->jtree));
  panel->setRender(nullptr);
}

// Without a render, the widgets still take clicks and drags, but these may reach neither the
// former render's JTree nor the window. The expected 21 is the JTree's own default persistence.
TEST_F(JTreeRenderGuiTest, ADetachedPanelIgnoresInput) {
  auto r = renderWith<float>({4, 1, 1}, {0, 8, 2, 6});
  panel->setRender(r);
  panel->setRender(nullptr);
  window->redisplays.clear();
  box(panel->reduceNoiseCheckBox)->click();
  slider(panel->persistenceSlider)->userDrag(0, 0.5);
  fakes.deliverNotifications();
  int dialogs = 0;
  box(panel->autoCheckBox)->click();
  doubleClickThreshold([&](FakeDialogPeer& d) {
    ++dialogs;
    // Should a dialog open after all, this closes it, and the count reports the failure.
    d.closeButtonPressed();
  });
  EXPECT_EQ(0, dialogs);
  EXPECT_TRUE(window->redisplays.empty());
  EXPECT_FALSE(r->jtree->reduceNoise);
  EXPECT_EQ(21, r->jtree->persistence);
  EXPECT_TRUE(r->jtree->autoRange);
}

TEST_F(JTreeRenderGuiTest, ShowingAndHidingLaysTheWindowOut) {
  FakeWindowPeer* peer = FakePeerFactory::windowPeer(window.get());
  panel->setEnabled(false);
  // The widgets start hidden, so hiding them changes nothing and must not lay the window out.
  EXPECT_EQ(0, peer->relayouts);
  panel->setEnabled(true);
  for (Component* c :
       {static_cast<Component*>(panel->autoCheckBox), static_cast<Component*>(panel->thresholdSlider),
        static_cast<Component*>(panel->thresholdLabel), static_cast<Component*>(panel->persistenceSlider),
        static_cast<Component*>(panel->persistenceLabel), static_cast<Component*>(panel->reduceNoiseCheckBox),
        static_cast<Component*>(panel->colorByComponentCheckBox)})
    EXPECT_TRUE(state(c)->visible) << c->name;
  // Showing the panel does not enable the threshold. That remains up to the "auto" box, which is
  // checked here.
  EXPECT_FALSE(state(panel->thresholdSlider)->enabled);
  // All seven widgets are shown with a single layout pass, and asking for the same state again
  // adds none.
  EXPECT_EQ(1, peer->relayouts);
  EXPECT_EQ(std::vector<bool>{true}, window->redisplays);
  panel->setEnabled(true);
  EXPECT_EQ(1, peer->relayouts);
  panel->setEnabled(false);
  EXPECT_FALSE(state(panel->autoCheckBox)->visible);
  EXPECT_EQ(2, peer->relayouts);
}

TEST_F(JTreeRenderGuiTest, ASecondRenderReusesThePanelAndLoadsItsValues) {
  JTreeRenderGui* first = JTreeRenderGui::getInstance(window.get());
  KolvaTest::RecordingWindow other("join-tree panel", 400, 300);
  // A second window with the same title is handed the existing panel, not a new one.
  EXPECT_EQ(first, JTreeRenderGui::getInstance(&other));

  auto a = renderWith<float>({4, 1, 1}, {0, 8, 2, 6});
  auto b = renderWith<float>({4, 1, 1}, {0, 20, 2, 6}, true);
  // These values are set on b before the panel sees it, and each differs from a's, so a widget
  // left over from a would show.
  b->jtree->setAutoRange(false);
  b->jtree->setReduceNoise(true);
  b->colorByComponent = false;
  first->setRender(a);
  first->setRender(b);
  // The "auto" box followed b with notification: the threshold is enabled.
  EXPECT_FALSE(box(first->autoCheckBox)->checked);
  EXPECT_TRUE(first->thresholdSlider->isEnabled());
  EXPECT_TRUE(box(first->reduceNoiseCheckBox)->checked);
  EXPECT_FALSE(box(first->colorByComponentCheckBox)->checked);
  EXPECT_EQ(20, slider(first->thresholdSlider)->rangeEnd);
  EXPECT_EQ(20, slider(first->persistenceSlider)->rangeEnd);
  // The shared panel is not the fixture's own and is not reset in TearDown. It has to drop the
  // render and the window here, or it would keep a pointer to a destroyed window.
  first->setRender(nullptr);
  first->window = nullptr;
}

}  // namespace
