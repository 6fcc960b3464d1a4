// The toolkit's control peers and the event bridge, headless: what the
// controls answer, when their notifications come, and how raw input becomes
// listener calls.
#include <gtest/gtest.h>

#include <memory>

#include "gui/juce/juce_componentpeer.h"
#include "gui/kolva_keys.h"
#include "gui/kolva_widget.h"
#include "tests/support/gui/kolva_juce_environment.h"
#include "tests/support/gui/kolva_recording_listener.h"

namespace {

using namespace KolvaCpp;
using KolvaTest::deliverToolkitMessages;
using KolvaTest::RecordingListener;
using Calls = std::vector<std::string>;

// Answers null when the toolkit's component is of another class, so the tests also use it to check
// which class a control created. The control must have a peer.
template <class JuceClass>
JuceClass* nativeOf(KolvaCpp::Component& c) {
  return dynamic_cast<JuceClass*>(c.peer->getNativeComponent());
}

TEST(ControlPeersTest, LabelsTellTheirListenerOnlyWhenAsked) {
  RecordingListener listener;
  Label outlined("Name", true);
  Label plain("plain");
  EXPECT_EQ("Name", outlined.getText());
  // The constructor's flag asks for an outline. Without it the colour is left unspecified, so the
  // toolkit's default look applies.
  EXPECT_EQ(juce::Colours::black, nativeOf<juce::Label>(outlined)->findColour(juce::Label::outlineColourId));
  EXPECT_FALSE(nativeOf<juce::Label>(plain)->isColourSpecified(juce::Label::outlineColourId));

  outlined.labelListener = &listener;
  outlined.setText("silent", false);
  EXPECT_EQ("silent", outlined.getText());
  // Pending messages are delivered before the list is checked, so a notification that was merely
  // late would be caught too.
  ASSERT_TRUE(deliverToolkitMessages());
  EXPECT_TRUE(listener.calls.empty());
  outlined.setText("told", true);
  // No messages are delivered in between: a label reports within the call. The report carries the
  // name given at construction, not the new text.
  EXPECT_EQ((Calls{"label Name"}), listener.calls);

  outlined.setEditable(false, true, false);
  EXPECT_TRUE(nativeOf<juce::Label>(outlined)->isEditableOnDoubleClick());
  EXPECT_FALSE(nativeOf<juce::Label>(outlined)->isEditableOnSingleClick());

  outlined.setText("\xc3\xa9t\xc3\xa9", false);  // UTF-8 comes back as it went in
  EXPECT_EQ("\xc3\xa9t\xc3\xa9", outlined.getText());
}

TEST(ControlPeersTest, SliderNotificationsComeOnALaterTurn) {
  RecordingListener listener;
  Slider slider("s", Slider::SINGLE, false, true);
  // A new slider runs from 0 to 1 in steps of 0.01, and the last constructor argument asks for the
  // text box.
  EXPECT_EQ(0, slider.getMinimum());
  EXPECT_EQ(1, slider.getMaximum());
  EXPECT_EQ(0.01, nativeOf<juce::Slider>(slider)->getInterval());
  EXPECT_EQ(juce::Slider::TextBoxAbove, nativeOf<juce::Slider>(slider)->getTextBoxPosition());
  slider.sliderListener = &listener;

  slider.setValue(0.25, false);
  ASSERT_TRUE(deliverToolkitMessages());
  EXPECT_TRUE(listener.calls.empty());
  EXPECT_DOUBLE_EQ(0.25, slider.getValue());

  slider.setValue(0.5, true);
  EXPECT_TRUE(listener.calls.empty()) << "not before the call has returned";
  ASSERT_TRUE(deliverToolkitMessages());
  // Unlike a label, a slider posts its report, so the listener hears of it only once the message
  // loop has turned.
  EXPECT_EQ((Calls{"slider s"}), listener.calls);

  slider.setRange(2, 2, 1);  // refused: the range stays
  EXPECT_EQ(1, slider.getMaximum());
  // A valid range is taken even straight after a refused one.
  slider.setRange(0, 255, 255.0 / 256);
  EXPECT_EQ(255, slider.getMaximum());
}

TEST(ControlPeersTest, SliderStylesFollowTheirType) {
  // The type chooses one, two or three values and the flag the direction, so the table covers all
  // six combinations.
  struct Case {
    int type;
    bool vertical;
    juce::Slider::SliderStyle style;
  } cases[] = {{0, false, juce::Slider::LinearHorizontal},     {0, true, juce::Slider::LinearVertical},
               {1, false, juce::Slider::TwoValueHorizontal},   {1, true, juce::Slider::TwoValueVertical},
               {2, false, juce::Slider::ThreeValueHorizontal}, {2, true, juce::Slider::ThreeValueVertical}};
  for (const Case& c : cases) {
    Slider slider("s", c.type, c.vertical, false);
    juce::Slider* native = nativeOf<juce::Slider>(slider);
    EXPECT_EQ(c.style, native->getSliderStyle()) << c.type << " " << c.vertical;
    EXPECT_EQ(juce::Slider::NoTextBox, native->getTextBoxPosition());
  }

  Slider two("two", Slider::TWO_VALUES, false, true);
  // The text box was asked for, but a slider with two values gets none.
  EXPECT_EQ(juce::Slider::NoTextBox, nativeOf<juce::Slider>(two)->getTextBoxPosition());
  two.setMaxValue(0.8, false);
  two.setMinValue(0.3, false);
  two.setValue(0.5, false);
  // A two-value slider ignores the single value: it still reads 0 after being set to 0.5, and the
  // two ends keep 0.3 and 0.8.
  EXPECT_EQ(0, two.getValue());
  EXPECT_DOUBLE_EQ(0.3, two.getMinValue());
  EXPECT_DOUBLE_EQ(0.8, two.getMaxValue());
  two.setMinValue(0.9, false);  // pushes the maximum
  EXPECT_DOUBLE_EQ(0.9, two.getMaxValue());
}

TEST(ControlPeersTest, ButtonsAndCheckBoxes) {
  RecordingListener listener;
  Button text("OK");
  Button image("icon", Button::IMAGE);
  // Type 2 is not a kind of button the control knows, so it is left without a peer.
  Button none("none", 2);
  EXPECT_EQ(nullptr, none.peer);
  EXPECT_NE(nullptr, nativeOf<juce::TextButton>(text));
  EXPECT_NE(nullptr, nativeOf<juce::ImageButton>(image));

  text.setColor(1.0f, 0.5f, 0.25f, 0.999f);
  // Channels are scaled by 255 and cut off, not rounded: 0.5 gives 127.5 and so 127, 0.25 gives
  // 63.75 and so 63, 0.999 gives 254.7 and so 254.
  EXPECT_EQ(juce::Colour(juce::uint8(255), juce::uint8(127), juce::uint8(63), juce::uint8(254)),
            nativeOf<juce::TextButton>(text)->findColour(juce::TextButton::buttonColourId));
  image.setColor(1, 0, 0, 1);
  // An image button has no background to colour, so the call leaves the toolkit's component
  // untouched.
  EXPECT_FALSE(nativeOf<juce::ImageButton>(image)->isColourSpecified(juce::TextButton::buttonColourId));

  text.buttonListener = &listener;
  image.buttonListener = &listener;
  // The toolkit posts a triggered click instead of handling it at once, hence the delivery before
  // the check.
  nativeOf<juce::Button>(text)->triggerClick();
  nativeOf<juce::Button>(image)->triggerClick();
  ASSERT_TRUE(deliverToolkitMessages());
  EXPECT_EQ((Calls{"button OK", "button icon"}), listener.calls);

  listener.clear();
  CheckBox box("Show");
  box.checkBoxListener = &listener;
  EXPECT_EQ("Show", nativeOf<juce::ToggleButton>(box)->getButtonText().toStdString());
  box.setChecked(true, false);
  EXPECT_TRUE(box.isChecked());
  EXPECT_TRUE(listener.calls.empty());
  // A real change from true to false, reported within the call. Together with the repeat below,
  // exactly one entry is expected.
  box.setChecked(false, true);
  box.setChecked(false, true);  // no change: no report
  EXPECT_FALSE(box.isChecked());
  EXPECT_EQ((Calls{"checkbox Show"}), listener.calls);
}

TEST(ControlPeersTest, ComboBoxItemsAndChanges) {
  RecordingListener listener;
  ComboBox combo("c");
  combo.comboBoxListener = &listener;
  combo.addItem("a");
  combo.addItem("");  // the toolkit keeps no empty items
  combo.addItem("b");
  combo.addItem("c");
  juce::ComboBox* native = nativeOf<juce::ComboBox>(combo);
  ASSERT_EQ(3, combo.getNumItems());
  // Ids run on from 1 without a gap for the refused empty item, so "b" has id 2. They cannot start
  // at 0, which the toolkit uses for no selection.
  EXPECT_EQ(1, native->getItemId(0));
  EXPECT_EQ(2, native->getItemId(1));
  EXPECT_EQ(3, native->getItemId(2));

  combo.setText("b", false);
  // Setting a text that matches an item selects that item.
  EXPECT_EQ(2, native->getSelectedId());
  EXPECT_EQ("b", combo.getText());
  auto* peer = dynamic_cast<ComboBoxPeer*>(combo.peer);
  // Clearing is called on the peer itself. With false it must stay silent, even though a selection
  // is lost.
  peer->clear(false);
  ASSERT_TRUE(deliverToolkitMessages());
  EXPECT_EQ(0, combo.getNumItems());
  EXPECT_TRUE(listener.calls.empty());

  combo.setEditable(true);
  EXPECT_TRUE(native->isTextEditable());
  // The text matches no item, as the list is now empty, so it stands as typed text. Its report is
  // posted, as a slider's is.
  combo.setText("file://typed.idx", true);
  EXPECT_TRUE(listener.calls.empty());
  ASSERT_TRUE(deliverToolkitMessages());
  EXPECT_EQ((Calls{"combo c"}), listener.calls);
}

TEST(ControlPeersTest, NotificationsOfAGoneWidgetAreDropped) {
  RecordingListener listener;
  auto slider = std::make_unique<Slider>("s", Slider::SINGLE, false, true);
  slider->sliderListener = &listener;
  slider->setValue(0.7, true);
  // The slider goes after its report is posted and before it is delivered. The listener is still
  // alive, so a report that slipped through would show in its list.
  slider.reset();
  ASSERT_TRUE(deliverToolkitMessages());
  EXPECT_TRUE(listener.calls.empty());
}

// Raw toolkit mouse events, as the toolkit hands them to the bridge.
class BridgeTest : public ::testing::Test {
 protected:
  // The height of 100 matters: the bridge turns the toolkit's y, counted from the top, into 100 -
  // y. The listener is stored directly, which connects no bridge of the label's own, so calls come
  // only from the one under test.
  BridgeTest() {
    label.setVisible(true);
    nativeOf<juce::Label>(label)->setSize(50, 100);
    label.eventListener = &listener;
    bridge.owner = &label;
  }

  // Builds an event on the label with the given buttons and modifiers. The press position equals
  // the current one, so it describes a single click without a drag.
  juce::MouseEvent event(int mods, float x, float y) {
    juce::Component* c = label.peer->getNativeComponent();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {x, y},
                            juce::ModifierKeys(mods), 0, 0, 0, 0, 0, c, c, juce::Time::getCurrentTime(),
                            {x, y}, juce::Time::getCurrentTime(), 1, false);
  }

  Label label{"l"};
  RecordingListener listener;
  JuceEventListener bridge;
};

TEST_F(BridgeTest, InputTable) {
  const int left = juce::ModifierKeys::leftButtonModifier, middle = juce::ModifierKeys::middleButtonModifier,
            right = juce::ModifierKeys::rightButtonModifier;
  // With several buttons down the left one wins, then the middle, then the right. A modifier key
  // alone counts as no button.
  EXPECT_EQ(1, JuceEventListener::getButton(event(left | right, 0, 0)));
  EXPECT_EQ(2, JuceEventListener::getButton(event(middle | right, 0, 0)));
  EXPECT_EQ(3, JuceEventListener::getButton(event(right, 0, 0)));
  EXPECT_EQ(0, JuceEventListener::getButton(event(juce::ModifierKeys::shiftModifier, 0, 0)));

  bridge.mouseDown(event(left | right, 10, 0));
  // A press without a button is dropped: the expected list has one "pressed" for these two calls.
  bridge.mouseDown(event(0, 10, 0));
  bridge.mouseUp(event(right, 10, 99));
  bridge.mouseDoubleClick(event(middle, 3, 50));
  bridge.mouseMove(event(0, 4, 60));
  // A drag without a button is dropped as well, while a plain move is reported with button 0.
  bridge.mouseDrag(event(0, 5, 60));
  bridge.mouseDrag(event(right, 5, 60));
  bridge.mouseEnter(event(0, 0, 0));
  bridge.mouseExit(event(0, 0, 100));
  // Each delta becomes a single step with its sign, whatever its size: 0.3 and 50 / 256 both give
  // +1. The tiny 0.0005 gives no call, so four deltas leave three entries.
  for (float delta : {0.0005f, 0.3f, -0.3f, 50.0f / 256}) {
    juce::MouseWheelDetails wheel{};
    wheel.deltaY = delta;
    bridge.mouseWheelMove(event(0, 1, 1), wheel);
  }
  // The toolkit names a letter key by its capital, so without shift the bridge reports lower case:
  // 'Q' becomes 113, and 81 with shift. Function keys keep their code. The true answer tells the
  // toolkit that the key was used.
  EXPECT_TRUE(bridge.keyPressed(juce::KeyPress('Q'), nullptr));
  EXPECT_TRUE(bridge.keyPressed(juce::KeyPress('Q', juce::ModifierKeys::shiftModifier, 'Q'), nullptr));
  EXPECT_TRUE(bridge.keyPressed(juce::KeyPress(KEY_F1, juce::ModifierKeys::shiftModifier, 0), nullptr));
  // Answers false and adds no entry, since keys are reported through keyPressed alone.
  EXPECT_FALSE(bridge.keyStateChanged(true, nullptr));
  EXPECT_EQ((Calls{"pressed 1 10 100", "released 3 10 1", "double 2 3 50", "moved 0 4 40", "moved 3 5 40",
                   "enter 0 100", "exit 0 0", "wheel +1 1 99", "wheel -1 1 99", "wheel +1 1 99", "key 113",
                   "key 81", "key " + std::to_string(KEY_F1)}),
            listener.calls)
      << listener.dump();

  listener.clear();
  label.eventListener = nullptr;  // no listener: dropped, keys not used
  bridge.mouseDown(event(left, 1, 1));
  EXPECT_FALSE(bridge.keyPressed(juce::KeyPress('a'), nullptr));
  EXPECT_TRUE(listener.calls.empty());
}

// Resizes reach the listener through the bridge as component listener: one
// bridge however often events are enabled, none before.
TEST(BridgeConnectionTest, EnableEventsAttachesOneBridge) {
  RecordingListener listener;
  Label label("l");
  juce::Component* native = label.peer->getNativeComponent();
  label.eventListener = &listener;  // stored directly: nothing connected
  native->setSize(10, 10);
  EXPECT_TRUE(listener.calls.empty());

  label.setEventListener(&listener);
  // The second call must not attach another bridge, or the resize below would be listed twice.
  label.setEventListener(&listener);
  native->setSize(20, 10);
  native->setTopLeftPosition(5, 5);  // a move alone is not reported
  // The size is already 20 by 10, so nothing is reported.
  native->setSize(20, 10);
  EXPECT_EQ((Calls{"resized 20 10"}), listener.calls);
}

}  // namespace
