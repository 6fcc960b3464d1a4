// The control peers: label, slider, text and image buttons, check box and
// combo box over their JUCE controls. Each forwards its interface to the
// control and reports the control's notifications to the owner's typed
// listener (dropped when the owner is not of the widget's class or has no
// listener).
#include "gui/juce/juce_componentpeer.h"

namespace KolvaCpp {

namespace {

// With notify the change is queued, so a setter returns before the owner's listener has run and
// the listener is called later from the message loop. The slider and the combo box use this; the
// label and the check box report before their setters return.
juce::NotificationType asyncIf(bool notify) {
  return notify ? juce::sendNotificationAsync : juce::dontSendNotification;
}

// The product is cut off, not rounded: 0.5 gives 127.5 and so 127, 1.0 gives 255. There is no
// clamp, so channel must lie between 0 and 1.
uint8_t toByte(float channel) { return uint8_t(int(channel * 255)); }

// The peer listens to itself. Inside this class the plain name Label means the toolkit base, so
// the widget's class has to be written KolvaCpp::Label; the slider, check box and combo box peers
// follow the same pattern.
class JuceLabelPeer : public JuceComponentPeer<juce::Label, LabelPeer>, public juce::Label::Listener {
 public:
  JuceLabelPeer(const std::string& text, bool outlined) : JuceComponentPeer(juce::String(), juce::String()) {
    // The first text goes in silently and before addListener, so construction reports no change.
    juce::Label::setText(toJuceString(text), juce::dontSendNotification);
    if (outlined) setColour(juce::Label::outlineColourId, juce::Colours::black);
    addListener(this);
  }
  // This body runs before the bases are destroyed, so the label drops its pointer to the listener
  // while both parts still exist.
  ~JuceLabelPeer() override { removeListener(this); }

  // The toolkit tells its listeners of a change only when asked to (and
  // after the user edited the text), so notify false stays silent.
  void setText(const std::string& text, bool notify) override {
    // The toolkit calls the listener within this call, so labelTextChanged has finished on return.
    // Setting the text the label already has reports nothing.
    juce::Label::setText(toJuceString(text), notify ? juce::sendNotification : juce::dontSendNotification);
  }
  // With false the toolkit returns the accepted text, not what is being typed into an open editor.
  std::string getText() override { return toStdString(juce::Label::getText(false)); }
  // single and dbl say which click opens the editor; with discard true, losing the focus drops the
  // edit instead of accepting it.
  void setEditable(bool single, bool dbl, bool discard) override {
    juce::Label::setEditable(single, dbl, discard);
  }
  void showEditor() override { juce::Label::showEditor(); }

  void labelTextChanged(juce::Label*) override {
    // A dynamic_cast of a null pointer is null, so a change that comes before setOwner is dropped
    // here too.
    if (KolvaCpp::Label* label = dynamic_cast<KolvaCpp::Label*>(owner))
      if (label->labelListener) label->labelListener->onLabelChanged(label);
  }
};

// type decides which values exist: 0 has the single value, 1 a minimum and maximum pair, 2 all
// three. The setters ignore a value the type lacks and the getters answer 0 for it, so the toolkit
// is never asked for a value its style does not have.
class JuceSliderPeer : public JuceComponentPeer<juce::Slider, SliderPeer>, public juce::Slider::Listener {
 public:
  JuceSliderPeer(int type_, bool noTextBox, bool vertical) : JuceComponentPeer(juce::String()), type(type_) {
    setPopupMenuEnabled(true);
    if (type == 1) {
      setSliderStyle(vertical ? TwoValueVertical : TwoValueHorizontal);
      setTextBoxStyle(NoTextBox, false, 0, 0);
      // A pair has no text box, so a popup shows the number while a thumb is dragged; false keeps
      // it from appearing on mere hovering.
      setPopupDisplayEnabled(true, false, nullptr);
    } else {
      if (type == 2)
        setSliderStyle(vertical ? ThreeValueVertical : ThreeValueHorizontal);
      else
        setSliderStyle(vertical ? LinearVertical : LinearHorizontal);
      // The false leaves the text box editable; its size is 50 by 20 pixels.
      setTextBoxStyle(noTextBox ? NoTextBox : TextBoxAbove, false, 50, 20);
    }
    addListener(this);
  }
  ~JuceSliderPeer() override { removeListener(this); }

  // The toolkit needs maximum > minimum: any other range keeps the current.
  void setRange(double minimum, double maximum, double step) override {
    // Written as a negated comparison so that NaN limits are refused as well; maximum <= minimum
    // would let them through. A range of 5 to 5 is ignored.
    if (!(maximum > minimum)) return;
    juce::Slider::setRange(minimum, maximum, step);
  }
  void setValue(double value, bool notify) override {
    // Reported through sliderValueChanged like a drag, but later, from the message loop.
    if (type != 1) juce::Slider::setValue(value, asyncIf(notify));
  }
  void setMinValue(double value, bool notify) override {
    // The final true lets the new minimum push the other value along: on a type 1 pair of 2 and 5,
    // setting the minimum to 8 gives 8 and 8, provided the range reaches 8. Without it the minimum
    // would stop at 5.
    if (type != 0) juce::Slider::setMinValue(value, asyncIf(notify), true);
  }
  void setMaxValue(double value, bool notify) override {
    // The mirror case: on a pair of 2 and 5, setting the maximum to 1 also pulls the minimum down
    // to 1 if the range allows it.
    if (type != 0) juce::Slider::setMaxValue(value, asyncIf(notify), true);
  }
  double getMinimum() override { return juce::Slider::getMinimum(); }
  double getMaximum() override { return juce::Slider::getMaximum(); }
  // For a pair the 0 is a filler and may lie outside the slider's range.
  double getValue() override { return type != 1 ? juce::Slider::getValue() : 0; }
  double getMinValue() override { return type != 0 ? juce::Slider::getMinValue() : 0; }
  double getMaxValue() override { return type != 0 ? juce::Slider::getMaxValue() : 0; }

  void sliderValueChanged(juce::Slider*) override {
    // typed() has already checked sliderListener, so it is used here without another test.
    if (KolvaCpp::Slider* s = typed()) s->sliderListener->onSliderChanged(s);
  }
  void sliderDragStarted(juce::Slider*) override {
    if (KolvaCpp::Slider* s = typed()) s->sliderListener->onSliderDragStarted(s);
  }
  void sliderDragEnded(juce::Slider*) override {
    if (KolvaCpp::Slider* s = typed()) s->sliderListener->onSliderDragEnded(s);
  }

 private:
  // Returns the owner only when it is a slider and has a listener, otherwise null. The three
  // callbacks above rely on both conditions.
  KolvaCpp::Slider* typed() const {
    KolvaCpp::Slider* s = dynamic_cast<KolvaCpp::Slider*>(owner);
    return s && s->sliderListener ? s : nullptr;
  }
  // Fixed at construction, since the style chosen there and the value checks must agree.
  const int type;
};

// Shared by the text and image buttons. A null owner, or one that is not a Button, ends at the
// cast.
void reportClick(KolvaCpp::Component* owner) {
  if (KolvaCpp::Button* button = dynamic_cast<KolvaCpp::Button*>(owner))
    if (button->buttonListener) button->buttonListener->onButtonClicked(button);
}

// Clicks arrive through the toolkit's virtual clicked(), so unlike the label no listener has to be
// added or removed.
class JuceTextButtonPeer : public JuceComponentPeer<juce::TextButton, TextButtonPeer> {
 public:
  explicit JuceTextButtonPeer(const std::string& text) : JuceComponentPeer(toJuceString(text)) {}
  void setText(const std::string& text) override { setButtonText(toJuceString(text)); }
  void setColor(float red, float green, float blue, float alpha) override {
    // Sets the colour of the button in its normal state; the toolkit keeps a separate one for a
    // button that is toggled on.
    setColour(juce::TextButton::buttonColourId,
              juce::Colour(toByte(red), toByte(green), toByte(blue), toByte(alpha)));
  }
  void clicked() override { reportClick(owner); }
};

class JuceImageButtonPeer : public JuceComponentPeer<juce::ImageButton, ImageButtonPeer> {
 public:
  // The toolkit takes this text as the component's name and does not draw it.
  explicit JuceImageButtonPeer(const std::string& text) : JuceComponentPeer(toJuceString(text)) {}
  // An image button shows no caption or button colour, so both setters accept their arguments and
  // do nothing.
  void setText(const std::string&) override {}
  void setColor(float, float, float, float) override {}
  void clicked() override { reportClick(owner); }
};

class JuceCheckBoxPeer : public JuceComponentPeer<juce::ToggleButton, CheckBoxPeer> {
 public:
  explicit JuceCheckBoxPeer(const std::string& text) : JuceComponentPeer(toJuceString(text)) {}
  bool isChecked() override { return getToggleState(); }
  // A change with notify is reported like a click (at once).
  void setChecked(bool state, bool notify) override {
    // The toolkit ignores a state equal to the current one, so setChecked(true, true) called twice
    // reports once. A reported change passes through clicked() below.
    setToggleState(state, notify ? juce::sendNotification : juce::dontSendNotification);
  }
  // The toggle state has already changed by now, so a listener that calls isChecked() gets the new
  // state.
  void clicked() override {
    if (KolvaCpp::CheckBox* box = dynamic_cast<KolvaCpp::CheckBox*>(owner))
      if (box->checkBoxListener) box->checkBoxListener->onCheckBoxClicked(box);
  }
};

class JuceComboBoxPeer : public JuceComponentPeer<juce::ComboBox, ComboBoxPeer>,
                         public juce::ComboBox::Listener {
 public:
  JuceComboBoxPeer() : JuceComponentPeer(juce::String()) { addListener(this); }
  ~JuceComboBoxPeer() override { removeListener(this); }

  std::string getText() override { return toStdString(juce::ComboBox::getText()); }
  void setText(const std::string& text, bool notify) override {
    // When the text equals an item's text the toolkit selects that item; otherwise it shows the
    // text with no item selected.
    juce::ComboBox::setText(toJuceString(text), asyncIf(notify));
  }
  void setEditable(bool editable) override { setEditableText(editable); }
  void clear(bool notify) override { juce::ComboBox::clear(asyncIf(notify)); }
  // The toolkit keeps no empty items.
  void addItem(const std::string& text) override {
    // Item ids start at 1 because the toolkit reserves 0 for no selection. Items leave only
    // through clear(), so the count plus one is always unused: three items hold ids 1, 2 and 3,
    // and the next gets 4.
    if (!text.empty()) juce::ComboBox::addItem(toJuceString(text), getNumItems() + 1);
  }
  int getNumItems() override { return juce::ComboBox::getNumItems(); }

  void comboBoxChanged(juce::ComboBox*) override {
    if (KolvaCpp::ComboBox* box = dynamic_cast<KolvaCpp::ComboBox*>(owner))
      if (box->comboBoxListener) box->comboBoxListener->onComboBoxChanged(box);
  }
};

}  // namespace

// This and the makers below return a plain new object that the caller must take over. Until
// setOwner is called the peer has nobody to report to.
ComponentPeer* makeJuceLabelPeer(const std::string& text, bool outlined) {
  return new JuceLabelPeer(text, outlined);
}
ComponentPeer* makeJuceSliderPeer(int type, bool noTextBox, bool vertical) {
  return new JuceSliderPeer(type, noTextBox, vertical);
}
// kind 0 is a text button and 1 an image button; any other kind gives null, which the caller must
// expect.
ComponentPeer* makeJuceButtonPeer(const std::string& text, int kind) {
  if (kind == 0) return new JuceTextButtonPeer(text);
  if (kind == 1) return new JuceImageButtonPeer(text);
  return nullptr;
}
ComponentPeer* makeJuceCheckBoxPeer(const std::string& text) { return new JuceCheckBoxPeer(text); }
ComponentPeer* makeJuceComboBoxPeer() { return new JuceComboBoxPeer(); }

}  // namespace KolvaCpp
